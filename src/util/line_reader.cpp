#include "util/line_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::util {

namespace asio = boost::asio;

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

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
