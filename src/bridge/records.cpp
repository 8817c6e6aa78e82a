/*
 * Turns a screen update into JSON and back, and reads two small values from the serial form.
 * Decoding runs from a strict parse, through a choice between object and array, to assign, which
 * stores a value by its index in kFields. The need_ helpers check type and range and throw Fail,
 * which decode_screen_update catches and turns into its error text. That index is shared by
 * kFields, assign, the optional-field test and the array form, so they must change together.
 */
#include "bridge/records.hpp"

#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <array>
#include <limits>

namespace velkor::bridge {

// An absent value ends at the tag: no i32 is read after it.
std::optional<std::int32_t> read_optional_i32(Reader& r) {
    if (!r.tag()) return std::nullopt;
    return r.i32();
}

RedactionPosture read_posture(Reader& r) {
    const std::int32_t n = r.i32();
    // Checked before the cast, which would accept 0 or 4 and yield a value that no enumerator
    // names.
    if (n < 1 || n > 3) throw DecodeError("Invalid RedactionPosture enum value: " + std::to_string(n));
    return static_cast<RedactionPosture>(n);
}

std::string screen_update_json(const TerminalScreenUpdate& u) {
    util::OrderedJson j;
    j["session_id"] = u.session_id;
    j["seq"] = u.seq;
    // An absent value is written as null rather than left out, so the member is present either
    // way.
    j["cwd"] = u.cwd ? util::OrderedJson(*u.cwd) : util::OrderedJson(nullptr);
    j["cursor_row"] = u.cursor_row;
    j["cursor_col"] = u.cursor_col;
    j["exit_code"] = u.exit_code ? util::OrderedJson(*u.exit_code) : util::OrderedJson(nullptr);
    j["payload"] = u.payload;
    return util::dump(j);
}

namespace {

constexpr std::array<std::string_view, 7> kFields = {"session_id", "seq",        "cwd",    "cursor_row",
                                                     "cursor_col", "exit_code", "payload"};

std::string type_name(const util::Json& v) {
    switch (v.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
    // dump() adds the quotes and escapes the text, so control characters do not reach the message
    // raw.
    case util::Json::value_t::string: return "string " + v.dump();
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case util::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    default: return "value";
    }
}

struct Fail {
    std::string message;
};

std::string need_text(const util::Json& v) {
    if (!v.is_string()) throw Fail{"invalid type: " + type_name(v) + ", expected a string"};
    return v.get<std::string>();
}

std::uint64_t need_unsigned(const util::Json& v, std::uint64_t max, std::string_view expected) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) throw Fail{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)};
        return n;
    }
    // Only negative integers get here, since unsigned ones returned or threw above: -1 is an
    // invalid value, while 1.5 falls through to an invalid type.
    if (v.is_number_integer())
        throw Fail{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)};
    throw Fail{"invalid type: " + type_name(v) + ", expected " + std::string(expected)};
}

std::int32_t need_i32(const util::Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // Must precede the signed read: 18446744073709551615 would convert to -1 as an int64 and
        // pass the range check below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > 2147483647u)
            throw Fail{"invalid value: integer `" + v.dump() + "`, expected i32"};
        const auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
            throw Fail{"invalid value: integer `" + v.dump() + "`, expected i32"};
        return static_cast<std::int32_t>(n);
    }
    throw Fail{"invalid type: " + type_name(v) + ", expected i32"};
}

void assign(TerminalScreenUpdate& u, std::size_t field, const util::Json& v) {
    switch (field) {
    case 0: u.session_id = need_text(v); break;
    case 1: u.seq = need_unsigned(v, UINT64_MAX, "u64"); break;
    // Null gives an absent value, while an empty string stays present.
    case 2: u.cwd = v.is_null() ? std::nullopt : std::optional<std::string>(need_text(v)); break;
    case 3: u.cursor_row = static_cast<std::uint32_t>(need_unsigned(v, UINT32_MAX, "u32")); break;
    case 4: u.cursor_col = static_cast<std::uint32_t>(need_unsigned(v, UINT32_MAX, "u32")); break;
    case 5: u.exit_code = v.is_null() ? std::nullopt : std::optional<std::int32_t>(need_i32(v)); break;
    case 6: u.payload = need_text(v); break;
    default: break;
    }
}

}  // namespace

// Yields a complete record or nothing; a half-filled update is dropped on failure. The error text
// is written only on failure, and a null pointer discards it.
std::optional<TerminalScreenUpdate> decode_screen_update(std::string_view json, std::string* error) {
    auto report = [&](std::string message) -> std::optional<TerminalScreenUpdate> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    // Object members must not repeat (the reader refuses a repeated name with "duplicate field").
    auto parsed = util::parse_json_strict(json);
    if (!parsed) return report(parsed.error().with_position());
    const util::Json& value = *parsed;
    TerminalScreenUpdate update;
    try {
        if (value.is_object()) {
            std::array<bool, 7> seen{};
            for (auto it = value.begin(); it != value.end(); ++it) {
                for (std::size_t f = 0; f < kFields.size(); ++f) {
                    // A member that matches no name is skipped without its value being checked.
                    if (it.key() == kFields[f]) {
                        assign(update, f, it.value());
                        seen[f] = true;
                    }
                }
            }
            for (std::size_t f = 0; f < kFields.size(); ++f) {
                // Indexes 2 and 5 are cwd and exit_code, which may be missing and then stay empty.
                // The rest are tested in kFields order, so {"seq":1} reports session_id first.
                if (!seen[f] && f != 2 && f != 5) throw Fail{"missing field `" + std::string(kFields[f]) + "`"};
            }
            return update;
        }
        if (value.is_array()) {
            // Position alone identifies a field here, so cwd and exit_code need an explicit null:
            // five elements fail with "invalid length 5".
            if (value.size() < 7)
                throw Fail{"invalid length " + std::to_string(value.size()) +
                           ", expected struct TerminalScreenUpdate with 7 elements"};
            if (value.size() > 7) throw Fail{"trailing characters"};
            for (std::size_t f = 0; f < 7; ++f) assign(update, f, value[f]);
            return update;
        }
        throw Fail{"invalid type: " + type_name(value) + ", expected struct TerminalScreenUpdate"};
    } catch (const Fail& fail) {
        return report(fail.message);
    }
}

}  // namespace velkor::bridge
