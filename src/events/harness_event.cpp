/*
 * Converts events and wire entries to JSON text, to JSON values and back. Each record lists its
 * fields once in `fields()`, and the generic helpers walk that list, choosing an overload of
 * write_text, to_value or read by the field's type. Writing puts the kind's name first and then
 * visits the body; reading finds the kind, default-constructs the matching body and fills it by
 * member name or by position. All of this relies on the name table, the enum and the variant's
 * alternatives standing in the same order.
 */
#include "events/harness_event.hpp"

#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace velkor::events {

namespace {

// Indexed by the enum's value in both directions, by kind_name and read_kind. The array's size
// does not catch a forgotten name: the later ones would shift down and the last slot would be an
// empty text.
constexpr std::array<std::string_view, kHarnessEventKindCount> kKindNames = {
    "TurnStarted",    "TextDelta",       "ReasoningDelta", "ToolUse",          "ToolResult",
    "TurnCompleted",  "TurnAborted",     "TurnSnapshot",   "WireAppended",     "TrackChanged",
    "PresetsChanged", "BudgetChanged",   "SendRejected",   "ToolExecRejected", "AutonomyChanged",
    "TriggerFired",   "TriggerSkipped",  "TaskMutated",    "AtlasChanged",     "ConnectorHealth",
    "BridgeDown",     "TurnEndDelayed",
};

// Lets read_members tell at compile time which fields may be absent from an object.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Text form

// A JSON string with the minimal escapes. Text that is not valid UTF-8 takes the JSON library's
// path, which writes U+FFFD for the bad bytes, so both forms agree on it.
void append_string(std::string& out, std::string_view s) {
    // Remembered so that the fallback for bad UTF-8 can cut off everything written so far, the
    // opening quote included; util::dump then writes the whole string with its own quotes.
    const std::size_t start = out.size();
    out.push_back('"');
    // Start of the stretch not yet copied. Clean bytes are appended in one go when an escape or
    // the end is reached: for ab"c the quote at index 2 flushes ab, writes the escape and sets
    // `run` to 3, and the last append adds c.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A valid multi-byte sequence is stepped over whole and copied unescaped; length 0
            // marks a malformed one.
            const std::size_t len = util::utf8_sequence_length(s, i);
            if (len == 0) {
                out.resize(start);
                out += util::dump(Json(std::string(s)));
                return;
            }
            i += len;
            continue;
        }
        if (c != '"' && c != '\\' && c >= 0x20) {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// Declared ahead of the templates because WireAppended holds a WireEntry: argument-dependent
// lookup does not reach into the unnamed namespace, so a later declaration would not be found when
// they are instantiated.
void write_text(std::string& out, const WireEntry& entry);

void write_text(std::string& out, const std::string& v) { append_string(out, v); }
void write_text(std::string& out, std::uint64_t v) { out += fmt::format_int(v).str(); }
void write_text(std::string& out, std::int64_t v) { out += fmt::format_int(v).str(); }
// A free-form Json field is written in the order its own object keeps; only the record's fields
// follow declaration order.
void write_text(std::string& out, const Json& v) { out += util::dump(v); }
template <typename T>
void write_text(std::string& out, const std::optional<T>& v) {
    // An empty optional is written as null, so its member is present in the output all the same.
    if (v) write_text(out, *v);
    else out += "null";
}

template <typename Record>
void write_fields_text(std::string& out, const Record& record, bool first) {
    // The comma fold runs left to right, which gives declaration order. `first` is true only until
    // the first field is written, and a caller that has already written a member passes false to
    // get the leading comma. Names go out unescaped, so a field name must not contain characters
    // that JSON escapes.
    std::apply(
        [&](const auto&... field) {
            ((out += (std::exchange(first, false) ? "\"" : ",\""), out += field.name, out += "\":",
              write_text(out, record.*(field.member))),
             ...);
        },
        Record::fields());
}

void write_text(std::string& out, const WireEntry& entry) {
    out.push_back('{');
    write_fields_text(out, entry, true);
    out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Value form

Json to_value(const WireEntry& entry);
Json to_value(const std::string& v) { return Json(v); }
Json to_value(std::uint64_t v) { return Json(v); }
Json to_value(std::int64_t v) { return Json(v); }
Json to_value(const Json& v) { return v; }
template <typename T>
Json to_value(const std::optional<T>& v) {
    return v ? to_value(*v) : Json(nullptr);
}

template <typename Record>
void put_fields(Json& object, const Record& record) {
    // emplace leaves an existing member alone, so a record field named "kind" would be silently
    // lost behind the tag; no event has one.
    auto& members = object.get_ref<Json::object_t&>();
    std::apply([&](const auto&... field) { (members.emplace(field.name, to_value(record.*(field.member))), ...); },
               Record::fields());
}

Json to_value(const WireEntry& entry) {
    Json object = Json::object();
    put_fields(object, entry);
    return object;
}

// ---------------------------------------------------------------------------------------------
// Reader

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string text = fmt::format("{}", v.get<double>());
            // Keeps a whole-numbered double apart from an integer in messages: 2 becomes 2.0,
            // while 1e+20 stays as it is. The n in the set covers nan and inf.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string: return "string " + util::dump(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

// For a value of the wrong JSON type; invalid_value is for a right type outside the range, as when
// -1 meets a u64 field.
util::Error invalid_type(const Json& v, std::string_view expected) {
    return util::Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
util::Error invalid_value(const Json& v, std::string_view expected) {
    return util::Error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
util::Error invalid_length(std::size_t length, std::string_view expected) {
    return util::Error(fmt::format("invalid length {}, expected {}", length, expected));
}
util::Error missing_field(std::string_view name) { return util::Error(fmt::format("missing field `{}`", name)); }

// Declared early for read_members and read_positional, which call it for the entry inside
// WireAppended while its own definition calls them.
util::Status read(const Json& v, WireEntry& out);

util::Status read(const Json& v, std::string& out) {
    if (!v.is_string()) return util::fail(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

util::Status read(const Json& v, std::uint64_t& out) {
    // Unsigned is tested first because is_number_integer() is true for unsigned numbers as well,
    // and reading those as int64 would turn values from 2^63 up negative.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    // A Json built from a signed integer keeps the signed type even when it is not negative, so
    // such a number is accepted here.
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return util::fail(invalid_value(v, "u64"));
        out = static_cast<std::uint64_t>(i);
        return {};
    }
    return util::fail(invalid_type(v, "u64"));
}

util::Status read(const Json& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative
        // number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return util::fail(invalid_value(v, "i64"));
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return {};
    }
    return util::fail(invalid_type(v, "i64"));
}

util::Status read(const Json& v, Json& out) {
    // Takes any JSON value, null included, but the member itself must be present, since the field
    // is not optional.
    out = v;
    return {};
}

template <typename T>
util::Status read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Read into a temporary, so a failure leaves `out` as it was.
    T inner{};
    if (auto st = read(v, inner); !st) return st;
    out = std::move(inner);
    return {};
}

// Body given as members: unknown members are skipped, the first missing required field in
// declaration order fails. (A parsed value cannot name a member twice; the strict text reader
// refuses that before this point.)
template <typename Record>
util::Status read_members(const Json& object, Record& record, bool skip_kind) {
    constexpr auto fields = Record::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    // One flag for each field, set when its name is seen; the check after the loop uses them to
    // find missing fields.
    std::array<bool, count> met{};
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        // The tag has already been used to choose the body and is no field of it.
        if (skip_kind && key == "kind") continue;
        util::Status status;
        // The fold over || stops at the first matching name. It yields true even when the read
        // fails, so the failure travels in `status`; an unknown name matches nothing and leaves
        // `status` good.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((std::get<I>(fields).name == key
                        ? (met[I] = true, status = read(it.value(), record.*(std::get<I>(fields).member)), true)
                        : false) ||
                   ...);
        }(std::make_index_sequence<count>{});
        // A malformed member is thus reported before any missing one.
        if (!status) return status;
    }
    util::Status status;
    // Stops at the first unmet required field: a TextDelta with only `turn_id` reports `offset`,
    // not `text`. An absent optional keeps its default, the same result as null.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((!met[I] &&
                        !is_optional<std::remove_cvref_t<decltype(record.*(std::get<I>(fields).member))>>::value
                    ? (status = util::fail(missing_field(std::get<I>(fields).name)), true)
                    : false) ||
               ...);
    }(std::make_index_sequence<count>{});
    return status;
}

