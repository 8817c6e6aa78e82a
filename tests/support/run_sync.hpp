#pragma once
// Test support: runs one coroutine to completion on a fresh io_context and returns its value.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velkor::testing {

template <typename Awaitable>
auto run_sync(Awaitable awaitable) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace velkor::testing
