/*
 * Checks the connection limiters and the round-trip statistics through their public calls.
 * ManualClock hands the limiters a function that reads a shared time, so advancing the clock in a
 * test moves their windows at once and to the exact nanosecond. Within a test the steps build on
 * each other: the counts left by earlier calls are what later calls are measured against, so
 * moving or adding a call changes the expected numbers. Limit errors are compared as whole texts,
 * which makes their wording part of what is fixed here.
 */
#include "okp/rate_limit.hpp"
#include "okp/rtt.hpp"
#include "scaffold_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkor::okp {
namespace {

using namespace std::chrono_literals;
using rate_limit::ConnectionRateLimiter;
using rate_limit::GlobalRateLimiter;
using rate_limit::GlobalRateLimiterHandle;
using rate_limit::IpAddress;

TEST(ConnectionRateLimiter, MessageByteAndFrameLimits) {
    test::ManualClock clock;
    ConnectionRateLimiter l(clock.fn());
    // A hundred messages fill the default count, so the next one is refused. The refusal text
    // gives the count already in the window, not the count including the refused message.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.check_and_record_message(10));
    auto r = l.check_and_record_message(10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "messages per second limit exceeded: 100 > 100");
    clock.advance(1s);
    // One second later the old entries no longer count, and this message alone brings the byte sum
    // to 1048566. Eleven more bytes would make 1048577, one too many, while ten land exactly on
    // the limit and pass. check_message records nothing, so both checks start from the same sum.
    EXPECT_TRUE(l.check_and_record_message(1048576 - 10));
    r = l.check_message(11);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "bytes per second limit exceeded: 1048566 > 1048576");
    EXPECT_TRUE(l.check_message(10));
    // An enormous message cannot wrap the byte sum into acceptance.
    EXPECT_FALSE(l.check_message(UINT64_MAX));

    // The third limit is the one under test: three frames per minute, with the other two set too
    // high to matter. The refused fourth message is not recorded, so the rate stays at 3, and
    // entries exactly 60 s old have left the window.
    auto frames = ConnectionRateLimiter::with_limits(1000, UINT64_MAX, 3, clock.fn());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames.check_and_record_message(1));
    EXPECT_EQ(frames.check_and_record_message(1).error().to_string(), "frames per minute limit exceeded: 3 > 3");
    EXPECT_EQ(frames.current_frame_rate(), 3u);
    clock.advance(60s);
    EXPECT_TRUE(frames.check_and_record_message(1));

    auto none = ConnectionRateLimiter::with_limits(0, 100, 100, clock.fn());
    EXPECT_EQ(none.check_message(1).error().to_string(), "messages per second limit exceeded: 0 > 0");
}

// Pruning happens inside record_message, and recorded_entries counts what is held in memory,
// including entries too old to matter for a limit.
TEST(ConnectionRateLimiter, PruningWaitsTenSecondsBetweenRuns) {
    test::ManualClock clock;
    ConnectionRateLimiter l(clock.fn());
    l.record_message(1);  // t = 0
    clock.advance(61s);
    l.record_message(1);  // t = 61: prunes the entry of t = 0
    EXPECT_EQ(l.recorded_entries(), 1u);
    clock.advance(55s);
    l.record_message(1);  // t = 116: prunes (nothing that old); entries 61, 116
    clock.advance(6s);
    l.record_message(1);  // t = 122: the entry of t = 61 is over a minute old but no pruning is due
    EXPECT_EQ(l.recorded_entries(), 3u);
    clock.advance(4s);
    l.record_message(1);  // t = 126: ten seconds since the last pruning; t = 61 goes
    // Still three, because one entry came and one went: 116, 122 and 126 remain. Exactly ten
    // seconds after the run at 116 is enough for the next one.
    EXPECT_EQ(l.recorded_entries(), 3u);
}

TEST(GlobalRateLimiter, PerAddressAndGlobalCounts) {
    test::ManualClock clock;
    GlobalRateLimiter g(10, 12, clock.fn());
    const auto a = IpAddress::from_string("10.0.0.1");
    const auto b = IpAddress::from_string("::1");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.check_and_record_connection(a));
    EXPECT_EQ(g.check_and_record_connection(a).error().to_string(), "connections per IP limit exceeded: 10 > 10");
    g.release_connection(a);
    EXPECT_TRUE(g.check_and_record_connection(a));
    ASSERT_TRUE(g.check_and_record_connection(b));
    ASSERT_TRUE(g.check_and_record_connection(b));
    // Address b holds only 2 of its 10 connections, so this refusal can come only from the total
    // of 10 + 2.
    EXPECT_EQ(g.check_connection(b).error().to_string(), "global connection limit exceeded: 12 > 12");
    const auto c = IpAddress::from_string("10.9.9.9");
    g.release_connection(c);  // never seen: still lowers the total
    EXPECT_EQ(g.total(), 11u);
    // The total stops at zero instead of wrapping below it, however many releases arrive.
    for (int i = 0; i < 20; ++i) g.release_connection(c);
    EXPECT_EQ(g.total(), 0u);

    // Idle empty entries go after 300 s; an address with open connections stays.
    for (int i = 0; i < 10; ++i) g.release_connection(a);
    clock.advance(300s);
    // Only the entry of a is removed. Address b still counts its two connections although the
    // total is already zero, because the two counts are kept separately, and releasing c created
    // no entry.
    EXPECT_EQ(g.cleanup(), 1u);
    EXPECT_EQ(g.entries(), 1u);
}