// Body given positionally: elements `first`.. of the array are the fields in declaration order.
template <typename Record>
util::Status read_positional(const Json& array, std::size_t first, Record& record, std::string_view too_few) {
    constexpr auto fields = Record::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    // `first` must not exceed the array's size, or this unsigned subtraction wraps. Events pass 1
    // only after a tag was found at element 0; wire entries pass 0.
    const std::size_t length = array.size() - first;
    util::Status status;
    // Reads up to the shorter of the array and the field list and stops at the first failure, so a
    // bad element is reported before a wrong length.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I < length && !(status = read(array[first + I], record.*(std::get<I>(fields).member)))) || ...);
    }(std::make_index_sequence<count>{});
    if (!status) return status;
    // Optional fields are not excused here: a TurnCompleted needs all 6 elements after its kind,
    // with null for an empty one.
    if (length < count) return util::fail(invalid_length(length, too_few));
    // The kind is not counted: a BridgeDown array with two elements after the kind gives "invalid
    // length 2, expected 1 element in sequence".
    if (length > count)
        return util::fail(invalid_length(length, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")));
    return {};
}

util::Status read(const Json& v, WireEntry& out) {
    if (v.is_object()) return read_members(v, out, false);
    // The 9 is written out by hand and has to follow the number of fields in WireEntry::fields().
    if (v.is_array()) return read_positional(v, 0, out, "struct WireEntry with 9 elements");
    return util::fail(invalid_type(v, "struct WireEntry"));
}

std::string one_of_kinds() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += kKindNames[i];
        out += '`';
    }
    return out;
}

