#pragma once
// The one tool offered to a model: run_shell_command, in the function-calling shape of
// OpenAI-style chat services.

#include "util/json.hpp"

#include <string_view>

namespace velkor::vendors {

inline constexpr std::string_view kRunShellCommand = "run_shell_command";

// {"function":{"description":...,"name":"run_shell_command","parameters":{"properties":{
//   "command":{...},"cwd":{...}},"required":["command"],"type":"object"}},"type":"function"}
util::Json run_shell_command_schema();

}  // namespace velkor::vendors
