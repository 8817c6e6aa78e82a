#pragma once
// Life cycle of one scaffold connection: the state machine (Handshaking, Active, Rekeying,
// Closing), the received-sequence check, the rekey and close deadlines, and the per-connection
// session object around it.

#include "okp/anti_replay.hpp"
#include "okp/handshake.hpp"
#include "okp/session_key.hpp"
#include "okp/ws_error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::okp::server {
class ServerState;
}

namespace velkor::okp::session {

using Duration = std::chrono::nanoseconds;
using Endpoint = boost::asio::ip::tcp::endpoint;

inline constexpr Duration kHandshakeLimit = std::chrono::seconds(30);
inline constexpr Duration kTimeoutCloseGrace = std::chrono::seconds(5);
inline constexpr Duration kCloseGrace = std::chrono::seconds(30);
inline constexpr Duration kRekeyInterval = std::chrono::seconds(300);
inline constexpr std::uint64_t kReplayWindowSize = 65536;

struct CloseReason {
    enum class Kind { Normal, AuthFailed, ProtocolViolation, Timeout, ServerDraining, Error };
    Kind kind = Kind::Normal;
    std::string text;
    [[nodiscard]] std::string to_string() const;
    bool operator==(const CloseReason&) const = default;
};

struct Handshaking {
    MonoTime started_at;
    std::optional<std::vector<std::uint8_t>> pending;
};
struct Active {
    std::uint8_t rtt_bucket = 0;
    SessionKey session_key;
    std::uint64_t rx_next = 0;
    anti_replay::AntiReplayPair replay;
    MonoTime last_activity;
    MonoTime rekey_at;
};
struct Rekeying {
    SessionKey old_key;
    SessionKey new_key;
    std::uint64_t rx_next = 0;
    anti_replay::AntiReplayPair replay;
    MonoTime started_at;
};
struct Closing {
    MonoTime deadline;
    CloseReason reason;
};

namespace event {
struct AuthCapsule {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<const server::ServerState> state;
};
struct AuthSuccess {
    SessionKey key;
    std::uint8_t rtt_bucket = 0;
};
struct AuthFailed {
    std::string reason;
};
struct RekeyRequested {};
struct RekeyComplete {};
struct CloseRequested {
    CloseReason reason;
};
struct Activity {};
}  // namespace event

using SessionEvent = std::variant<event::AuthCapsule, event::AuthSuccess, event::AuthFailed, event::RekeyRequested,
                                  event::RekeyComplete, event::CloseRequested, event::Activity>;

class SessionState {
public:
    static SessionState handshaking(MonoTime now = std::chrono::steady_clock::now());

    // Applies the event; on a refused transition the state is unchanged and the error is
    // "protocol error: invalid state transition: <state> -> <event>".
    WsResult<void> transition(SessionEvent event, MonoTime now = std::chrono::steady_clock::now());
    [[nodiscard]] bool should_rekey(MonoTime now = std::chrono::steady_clock::now()) const;
    WsResult<void> check_rx_sequence(std::uint64_t seq);
    [[nodiscard]] bool close_timeout_exceeded(MonoTime now = std::chrono::steady_clock::now()) const;

    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] const auto& value() const noexcept { return value_; }
    template <typename T>
    [[nodiscard]] const T* get() const noexcept { return std::get_if<T>(&value_); }
    template <typename T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(value_); }

private:
    explicit SessionState(std::variant<Handshaking, Active, Rekeying, Closing> v) : value_(std::move(v)) {}
    std::variant<Handshaking, Active, Rekeying, Closing> value_;
};

class AuthenticatedSession {
public:
    AuthenticatedSession(Endpoint peer, WsConfig config, MonoClock clock = system_mono_clock());

    [[nodiscard]] bool is_timed_out() const;
    [[nodiscard]] bool should_rekey() const { return state_.should_rekey(clock_()); }
    WsResult<void> initiate_rekey() { return state_.transition(event::RekeyRequested{}, clock_()); }
    WsResult<void> complete_rekey() { return state_.transition(event::RekeyComplete{}, clock_()); }
    // Derives the session key for this capsule from the scaffold state and opens the capsule with
    // it; only a capsule that opens and passes its checks makes the session Active. A refused
    // capsule leaves the state as it was and returns the frame layer's reading of the failure.
    WsResult<void> handle_auth_capsule(const handshake::OkpCapsule& capsule,
                                       std::shared_ptr<const server::ServerState> state);
    WsResult<void> close(CloseReason reason) { return state_.transition(event::CloseRequested{std::move(reason)}, clock_()); }
    void touch();

    [[nodiscard]] SessionState& state() noexcept { return state_; }
    [[nodiscard]] const SessionState& state() const noexcept { return state_; }
    void set_state(SessionState s) { state_ = std::move(s); }
    [[nodiscard]] MonoTime created_at() const noexcept { return created_at_; }
    [[nodiscard]] MonoTime last_activity() const noexcept { return last_activity_; }
    [[nodiscard]] const Endpoint& peer() const noexcept { return peer_; }
    [[nodiscard]] const WsConfig& config() const noexcept { return config_; }
    [[nodiscard]] const MonoClock& clock() const noexcept { return clock_; }

private:
    MonoClock clock_;
    MonoTime created_at_;
    MonoTime last_activity_;
    Endpoint peer_;
    WsConfig config_;
    SessionState state_;
};

}  // namespace velkor::okp::session
