/*
 * Exercises the okp session at two levels: the bare SessionState machine, driven by events and
 * explicit MonoTime values, and AuthenticatedSession, which adds a clock, an idle limit and the
 * opening of an auth capsule. The helpers prepare the inputs: in_state walks a handshaking state
 * forward through real transitions, and client_capsule encrypts a capsule under a key derived from
 * the server state. No test sleeps; time moves by passing t0 plus an offset or by advancing a
 * ManualClock, so limits are checked to the nanosecond.
 */
#include "okp/server.hpp"
#include "okp/session.hpp"
#include "scaffold_clock.hpp"

#include <gtest/gtest.h>

namespace velkor::okp::session {
namespace {

using namespace std::chrono_literals;

SessionKey key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> b{};
    b.fill(v);
    return SessionKey(b);
}

// Reaches the wanted state through accepted events rather than by constructing it, so its fields
// are the ones the transitions set. A name other than the first three falls through to the
// CloseRequested at the end and yields Closing, entered from Active.
SessionState in_state(const std::string& name, MonoTime now) {
    auto s = SessionState::handshaking(now);
    if (name == "Handshaking") return s;
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a SessionState.
    EXPECT_TRUE(s.transition(event::AuthSuccess{key_of(1), 3}, now));
    if (name == "Active") return s;
    if (name == "Rekeying") {
        EXPECT_TRUE(s.transition(event::RekeyRequested{}, now));
        return s;
    }
    EXPECT_TRUE(s.transition(event::CloseRequested{CloseReason{}}, now));
    return s;
}

// The index is the column number in TransitionTable, so the cases must stay in the order of its
// events array. Indexes of 6 and above give Activity.
SessionEvent make_event(int index) {
    switch (index) {
        case 0: return event::AuthCapsule{{1, 2}, nullptr};
        case 1: return event::AuthSuccess{key_of(2), 5};
        case 2: return event::AuthFailed{"bad"};
        case 3: return event::RekeyRequested{};
        case 4: return event::RekeyComplete{};
        case 5: return event::CloseRequested{CloseReason{CloseReason::Kind::Error, "x"}};
        default: return event::Activity{};
    }
}

// Every cell of the transition table: the resulting state, or the refusal text.
TEST(SessionStateMachine, TransitionTable) {
    // These names do three jobs: they select the state in in_state, label the table rows, and must
    // equal what name() and the refusal text report. The rows of the table follow this order and
    // its columns follow events.
    const char* states[] = {"Handshaking", "Active", "Rekeying", "Closing"};
    const char* events[] = {"AuthCapsule", "AuthSuccess", "AuthFailed", "RekeyRequested", "RekeyComplete",
                            "CloseRequested", "Activity"};
    // Expected state after the event, or "" for refused.
    const char* table[4][7] = {
        {"", "Active", "Closing", "", "", "Closing", "Handshaking"},
        {"", "", "", "Rekeying", "", "Closing", "Active"},
        {"", "", "", "", "Active", "Closing", ""},
        {"", "", "", "", "", "Closing", ""},
    };
    const MonoTime now = std::chrono::steady_clock::now();
    for (int s = 0; s < 4; ++s) {
        for (int e = 0; e < 7; ++e) {
            SCOPED_TRACE(std::string(states[s]) + " + " + events[e]);
            auto state = in_state(states[s], now);
            // One second after entry is well inside the handshake limit, so Activity in
            // Handshaking leaves the state alone here. The late case is covered in
            // EntriesSetTheirFields.
            auto r = state.transition(make_event(e), now + 1s);
            if (std::string(table[s][e]).empty()) {
                // A failed ASSERT ends the whole test, so the cells after the first wrong one are
                // not run. The trace above names the cell that stopped it.
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().to_string(),
                          std::string("protocol error: invalid state transition: ") + states[s] + " -> " + events[e]);
                // A refused event must leave the state as it was.
                EXPECT_EQ(state.name(), states[s]);
            } else {
                ASSERT_TRUE(r) << r.error().to_string();
                EXPECT_EQ(state.name(), table[s][e]);
            }
        }
    }
}

