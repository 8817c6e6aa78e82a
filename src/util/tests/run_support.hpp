/*
 * The completion handler stores the outcome and stops the context; the caller runs the loop beside
 * threads - 1 helpers, joins them, then returns the value or rethrows the exception.
 */
#pragma once
// Runs a coroutine to its end on an io_context for tests, on one or several threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velkor::util::testing {

template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task, int threads = 1) {
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        // Ends run() on every thread, even with other work still pending.
        io.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    // The handler may have run on a pool thread, so its captures are read only after the join.
    for (auto& t : pool) t.join();
    io.restart();
    if (error) std::rethrow_exception(error);
    if (!result) throw std::logic_error("the coroutine did not finish");
    return std::move(*result);
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> task, int threads = 1) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        io.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    // Clears the stopped state before the rethrow, so the context can run again even after a
    // failed task.
    io.restart();
    if (error) std::rethrow_exception(error);
}

}  // namespace velkor::util::testing
