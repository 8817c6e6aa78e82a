/*
 * Turns untrusted network text into typed records, or into an error. The two JSON readers leave
 * the parsing to shared strict readers and convert their errors, keeping broken JSON apart from a
 * record with wrong members; the query reader splits and decodes its pairs itself. No state is
 * kept between calls.
 */
#include "remote/records.hpp"

#include "util/strict_json.hpp"

#include <array>

namespace velkor::remote {
namespace {

// The flag is turned round: `record` marks a refusal by the record's own rules, `syntax` the
// opposite.
RecordError from(util::RecordError e) { return RecordError{std::move(e.message), !e.record}; }

}  // namespace

std::expected<rpc::JsonRpcRequest, RecordError> read_json_rpc_request(std::string_view text) {
    auto request = rpc::read_request(text);
    if (!request) return std::unexpected(from(std::move(request.error())));
    return std::move(*request);
}

std::expected<vault::PairingHandshakeRequest, RecordError> read_pairing_handshake_request(std::string_view body) {
    // The order here fixes the indexes used below: f[0] is the key, f[1] the nonce, f[2] the
    // client id.
    static constexpr std::array<util::RecordMember, 3> kMembers{
        {{"client_pubkey", true}, {"nonce", true}, {"client_id", true}}};
    util::RecordOptions options;
    options.max_depth = kMaxRecordDepth;
    options.place_prefix = true;
    options.first_value_only = true;
    auto fields = util::read_record(body, "struct PairingHandshakeRequest", kMembers, options);
    if (!fields) return std::unexpected(from(std::move(fields.error())));
    auto& f = *fields;
    return vault::PairingHandshakeRequest{f[0].value.get<std::string>(), f[1].value.get<std::string>(),
                                          f[2].value.get<std::string>()};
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
            // Both hex digits lie inside the text here: "%41" gives 4 * 16 + 1 = 65, the letter
            // "A", while "%4" and "%zz" are copied as they stand.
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
        // Decoded before it is compared, so "client%5Fid" names the same field and counts as a
        // duplicate too.
        const std::string name = form_decode(pair.substr(0, eq));
        if (name != "client_id") continue;
        if (params.client_id) return std::unexpected(std::string("duplicate field `client_id`"));
        // A name without "=" gives an empty id, which is still set, unlike an absent one.
        params.client_id = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
    return params;
}

}  // namespace velkor::remote
