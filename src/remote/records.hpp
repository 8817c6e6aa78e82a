#pragma once
// The records remote access reads from the network: one JSON-RPC request per opened Data frame,
// the query of the WebSocket route and the body of the pairing handshake. Each reader is strict:
// every member required, a repeated member refused, unknown members skipped, the array form in
// declaration order accepted, nesting bounded; a failure is one message with its position.

#include "rpc/params.hpp"
#include "vault/pairing.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::remote {

// Nesting levels a record may use (the record itself is the first).
inline constexpr std::size_t kMaxRecordDepth = 127;

struct RecordError {
    std::string message;  // with " at line L column C"
    // True for a failure of the JSON text itself (syntax, trailing text, nesting); false for the
    // record's own refusals (a member absent, repeated or of the wrong type).
    bool syntax = false;
};

std::expected<rpc::JsonRpcRequest, RecordError> read_json_rpc_request(std::string_view text);

// Only the first JSON value of the body is read; text after it is not looked at.
std::expected<vault::PairingHandshakeRequest, RecordError> read_pairing_handshake_request(std::string_view body);

struct WsParams {
    std::optional<std::string> client_id;
};
// From the text after the first "?" of the request target (form-urlencoded pairs).
std::expected<WsParams, std::string> read_ws_params(std::string_view query);

}  // namespace velkor::remote
