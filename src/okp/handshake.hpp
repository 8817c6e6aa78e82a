#pragma once
// The JSON records of the capsule handshake and their strict readers. Each record is read from a
// complete byte sequence in object form (members in any order, unknown members skipped) or in
// array form (the values in declaration order); integers must be whole numbers in range; only
// whitespace may follow; nesting is limited to 128 levels. A failure is one message naming what
// went wrong and ending with " at line L column C".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::okp::handshake {

using Bytes = std::vector<std::uint8_t>;

struct OkpNetworkContext {
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;
    friend bool operator==(const OkpNetworkContext&, const OkpNetworkContext&) = default;
};

// A client's first message on a remote-session WebSocket.
struct OkpCapsule {
    std::uint8_t version = 0;
    std::uint64_t header_id = 0;
    std::array<std::uint8_t, 12> client_nonce{};
    std::uint64_t server_profile_id = 0;
    OkpNetworkContext network_context;
    Bytes payload;

    // Compact JSON, members in declaration order, byte fields as arrays of numbers.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const OkpCapsule&, const OkpCapsule&) = default;
};

struct NetworkContextRequest {
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;
    friend bool operator==(const NetworkContextRequest&, const NetworkContextRequest&) = default;
};

// The same handshake data as an HTTP request body, byte fields as Base64 text.
struct CapsuleRequest {
    std::uint8_t version = 0;
    std::uint64_t header_id = 0;
    std::string client_nonce_b64;
    std::string server_profile_id;
    NetworkContextRequest network_context;
    std::string payload_b64;
    friend bool operator==(const CapsuleRequest&, const CapsuleRequest&) = default;
};

// The client's reading of the server's answer to its capsule.
struct AuthResponseWire {
    std::string status;
    std::optional<std::string> session_token;
    std::optional<std::uint8_t> rtt_bucket;
    std::optional<std::string> reason;
    friend bool operator==(const AuthResponseWire&, const AuthResponseWire&) = default;
};

// A failed read: the reader's message and the dotted path of members leading to the failure
// (empty at the top level).
struct RecordError {
    std::string message;
    std::string path;
};

std::expected<OkpCapsule, std::string> read_okp_capsule(std::span<const std::uint8_t> input);
std::expected<CapsuleRequest, RecordError> read_capsule_request(std::span<const std::uint8_t> input);
std::expected<AuthResponseWire, std::string> read_auth_response_wire(std::span<const std::uint8_t> input);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velkor::okp::handshake
