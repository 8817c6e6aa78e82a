/*
 * Looks up an environment variable and returns an owned copy, which later setenv calls cannot
 * change.
 */
#include "util/env.hpp"

#include "util/text.hpp"

#include <cstdlib>

namespace velkor::util {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace velkor::util
