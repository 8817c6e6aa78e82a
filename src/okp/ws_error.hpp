#pragma once
// The frame layer's error value and the WebSocket settings shared by every module of the
// protocol library.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace velkor::okp {

// Frame-layer failures, each with a fixed display text. The kind's number is its position.
class WsError {
public:
    enum class Kind : std::uint8_t {
        InvalidFrameFormat = 0,
        UnknownFrameVersion = 1,
        UnknownVersion = UnknownFrameVersion,
        SequenceGap = 2,
        ReplayDetected = 3,
        SessionExpired = 4,
        AuthenticationFailed = 5,
        PayloadTooLarge = 6,
        Protocol = 7,
        ConnectionClosed = 8,
        Timeout = 9,
        InvalidState = 10,
    };

    WsError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): kinds read as values
    static WsError protocol(std::string message) { return WsError(Kind::Protocol, std::move(message)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The text a Protocol error carries (empty for the other kinds).
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    // "invalid frame format", ..., "protocol error: <message>".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const WsError& a, const WsError& b) = default;

private:
    WsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using WsResult = std::expected<T, WsError>;

// Settings of the WebSocket route, a plain value copied into every session.
struct WsConfig {
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);
    std::uint64_t max_fragment_size = 16 * 1024 * 1024;
    std::uint64_t max_message_size = 16 * 1024 * 1024;
    bool flag = false;
    // Largest single WebSocket frame accepted on a connection, in bytes.
    std::uint64_t max_frame_size = 16 * 1024 * 1024;
};

}  // namespace velkor::okp
