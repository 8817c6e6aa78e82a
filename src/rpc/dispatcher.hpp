#pragma once
// The one JSON-RPC method switch of the core. Every transport (the in-process bridge, the local
// socket, the remote sessions) hands it one parsed request with the shared server state and
// sends back the reply object it returns. See dispatcher.cpp for how a method file plugs in.

#include "rpc/params.hpp"
#include "rpc/reply.hpp"
#include "rpc/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

namespace velkor::rpc {

// A method handler: the state and the request in, the result or an error out. Handlers run
// inside dispatch's coroutine; the references stay valid until the handler completes.
using Handler = asio::awaitable<HandlerResult> (*)(const std::shared_ptr<ServerState>& state,
                                                   const JsonRpcRequest& request);

// Answers one request: always a complete reply object ("jsonrpc", "result" or "error", "id"),
// never an exception for a handler's failure. The caller owns the value.
asio::awaitable<Json> dispatch(std::shared_ptr<ServerState> state, JsonRpcRequest request);

// The 34 method names, in the order of the method table.
std::span<const std::string_view> method_names();
// The handler of a method name (exact, case-sensitive); nullptr for an unknown name.
Handler find_handler(std::string_view method);

}  // namespace velkor::rpc
