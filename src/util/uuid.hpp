#pragma once
#include <string>

namespace velkor::util {
// A random UUID version 4 in its lower-case 36-character form.
std::string new_uuid_v4();
}  // namespace velkor::util
