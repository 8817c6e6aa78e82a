#pragma once
// The bridge's hold on the process-wide executor: the blocking entry that runs a piece of
// asynchronous work to completion while its calling thread waits.

#include "daemon/hosting.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

namespace velkor::bridge {

namespace asio = boost::asio;

// Fails when called on a worker thread of the process-wide executor (the wait could never end).
inline void ensure_not_on_executor() {
    const auto executor = daemon::process_executor();
    if (const auto* pool = executor.target<asio::thread_pool::executor_type>();
        pool != nullptr && pool->running_in_this_thread())
        throw std::runtime_error("bridge call made from a thread of the bridge's executor");
}

// Runs `work` on the process-wide executor and waits for its result; its failure is rethrown.
template <typename T>
T block_on(asio::awaitable<T> work) {
    ensure_not_on_executor();
    return asio::co_spawn(daemon::process_executor(), std::move(work), asio::use_future).get();
}

}  // namespace velkor::bridge
