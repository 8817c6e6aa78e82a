/*
 * Tests how round-trip times are smoothed and graded, and how the heartbeat manager uses pings and
 * pongs to measure them. The manager has at most one ping outstanding: taking the payload starts
 * it, and a pong or a recorded miss ends it. Time comes from a fake clock that the tests advance,
 * so limits can be checked to the nanosecond.
 */
#include "okp/heartbeat.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velkor::okp::heartbeat {
namespace {

using namespace std::chrono_literals;

// The time sits behind a shared pointer. The function handed to the manager holds the same
// pointer, so advancing the clock later is seen by a manager that already exists.
struct FakeClock {
    std::shared_ptr<MonoTime> now = std::make_shared<MonoTime>(MonoTime{} + 100s);
    MonoClock clock() const {
        return [t = now] { return *t; };
    }
    void advance(Duration d) { *now += d; }
};

TEST(RttTracker, SmoothingAndClasses) {
    RttTracker tracker;
    EXPECT_EQ(tracker.rtt_class(), 3);
    EXPECT_FALSE(tracker.class_changed());
    EXPECT_TRUE(tracker.record_sample(5ms));
    // The tracker starts at 50 ms and gives a new sample a weight of 1/8: 50 × 7/8 + 5 × 1/8 =
    // 44.375 ms. That moves the class from 3 to 2.
    EXPECT_EQ(tracker.smoothed_rtt(), Duration(44'375'000));
    EXPECT_EQ(tracker.rtt_class(), 2);
    EXPECT_TRUE(tracker.class_changed());

    auto follow = RttTracker::with_alpha(1.0);
    follow.record_sample(7ms);
    EXPECT_EQ(follow.smoothed_rtt(), Duration(7ms));
    // A weight of 0 keeps the smoothed value at 50 ms whatever is recorded. The samples run from 0
    // to 100 ms, and with room for 100 the oldest, 0 ms, is dropped.
    auto frozen = RttTracker::with_alpha(0.0);
    for (int i = 0; i < 101; ++i) frozen.record_sample(Duration(i * 1ms));
    EXPECT_EQ(frozen.smoothed_rtt(), Duration(50ms));
    ASSERT_EQ(frozen.samples().size(), 100u);
    EXPECT_EQ(frozen.samples().front(), Duration(1ms));

    // Lower bounds belong to the higher class: 10 ms is class 1, while one nanosecond less is
    // still class 0.
    const std::pair<Duration, std::uint8_t> classes[] = {
        {9ms, 0}, {10ms, 1}, {24ms, 1}, {25ms, 2}, {99ms, 3}, {100ms, 4}, {999ms, 6}, {1000ms, 7}, {2499ms, 7},
        {2500ms, 8}, {Duration(10ms) - Duration(1), 0},
    };
    for (const auto& [d, cls] : classes) EXPECT_EQ(rtt_class_of(d), cls) << d.count();
}

TEST(RttTracker, SpreadScoreAndDegradation) {
    RttTracker one;
    one.record_sample(80ms);
    EXPECT_EQ(one.variance(), Duration::zero());

    auto frozen = RttTracker::with_alpha(0.0);
    frozen.record_sample(40ms);
    frozen.record_sample(60ms);
    // The samples lie 10 ms either side of their mean of 50 ms. Despite its name, variance gives a
    // deviation in time units and not a square.
    EXPECT_EQ(frozen.variance(), Duration(10ms));
    EXPECT_DOUBLE_EQ(frozen.jitter_ms(), 10.0);

    auto slow = RttTracker::with_alpha(1.0);
    slow.record_sample(1250ms);
    EXPECT_DOUBLE_EQ(slow.jitter_ms(), 0.0);
    // 1250 ms is half of 2500 ms and there is no jitter, which fits a weight of 0.7 on the round
    // trip: 1 - 0.7 × 0.5 = 0.65.
    EXPECT_NEAR(slow.quality_score(), 0.65, 1e-12);

    auto worst = RttTracker::with_alpha(1.0);
    worst.record_sample(3000ms);
    worst.record_sample(2600ms);
    EXPECT_GE(worst.smoothed_rtt(), Duration(2500ms));
    EXPECT_EQ(worst.quality_score(), 0.0);

    // Degradation: the five newest against twice the smoothed value (50 ms held fixed).
    auto probe = [](Duration newest_average, int count) {
        auto t = RttTracker::with_alpha(0.0);
        for (int i = 0; i < count - 5; ++i) t.record_sample(1ms);
        for (int i = 0; i < 5 && i < count; ++i) t.record_sample(newest_average);
        return t.is_degrading();
    };
    // 101 ms exceeds twice 50 ms, while exactly 100 ms does not. With nine samples even 1000 ms
    // gives no verdict, so ten are needed.
    EXPECT_TRUE(probe(101ms, 10));
    EXPECT_FALSE(probe(100ms, 10));
    EXPECT_FALSE(probe(1000ms, 9));

    // Extreme samples neither overflow nor wrap the average.
    auto extreme = RttTracker::with_alpha(0.0);
    // Adding even two of these values would overflow a 64-bit count.
    for (int i = 0; i < 10; ++i) extreme.record_sample(Duration::max());
    EXPECT_TRUE(extreme.is_degrading());
    auto big = RttTracker::with_alpha(1.0);
    big.record_sample(Duration::max());
    EXPECT_GT(big.smoothed_rtt(), Duration::zero());
}

TEST(HeartbeatManager, PingPongCycle) {
    FakeClock clock;
    auto manager = HeartbeatManager(clock.clock());
    EXPECT_FALSE(manager.should_send_heartbeat());
    EXPECT_EQ(manager.time_until_heartbeat(), Duration(30s));
    EXPECT_EQ(manager.handle_pong().error().to_string(), "protocol error: unexpected pong");

    clock.advance(30s);
    EXPECT_TRUE(manager.should_send_heartbeat());
    // Taking the payload is what marks the ping as sent, so it must be called only when the ping
    // really goes out.
    const auto payload = manager.heartbeat_payload();
    EXPECT_EQ(payload, (std::array<std::uint8_t, 8>{}));
    EXPECT_FALSE(manager.should_send_heartbeat());
    // While a ping is outstanding, the wait is counted to its timeout of 60 s and not to the next
    // interval of 30 s.
    EXPECT_EQ(manager.time_until_heartbeat(), Duration(60s));

    clock.advance(20ms);
    auto rtt = manager.handle_pong();
    ASSERT_TRUE(rtt);
    EXPECT_EQ(*rtt, Duration(20ms));
    EXPECT_EQ(manager.rtt().samples().size(), 1u);
    // The first pong cleared the outstanding ping, so a second one is unexpected.
    EXPECT_FALSE(manager.handle_pong());
    EXPECT_FALSE(manager.should_send_heartbeat());
    clock.advance(30s);
    EXPECT_TRUE(manager.should_send_heartbeat());
}

TEST(HeartbeatManager, TimeoutsAndMisses) {
    FakeClock clock;
    auto manager = HeartbeatManager::with_interval(10s, 5s, clock.clock());
    EXPECT_FALSE(manager.is_timed_out());
    clock.advance(10s);
    manager.heartbeat_payload();
    clock.advance(5s);
    // An age equal to the timeout is still in time; one nanosecond more is too late.
    EXPECT_FALSE(manager.is_timed_out());
    // Zero is what remains of the 5 s timeout. The 10 s interval would still have 5 s to run.
    EXPECT_EQ(manager.time_until_heartbeat(), Duration::zero());
    clock.advance(1ns);
    EXPECT_TRUE(manager.is_timed_out());

    // Recording a miss also clears the outstanding ping, so a new one can be sent.
    EXPECT_FALSE(manager.handle_missed());
    EXPECT_FALSE(manager.ping_outstanding());
    EXPECT_FALSE(manager.handle_missed());
    // A pong for an outstanding ping resets the count.
    manager.heartbeat_payload();
    ASSERT_TRUE(manager.handle_pong());
    EXPECT_EQ(manager.missed(), 0u);
    EXPECT_FALSE(manager.handle_missed());
    EXPECT_FALSE(manager.handle_missed());
    // The third miss in a row returns true, and so does each one after it. The two misses before
    // the pong no longer count.
    EXPECT_TRUE(manager.handle_missed());
    EXPECT_TRUE(manager.handle_missed());
}

TEST(HeartbeatManager, HugeIntervalsSaturate) {
    FakeClock clock;
    // The clock already stands at 100 s, so adding the largest duration to it would overflow
    // without saturation.
    auto manager = HeartbeatManager::with_interval(Duration::max(), Duration::max(), clock.clock());
    EXPECT_FALSE(manager.should_send_heartbeat());
    EXPECT_GT(manager.time_until_heartbeat(), Duration(24h));
}

}  // namespace
}  // namespace velkor::okp::heartbeat
