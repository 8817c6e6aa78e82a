#include "remote/records.hpp"

#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <array>

namespace velkor::remote {
namespace {

using util::Json;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The position of the last byte of the value (where a reader stops after a closing bracket).
Position end_position(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) end = 0;
    Position p;
    for (std::size_t i = 0; i <= end && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

struct MemberRule {
    std::string_view name;
    bool text;  // must be a JSON string; otherwise any value
};

// Reads a record of the given members from a parsed value; `values` gets them in declaration order.
template <std::size_t N>
std::expected<std::array<Json, N>, std::string> read_members(const Json& doc, std::string_view record,
                                                             const std::array<MemberRule, N>& rules,
                                                             bool place_prefix) {
    std::array<Json, N> values;
    auto check = [&](std::size_t i, const Json& v, const std::string& place) -> std::expected<void, std::string> {
        if (rules[i].text && !v.is_string()) {
            std::string msg = fmt::format("invalid type: {}, expected a string", describe(v));
            if (place_prefix) msg = place + ": " + msg;
            return std::unexpected(msg);
        }
        values[i] = v;
        return {};
    };
    if (doc.is_object()) {
        std::array<bool, N> seen{};
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (it.key() != rules[i].name) continue;
                seen[i] = true;
                if (auto ok = check(i, it.value(), std::string(rules[i].name)); !ok) return std::unexpected(ok.error());
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", rules[i].name));
        return values;
    }
    if (doc.is_array()) {
        for (std::size_t i = 0; i < N && i < doc.size(); ++i)
            if (auto ok = check(i, doc[i], fmt::format("[{}]", i)); !ok) return std::unexpected(ok.error());
        if (doc.size() < N)
            return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", doc.size(), record, N));
        if (doc.size() > N) return std::unexpected(std::string("trailing characters"));
        return values;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(doc), record));
}

util::StrictJsonOptions record_options() {
    util::StrictJsonOptions options;
    options.max_depth = kMaxRecordDepth;
    return options;
}

RecordError syntax_error(const util::StrictJsonError& e) {
    // A repeated member is the record's refusal, not a syntax failure.
    return RecordError{e.with_position(), e.message.rfind("duplicate field", 0) != 0};
}

}  // namespace

std::expected<rpc::JsonRpcRequest, RecordError> read_json_rpc_request(std::string_view text) {
    auto doc = util::parse_json_strict(text, record_options());
    if (!doc) return std::unexpected(syntax_error(doc.error()));
    static constexpr std::array<MemberRule, 4> kRules{
        {{"jsonrpc", true}, {"method", true}, {"params", false}, {"id", false}}};
    auto members = read_members(*doc, "struct JsonRpcRequest", kRules, false);
    const Position at = end_position(text);
    if (!members) {
        const bool trailing = members.error() == "trailing characters";
        return std::unexpected(
            RecordError{fmt::format("{} at line {} column {}", members.error(), at.line, at.column), trailing});
    }
    auto& m = *members;
    return rpc::JsonRpcRequest{std::move(m[0]), m[1].get<std::string>(), std::move(m[2]), std::move(m[3])};
}

std::expected<vault::PairingHandshakeRequest, RecordError> read_pairing_handshake_request(std::string_view body) {
    auto doc = util::parse_json_strict(body, record_options());
    if (!doc && doc.error().message == "trailing characters") {
        // Only the first value counts: parse again up to where the reader stopped.
        std::size_t offset = 0;
        for (std::size_t line = 1; line < doc.error().line && offset < body.size(); ++offset)
            if (body[offset] == '\n') ++line;
        const std::size_t stop = std::min(body.size(), offset + (doc.error().column == 0 ? 0 : doc.error().column - 1));
        body = body.substr(0, stop);
        doc = util::parse_json_strict(body, record_options());
    }
    if (!doc) return std::unexpected(syntax_error(doc.error()));
    static constexpr std::array<MemberRule, 3> kRules{{{"client_pubkey", true}, {"nonce", true}, {"client_id", true}}};
    auto members = read_members(*doc, "struct PairingHandshakeRequest", kRules, true);
    const Position at = end_position(body);
    if (!members)
        return std::unexpected(
            RecordError{fmt::format("{} at line {} column {}", members.error(), at.line, at.column), false});
    auto& m = *members;
    return vault::PairingHandshakeRequest{m[0].get<std::string>(), m[1].get<std::string>(), m[2].get<std::string>()};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::expected<WsParams, std::string> read_ws_params(std::string_view query) {
    WsParams params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        if (name != "client_id") continue;
        if (params.client_id) return std::unexpected(std::string("duplicate field `client_id`"));
        params.client_id = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
    return params;
}

}  // namespace velkor::remote
