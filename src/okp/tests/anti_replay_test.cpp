/*
 * Checks a sliding window that accepts a sequence number once and refuses duplicates, numbers
 * below the window and numbers too far ahead. Accepting a number above the window makes it the new
 * high and drops the marks that fall below the new lowest. Fixed cases pin the edges and error
 * texts, and a random run compares the window with a plain set. The default window holds 65536
 * numbers.
 */
#include "okp/anti_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace velkor::okp::anti_replay {
namespace {

std::string error_text(const ReplayResult& r) { return r ? "ok" : r.error().to_string(); }

TEST(AntiReplayWindow, FreshDefaultWindow) {
    AntiReplayWindow w;
    EXPECT_TRUE(w.check_and_accept(0));
    EXPECT_EQ(error_text(w.check_and_accept(0)), "sequence 0 already received (duplicate)");
    EXPECT_EQ(w.lowest(), 0u);
    EXPECT_EQ(w.window_high(), 65535u);
}

TEST(AntiReplayWindow, SlideByOneRefusesTheOldLowest) {
    AntiReplayWindow w;
    ASSERT_TRUE(w.check_and_accept(65536));
    EXPECT_EQ(w.lowest(), 1u);
    EXPECT_EQ(w.window_high(), 65536u);
    EXPECT_EQ(error_text(w.check_and_accept(0)), "sequence 0 is below window (lowest accepted: 1)");
}

TEST(AntiReplayWindow, FarAheadLimitAndSlideKeepsMarks) {
    AntiReplayWindow w;
    // Sliding to 100000 puts the lowest at 100000 - 65535 = 34465, so 34464 is the last mark to be
    // lost and 34465 the first to survive.
    for (std::uint64_t s : {34464u, 34465u, 50000u, 65535u}) ASSERT_TRUE(w.check_and_accept(s));
    // The limit is counted from the lowest number, still 0 here, not from the window high.
    EXPECT_EQ(error_text(w.check_and_accept(100001)),
              "sequence 100001 is too far ahead (window high: 65535, max allowed: 100000)");
    ASSERT_TRUE(w.check_and_accept(100000));
    EXPECT_EQ(w.lowest(), 34465u);
    EXPECT_EQ(w.window_high(), 100000u);
    EXPECT_FALSE(w.is_received(34464));
    for (std::uint64_t s : {34465u, 50000u, 65535u, 100000u}) EXPECT_TRUE(w.is_received(s)) << s;
    EXPECT_EQ(w.received_count(), 4u);
    EXPECT_EQ(error_text(w.check_and_accept(50000)), "sequence 50000 already received (duplicate)");
    EXPECT_TRUE(w.check_and_accept(50001));
}

// Against a plain set model: random arrivals over a window whose size is not a multiple of 64.
TEST(AntiReplayWindow, AgreesWithASetModelUnderRandomArrivals) {
    auto w = AntiReplayWindow::with_window_size(200);
    std::set<std::uint64_t> seen;
    std::uint64_t high = 199;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Spans high - 250 to high + 149: some numbers fall below the 200-wide window, some are
        // repeats and some slide it. The condition keeps the unsigned subtraction from wrapping.
        const std::uint64_t seq = high > 250 ? high - 250 + rng() % 400 : rng() % 400;
        const std::uint64_t lowest = w.lowest();
        const bool model_ok = seq >= lowest && seq <= lowest + 100000 && !seen.contains(seq);
        const bool ok = w.check_and_accept(seq).has_value();
        ASSERT_EQ(ok, model_ok) << seq;
        if (ok) {
            seen.insert(seq);
            high = std::max(high, seq);
        }
        ASSERT_EQ(w.window_high(), std::max<std::uint64_t>(high, 199));
        ASSERT_EQ(w.lowest(), w.window_high() - 199);
        // The window forgets marks it slides past, so the model must too, or the counts would
        // part.
        std::erase_if(seen, [&](std::uint64_t s) { return s < w.lowest(); });
        ASSERT_EQ(w.received_count(), seen.size());
    }
}

TEST(AntiReplayWindow, WouldAcceptChangesNothing) {
    AntiReplayWindow w;
    ASSERT_TRUE(w.check_and_accept(10));
    const AntiReplayWindow before = w;
    // Accepting 90000 would slide the window; merely asking must leave it equal to the copy.
    EXPECT_TRUE(w.would_accept(90000));
    EXPECT_EQ(w, before);
    EXPECT_FALSE(w.would_accept(10));
    EXPECT_FALSE(w.is_received(70000));
}

TEST(AntiReplayWindow, LargeWindowStillLimitsDistance) {
    auto w = AntiReplayWindow::with_window_size(200000);
    // 100001 lies inside this window, whose high is 199999, yet its distance from the lowest
    // number still gets it refused.
    EXPECT_EQ(w.check_and_accept(100001).error().kind, ReplayError::Kind::TooFarAhead);
    EXPECT_TRUE(w.check_and_accept(100000));
}

TEST(AntiReplayWindow, WindowOfOne) {
    auto w = AntiReplayWindow::with_window_size(1);
    for (std::uint64_t s : {0u, 5u, 6u, 1000u}) {
        ASSERT_TRUE(w.check_and_accept(s));
        EXPECT_EQ(w.lowest(), s);
        EXPECT_EQ(w.window_high(), s);
    }
    EXPECT_FALSE(w.check_and_accept(1000));
    EXPECT_FALSE(w.check_and_accept(999));
}

TEST(AntiReplayWindow, NearTheTopOfTheRange) {
    auto w = AntiReplayWindow::with_start_sequence(UINT64_MAX - 10);
    // The start plus 65535 would wrap past 64 bits, so the high stops one below the maximum and
    // UINT64_MAX itself arrives by a slide.
    EXPECT_EQ(w.window_high(), UINT64_MAX - 1);
    EXPECT_TRUE(w.check_and_accept(UINT64_MAX));
    EXPECT_FALSE(w.check_and_accept(UINT64_MAX));
    EXPECT_TRUE(w.check_and_accept(UINT64_MAX - 5));
}

TEST(AntiReplayWindow, ResetAndPairs) {
    AntiReplayWindow w;
    ASSERT_TRUE(w.check_and_accept(3));
    w.reset(100);
    EXPECT_EQ(w.received_count(), 0u);
    EXPECT_EQ(w.check_and_accept(99).error().kind, ReplayError::Kind::TooOld);
    // The arguments come in the order tx, rx.
    auto pair = AntiReplayPair::with_start_sequences(10, 20);
    EXPECT_EQ(pair.rx.lowest(), 20u);
    EXPECT_EQ(pair.tx.lowest(), 10u);
    EXPECT_EQ(ReplayError{ReplayError::Kind::InvalidConfig}.to_string(), "invalid window size configuration");
}

TEST(AntiReplayWindowDeathTest, InvalidSizesStop) {
    // A bad size ends the process instead of returning an error, hence the death tests.
    EXPECT_DEATH(AntiReplayWindow::with_window_size(0), "window size must be greater than 0");
    EXPECT_DEATH(AntiReplayWindow::with_window_size(4294967296ULL), "window size too large");
}

}  // namespace
}  // namespace velkor::okp::anti_replay
