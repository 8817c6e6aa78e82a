#pragma once
// The strict JSON reader of the core. Unlike nlohmann's own parser it refuses a member name
// that occurs twice in one object, bounds the nesting depth (so hostile input cannot exhaust
// the stack) and reports failures with fixed texts and a line/column position:
//
//   "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an object",
//   "EOF while parsing a string", "expected value", "expected ident", "expected `:`",
//   "expected `,` or `]`", "expected `,` or `}`", "key must be a string", "trailing comma",
//   "trailing characters", "invalid escape", "invalid number", "number out of range",
//   "invalid unicode code point", "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "recursion limit exceeded", "duplicate field `<name>`".
//
// Numbers: a non-negative integer that fits 64 bits unsigned is read as unsigned, a negative
// one that fits 64 bits signed as signed; every other number as a double.

#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::util {

// The nesting limit of every JSON read of outside input.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct StrictJsonOptions {
    // Containers (arrays and objects) that may be open at the same time.
    std::size_t max_depth = kMaxJsonDepth;
    // Refuse an object that names one member twice ("duplicate field `name`").
    bool reject_duplicate_keys = true;
    // Keep a \u escape of a UTF-16 surrogate that is not half of an escaped pair instead of
    // refusing it, in its three-byte generalized UTF-8 form (ED A0..BF xx). Such a string is not
    // valid UTF-8: the caller pairs or replaces the halves (util/text_encoding.hpp). For streams
    // that may split one escaped pair across two documents.
    bool keep_lone_surrogates = false;
    // Accept a number too large for a double (1e400, a thousand-digit integer) as an infinite
    // floating-point value instead of refusing it ("number out of range"): for a value that is
    // carried back as written, never read as a number (a request's id).
    bool keep_out_of_range_numbers = false;
};

struct StrictJsonError {
    std::string message;     // one of the fixed texts above, without position
    std::size_t line = 1;    // 1-based line of the offending byte
    std::size_t column = 0;  // 1-based byte column in that line (0 on an empty line)

    // "<message> at line L column C".
    [[nodiscard]] std::string with_position() const;
    // As a core error value whose message is the bare text.
    [[nodiscard]] Error to_error() const { return Error(message); }
};

// Parses one JSON document (surrounding whitespace allowed, nothing else after it).
[[nodiscard]] std::expected<Json, StrictJsonError> parse_json_strict(std::string_view text,
                                                                     const StrictJsonOptions& options = {});
// The same, keeping object members in the order of the text.
[[nodiscard]] std::expected<OrderedJson, StrictJsonError> parse_ordered_json_strict(
    std::string_view text, const StrictJsonOptions& options = {});

}  // namespace velkor::util
