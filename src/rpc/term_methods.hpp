#pragma once
// velkor.term.log (a wire-log row for a command run in the terminal) and velkor.spec.get (the
// protocol document the program carries).

#include "rpc/common_methods.hpp"

#include <string_view>

namespace velkor::rpc {

MethodResult handle_term_log(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
