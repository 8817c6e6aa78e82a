#include "rpc/params.hpp"

#include <array>

namespace velkor::rpc {

namespace {

constexpr std::array<util::RecordMember, 4> kRequestMembers{{
    {"jsonrpc", true},
    {"method", true},
    {"params", false},
    {"id", false, true},
}};

// Whether the value holds a number that the parsed form may not write back as it was written:
// one read as floating point (a fraction, an exponent, or an integer too wide for 64 bits), or
// an integer zero that may have been written "-0". Other integers come back digit for digit.
bool may_differ_as_written(const Json& value) {
    if (value.is_number_float()) return true;
    if (value.is_number_integer()) return value == 0;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value)
            if (may_differ_as_written(item)) return true;
    }
    return false;
}

}  // namespace

std::expected<JsonRpcRequest, util::RecordError> read_request(std::string_view text) {
    auto fields = util::read_record(text, "struct JsonRpcRequest", kRequestMembers);
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto& f = *fields;
    JsonRpcRequest request;
    request.jsonrpc = std::move(f[0].value);
    request.method = std::move(f[1].value.get_ref<std::string&>());
    request.params = std::move(f[2].value);
    request.id = std::move(f[3].value);
    // Numbers are the only values whose written form the parsed value may not give back.
    if (may_differ_as_written(request.id)) {
        auto written = util::compact_json_as_written(f[3].source);
        if (written && *written != util::dump(request.id)) request.id_text = std::move(*written);
    }
    return request;
}

std::string reply_text(const Json& reply, const JsonRpcRequest& request) { return reply_text(reply, request.id_text); }

std::string reply_text(const Json& reply, std::string_view id_text) {
    if (id_text.empty() || !reply.is_object() || !reply.contains("id")) return util::dump(reply);
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : reply.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += util::dump(Json(key));
        out.push_back(':');
        if (key == "id") out += id_text;
        else out += util::dump(value);
    }
    out.push_back('}');
    return out;
}

}  // namespace velkor::rpc
