#pragma once
// Reading the process environment.

#include <optional>
#include <string>

namespace velkor::util {

// The value of the environment variable `name` when it is set to valid UTF-8 (empty included);
// absent when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace velkor::util
