/*
 * Drives vendor coroutines from synchronous test code and inspects what they leave behind. A
 * dispatch passes through run twice, first to obtain the receiver and then to drain it with
 * collect. The /proc counters describe the whole process, so detached work should be given time by
 * settle before they are read.
 */
#pragma once
// Test helpers for the subprocess vendors: an io_context driver, event collection, and stand-in
// programs placed first on PATH.

#include "../../../tests/support/stand_ins.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <vector>

namespace velkor::vendors::subprocess_testing {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // A context that ran out of work stays stopped, and run_one_for would then return at once
        // without running a handler.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
    return future.get();
}

// Finishes only when recv yields nothing, so a sender kept alive keeps this waiting.
inline asio::awaitable<std::vector<DispatchEvent>> collect(EventReceiver rx) {
    std::vector<DispatchEvent> events;
    while (auto event = co_await rx.recv()) events.push_back(std::move(*event));
    co_return events;
}

inline std::expected<std::vector<DispatchEvent>, VendorError> dispatch_all(asio::io_context& io, AgentVendor& vendor,
                                                                           std::string prompt, DispatchOpts opts = {}) {
    auto rx = run(io, vendor.dispatch(std::move(prompt), std::move(opts)));
    if (!rx) return std::unexpected(rx.error());
    return run(io, collect(std::move(*rx)));
}

// Runs the context until it has had nothing to do for a few slices in a row.
inline void settle(asio::io_context& io) {
    int quiet = 0;
    while (quiet < 5) {
        io.restart();
        // Handler counts of 0, 3, 0, 0, 0, 0, 0 give quiet 1, 0, 1, 2, 3, 4, 5.
        quiet = io.run_for(std::chrono::milliseconds(20)) == 0 ? quiet + 1 : 0;
    }
}

inline std::vector<std::string> names(const std::vector<DispatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
}

// The iterator's own descriptor is counted too, so compare two results instead of reading one as
// absolute.
inline std::size_t open_fd_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Children of this process that have exited but were not reaped.
inline int zombie_children() {
    int count = 0;
    const pid_t self = ::getpid();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // A process can exit between the listing and the read; it is skipped.
        if (!std::getline(stat, line)) continue;
        // The command name may itself contain ')', so the last one ends it: "12 (a) b) Z 7" is
        // parsed from "Z 7".
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == self && state == 'Z') ++count;
    }
    return count;
}

}  // namespace velkor::vendors::subprocess_testing
