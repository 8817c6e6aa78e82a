#pragma once
// Small UTF-8 helpers of the terminal core.

#include <string>
#include <string_view>

namespace velkor::term {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
// Decodes bytes as UTF-8, each malformed sequence (its longest valid prefix) replaced by one
// U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace velkor::term
