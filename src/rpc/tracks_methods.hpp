/*
 * Handlers for tracks and conversations that work on the state's audit store and return a result
 * or an error.
 */
#pragma once
// velkor.track.list, velkor.track.create and velkor.conversation.get.

#include "rpc/common_methods.hpp"

namespace velkor::rpc {

MethodResult handle_track_list(const ServerState& state, const Json& params);
MethodResult handle_track_create(const ServerState& state, const Json& params);
MethodResult handle_conversation_get(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
