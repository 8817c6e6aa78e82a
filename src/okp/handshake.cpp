/*
 * Reads JSON handshake records into structs and writes the capsule back as JSON. Each public
 * reader parses the bytes strictly, then describes its record as a table of members, each with a
 * small reader function that read_record runs on the matching value. One Mapper travels through
 * all nested readers, carrying the path to the current value and keeping the first failure.
 * Readers answer false to unwind at once, and the message finally gets a line and column; only
 * read_capsule_request also passes on the path.
 */
#include "okp/handshake.hpp"

#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace velkor::okp::handshake {
namespace {

using J = util::OrderedJson;

// The mapping of a parsed document onto a record; the first failure is kept.
class Mapper {
public:
    // The names and indexes leading to the value being read, outermost first. Whoever pushes a
    // part must pop it again on success and on failure.
    std::vector<std::string> path;
    std::string failure;
    std::string failed_path;

    // Records the message and joins the path right away, since the callers pop their parts while
    // unwinding. A bad fourth nonce byte gives "client_nonce.3". Later calls change nothing, and
    // the result is false so that a reader can return it directly.
    bool fail(std::string what) {
        if (failure.empty()) {
            failure = std::move(what);
            for (const auto& part : path) {
                if (!failed_path.empty()) failed_path += '.';
                failed_path += part;
            }
        }
        return false;
    }
};

// How a value is named in a message: string "x", integer `5`, floating point `1.5`, ...
std::string describe(const J& v) {
    switch (v.type()) {
        case J::value_t::string: return "string " + util::dump(v);
        case J::value_t::number_unsigned:
        case J::value_t::number_integer: return fmt::format("integer `{}`", util::dump(v));
        case J::value_t::number_float: return fmt::format("floating point `{}`", util::dump(v));
        case J::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case J::value_t::null: return "null";
        case J::value_t::array: return "sequence";
        case J::value_t::object: return "map";
        default: return "value";
    }
}

// Accepts only values the parser stored as unsigned and that fit U. For a u8, 255 passes and 300
// gives "invalid value: integer `300`, expected u8".
template <typename U>
bool read_uint(const J& v, U& out, const char* width, Mapper& m) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > std::numeric_limits<U>::max())
            return m.fail(fmt::format("invalid value: integer `{}`, expected {}", x, width));
        out = static_cast<U>(x);
        return true;
    }
    // This test is true for unsigned numbers as well, so it must follow the branch above. A
    // floating-point number falls through to the type error, even one without a fraction.
    if (v.is_number_integer())
        return m.fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), width));
    return m.fail(fmt::format("invalid type: {}, expected {}", describe(v), width));
}

bool read_u8(const J& v, std::uint8_t& out, Mapper& m) { return read_uint(v, out, "u8", m); }
bool read_u16(const J& v, std::uint16_t& out, Mapper& m) { return read_uint(v, out, "u16", m); }
bool read_u64(const J& v, std::uint64_t& out, Mapper& m) { return read_uint(v, out, "u64", m); }

bool read_text(const J& v, std::string& out, Mapper& m) {
    if (!v.is_string()) return m.fail(fmt::format("invalid type: {}, expected a string", describe(v)));
    out = v.get<std::string>();
    return true;
}

// The caller makes sure that v is an array of at least `count` elements and that `out` has room
// for them. Each index joins the path while its element is read.
bool read_elements(const J& v, std::size_t count, std::uint8_t* out, Mapper& m) {
    for (std::size_t i = 0; i < count; ++i) {
        m.path.push_back(std::to_string(i));
        const bool ok = read_u8(v[i], out[i], m);
        m.path.pop_back();
        if (!ok) return false;
    }
    return true;
}

bool read_nonce(const J& v, std::array<std::uint8_t, 12>& out, Mapper& m) {
    static constexpr const char* kExpected = "an array of length 12";
    if (!v.is_array()) return m.fail(fmt::format("invalid type: {}, expected {}", describe(v), kExpected));
    const std::size_t n = v.size();
    // Elements are read before the length is judged, so a bad byte among the first 12 is reported
    // ahead of a wrong length. The cap of 12 keeps a longer array from writing past `out`.
    if (!read_elements(v, std::min<std::size_t>(n, 12), out.data(), m)) return false;
    if (n < 12) return m.fail(fmt::format("invalid length {}, expected {}", n, kExpected));
    if (n > 12) return m.fail("trailing characters");
    return true;
}

