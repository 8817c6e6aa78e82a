#include "util/line_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::util {

namespace asio = boost::asio;

LineReader::LineReader(PipeEnd pipe) : pipe_(std::move(pipe)) {}

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
    std::size_t scanned = 0;
    for (;;) {
        auto nl = buffer_.find('\n', scanned);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return line;
        }
        scanned = buffer_.size();
        if (ended_ || !pipe_.is_open()) {
            ended_ = true;
            if (buffer_.empty()) co_return std::nullopt;
            std::string line = std::move(buffer_);
            buffer_.clear();
            co_return line;
        }
        char chunk[8192];
        boost::system::error_code ec;
        std::size_t got = co_await pipe_.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (got > 0) buffer_.append(chunk, got);
        if (ec) {
            ended_ = true;
            if (ec != asio::error::eof) {
                // A read error ends the stream; the partial line is lost with it.
                buffer_.clear();
                co_return std::nullopt;
            }
        }
    }
}

asio::awaitable<void> LineReader::drain() {
    buffer_.clear();
    while (!ended_ && pipe_.is_open()) {
        char chunk[8192];
        boost::system::error_code ec;
        co_await pipe_.async_read_some(asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) ended_ = true;
    }
    buffer_.clear();
}

void LineReader::close() {
    boost::system::error_code ec;
    pipe_.close(ec);
    ended_ = true;
    buffer_.clear();
}

}  // namespace velkor::util
