/*
 * Checks the byte layout of rekey requests and acknowledgements, then drives RekeyManager through
 * its states Idle, InProgress and Complete. A test calls initiate, which starts an exchange and
 * returns the new key, and then feeds acknowledgements to handle_ack, which returns the same key
 * on success. Some refusals put the manager back to Idle while others leave the exchange waiting,
 * and the tests pin down which is which. Both of the manager's clocks are replaced by FakeClocks,
 * so acknowledgements meant to pass the time check must be stamped from the fake wall clock.
 */
#include "okp/rekey.hpp"

#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velkor::okp::rekey {
namespace {

using namespace std::chrono_literals;

// A monotonic and a wall clock that only move when the test says so.
struct FakeClocks {
    // The times are held by shared pointer, so the functions handed to a manager keep them alive
    // and see each later advance.
    std::shared_ptr<MonoTime> mono = std::make_shared<MonoTime>(MonoTime{} + 1000s);
    std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(1'700'000'000);

    MonoClock mono_clock() const {
        return [t = mono] { return *t; };
    }
    RekeyManager::WallClock wall_clock() const {
        return [t = wall] { return *t; };
    }
    // The wall clock moves by whole seconds only, and each call cuts off its own fraction: 1200ms
    // adds 1.2 s to the monotonic clock but 1 s to the wall clock, and two calls of 500ms add
    // nothing to it.
    void advance(std::chrono::nanoseconds d) {
        *mono += d;
        *wall += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
};

// An acknowledgement stamped with the given time (the built ones carry the real clock).
Bytes ack_at(std::uint64_t id, bool accepted, std::uint64_t timestamp) {
    Bytes ack = build_rekey_ack(id, accepted);
    // The stamp fills bytes 12 to 19, lowest byte first, after the type, the accepted flag, two
    // zero bytes and the eight-byte id.
    for (int i = 0; i < 8; ++i) ack[12 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    return ack;
}

// A request is 36 bytes: 4 that begin with the type 1, 16 of key fingerprint, 8 of id and 8 of
// time, with the numbers stored lowest byte first. The fingerprint is the first half of the BLAKE3
// digest of the key.
TEST(RekeyWire, RequestLayout) {
    const SessionKey zero;
    const auto before = unix_seconds_now();
    const Bytes request = build_rekey_request(zero, 5);
    ASSERT_EQ(request.size(), REKEY_REQUEST_LEN);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{1, 0, 0, 0}));
    const std::array<std::uint8_t, 32> zeros{};
    const auto digest = crypto::blake3(zeros);
    EXPECT_EQ(Bytes(request.begin() + 4, request.begin() + 20), Bytes(digest.begin(), digest.begin() + 16));
    EXPECT_EQ(Bytes(request.begin() + 20, request.begin() + 28), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
    std::uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp |= static_cast<std::uint64_t>(request[28 + i]) << (8 * i);
    // build_rekey_request reads the real clock, so the stamp can only be bracketed between two
    // readings.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, unix_seconds_now());

    // One byte short is refused, and so is the acknowledgement's type 2. Extra bytes at the end
    // are ignored.
    EXPECT_FALSE(parse_rekey_request(ByteView(request).first(35)));
    Bytes wrong_type = request;
    wrong_type[0] = 2;
    EXPECT_FALSE(parse_rekey_request(wrong_type));
    Bytes longer = request;
    longer.resize(40, 0xFF);
    auto parsed = parse_rekey_request(longer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rekey_id, 5u);
    EXPECT_EQ(parsed->fingerprint, key_fingerprint(zero));
}

TEST(RekeyWire, AckLayoutAndOneLengthRule) {
    const Bytes ack = build_rekey_ack(7, true);
    ASSERT_EQ(ack.size(), REKEY_ACK_LEN);
    // Only the first 12 bytes are compared, since the remaining 8 hold the real time.
    EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 12), (Bytes{2, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    auto parsed = parse_rekey_ack(ack);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->accepted);
    EXPECT_EQ(parsed->rekey_id, 7u);

    Bytes odd = ack;
    // Only the value 1 means accepted. Another value still parses, but as a refusal.
    odd[1] = 5;
    EXPECT_FALSE(parse_rekey_ack(odd)->accepted);
    // The same length rule as the manager: a whole acknowledgement or nothing.
    EXPECT_FALSE(parse_rekey_ack(ByteView(ack).first(19)));
    // Sixteen bytes already hold the flag and the whole id, yet they are refused because the stamp
    // is incomplete.
    EXPECT_FALSE(parse_rekey_ack(ByteView(ack).first(16)));
}

TEST(RekeyManager, AcceptedExchangeCompletesAndIsFinal) {
    FakeClocks clocks;
    RekeyManager manager(30s, clocks.mono_clock(), clocks.wall_clock());
    EXPECT_FALSE(manager.is_timed_out());
    // A real-clock stamp does no harm here, because without an exchange the acknowledgement is
    // refused for the state alone.
    EXPECT_EQ(manager.handle_ack(build_rekey_ack(1, true)).error().to_string(), "rekey not in progress");

    auto key = manager.initiate(11);
    ASSERT_TRUE(key);
    EXPECT_EQ(manager.attempts(), 1);
    EXPECT_EQ(manager.initiate(12).error().to_string(), "rekey already in progress");
    clocks.advance(2s);
    // The stamp has to come from the fake wall clock: the real time is far from 1'700'000'000 and
    // would be refused as stale or too far ahead.
    auto switched = manager.handle_ack(ack_at(11, true, *clocks.wall));
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(*switched, *key);
    EXPECT_TRUE(std::holds_alternative<Complete>(manager.state().value));

    // Complete is final for this manager. It starts no second exchange, and a repeated
    // acknowledgement gets an error of its own.
    EXPECT_EQ(manager.initiate(13).error().to_string(), "rekey already in progress");
    EXPECT_EQ(manager.handle_ack(ack_at(11, true, *clocks.wall)).error().to_string(),
              "rekey protocol violation: rekey already complete");
}

TEST(RekeyManager, StaleAcknowledgementIsRefusedAndTheExchangeWaits) {
    FakeClocks clocks;
    RekeyManager manager(30s, clocks.mono_clock(), clocks.wall_clock());
    auto key = manager.initiate(2);
    ASSERT_TRUE(key);

    // An acknowledgement of another exchange id.
    EXPECT_EQ(manager.handle_ack(ack_at(1, true, *clocks.wall)).error().to_string(),
              "invalid rekey response: rekey id mismatch");
    // The right id, stamped long before the request (a replay of an old acknowledgement).
    EXPECT_EQ(manager.handle_ack(ack_at(2, true, *clocks.wall - 3600)).error().kind(),
              RekeyError::Kind::InvalidResponse);
    // ... or far in the future.
    EXPECT_FALSE(manager.handle_ack(ack_at(2, true, *clocks.wall + 3600)));
    // Acknowledgements with a foreign id or a bad time do not end the exchange. Otherwise a late
    // answer to an earlier request would cancel the current one, and the correct acknowledgement
    // below could no longer complete it.
    ASSERT_TRUE(std::holds_alternative<InProgress>(manager.state().value));

    auto switched = manager.handle_ack(ack_at(2, true, *clocks.wall));
    ASSERT_TRUE(switched);
    EXPECT_EQ(*switched, *key);
}

// Each rejection returns the manager to Idle, so the next initiate is allowed, but the attempt
// count is kept. After three, the fourth initiate is refused and does not raise the count.
TEST(RekeyManager, FailedExchangesCountTowardsTheLimit) {
    FakeClocks clocks;
    RekeyManager manager(30s, clocks.mono_clock(), clocks.wall_clock());
    for (std::uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(manager.initiate(id));
        EXPECT_EQ(manager.handle_ack(ack_at(id, false, *clocks.wall)).error().to_string(),
                  "invalid rekey response: rekey rejected");
        EXPECT_TRUE(std::holds_alternative<Idle>(manager.state().value));
    }
    EXPECT_EQ(manager.initiate(4).error().to_string(), "rekey protocol violation: maximum rekey attempts exceeded");
    EXPECT_EQ(manager.attempts(), 3);
}

TEST(RekeyManager, ShortAndWronglyTypedAcknowledgements) {
    FakeClocks clocks;
    RekeyManager manager(30s, clocks.mono_clock(), clocks.wall_clock());
    ASSERT_TRUE(manager.initiate(1));
    const Bytes eight{2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(manager.handle_ack(eight).error().to_string(), "invalid rekey response: response too short");
    // Unlike a wrong id, a truncated acknowledgement ends the exchange. The next initiate depends
    // on that, as it would otherwise report one already in progress.
    EXPECT_TRUE(std::holds_alternative<Idle>(manager.state().value));
    ASSERT_TRUE(manager.initiate(2));
    Bytes typed = ack_at(2, true, *clocks.wall);
    // The id and the stamp are right, so the type byte, here that of a request, is the only cause
    // of the refusal.
    typed[0] = 1;
    EXPECT_EQ(manager.handle_ack(typed).error().to_string(), "invalid rekey response: invalid frame type");
}

TEST(RekeyManager, TimeoutEndsTheExchange) {
    FakeClocks clocks;
    RekeyManager manager(30s, clocks.mono_clock(), clocks.wall_clock());
    ASSERT_TRUE(manager.initiate(1));
    clocks.advance(30s);
    // Exactly 30 s is still in time; only more than the limit counts as a timeout.
    EXPECT_FALSE(manager.is_timed_out());
    EXPECT_EQ(manager.state().elapsed(*clocks.mono), std::chrono::nanoseconds(30s));
    clocks.advance(1200ms);
    EXPECT_TRUE(manager.is_timed_out());
    // is_timed_out only reports. The state changes when handle_ack meets the expired exchange: it
    // refuses an otherwise valid acknowledgement and returns to Idle, where there is no elapsed
    // time to give.
    EXPECT_TRUE(std::holds_alternative<InProgress>(manager.state().value));
    EXPECT_EQ(manager.handle_ack(ack_at(1, true, *clocks.wall)).error().to_string(),
              "rekey timeout: elapsed 31.2s, limit 30s");
    EXPECT_TRUE(std::holds_alternative<Idle>(manager.state().value));
    EXPECT_FALSE(manager.state().elapsed(*clocks.mono));
}

TEST(RekeyManager, DurationTexts) {
    // The largest unit that gives at least 1 is chosen, and a fraction is written without trailing
    // zeros: 1500us becomes 1.5ms, while 250ms stays in milliseconds. Zero is written in
    // nanoseconds. The timeout error above uses the same form.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {1500ms, "1.5s"}, {30s, "30s"}, {250ms, "250ms"}, {1500us, "1.5ms"}, {0ns, "0ns"}, {999ns, "999ns"},
        {2us, "2\u00b5s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

}  // namespace
}  // namespace velkor::okp::rekey
