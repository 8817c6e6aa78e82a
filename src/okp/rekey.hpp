#pragma once
// Replacing a session key while the session runs: a 36-byte request announcing the fingerprint
// of a fresh key, a 20-byte acknowledgement, and the manager that drives one exchange at a time.
//
// Request:  0 type (1), 1..3 reserved, 4 BLAKE3(new key)[0..16], 20 rekey id (u64 LE),
//           28 timestamp (u64 LE, Unix seconds).
// Ack:      0 type (2), 1 accepted (1 or 0), 2..3 reserved, 4 rekey id (u64 LE),
//           12 timestamp (u64 LE, Unix seconds).

#include "okp/session_key.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velkor::okp::rekey {

inline constexpr std::uint8_t REKEY_REQUEST_TYPE = 1;
inline constexpr std::uint8_t REKEY_ACK_TYPE = 2;
inline constexpr std::size_t REKEY_REQUEST_LEN = 36;
inline constexpr std::size_t REKEY_ACK_LEN = 20;
inline constexpr std::uint8_t MAX_REKEY_ATTEMPTS = 3;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Fingerprint = std::array<std::uint8_t, 16>;

// "1.5s", "30s", "250ms", "1.5ms", "0ns": the largest unit in which the value is at least 1.
std::string format_duration(std::chrono::nanoseconds d);

class RekeyError {
public:
    enum class Kind { TimedOut, InvalidResponse, NotInProgress, AlreadyInProgress, ProtocolViolation, KeyGenerationFailed };

    static RekeyError timed_out(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds limit) {
        RekeyError e(Kind::TimedOut);
        e.elapsed_ = elapsed;
        e.limit_ = limit;
        return e;
    }
    static RekeyError invalid_response(std::string message) { return RekeyError(Kind::InvalidResponse, std::move(message)); }
    static RekeyError protocol_violation(std::string message) { return RekeyError(Kind::ProtocolViolation, std::move(message)); }
    RekeyError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string to_string() const;

private:
    RekeyError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
    std::chrono::nanoseconds elapsed_{};
    std::chrono::nanoseconds limit_{};
};

struct RekeyRequestView {
    Fingerprint fingerprint;
    std::uint64_t rekey_id;
};
struct RekeyAckView {
    bool accepted;
    std::uint64_t rekey_id;
    std::uint64_t timestamp;
};

Fingerprint key_fingerprint(const SessionKey& key);
Bytes build_rekey_request(const SessionKey& new_key, std::uint64_t rekey_id);
std::optional<RekeyRequestView> parse_rekey_request(ByteView bytes);
Bytes build_rekey_ack(std::uint64_t rekey_id, bool accepted);
// Needs the whole 20-byte acknowledgement; bytes after it are ignored.
std::optional<RekeyAckView> parse_rekey_ack(ByteView bytes);

struct Idle {};
struct InProgress {
    SessionKey new_key;
    std::uint64_t rekey_id;
    MonoTime started;
    std::uint64_t request_timestamp;  // Unix seconds when the exchange began
};
struct Complete {};

class RekeyState {
public:
    std::variant<Idle, InProgress, Complete> value;

    [[nodiscard]] std::optional<std::chrono::nanoseconds> elapsed(MonoTime now) const;
    [[nodiscard]] bool is_timed_out(std::chrono::nanoseconds limit, MonoTime now) const;
};

class RekeyManager {
public:
    // Wall-clock seconds since the Unix epoch, as stamped into the messages.
    using WallClock = std::function<std::uint64_t()>;

    explicit RekeyManager(std::chrono::nanoseconds timeout, MonoClock mono = system_mono_clock(),
                          WallClock wall = {});

    // Draws a fresh key and starts an exchange under `rekey_id`.
    std::expected<SessionKey, RekeyError> initiate(std::uint64_t rekey_id);
    // The key to switch to when `ack` accepts the pending exchange.
    std::expected<SessionKey, RekeyError> handle_ack(ByteView ack);
    [[nodiscard]] bool is_timed_out() const;

    [[nodiscard]] const RekeyState& state() const noexcept { return state_; }
    [[nodiscard]] std::uint8_t attempts() const noexcept { return attempts_; }
    [[nodiscard]] std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

    // How far the peer's acknowledgement stamp may lie before the request or after now.
    std::chrono::seconds max_clock_skew{30};

private:
    std::chrono::nanoseconds timeout_;
    RekeyState state_;
    std::uint8_t attempts_ = 0;
    MonoClock mono_;
    WallClock wall_;
};

std::uint64_t unix_seconds_now();

}  // namespace velkor::okp::rekey
