#pragma once
// What the handlers of the track, grant, trigger, preset, planner, terminal-log, protocol, Atlas
// and connector methods share: plain functions over the state and the request's params, made
// into dispatcher handlers by sync_method / async_method.

#include "rpc/params.hpp"
#include "rpc/reply.hpp"
#include "rpc/server_state.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace velkor::rpc {

using MethodResult = HandlerResult;

inline std::unexpected<RpcError> invalid_params(std::string message) {
    return std::unexpected(RpcError::invalid_params(std::move(message)));
}
// A failed store or service call: its outermost message (with a disk condition that caused it).
inline std::unexpected<RpcError> internal_error(const util::Error& error) {
    return std::unexpected(RpcError::internal(internal_message(error)));
}

// The state's current time as timestamp text (RFC 3339, "+00:00").
inline std::string now_text(const ServerState& state) { return util::format_rfc3339(state.now()); }

using SyncMethod = MethodResult (*)(const ServerState& state, const Json& params);
using AsyncMethod = asio::awaitable<MethodResult> (*)(const ServerState& state, const Json& params);

template <SyncMethod F>
asio::awaitable<HandlerResult> sync_method(const std::shared_ptr<ServerState>& state, const JsonRpcRequest& request) {
    co_return F(*state, request.params);
}

// A synchronous handler whose work is a ledger write: it runs on the ledger's writer, after the
// writes asked for before it, so no thread of the executor waits for its commit (and reads go on
// meanwhile). Only for handlers that wait for nothing but the ledger.
template <SyncMethod F>
asio::awaitable<HandlerResult> ledger_method(const std::shared_ptr<ServerState>& state, const JsonRpcRequest& request) {
    auto write = [&] { return F(*state, request.params); };
    co_return co_await state->write_ledger(write);
}

template <AsyncMethod F>
asio::awaitable<HandlerResult> async_method(const std::shared_ptr<ServerState>& state, const JsonRpcRequest& request) {
    co_return co_await F(*state, request.params);
}

}  // namespace velkor::rpc
