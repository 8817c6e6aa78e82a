#pragma once
// Remembers the 12-byte nonces of recently accepted capsules, bounded by a capacity, so that a
// capsule whose nonce was accepted within the replay window is refused.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace velkor::crypto {

using Nonce12 = std::array<std::uint8_t, 12>;

class NonceTracker {
public:
    using Clock = std::chrono::steady_clock;
    // A capacity of 0 is taken as 1. The clock can be replaced for tests.
    explicit NonceTracker(std::size_t capacity, std::function<Clock::time_point()> now = &Clock::now);

    // True when the nonce is held (after expiry); records nothing.
    [[nodiscard]] bool is_replay(const Nonce12& nonce, Clock::duration window) const;
    // True when the nonce is held (a replay, nothing recorded); false when it was not, and it is
    // recorded now.
    [[nodiscard]] bool commit_nonce(const Nonce12& nonce, Clock::duration window);

    [[nodiscard]] std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(const Nonce12& n) const noexcept;
    };
    void expire(Clock::time_point now, Clock::duration window) const;

    mutable std::mutex mutex_;
    mutable std::deque<std::pair<Clock::time_point, Nonce12>> arrivals_;
    mutable std::unordered_set<Nonce12, Hash> seen_;
    std::size_t capacity_;
    std::function<Clock::time_point()> now_;
};

}  // namespace velkor::crypto
