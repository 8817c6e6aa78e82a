/*
 * Builds the JSON-RPC reply envelopes, their error objects and the ack body. Both error paths go
 * through error_object, so the shape of an error is decided in one place.
 */
#include "rpc/reply.hpp"

#include <sqlite3.h>

namespace velkor::rpc {

std::string internal_message(const util::Error& error) {
    // The low byte is SQLite's primary code: an extended code such as SQLITE_IOERR_READ (266)
    // becomes 10, SQLITE_IOERR. For these disk failures the root cause's text is appended.
    const int code = error.code() & 0xff;
    const bool disk = code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_READONLY;
    if (!disk || error.cause() == nullptr) return error.message();
    return error.message() + ": " + error.root().message();
}

Json ack(Json extra) {
    // An extra that is no object is dropped, and a "type" it carries is overwritten.
    Json out = extra.is_object() ? std::move(extra) : Json::object();
    out["type"] = "ack";
    return out;
}

Json error_object(const RpcError& error) {
    Json out = Json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    // Only budget errors carry data, with an empty reason when none was set.
    if (error.code == codes::kBudget) {
        Json data = Json::object();
        data["reason"] = error.reason.value_or("");
        out["data"] = std::move(data);
    }
    return out;
}

Json success_reply(const Json& id, Json result) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    out["id"] = id;
    return out;
}

Json error_reply(const Json& id, const RpcError& error) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["error"] = error_object(error);
    out["id"] = id;
    return out;
}

Json parse_error_reply(const std::string& detail) {
    RpcError error{codes::kParseError, detail.empty() ? "Parse error" : "Parse error: " + detail, std::nullopt};
    // The id is null because a request that can't be parsed yields none.
    return error_reply(nullptr, error);
}

}  // namespace velkor::rpc