util::Result<HarnessEventKind> read_kind(const Json& v) {
    if (!v.is_string()) return util::fail(invalid_type(v, "variant identifier"));
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        // The match is exact, case included, and the table index is the enum value.
        if (kKindNames[i] == text) return static_cast<HarnessEventKind>(i);
    }
    return util::fail(fmt::format("unknown variant `{}`, expected {}", text, one_of_kinds()));
}

// A default-constructed body of the given kind.
template <std::size_t... I>
HarnessEvent make_body(HarnessEventKind kind, std::index_sequence<I...>) {
    // A variant alternative can only be chosen by a compile-time index, so this table holds one
    // constructor function for each index and the runtime kind picks among them. The kind must be
    // below the table's size, which read_kind ensures.
    static constexpr HarnessEvent (*makers[])() = {
        []() -> HarnessEvent { return HarnessEvent(std::in_place_index<I>); }...};
    return makers[static_cast<std::size_t>(kind)]();
}

}  // namespace

// The index is not checked, so `kind` must be a declared enumerator; the returned view points at
// static text and stays valid.
std::string_view kind_name(HarnessEventKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string serialize_harness_event_json(const HarnessEvent& event) {
    std::string out;
    out.reserve(64);
    out += "{\"kind\":";
    append_string(out, kind_name(event.kind()));
    // False because "kind" is already written: a BridgeDown with reason x becomes
    // {"kind":"BridgeDown","reason":"x"}.
    std::visit([&](const auto& body) { write_fields_text(out, body, false); }, event.body());
    out.push_back('}');
    return out;
}

Json harness_event_to_value(const HarnessEvent& event) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().emplace("kind", std::string(kind_name(event.kind())));
    std::visit([&](const auto& body) { put_fields(object, body); }, event.body());
    return object;
}

util::Result<HarnessEvent> harness_event_from_value(const Json& value) {
    const bool is_object = value.is_object();
    // Any other JSON type is refused before a tag is looked for.
    if (!is_object && !value.is_array()) return util::fail(invalid_type(value, "internally tagged enum HarnessEvent"));
    const Json* tag = nullptr;
    if (is_object) {
        auto it = value.find("kind");
        if (it != value.end()) tag = &*it;
    } else if (!value.empty()) {
        // An empty array leaves `tag` null and so fails with the same missing `kind` error as an
        // object without one.
        tag = &value[0];
    }
    if (tag == nullptr) return util::fail(missing_field("kind"));
    auto kind = read_kind(*tag);
    if (!kind) return util::fail(std::move(kind.error()));

    // The body has to exist before the visit, since its type decides which field list is read.
    HarnessEvent event = make_body(*kind, std::make_index_sequence<kHarnessEventKindCount>{});
    util::Status status = std::visit(
        [&](auto& body) -> util::Status {
            using Body = std::remove_cvref_t<decltype(body)>;
            if (is_object) return read_members(value, body, true);
            constexpr std::size_t count = std::tuple_size_v<decltype(Body::fields())>;
            // The expected count comes from the body's own field list and leaves out the kind at
            // element 0.
            const std::string too_few = fmt::format("struct variant HarnessEvent::{} with {} element{}",
                                                    kind_name(Body::kind), count, count == 1 ? "" : "s");
            return read_positional(value, 1, body, too_few);
        },
        event.body());
    if (!status) return util::fail(std::move(status.error()));
    return event;
}

util::Result<HarnessEvent> harness_event_from_json_text(std::string_view text) {
    auto value = util::parse_json_strict(text);
    // The parser has its own error type, converted here so that callers see one kind of error for
    // bad text and for a bad event.
    if (!value) return util::fail(value.error().to_error());
    return harness_event_from_value(*value);
}

std::string serialize_wire_entry(const WireEntry& entry) {
    std::string out;
    write_text(out, entry);
    return out;
}

Json wire_entry_to_value(const WireEntry& entry) { return to_value(entry); }

util::Result<WireEntry> wire_entry_from_value(const Json& value) {
    WireEntry entry;
    if (auto status = read(value, entry); !status) return util::fail(std::move(status.error()));
    return entry;
}

std::string default_atlas_document(const std::optional<std::string>& stored) {
    // Returned as stored, without parsing; a stored empty text counts as stored and does not bring
    // in the default.
    if (stored) return *stored;
    return R"({"sections":[]})";
}

}  // namespace velkor::events
