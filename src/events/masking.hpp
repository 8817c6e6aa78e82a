#pragma once
// Secret masking: every known secret text inside a JSON string is replaced by "***MASKED***".
// Secrets are applied one after another in list order, each to the text as the earlier ones left
// it; matches are byte-exact, leftmost first and never overlap. Keys, numbers, booleans and null
// are never changed.

#include "util/json.hpp"

#include <span>
#include <string>
#include <string_view>

namespace velkor::events::masking {

inline constexpr std::string_view kMaskText = "***MASKED***";

// Masks every string inside `value`, at any depth (the walk keeps its own stack, so nesting
// depth cannot exhaust the thread's stack). An empty list costs nothing.
void mask_secrets(util::Json& value, std::span<const std::string> secrets);

// Masks one text in place; true when at least one secret was replaced.
bool mask_text(std::string& text, std::span<const std::string> secrets);

}  // namespace velkor::events::masking
