#pragma once
// Reading JSON that comes from outside (a vendor's service, a local tool, a hook's script): one
// parse with the project's nesting limit, and member look-ups that treat a missing member, a
// member of another type and a value that is no object alike. Shared by the vendors and hooks.

#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::vendors {

// One JSON document (surrounding white space allowed), nesting bounded by util::kMaxJsonDepth;
// a name given twice in one object keeps its last value. Nothing when the text is not one.
std::optional<util::Json> parse_outside_json(std::string_view text);
// The same, with the reader's failure text ("<message> at line L column C") when it is not.
std::expected<util::Json, std::string> parse_outside_json_or_reason(std::string_view text);

// The member `key` of an object; nullptr when `value` is no object or has no such member.
const util::Json* member(const util::Json& value, std::string_view key);
// The member when it is a string; nullptr otherwise.
const std::string* string_member(const util::Json& value, std::string_view key);
// A copy of the member when it is a string; nothing otherwise.
std::optional<std::string> text_member(const util::Json& value, std::string_view key);
// The member when it is a non-negative integer; nothing otherwise.
std::optional<std::uint64_t> unsigned_member(const util::Json& value, std::string_view key);

}  // namespace velkor::vendors
