/*
 * Declares trigger handlers sharing one signature; their const ServerState still permits ledger
 * writes through write_ledger, as write_turn_ending does in turn.cpp.
 */
#pragma once
// velkor.trigger.create, velkor.trigger.list and velkor.trigger.delete.

#include "rpc/common_methods.hpp"

namespace velkor::rpc {

MethodResult handle_trigger_create(const ServerState& state, const Json& params);
MethodResult handle_trigger_list(const ServerState& state, const Json& params);
MethodResult handle_trigger_delete(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
