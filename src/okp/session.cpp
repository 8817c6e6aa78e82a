/*
 * Moves a connection from handshake to active use, through rekeying, and to closing. transition is
 * the one place that turns an event into a new state; each state struct carries just the data
 * valid in it, so leaving a state drops what is not moved along. AuthenticatedSession supplies the
 * clock and the idle time, and reaches Active by opening a capsule first. Deadlines are stored or
 * compared here but no timer runs: the owner has to poll should_rekey, is_timed_out and
 * close_timeout_exceeded, and call touch on activity.
 */
#include "okp/session.hpp"

#include "okp/capsule_v1.hpp"
#include "okp/server.hpp"

#include <fmt/format.h>

namespace velkor::okp::session {
namespace {

// Indexed by SessionEvent::index(), so the order must match the variant's alternatives: index 3 is
// RekeyRequested.
constexpr const char* kEventNames[] = {"AuthCapsule", "AuthSuccess", "AuthFailed", "RekeyRequested",
                                       "RekeyComplete", "CloseRequested", "Activity"};

Closing closing(MonoTime now, Duration grace, CloseReason reason) { return Closing{now + grace, std::move(reason)}; }

// Receive and send directions get separate windows of the same size.
anti_replay::AntiReplayPair fresh_windows() {
    return anti_replay::AntiReplayPair{anti_replay::AntiReplayWindow::with_window_size(kReplayWindowSize),
                                       anti_replay::AntiReplayWindow::with_window_size(kReplayWindowSize)};
}

}  // namespace

std::string CloseReason::to_string() const {
    switch (kind) {
        case Kind::Normal: return "normal close";
        case Kind::AuthFailed: return "auth failed: " + text;
        case Kind::ProtocolViolation: return "protocol violation: " + text;
        case Kind::Timeout: return "timeout";
        case Kind::ServerDraining: return "server draining";
        case Kind::Error: return "error: " + text;
    }
    return "close";
}

SessionState SessionState::handshaking(MonoTime now) { return SessionState(Handshaking{now, std::nullopt}); }

std::string_view SessionState::name() const {
    // Indexed by the state variant's index, so both orders must change together: index 2 is
    // Rekeying.
    static constexpr const char* names[] = {"Handshaking", "Active", "Rekeying", "Closing"};
    return names[value_.index()];
}

WsResult<void> SessionState::transition(SessionEvent ev, MonoTime now) {
    // Reads the state when called, so it names the current state as long as value_ has not been
    // assigned before the refusal.
    const auto refused = [&] {
        return std::unexpected(
            WsError::protocol(fmt::format("invalid state transition: {} -> {}", name(), kEventNames[ev.index()])));
    };
    // Any state closes on request, restarting the deadline.
    if (auto* close = std::get_if<event::CloseRequested>(&ev)) {
        value_ = closing(now, kCloseGrace, std::move(close->reason));
        return {};
    }
    if (auto* hs = std::get_if<Handshaking>(&value_)) {
        if (auto* ok = std::get_if<event::AuthSuccess>(&ev)) {
            // Receiving starts at sequence 0 with empty windows, and the rekey time counts from
            // this moment.
            value_ = Active{ok->rtt_bucket, ok->key, 0, fresh_windows(), now, now + kRekeyInterval};
            return {};
        }
        if (auto* failed = std::get_if<event::AuthFailed>(&ev)) {
            value_ = closing(now, kCloseGrace, CloseReason{CloseReason::Kind::AuthFailed, std::move(failed->reason)});
            return {};
        }
        if (std::holds_alternative<event::Activity>(ev)) {
            // The handshake limit is tested only when activity arrives, and the event succeeds
            // even if it closes the session. Started at 0 s, activity at 30 s changes nothing; at
            // 31 s the state becomes Closing with its deadline at 36 s.
            if (now - hs->started_at > kHandshakeLimit)
                value_ = closing(now, kTimeoutCloseGrace, CloseReason{CloseReason::Kind::Timeout, {}});
            return {};
        }
        return refused();
    }
    if (auto* active = std::get_if<Active>(&value_)) {
        if (std::holds_alternative<event::RekeyRequested>(ev)) {
            // Both key slots start with the current key, so a RekeyComplete that follows directly
            // keeps the key and the sequence history. The temporary is complete before the
            // assignment destroys the Active that active points to.
            value_ = Rekeying{active->session_key, active->session_key, active->rx_next, std::move(active->replay), now};
            return {};
        }
        if (std::holds_alternative<event::Activity>(ev)) {
            active->last_activity = now;
            return {};
        }
        return refused();
    }
    if (auto* rekeying = std::get_if<Rekeying>(&value_)) {
        if (std::holds_alternative<event::RekeyComplete>(ev)) {
            // Fresh replay windows only come with a fresh key: under the same key, sequences
            // already accepted must stay refused, or every earlier frame could be replayed.
            const bool same_key = rekeying->new_key == rekeying->old_key;
            // Built apart from value_, because rekeying points into value_ and is still read
            // below. The windows move over first and are cleared only if the key differs.
            Active next{0, rekeying->new_key, 0, std::move(rekeying->replay), now, now + kRekeyInterval};
            if (same_key) {
                next.rx_next = rekeying->rx_next;
            } else {
                next.replay.reset(0, 0);
            }
            value_ = std::move(next);
            return {};
        }
        return refused();
    }
    return refused();
}

bool SessionState::should_rekey(MonoTime now) const {
    const auto* a = get<Active>();
    // False outside Active, and false at the exact rekey time; it turns true just after it.
    return a != nullptr && now > a->rekey_at;
}

bool SessionState::close_timeout_exceeded(MonoTime now) const {
    const auto* c = get<Closing>();
    return c != nullptr && now > c->deadline;
}

// Works only in Active, so a sequence arriving during Rekeying gets InvalidState. The window
// decides first, and a refused number leaves rx_next alone.
WsResult<void> SessionState::check_rx_sequence(std::uint64_t seq) {
    auto* a = std::get_if<Active>(&value_);
    if (a == nullptr) return std::unexpected(WsError::Kind::InvalidState);
    if (auto r = a->replay.rx.check_and_accept(seq); !r) {
        switch (r.error().kind) {
            case anti_replay::ReplayError::Kind::TooOld:
            case anti_replay::ReplayError::Kind::Duplicate: return std::unexpected(WsError::Kind::ReplayDetected);
            case anti_replay::ReplayError::Kind::TooFarAhead: return std::unexpected(WsError::Kind::SequenceGap);
            case anti_replay::ReplayError::Kind::InvalidConfig:
                return std::unexpected(WsError::protocol("anti-replay error"));
        }
    }
    // Keeps rx_next one above the highest accepted number: with rx_next 3, sequence 5 makes it 6,
    // and a later accepted 4 leaves it at 6. At the maximum it stays there, since adding one would
    // wrap to 0.
    if (seq >= a->rx_next) a->rx_next = seq == UINT64_MAX ? UINT64_MAX : seq + 1;
    return {};
}

// Members initialise in declaration order, so clock_ must stay declared before created_at_, which
// calls it. One reading serves creation, last activity and handshake start.
AuthenticatedSession::AuthenticatedSession(Endpoint peer, WsConfig config, MonoClock clock)
    : clock_(std::move(clock)),
      created_at_(clock_()),
      last_activity_(created_at_),
      peer_(std::move(peer)),
      config_(config),
      state_(SessionState::handshaking(created_at_)) {}

bool AuthenticatedSession::is_timed_out() const { return clock_() - last_activity_ > config_.idle_timeout; }

// Updates the idle time in every state. The transition result is ignored because Rekeying and
// Closing refuse Activity; in Handshaking this call can close an overdue session.
void AuthenticatedSession::touch() {
    last_activity_ = clock_();
    (void)state_.transition(event::Activity{}, last_activity_);
}

WsResult<void> AuthenticatedSession::handle_auth_capsule(const handshake::OkpCapsule& capsule,
                                                         std::shared_ptr<const server::ServerState> state) {
    if (!state_.is<Handshaking>()) {
        // The same refusal the state machine gives, before any key work.
        return state_.transition(event::AuthSuccess{}, clock_());
    }
    auto opened = state->open_capsule(capsule);
    // Releases this call's share of the server state as soon as the key work is done.
    state.reset();
    if (!opened) return std::unexpected(opened.error().to_ws_error());
    const SessionKey key(opened->session_key.bytes());
    return state_.transition(event::AuthSuccess{key, capsule.network_context.rtt_bucket}, clock_());
}

}  // namespace velkor::okp::session
