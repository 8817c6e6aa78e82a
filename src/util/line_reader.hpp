#pragma once
// Line-by-line reading of a child's output pipe on the Asio loop.

#include "util/process.hpp"
#include "util/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velkor::util {

class LineReader {
public:
    explicit LineReader(PipeEnd pipe);

    // The next line without its line feed (and without a carriage return right before it); a
    // last line without a line feed is returned as it is. Absent at the end of input or after a
    // read error; from then on every call returns absent.
    boost::asio::awaitable<std::optional<std::string>> next_line();
    // Reads and discards everything up to the end of input (so the writer can finish).
    boost::asio::awaitable<void> drain();
    // Closes the pipe; further reads return absent.
    void close();

private:
    PipeEnd pipe_;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace velkor::util
