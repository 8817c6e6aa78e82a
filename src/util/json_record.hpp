#pragma once
// Records read from JSON text with the strict reader (util/strict_json.hpp): a fixed list of
// members read from an object by name or from an array by position, with the failure texts and
// positions that every reader of outside input shares; and the compact text of a value as it was
// written.

#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::util {

// Object form: members are taken in the order of the text; a member named twice is refused at
// its second name ("duplicate field `name`"), before its value is looked at; a text member whose
// value is not a JSON string is refused there ("invalid type: <value>, expected a string");
// unknown members are skipped whatever they hold (without the nesting limit, and without
// recursion); after the closing brace the first absent member, in declaration order, is named
// ("missing field `name`"). Array form: exactly as many elements as members, in declaration
// order ("invalid length N, expected <record> with M elements"; one more element gives "trailing
// characters"). Any other JSON value: "invalid type: <value>, expected <record>". Nesting counts
// the record itself as the first level. Every message ends with " at line L column C", the byte
// at which the reader stopped.

struct RecordMember {
    std::string_view name;
    bool text = false;  // the value must be a JSON string; otherwise any JSON value
    // The value is carried back as written, never read: a number too large for any number type
    // is kept (as an infinite floating-point value) instead of refused.
    bool as_written = false;
};

struct RecordOptions {
    // Levels of arrays and objects open at once, the record's own included.
    std::size_t max_depth = kMaxJsonDepth - 1;
    // Failures inside a member's value start with its place: "name: " or "[index]: ".
    bool place_prefix = false;
    // Read only the first JSON value; text after it is not looked at.
    bool first_value_only = false;
};

struct RecordField {
    Json value;
    std::string_view source;  // the value's own text, as written
};

struct RecordError {
    std::string message;  // with " at line L column C"
    // True for the record's own refusals (a member absent, repeated or of the wrong type, an
    // array of the wrong length); false for failures of the JSON text itself.
    bool record = false;
};

// One field per member, in declaration order.
[[nodiscard]] std::expected<std::vector<RecordField>, RecordError> read_record(
    std::string_view text, std::string_view record_name, std::span<const RecordMember> members,
    const RecordOptions& options = {});

// How a JSON value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const Json& value);

// The compact text of one well-formed JSON value whose numbers are kept exactly as written
// (18446744073709551616 and 1e2 stay so) and whose object members are sorted by name, as every
// object of the core is. Nothing when `text` is not one JSON value.
[[nodiscard]] std::optional<std::string> compact_json_as_written(std::string_view text);

}  // namespace velkor::util
