/*
 * Pins down how the replay tracker remembers nonces, using both the default clock and a
 * hand-driven one. commit_nonce returns true for a nonce still remembered within the window, and
 * otherwise records it and returns false. is_replay asks the same question without recording
 * anything. Entries leave by age or by displacement when the capacity is reached, and the stress
 * test checks that looking up and recording act as one step across threads.
 */
#include "crypto/nonce_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velkor::crypto {
namespace {

using namespace std::chrono_literals;
using Clock = NonceTracker::Clock;

Nonce12 n(std::uint8_t v) {
    Nonce12 a{};
    a[0] = v;
    return a;
}

// A clock that moves only when a test changes t. The function it hands out captures this object by
// pointer, so the clock must outlive the tracker that uses it.
struct FakeClock {
    Clock::time_point t{Clock::duration(1'000'000'000)};
    std::function<Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

TEST(NonceTracker, CapacityDisplacesTheOldest) {
    NonceTracker t(3);
    // With room for three, the fourth commit pushes out nonce 1, the earliest.
    for (std::uint8_t v : {1, 2, 3, 4}) EXPECT_FALSE(t.commit_nonce(n(v), 60s));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_FALSE(t.is_replay(n(1), 60s));
    EXPECT_TRUE(t.is_replay(n(4), 60s));
    EXPECT_FALSE(t.commit_nonce(n(1), 60s));  // displaced earlier: accepted again
}

TEST(NonceTracker, ReplayWithinWindowAndZeroCapacity) {
    // A capacity of zero behaves as one: nonce 9 is remembered until nonce 8 takes its place.
    NonceTracker t(0);
    EXPECT_FALSE(t.is_replay(n(9), 60s));
    EXPECT_FALSE(t.commit_nonce(n(9), 60s));
    EXPECT_TRUE(t.commit_nonce(n(9), 60s));
    EXPECT_FALSE(t.commit_nonce(n(8), 60s));
    EXPECT_EQ(t.size(), 1u);
    EXPECT_FALSE(t.is_replay(n(9), 60s));
}

TEST(NonceTracker, ExpiryIsStrictlyAfterTheWindow) {
    FakeClock clock;
    NonceTracker t(10, clock.fn());
    EXPECT_FALSE(t.commit_nonce(n(1), 1s));
    clock.t += 1s;
    EXPECT_TRUE(t.is_replay(n(1), 1s));  // age equal to the window stays
    clock.t += 1ns;
    EXPECT_FALSE(t.commit_nonce(n(1), 1s));
    // A replayed nonce keeps its first arrival time.
    clock.t += 600ms;
    EXPECT_TRUE(t.commit_nonce(n(1), 1s));
    // The entry is now 600 + 401 = 1001 ms old, past the window, so it is accepted. Had the replay
    // 401 ms ago renewed its time, this commit would still be refused.
    clock.t += 401ms;
    EXPECT_FALSE(t.commit_nonce(n(1), 1s));
    // A zero window expires everything that has aged at all.
    clock.t += 1ns;
    EXPECT_FALSE(t.is_replay(n(1), 0s));
}

// Many threads commit the same nonces at once: each nonce is accepted exactly once.
TEST(NonceTrackerStress, ConcurrentCommitsAcceptEachNonceOnce) {
    // Capacity far above the 2000 distinct nonces rules out displacement, which would let a nonce
    // be accepted twice.
    NonceTracker t(100000);
    constexpr int kThreads = 8;
    constexpr int kNonces = 2000;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < kNonces; ++k) {
                // Two bytes are enough to keep the values 0 to 1999 distinct, and every thread
                // walks through the same ones.
                Nonce12 x{};
                x[0] = static_cast<std::uint8_t>(k);
                x[1] = static_cast<std::uint8_t>(k >> 8);
                if (!t.commit_nonce(x, 60s)) accepted.fetch_add(1);
                (void)t.is_replay(x, 60s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), kNonces);
    EXPECT_EQ(t.size(), static_cast<std::size_t>(kNonces));
}

}  // namespace
}  // namespace velkor::crypto
