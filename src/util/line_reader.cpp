/*
 * Hands out a child's pipe output as chunks or as lines. LineReader pulls chunks of up to 8192
 * bytes from its PipeReader into a buffer and cuts lines from it; each class has its own end flag,
 * and once that is set it reads no more from the pipe. watch_exit stores the child's status, then
 * runs a callback through which writer_exited can fix how many bytes are still to take. None of
 * this state is locked.
 */
#include "util/line_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velkor::util {

namespace asio = boost::asio;

PipeReader::PipeReader(PipeEnd pipe) : pipe_(std::move(pipe)) {}

asio::awaitable<std::size_t> PipeReader::read_some(char* data, std::size_t size) {
    for (;;) {
        if (ended_ || !pipe_.is_open() || size == 0) co_return 0;
        if (left_) {
            // The writer is gone: these bytes are in the pipe, so the read does not wait.
            if (*left_ == 0) {
                ended_ = true;
                co_return 0;
            }
            // The cap leaves out bytes that a surviving process writes after the count was taken:
            // with 10 left and a size of 8192, only 10 are asked for.
            const ssize_t n = ::read(pipe_.native_handle(), data, std::min(size, *left_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = true;
                co_return 0;
            }
            *left_ -= static_cast<std::size_t>(n);
            co_return static_cast<std::size_t>(n);
        }
        boost::system::error_code ec;
        const std::size_t got = co_await pipe_.async_read_some(asio::buffer(data, size),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        if (got > 0) co_return got;
        if (ec == asio::error::operation_aborted) {
            if (left_) continue;                   // woken by writer_exited
            if (ended_ || !pipe_.is_open()) co_return 0;  // closed meanwhile
            throw boost::system::system_error(ec);
        }
        ended_ = true;  // end of input or a read error
        co_return 0;
    }
}

void PipeReader::writer_exited() {
    if (ended_ || left_ || !pipe_.is_open()) return;
    int held = 0;
    if (::ioctl(pipe_.native_handle(), FIONREAD, &held) != 0 || held < 0) held = 0;
    // Set before the cancel, so that the woken read finds the count and goes round again instead
    // of throwing. A count of zero, also used when the ioctl fails, makes the next read report the
    // end.
    left_ = static_cast<std::size_t>(held);
    boost::system::error_code ec;
    pipe_.cancel(ec);
}

void PipeReader::close() {
    boost::system::error_code ec;
    pipe_.close(ec);
    ended_ = true;
}

LineReader::LineReader(PipeEnd pipe, std::size_t max_line) : pipe_(std::move(pipe)), max_line_(max_line) {}

void LineReader::release_buffer() { std::string().swap(buffer_); }

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
    std::size_t scanned = 0;
    for (;;) {
        // Resumes where the last search stopped, so a long line is not rescanned with each chunk.
        // With a limit of 5, "hello\n" has its line feed at 5 and passes; "hello!\n" has it at 6
        // and is refused below.
        auto nl = buffer_.find('\n', scanned);
        if (nl != std::string::npos && nl <= max_line_) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return line;
        }
        if (buffer_.size() > max_line_) {
            // Nothing of a line this long is kept: its bytes are let go at once.
            too_long_ = true;
            ended_ = true;
            release_buffer();
            co_return std::nullopt;
        }
        scanned = buffer_.size();
        if (ended_) {
            if (buffer_.empty()) co_return std::nullopt;
            // Unlike the lines cut above, a last piece without a line feed keeps a trailing
            // carriage return.
            std::string line = std::move(buffer_);
            release_buffer();
            co_return line;
        }
        char chunk[8192];
        const std::size_t got = co_await pipe_.read_some(chunk, sizeof chunk);
        if (got == 0) ended_ = true;
        buffer_.append(chunk, got);
    }
}

asio::awaitable<void> LineReader::drain() {
    release_buffer();
    char chunk[8192];
    while (!ended_) {
        if (co_await pipe_.read_some(chunk, sizeof chunk) == 0) ended_ = true;
    }
}

void LineReader::close() {
    pipe_.close();
    ended_ = true;
    release_buffer();
}

asio::awaitable<void> watch_exit(ChildProcess& child, std::optional<Result<ExitStatus>>& status,
                                 std::function<void()> exited) {
    status = co_await child.wait();
    if (exited) exited();
    // This timer never expires: returning here would win the race and cancel the readers before
    // they had taken the rest.
    asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await until_cancelled.async_wait(asio::use_awaitable);
}

}  // namespace velkor::util
