#pragma once
// Tool-exec grants (velkor.track.arm, velkor.track.disarm) and tool results
// (velkor.tool.result).

#include "rpc/common_methods.hpp"

#include <cstdint>
#include <optional>

namespace velkor::rpc {

MethodResult handle_track_arm(const ServerState& state, const Json& params);
MethodResult handle_track_disarm(const ServerState& state, const Json& params);
MethodResult handle_tool_result(const ServerState& state, const Json& params);

// `now` plus `ttl_secs` seconds as timestamp text, or nothing when the sum is beyond the
// clock's range.
std::optional<std::string> expiry_text(util::SystemTime now, std::int64_t ttl_secs);

// The content of a tool-result turn: {"executed":..,["exit_code":..,]"output":..} as compact
// JSON in that member order.
std::string tool_result_content(bool executed, std::optional<std::int64_t> exit_code, const Json& output);

}  // namespace velkor::rpc