bool read_byte_seq(const J& v, Bytes& out, Mapper& m) {
    if (!v.is_array()) return m.fail(fmt::format("invalid type: {}, expected a sequence", describe(v)));
    // Filled on the side, so `out` changes only when every element was valid. An empty array gives
    // an empty payload.
    Bytes bytes(v.size());
    if (!read_elements(v, bytes.size(), bytes.data(), m)) return false;
    out = std::move(bytes);
    return true;
}

// One row of a record's table. The read function refers to the output record by reference, so a
// table must not outlive the call that built it.
struct Member {
    const char* name;
    bool optional;
    std::function<bool(const J&, Mapper&)> read;
};

// Object form (any order, unknown members skipped, every required member present) or array form
// (exactly one value per member, in declaration order).
bool read_record(const J& v, const char* record, std::span<const Member> members, Mapper& m) {
    const auto read_member = [&](const Member& member, const J& value) {
        // A null for an optional member counts as present but leaves the field alone. A null for a
        // required member goes to its reader, which refuses it as a wrong type.
        if (member.optional && value.is_null()) return true;
        m.path.emplace_back(member.name);
        const bool ok = member.read(value, m);
        m.path.pop_back();
        return ok;
    };
    if (v.is_object()) {
        std::vector<bool> seen(members.size(), false);
        for (const auto& [key, value] : v.items()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (key != members[i].name) continue;
                if (!read_member(members[i], value)) return false;
                seen[i] = true;
                break;
            }
        }
        // The first absent required member in declaration order is the one named, whatever order
        // the document used.
        for (std::size_t i = 0; i < members.size(); ++i)
            if (!seen[i] && !members[i].optional) return m.fail(fmt::format("missing field `{}`", members[i].name));
        return true;
    }
    if (v.is_array()) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < std::min(n, members.size()); ++i)
            if (!read_member(members[i], v[i])) return false;
        // Optional members need their place in the array form too, as null if empty. ["ok"] read
        // as AuthResponseWire fails with "invalid length 1, expected struct AuthResponseWire with
        // 4 elements", while ["ok", null, null, null] is accepted.
        if (n < members.size())
            return m.fail(fmt::format("invalid length {}, expected {} with {} elements", n, record, members.size()));
        if (n > members.size()) return m.fail("trailing characters");
        return true;
    }
    return m.fail(fmt::format("invalid type: {}, expected {}", describe(v), record));
}

bool read_network_context(const J& v, OkpNetworkContext& out, Mapper& m) {
    const Member members[] = {
        {"rtt_bucket", false, [&](const J& x, Mapper& mm) { return read_u8(x, out.rtt_bucket, mm); }},
        {"path_hint", false, [&](const J& x, Mapper& mm) { return read_u16(x, out.path_hint, mm); }},
    };
    return read_record(v, "struct OkpNetworkContext", members, m);
}

bool read_network_context_request(const J& v, NetworkContextRequest& out, Mapper& m) {
    const Member members[] = {
        {"rtt_bucket", false, [&](const J& x, Mapper& mm) { return read_u8(x, out.rtt_bucket, mm); }},
        {"path_hint", false, [&](const J& x, Mapper& mm) { return read_u16(x, out.path_hint, mm); }},
    };
    return read_record(v, "struct NetworkContextRequest", members, m);
}