TEST(SessionStateMachine, EntriesSetTheirFields) {
    const MonoTime t0 = std::chrono::steady_clock::now();
    auto s = SessionState::handshaking(t0);
    EXPECT_FALSE(s.should_rekey(t0));
    EXPECT_FALSE(s.close_timeout_exceeded(t0));
    EXPECT_EQ(s.check_rx_sequence(0).error().kind(), WsError::Kind::InvalidState);
    // The handshake is cut off between 29s and 31s after its start, and the cut is made by an
    // Activity event: the event itself succeeds and moves the state to Closing with the reason
    // "timeout".
    ASSERT_TRUE(s.transition(event::Activity{}, t0 + 29s));
    EXPECT_EQ(s.name(), "Handshaking");
    ASSERT_TRUE(s.transition(event::Activity{}, t0 + 31s));
    ASSERT_TRUE(s.is<Closing>());
    EXPECT_EQ(s.get<Closing>()->reason.to_string(), "timeout");
    // A timed-out handshake gets 5s to close: 31s + 5s = 36s. The deadline itself still counts as
    // in time; one nanosecond later does not.
    EXPECT_EQ(s.get<Closing>()->deadline, t0 + 36s);
    EXPECT_FALSE(s.close_timeout_exceeded(t0 + 36s));
    EXPECT_TRUE(s.close_timeout_exceeded(t0 + 36s + 1ns));
    // A close request in Closing is accepted and replaces both fields. The deadline becomes 40s +
    // 30s = 70s, and the reason changes from "timeout" to "normal close".
    ASSERT_TRUE(s.transition(event::CloseRequested{CloseReason{}}, t0 + 40s));
    EXPECT_EQ(s.get<Closing>()->deadline, t0 + 70s);
    EXPECT_EQ(s.get<Closing>()->reason.to_string(), "normal close");

    auto f = SessionState::handshaking(t0);
    ASSERT_TRUE(f.transition(event::AuthFailed{"no key"}, t0));
    EXPECT_EQ(f.get<Closing>()->reason.to_string(), "auth failed: no key");

    auto a = SessionState::handshaking(t0);
    ASSERT_TRUE(a.transition(event::AuthSuccess{key_of(9), 7}, t0));
    EXPECT_EQ(a.get<Active>()->rekey_at, t0 + 300s);
    ASSERT_TRUE(a.transition(event::Activity{}, t0 + 100s));
    EXPECT_EQ(a.get<Active>()->rekey_at, t0 + 300s);  // activity does not postpone the rekey
    // The rekey falls due strictly after rekey_at, not at it.
    EXPECT_FALSE(a.should_rekey(t0 + 300s));
    EXPECT_TRUE(a.should_rekey(t0 + 300s + 1ns));
}

TEST(SessionStateMachine, ReceivedSequences) {
    const MonoTime t0 = std::chrono::steady_clock::now();
    auto s = in_state("Active", t0);
    EXPECT_TRUE(s.check_rx_sequence(5));
    // Accepting 5 on a new session is allowed although 0 to 4 were not seen, and moves rx_next to
    // 6.
    EXPECT_EQ(s.get<Active>()->rx_next, 6u);
    EXPECT_EQ(s.check_rx_sequence(5).error().kind(), WsError::Kind::ReplayDetected);
    // An older number that was not yet seen is accepted out of order, and rx_next does not move
    // back.
    EXPECT_TRUE(s.check_rx_sequence(3));
    EXPECT_EQ(s.get<Active>()->rx_next, 6u);
    // A number too far ahead is refused, and the refusal must not advance rx_next, or one such
    // frame would push the window past the numbers still to come.
    EXPECT_EQ(s.check_rx_sequence(100001).error().kind(), WsError::Kind::SequenceGap);
    EXPECT_EQ(s.get<Active>()->rx_next, 6u);
}

// The rekey exchange carries no new key, so the key after it is the key before it. The replay
// windows must then keep their marks: emptying them would let every earlier frame be replayed.
TEST(SessionStateMachine, RekeyUnderTheSameKeyKeepsReplayProtection) {
    const MonoTime t0 = std::chrono::steady_clock::now();
    auto s = in_state("Active", t0);
    ASSERT_TRUE(s.check_rx_sequence(5));
    ASSERT_TRUE(s.transition(event::RekeyRequested{}, t0 + 301s));
    ASSERT_TRUE(s.transition(event::RekeyComplete{}, t0 + 302s));
    const auto* a = s.get<Active>();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->session_key == key_of(1));
    EXPECT_EQ(a->rtt_bucket, 0);
    // The next rekey is counted from the completion of this one, not from the request: 302s + 300s
    // = 602s.
    EXPECT_EQ(a->rekey_at, t0 + 602s);
    EXPECT_FALSE(s.should_rekey(t0 + 602s));
    // 5 was accepted before the rekey and must still be known as used after it, while the unused 6
    // passes.
    EXPECT_EQ(s.check_rx_sequence(5).error().kind(), WsError::Kind::ReplayDetected);
    EXPECT_TRUE(s.check_rx_sequence(6));
}

