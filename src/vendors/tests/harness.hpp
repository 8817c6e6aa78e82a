#pragma once
// Test helpers: drive coroutines on an io_context, collect a dispatch's events, and (for the
// subprocess vendors) stand-in programs placed first on PATH and checks for leaked descriptors
// and unreaped children.

#include "../../../tests/support/child_checks.hpp"
#include "../../../tests/support/stand_ins.hpp"
#include "util/http_client.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <vector>

namespace velkor::vendors::testing {

// Runs the io_context until the awaitable has completed and returns its value. Other work on the
// context (stream tasks, the HTTP client) keeps its state.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
    return future.get();
}

// The same, giving up when `limit` passes first (nothing then; the coroutine is left as it is).
template <typename T>
std::optional<T> run_within(asio::io_context& io, asio::awaitable<T> awaitable, std::chrono::milliseconds limit,
                            const std::function<void()>& each_slice = {}) {
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
        if (each_slice) each_slice();
    }
    return future.get();
}

// Reads every event until the channel closes.
inline asio::awaitable<std::vector<DispatchEvent>> collect(EventReceiver rx) {
    std::vector<DispatchEvent> events;
    while (auto event = co_await rx.recv()) events.push_back(std::move(*event));
    co_return events;
}

// Dispatches and reads the whole stream; the error when the dispatch did not start.
inline std::expected<std::vector<DispatchEvent>, VendorError> dispatch_all(asio::io_context& io, AgentVendor& vendor,
                                                                           std::string prompt, DispatchOpts opts = {}) {
    auto rx = run(io, vendor.dispatch(std::move(prompt), std::move(opts)));
    if (!rx) return std::unexpected(rx.error());
    return run(io, collect(std::move(*rx)));
}

// Runs the context until nothing has happened for a few quiet slices in a row: the stream task
// has either ended or is waiting on a full channel.
inline void settle(asio::io_context& io) {
    int quiet = 0;
    while (quiet < 5) {
        io.restart();
        quiet = io.run_for(std::chrono::milliseconds(20)) == 0 ? quiet + 1 : 0;
    }
}

// The type names of the events, for compact sequence checks.
inline std::vector<std::string> names(const std::vector<DispatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
}

// A client on `io` that also trusts the test certificate authority.
inline std::shared_ptr<util::HttpClient> make_client(asio::io_context& io, const std::string& extra_ca = {}) {
    util::HttpClientOptions options;
    options.extra_ca_file = extra_ca;
    return std::make_shared<util::HttpClient>(io.get_executor(), options);
}

// Dispatches inside one coroutine and drops the receiver before the stream task has run.
inline asio::awaitable<bool> dispatch_and_drop(AgentVendor& vendor, std::string prompt, DispatchOpts opts = {}) {
    auto rx = co_await vendor.dispatch(std::move(prompt), std::move(opts));
    co_return rx.has_value();
}

// Takes every event that is ready without running the context: after `settle`, a stream task
// blocked on a full channel shows its capacity plus the one event it was waiting to send.
inline std::size_t drain_ready(EventReceiver& rx) {
    std::size_t n = 0;
    while (rx.try_recv()) ++n;
    return n;
}

// The processes a stand-in wrote to `file` (pids separated by white space), so that a test can
// see whether they are still alive; KillOnExit ends them whatever the test found.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(velkor::testing::read_file(file));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}
inline bool none_alive(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (velkor::testing::process_alive(pid)) return false;
    return true;
}
struct KillOnExit {
    std::filesystem::path file;
    ~KillOnExit() {
        for (pid_t pid : read_pids(file))
            if (velkor::testing::process_alive(pid)) ::kill(pid, SIGKILL);
    }
};

// True when the vendor's health probe was still running after `limit` and so was given up, as
// the dispatcher gives up a probe past its time limit.
inline bool health_given_up(asio::io_context& io, AgentVendor& vendor, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto probe = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto first = co_await (vendor.health() || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
    };
    return run(io, probe());
}

// A tcp port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port();

using velkor::testing::eventually;
using velkor::testing::open_fd_count;
using velkor::testing::process_alive;
using velkor::testing::zombie_children;

}  // namespace velkor::vendors::testing
