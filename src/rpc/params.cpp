#include "rpc/params.hpp"

#include "util/strict_json.hpp"


namespace velkor::rpc {

namespace {

std::string type_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + util::dump(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view text) {
    auto parsed = util::parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error().with_position());
    Json& doc = *parsed;
    if (!doc.is_object()) return std::unexpected("invalid type: " + type_text(doc) + ", expected struct JsonRpcRequest");
    JsonRpcRequest request;
    for (const char* key : {"jsonrpc", "method", "params", "id"}) {
        if (!doc.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
    }
    for (const char* key : {"jsonrpc", "method"}) {
        if (!doc[key].is_string())
            return std::unexpected("invalid type: " + type_text(doc[key]) + ", expected a string");
    }
    request.jsonrpc = std::move(doc["jsonrpc"]);
    request.method = doc["method"].get<std::string>();
    request.params = std::move(doc["params"]);
    request.id = std::move(doc["id"]);
    return request;
}


}  // namespace velkor::rpc