// The position reported for a failure found while mapping the parsed document: the last
// non-whitespace byte of the input, where the reader stood when it finished the value.
std::string end_position(std::span<const std::uint8_t> input) {
    std::size_t last = input.size();
    while (last > 0) {
        const auto c = input[last - 1];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        --last;
    }
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < last; ++i) {
        if (input[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// Parses the document and maps it with `map`; the error carries the message and the path.
template <typename Record, typename Map>
std::expected<Record, RecordError> read(std::span<const std::uint8_t> input, Map map) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto doc = util::parse_ordered_json_strict(text);
    // A parse error brings its own position and has no path, as no member was being read yet.
    if (!doc) return std::unexpected(RecordError{doc.error().with_position(), {}});
    Record record{};
    Mapper m;
    // Only mapping errors get the end position added. The record may be partly filled by then, but
    // it is dropped here and never reaches the caller.
    if (!map(*doc, record, m)) return std::unexpected(RecordError{m.failure + end_position(input), m.failed_path});
    return record;
}

}  // namespace

// Writes each member under the name and in the form read_okp_capsule expects, with bytes as plain
// numbers, so the text reads back to the same record.
std::string OkpCapsule::to_json() const {
    J j = J::object();
    j["version"] = version;
    j["header_id"] = header_id;
    j["client_nonce"] = J::array();
    for (auto b : client_nonce) j["client_nonce"].push_back(b);
    j["server_profile_id"] = server_profile_id;
    j["network_context"] = J::object();
    j["network_context"]["rtt_bucket"] = network_context.rtt_bucket;
    j["network_context"]["path_hint"] = network_context.path_hint;
    // Set to an array first, because with an empty payload the loop adds nothing and the member
    // would otherwise be missing; the reader requires it and insists on an array.
    j["payload"] = J::array();
    for (auto b : payload) j["payload"].push_back(b);
    return util::dump(j);
}

// Every member is required. The error is reduced to its message, so the path to the failing member
// is not passed on.
std::expected<OkpCapsule, std::string> read_okp_capsule(std::span<const std::uint8_t> input) {
    auto result = read<OkpCapsule>(input, [](const J& v, OkpCapsule& out, Mapper& m) {
        const Member members[] = {
            {"version", false, [&](const J& x, Mapper& mm) { return read_u8(x, out.version, mm); }},
            {"header_id", false, [&](const J& x, Mapper& mm) { return read_u64(x, out.header_id, mm); }},
            {"client_nonce", false, [&](const J& x, Mapper& mm) { return read_nonce(x, out.client_nonce, mm); }},
            {"server_profile_id", false,
             [&](const J& x, Mapper& mm) { return read_u64(x, out.server_profile_id, mm); }},
            {"network_context", false,
             [&](const J& x, Mapper& mm) { return read_network_context(x, out.network_context, mm); }},
            {"payload", false, [&](const J& x, Mapper& mm) { return read_byte_seq(x, out.payload, mm); }},
        };
        return read_record(v, "struct OkpCapsule", members, m);
    });
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

// Unlike the capsule, this record takes the nonce, payload and server_profile_id as text. They are
// stored as received: any string passes, and decoding or checking it is left to the caller.
std::expected<CapsuleRequest, RecordError> read_capsule_request(std::span<const std::uint8_t> input) {
    return read<CapsuleRequest>(input, [](const J& v, CapsuleRequest& out, Mapper& m) {
        const Member members[] = {
            {"version", false, [&](const J& x, Mapper& mm) { return read_u8(x, out.version, mm); }},
            {"header_id", false, [&](const J& x, Mapper& mm) { return read_u64(x, out.header_id, mm); }},
            {"client_nonce_b64", false,
             [&](const J& x, Mapper& mm) { return read_text(x, out.client_nonce_b64, mm); }},
            {"server_profile_id", false,
             [&](const J& x, Mapper& mm) { return read_text(x, out.server_profile_id, mm); }},
            {"network_context", false,
             [&](const J& x, Mapper& mm) { return read_network_context_request(x, out.network_context, mm); }},
            {"payload_b64", false, [&](const J& x, Mapper& mm) { return read_text(x, out.payload_b64, mm); }},
        };
        return read_record(v, "struct CapsuleRequest", members, m);
    });
}

// Only status is required in the object form, and its text is not checked against known values.
// The optional fields are created by emplace inside their readers, which do not run for an absent
// or null member, so those fields stay unset.
std::expected<AuthResponseWire, std::string> read_auth_response_wire(std::span<const std::uint8_t> input) {
    auto result = read<AuthResponseWire>(input, [](const J& v, AuthResponseWire& out, Mapper& m) {
        const Member members[] = {
            {"status", false, [&](const J& x, Mapper& mm) { return read_text(x, out.status, mm); }},
            {"session_token", true,
             [&](const J& x, Mapper& mm) { return read_text(x, out.session_token.emplace(), mm); }},
            {"rtt_bucket", true, [&](const J& x, Mapper& mm) { return read_u8(x, out.rtt_bucket.emplace(), mm); }},
            {"reason", true, [&](const J& x, Mapper& mm) { return read_text(x, out.reason.emplace(), mm); }},
        };
        return read_record(v, "struct AuthResponseWire", members, m);
    });
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace velkor::okp::handshake
