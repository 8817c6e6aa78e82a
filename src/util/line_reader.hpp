#pragma once
// Reading a child's output pipe on the Asio loop: in chunks (PipeReader) or line by line
// (LineReader).
//
// A child that exits may leave a process behind that still holds its output pipe (a background
// job it started): the pipe then never reaches its end. Whoever watches the child's exit calls
// `writer_exited`, and from then on the reader takes only what the pipe holds at that moment,
// then reports the end.

#include "util/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace velkor::util {

class PipeReader {
public:
    explicit PipeReader(PipeEnd pipe);

    // Up to `size` bytes into `data`; 0 at the end of input, after a read error, after close(),
    // and, once the writer has exited, when the bytes the pipe held then have all been read.
    // A cancelled read throws (operation_aborted).
    boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size);
    // The child that writes to the pipe has exited: what the pipe holds now is the rest. A read
    // waiting now wakes up to take it.
    void writer_exited();
    // Closes the pipe; further reads return 0.
    void close();
    [[nodiscard]] bool ended() const noexcept { return ended_; }

private:
    PipeEnd pipe_;
    bool ended_ = false;
    std::optional<std::size_t> left_;  // once the writer has exited: the bytes still to read
};

class LineReader {
public:
    static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

    // Lines longer than `max_line` bytes (without their line feed) end the reading.
    explicit LineReader(PipeEnd pipe, std::size_t max_line = kNoLimit);

    // The next line without its line feed (and without a carriage return right before it); a
    // last line without a line feed is returned as it is. Absent at the end of input, after a
    // read error, and at a line longer than the limit (too_long() tells); from then on every
    // call returns absent. The bytes are returned as read: they need not be UTF-8.
    boost::asio::awaitable<std::optional<std::string>> next_line();
    // The reading ended at a line longer than the limit.
    [[nodiscard]] bool too_long() const noexcept { return too_long_; }
    // Reads and discards everything up to the end of input (so the writer can finish).
    boost::asio::awaitable<void> drain();
    // See PipeReader.
    void writer_exited() { pipe_.writer_exited(); }
    // Closes the pipe; further reads return absent.
    void close();

private:
    void release_buffer();

    PipeReader pipe_;
    std::size_t max_line_;
    std::string buffer_;
    bool ended_ = false;
    bool too_long_ = false;
};

// Waits for `child` to exit, stores its status and calls `exited` (which tells the readers of its
// pipes that what the pipes hold now is the rest), then waits until it is cancelled: it is raced
// (`||`) against the reading of the child's output, which ends once that rest is read. The race
// runs on one strand (util::on_own_strand where the executor has several threads): the readers
// are not thread-safe.
boost::asio::awaitable<void> watch_exit(ChildProcess& child, std::optional<Result<ExitStatus>>& status,
                                        std::function<void()> exited);

}  // namespace velkor::util
