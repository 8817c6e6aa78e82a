#pragma once
// Replies of the dispatcher: the JSON-RPC 2.0 envelope, the error codes and the acknowledgement.
// Every object is a util::Json, whose members stay sorted by name, so a serialised success reply
// reads "id", "jsonrpc", "result" and an error reply "error", "id", "jsonrpc".

#include "util/error.hpp"
#include "util/json.hpp"

#include <expected>
#include <optional>
#include <string>

namespace velkor::rpc {

using util::Json;

namespace codes {
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kNotReady = -32000;
inline constexpr int kBusy = -32001;
inline constexpr int kBudget = -32002;
inline constexpr int kNotArmed = -32003;
}  // namespace codes

// An error answer of a handler. `reason` is carried (as data.reason) by -32002 only.
struct RpcError {
    int code = codes::kInternalError;
    std::string message;
    std::optional<std::string> reason;

    static RpcError method_not_found() { return {codes::kMethodNotFound, "Method not found", std::nullopt}; }
    static RpcError invalid_params(std::string message) { return {codes::kInvalidParams, std::move(message), std::nullopt}; }
    static RpcError internal(std::string message) { return {codes::kInternalError, std::move(message), std::nullopt}; }
    static RpcError busy() { return {codes::kBusy, "busy", std::nullopt}; }
    static RpcError budget(std::string reason) { return {codes::kBudget, "budget", std::move(reason)}; }
    static RpcError not_armed() { return {codes::kNotArmed, "not_armed", std::nullopt}; }

    bool operator==(const RpcError&) const = default;
};

// The message of a -32603 reply for a failed operation: its outermost text ("Failed to ..."),
// followed by ": " and the innermost cause when that is a condition of the disk the operator can
// act on ("database or disk is full", an I/O error, a read-only file); other causes stay out.
std::string internal_message(const util::Error& error);

// What a handler answers: its result value or an error.
using HandlerResult = std::expected<Json, RpcError>;

// {"type":"ack"}
inline Json ack() {
    Json out = Json::object();
    out["type"] = "ack";
    return out;
}
// {"type":"ack"} with the members of `extra` (an object) beside it.
Json ack(Json extra);

// {"code":..,["data":{"reason":..},]"message":..}; "data" only for -32002.
Json error_object(const RpcError& error);
Json success_reply(const Json& id, Json result);
Json error_reply(const Json& id, const RpcError& error);
// The transports' answer to request text that cannot be read: -32700 "Parse error: <detail>"
// (or "Parse error" alone for an empty detail), id null.
Json parse_error_reply(const std::string& detail);

}  // namespace velkor::rpc