TEST(GlobalRateLimiterHandle, SharedStateAndDraining) {
    GlobalRateLimiterHandle h = GlobalRateLimiterHandle::with_limits(1, 5);
    GlobalRateLimiterHandle copy = h;
    const auto a = IpAddress::from_string("127.0.0.1");
    ASSERT_TRUE(h.check_and_record(a));
    EXPECT_EQ(copy.connections_for_ip(a), 1u);
    copy.set_draining(true);
    EXPECT_TRUE(h.is_draining());
    // Draining set through one copy is seen by the other. It is reported as a global limit of 0,
    // not as the configured 5.
    EXPECT_EQ(h.check(a).error().to_string(), "global connection limit exceeded: 0 > 0");
    EXPECT_EQ(GlobalRateLimiterHandle::with_draining().check_and_record(a).error().to_string(),
              "global connection limit exceeded: 0 > 0");
}

TEST(RttTracker, SmoothingAndOutliers) {
    rtt::RttTracker t;
    t.record_sample(10ms);
    // The first sample becomes the average as it is; the second moves it by a fifth of the
    // difference: 10000 + 0.2 * 10000 = 12000.
    EXPECT_DOUBLE_EQ(t.srtt_us(), 10000);
    t.record_sample(20ms);
    EXPECT_DOUBLE_EQ(t.srtt_us(), 12000);
    rtt::RttTracker o;
    o.record_sample(10ms);
    const auto r = o.record_sample(40ms);
    EXPECT_TRUE(r.outlier);
    // An outlier still counts, but with a tenth of the usual weight: 10000 + 0.02 * 30000 = 10600.
    // The minimum and maximum take it in full.
    EXPECT_NEAR(o.srtt_us(), 10600, 1e-6);
    EXPECT_EQ(o.min_rtt(), std::optional<rtt::Duration>(10ms));
    EXPECT_EQ(o.max_rtt(), std::optional<rtt::Duration>(40ms));
    EXPECT_EQ(rtt::RttTracker::with_alpha(7).alpha(), 1.0);
    EXPECT_EQ(rtt::RttTracker::with_alpha(-1).alpha(), 0.0);
}

TEST(RttTracker, ClassBoundaries) {
    const rtt::RttThresholds t;
    // Pairs of a smoothed time in microseconds and its bucket, taken on both sides of each class
    // boundary. Fractions are cut off, so 99999 gives 126. Negative and NaN input fall to 0, and
    // huge values stay at 255.
    const std::pair<double, int> cases[] = {{0, 0},          {9999, 63},       {10000, 64},    {99999, 126},
                                            {100000, 128},   {499999, 190},    {500000, 192},  {999999, 253},
                                            {1000000, 255},  {5e12, 255},      {-5, 0},        {std::nan(""), 0}};
    for (const auto& [s, b] : cases) EXPECT_EQ(rtt::bucket_for(s, t), b) << s;
}

TEST(RttTracker, AveragesHistogramAndUpdateMessage) {
    rtt::RttTracker t;
    EXPECT_FALSE(t.recent_average(0));
    t.record_sample(1000us);
    EXPECT_FALSE(t.std_dev(5));
    t.record_sample(3000us);
    EXPECT_EQ(t.recent_average(5), std::optional<rtt::Duration>(2000us));
    // This is the sample deviation, dividing by n - 1: sqrt((1000² + 1000²) / 1) = 1414.2, cut to
    // whole microseconds. It needs two samples, hence the empty result above.
    EXPECT_EQ(t.std_dev(5), std::optional<rtt::Duration>(1414us));
    for (int i = 0; i < 150; ++i) t.record_sample(1ms);
    EXPECT_EQ(t.samples_held(), 100u);
    t.reset();
    EXPECT_EQ(t.sample_count(), 0u);

    rtt::BucketDistribution d;
    EXPECT_FALSE(d.percentile(50));
    d.add(3);
    d.add(3);
    d.add(9);
    d.add(9);
    // Percentile 0 gives bucket 0 even though no sample fell there. In the tie between 3 and 9 the
    // mode is the higher bucket.
    EXPECT_EQ(d.percentile(0), std::optional<std::uint8_t>(0));
    EXPECT_EQ(d.percentile(50), std::optional<std::uint8_t>(3));
    EXPECT_EQ(d.percentile(100), std::optional<std::uint8_t>(9));
    EXPECT_EQ(d.mode(), std::optional<std::uint8_t>(9));

    const rtt::RttUpdate u{7, 0x0102030405060708ULL};
    const auto bytes = u.encode();
    EXPECT_EQ(bytes[0], 7);
    // The 64-bit number follows the first byte with its lowest byte first. Decoding needs all nine
    // bytes and ignores what comes after them.
    EXPECT_EQ(bytes[1], 8);
    EXPECT_FALSE(rtt::RttUpdate::decode(std::span(bytes.data(), 8)));
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xff);
    EXPECT_EQ(rtt::RttUpdate::decode(longer), u);
}

}  // namespace
}  // namespace velkor::okp