std::shared_ptr<const server::ServerState> scaffold() { return server::ServerState::with_shutdown_flag(false); }

// The session key is derived from the nonce and the network context, both of which also go into
// the capsule. With right_key false the capsule is encrypted under a key that did not come from
// that derivation, so opening it fails.
handshake::OkpCapsule client_capsule(const server::ServerState& state, std::int64_t ts, bool right_key = true) {
    const std::array<std::uint8_t, 12> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const handshake::OkpNetworkContext nc{17, 3};
    auto key = state.session_key_for(nonce, nc);
    std::array<std::uint8_t, 32> wrong{};
    const V1SessionKey used = right_key ? *key : V1SessionKey(wrong);
    const std::vector<std::uint8_t> material = {'s', 'e', 'c'};
    return *encrypt_capsule(state.config(), 77, nonce, state.profile_id(), nc, state.env_hash(), used, material, ts);
}

// Capsule timestamps are wall-clock seconds, separate from the ManualClock handed to the session.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(AuthenticatedSession, CapsuleMustOpenBeforeTheSessionIsActive) {
    const auto state = scaffold();
    test::ManualClock clock;
    AuthenticatedSession bad({}, WsConfig{}, clock.fn());
    auto r = bad.handle_auth_capsule(client_capsule(*state, now_secs(), false), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WsError::Kind::InvalidFrameFormat);  // AEAD failure, as the frame layer reads it
    EXPECT_TRUE(bad.state().is<Handshaking>());

    AuthenticatedSession stale({}, WsConfig{}, clock.fn());
    // Encrypted with the right key but stamped an hour ago, this capsule is refused for its age,
    // and the session stays in Handshaking.
    EXPECT_EQ(stale.handle_auth_capsule(client_capsule(*state, now_secs() - 3600), state).error().kind(),
              WsError::Kind::SessionExpired);
    EXPECT_TRUE(stale.state().is<Handshaking>());

    AuthenticatedSession good({}, WsConfig{}, clock.fn());
    ASSERT_TRUE(good.handle_auth_capsule(client_capsule(*state, now_secs()), state));
    const auto* active = good.state().get<Active>();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->rtt_bucket, 17);
    // The session must arrive at the same key as the sender, from the same nonce and network
    // context {17, 3}. The 17 is also what ends up in rtt_bucket.
    const auto expected = state->session_key_for({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, {17, 3});
    EXPECT_TRUE(std::ranges::equal(active->session_key.bytes(), expected->bytes()));
    // A second valid capsule is refused by the state machine, as the text shows: the event that
    // failed is AuthSuccess, which Active does not accept.
    EXPECT_EQ(good.handle_auth_capsule(client_capsule(*state, now_secs()), state).error().to_string(),
              "protocol error: invalid state transition: Active -> AuthSuccess");
}

TEST(AuthenticatedSession, TouchAndIdleTimeout) {
    test::ManualClock clock;
    WsConfig config;
    config.idle_timeout = 10s;
    AuthenticatedSession s({}, config, clock.fn());
    // Exactly 10s of silence is still within the limit; one nanosecond more is a timeout, and
    // touch starts the count again.
    clock.advance(10s);
    EXPECT_FALSE(s.is_timed_out());
    clock.advance(1ns);
    EXPECT_TRUE(s.is_timed_out());
    s.touch();
    EXPECT_FALSE(s.is_timed_out());
    ASSERT_TRUE(s.close(CloseReason{CloseReason::Kind::ServerDraining, {}}));
    clock.advance(5s);
    s.touch();  // refused in Closing, silently; the activity time still moves
    EXPECT_EQ(s.last_activity(), clock.now());
    EXPECT_EQ(s.state().get<Closing>()->reason.to_string(), "server draining");
}

}  // namespace
}  // namespace velkor::okp::session
