/*
 * Checks how a round-trip-time bucket turns into connection settings, and how a session moves
 * between buckets as samples arrive. The first tests call the derivation with tables of buckets
 * and smoothed times. The later ones feed samples to a session, which smooths them and reports a
 * change of settings as an event, so the expected events rest on the derivation table: they name
 * the durations that differ between two buckets.
 */
#include "okp/adaptive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace velkor::okp::adaptive {
namespace {

using namespace std::chrono_literals;
using Kind = AdaptationEvent::Kind;

// The closure shares ownership of now, so moving *now forward is seen by a session already built,
// and the value outlives this struct.
struct FakeClock {
    std::shared_ptr<MonoTime> now = std::make_shared<MonoTime>(MonoTime{} + 1000s);
    MonoClock clock() const {
        return [t = now] { return *t; };
    }
};

TEST(AdaptiveConfig, DerivationByBucket) {
    WsConfig base;
    base.max_frame_size = 1 << 20;
    struct Row {
        std::uint8_t bucket;
        Duration interval, idle;
        std::uint64_t window, frame;
        bool slow;
    };
    // The rows fit 10 s + bucket * 110 / 255 in whole seconds and 5 min + bucket * 25 / 255 in
    // whole minutes. Bucket 32 adds 13 s and 3 min, hence 23 s and 480 s. Pairs such as 63/64 and
    // 128/129 sit on either side of a step.
    const Row rows[] = {
        {0, 10s, 300s, 64, 1 << 20, false},   {32, 23s, 480s, 64, 1 << 20, false}, {63, 37s, 660s, 64, 1 << 20, false},
        {64, 37s, 660s, 16, 16384, false},    {128, 65s, 1020s, 16, 16384, false}, {129, 65s, 1020s, 16, 16384, true},
        {191, 92s, 1380s, 16, 16384, true},   {192, 92s, 1380s, 4, 4096, true},    {255, 120s, 1800s, 4, 4096, true},
    };
    for (const auto& r : rows) {
        const auto c = AdaptiveConfig::derive(base, r.bucket, 0);
        EXPECT_EQ(c.heartbeat_interval, r.interval) << int(r.bucket);
        EXPECT_EQ(c.idle_timeout, r.idle) << int(r.bucket);
        EXPECT_EQ(c.window_size, r.window) << int(r.bucket);
        EXPECT_EQ(c.max_frame_size, r.frame) << int(r.bucket);
        EXPECT_EQ(c.slow_link, r.slow) << int(r.bucket);
        EXPECT_EQ(c.rtt_bucket, r.bucket);
    }
    // Smoothed times are in microseconds. The rows fit three times that, held within 100 ms to 30
    // s: 20 ms gives 60 ms, raised to 100 ms; 40 ms gives 120 ms. Negative and NaN input end at
    // the floor, huge input at the ceiling.
    const std::pair<double, Duration> acks[] = {
        {20'000, 100ms}, {40'000, 120ms}, {15'000'000, 30s}, {-5, 100ms}, {1e30, 30s}, {std::nan(""), 100ms},
    };
    for (const auto& [srtt, ack] : acks) EXPECT_EQ(AdaptiveConfig::derive(base, 0, srtt).ack_timeout, ack) << srtt;
}

TEST(AdaptiveConfig, BucketLabels) {
    const std::pair<std::uint8_t, const char*> labels[] = {
        {0, "ultra-fast (<10ms)"},    {32, "ultra-fast (<10ms)"}, {33, "very fast (10-50ms)"},
        {96, "fast (50-100ms)"},      {128, "moderate (100-300ms)"}, {192, "slow (300ms-1s)"},
        {254, "very slow (1-2s)"},    {255, "extremely slow (>2s)"},
    };
    for (const auto& [bucket, label] : labels) {
        AdaptiveConfig c;
        c.rtt_bucket = bucket;
        EXPECT_EQ(c.bucket_description(), label);
    }
}

TEST(AdaptiveSession, StartsAtBucketZeroAndSeedsFromAnExpectedBucket) {
    WsConfig base;
    AdaptiveSession fresh(base);
    EXPECT_EQ(fresh.config(), AdaptiveConfig::derive(base, 0, 0));
    EXPECT_EQ(fresh.config().ack_timeout, Duration(100ms));

    const std::pair<std::uint8_t, std::uint64_t> seeds[] = {
        {0, 1}, {63, 50}, {64, 50}, {127, 300}, {128, 300}, {191, 1000}, {192, 1000}, {255, 5000},
    };
    for (const auto& [bucket, ms] : seeds) EXPECT_EQ(seed_sample_ms(bucket), ms) << int(bucket);

    auto slow = AdaptiveSession::with_initial_bucket(base, 255);
    EXPECT_EQ(slow.rtt().bucket(), 255);
    EXPECT_EQ(slow.config().rtt_bucket, 255);
    EXPECT_EQ(slow.config().ack_timeout, Duration(15s));
    // The settings follow the tracker's bucket of the seed, which may differ from the one asked.
    auto asked = AdaptiveSession::with_initial_bucket(base, 64);
    EXPECT_EQ(asked.config().rtt_bucket, asked.rtt().bucket());
}

TEST(AdaptiveSession, EventsOnBucketChangesAndSpikes) {
    WsConfig base;
    AdaptiveSession session(base);
    EXPECT_EQ(session.record_sample(150us).kind, Kind::Unchanged);
    // 180 µs smoothed: bucket 1, with the same interval and idle timeout as bucket 0.
    EXPECT_EQ(session.record_sample(300us).kind, Kind::Unchanged);
    EXPECT_EQ(session.config().rtt_bucket, 1);

    // Bucket 0 -> 32 changes both durations; 32 -> 33 the interval only; 10 -> 11 the idle
    // timeout only.
    AdaptiveSession jump(base);
    EXPECT_EQ(jump.record_sample(5ms).kind, Kind::Reconfigured);
    // A new sample weighs a fifth: 5 + (6 - 5) / 5 = 5.2 ms, enough for bucket 33.
    const auto interval = jump.record_sample(6ms);
    EXPECT_EQ(interval.kind, Kind::HeartbeatIntervalChanged);
    EXPECT_EQ(interval.old_value, Duration(23s));
    EXPECT_EQ(interval.new_value, Duration(24s));
    AdaptiveSession idle(base);
    EXPECT_EQ(idle.record_sample(1600us).kind, Kind::HeartbeatIntervalChanged);
    // Smoothed to 1780 µs. Bucket 11 reaches the next whole minute of idle time but still yields
    // 14 s for the interval.
    const auto idle_event = idle.record_sample(2500us);
    EXPECT_EQ(idle_event.kind, Kind::IdleTimeoutChanged);
    EXPECT_EQ(idle_event.old_value, Duration(300s));
    EXPECT_EQ(idle_event.new_value, Duration(360s));

    auto slow = AdaptiveSession::with_initial_bucket(base, 255);  // 5 s smoothed, ack 15 s
    EXPECT_EQ(slow.record_sample(1s).kind, Kind::Unchanged);      // an outlier, shorter than the ack timeout
    // Longer than the 15 s ack timeout, which makes it a spike; the bucket is already the highest
    // and stays there.
    EXPECT_EQ(handle_rtt_update(slow, 20s).kind, Kind::LatencySpike);
    EXPECT_EQ(slow.config().rtt_bucket, 255);
}

TEST(AdaptiveSession, RederivesOnceAMinuteWithoutBucketChanges) {
    FakeClock clock;
    auto session = AdaptiveSession::with_initial_bucket(WsConfig{}, 255, clock.clock());
    const MonoTime first = session.last_refresh();
    *clock.now += 30s;
    session.record_sample(5s);
    *clock.now += 30s;
    session.record_sample(5s);
    // Exactly 60 s have passed, which is not yet enough; the 61st second brings the refresh. The 5
    // s samples equal the seed, so no bucket change can cause it.
    EXPECT_EQ(session.last_refresh(), first);
    *clock.now += 1s;
    session.record_sample(5s);
    EXPECT_EQ(session.last_refresh(), *clock.now);
}

}  // namespace
}  // namespace velkor::okp::adaptive
