#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::util {
// The quoted form of a path (or any byte string) used in log lines and error messages: between
// double quotes; backslash, double and single quote escaped with a backslash; tab, CR, LF and NUL
// as \t \r \n \0; other control characters and combining marks as \u{hex}; bytes that are not
// valid UTF-8 as \xHH.
std::string quoted(std::string_view bytes);
inline std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }
}  // namespace velkor::util
