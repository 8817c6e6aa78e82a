#pragma once
// Autonomy grants: velkor.autonomy.arm, velkor.autonomy.disarm and velkor.autonomy.freeze.

#include "rpc/common_methods.hpp"

namespace velkor::rpc {

MethodResult handle_autonomy_arm(const ServerState& state, const Json& params);
MethodResult handle_autonomy_disarm(const ServerState& state, const Json& params);
MethodResult handle_autonomy_freeze(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
