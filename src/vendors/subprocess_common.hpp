#pragma once
// What the vendors that run a local tool as a child process (claude-cli, dexlan) share: the
// bounds on what one dispatch takes from the tool, the bounded wait for its exit, and the texts
// of its endings.
//
// The tool runs in a process group of its own, owned by the dispatch's task: when the task ends
// (the answer is complete, the tool failed, a bound was passed, or the consumer went away and
// stopped the task) the whole group is ended, the tool and everything it started
// (util::ChildProcess). The task ends when the tool has exited or said that it is done; a
// process it left behind holding its output pipe keeps nothing waiting (util::watch_exit). A
// tool that has said it is done but still runs is handed to a task of its own for its moment to
// exit (let_exit), and its group ends with that task.

#include "util/async.hpp"
#include "util/line_reader.hpp"
#include "util/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::vendors {

// One line of the tool's output.
inline constexpr std::size_t kMaxToolLine = std::size_t{8} << 20;
// The text of the whole answer (the sum of its text deltas).
inline constexpr std::size_t kMaxToolAnswer = std::size_t{4} << 20;
// What is kept of the tool's standard error for an error message: its first and its last bytes.
inline constexpr std::size_t kKeptErrorHead = std::size_t{8} << 10;
inline constexpr std::size_t kKeptErrorTail = std::size_t{8} << 10;
// How long a tool that has said it is done gets to exit by itself before its group is ended.
inline constexpr std::chrono::milliseconds kExitAfterAnswer{1000};
// How much of the end of a failed DEXLAN bridge's standard error its error message shows (a
// failed claude CLI's shows what KeptText keeps: the first and last bytes).
inline constexpr std::size_t kShownErrorEnd = std::size_t{2} << 10;

// True when something exists at `p` (links followed); an error reading it counts as absent.
bool path_exists(const std::filesystem::path& p);

// How a child ended, for messages: "exit status N", "signal N (SIGNAME)" or "unknown status".
std::string exit_text(const util::ExitStatus& status);
// A byte count as messages give it: "8 MiB", "16 KiB", "12 bytes".
std::string size_text(std::size_t bytes);
// Why an answer whose bytes were not all UTF-8 ends as an error: "<who> wrote bytes that are not
// UTF-8 (first on line N of its output); they were replaced with U+FFFD".
std::string not_utf8_text(std::string_view who, std::size_t line);

// A tool's standard error as kept for a message: the first kKeptErrorHead bytes and the last
// kKeptErrorTail bytes, with a note of how much was left out between them.
class KeptText {
public:
    void append(std::string_view bytes);
    [[nodiscard]] bool empty() const noexcept { return total_ == 0; }
    // The kept text as UTF-8 (invalid bytes replaced), lines ending in "\n" (a "\r" before it
    // dropped, a last line without one given one).
    [[nodiscard]] std::string text() const;
    // The end of the kept text: its last lines within `max_bytes` (the last `max_bytes` bytes
    // when its last line alone is longer), as text() gives them.
    [[nodiscard]] std::string end(std::size_t max_bytes = kShownErrorEnd) const;

private:
    std::string head_;
    std::string tail_;
    std::size_t total_ = 0;
};

// Reads a tool's standard error to its end into `kept`, alongside the reading of its output, so
// that a tool that writes much there cannot stall on a full pipe.
boost::asio::awaitable<void> keep_errors(util::PipeReader& pipe, KeptText& kept);

// Waits at most `limit` for the child to exit; its status, or nothing.
boost::asio::awaitable<std::optional<util::ExitStatus>> wait_at_most(util::ChildProcess& child,
                                                                     std::chrono::milliseconds limit);

// A tool that has said it is done gets kExitAfterAnswer to exit by itself, on a task of its own
// that nothing stops early: the consumer letting go of the answer, which stops the dispatch's
// task, does not cut its moment short. What is left of its group then ends with the handle.
// `held` (the parent's ends of its pipes) stays open until then, so a tool that still writes is
// not ended by a closed pipe.
template <typename... Held>
void let_exit(const boost::asio::any_io_executor& executor, util::ChildProcess child, Held... held) {
    auto linger = [](util::ChildProcess tool, Held...) -> boost::asio::awaitable<void> {
        (void)co_await wait_at_most(tool, kExitAfterAnswer);
    };
    (void)util::spawn(executor, linger(std::move(child), std::move(held)...));
}

}  // namespace velkor::vendors
