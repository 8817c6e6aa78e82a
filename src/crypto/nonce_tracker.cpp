#include "crypto/nonce_tracker.hpp"

#include "crypto/primitives.hpp"
#include "crypto/siphash.hpp"

#include <algorithm>

namespace velkor::crypto {

std::size_t NonceTracker::Hash::operator()(const Nonce12& n) const noexcept {
    // Keyed per process so that chosen nonces cannot crowd one bucket.
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint64_t, 2> k{};
        random_bytes(std::span(reinterpret_cast<std::uint8_t*>(k.data()), sizeof k));
        return k;
    }();
    return static_cast<std::size_t>(siphash13(key[0], key[1], n));
}

NonceTracker::NonceTracker(std::size_t capacity, std::function<Clock::time_point()> now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

void NonceTracker::expire(Clock::time_point now, Clock::duration window) const {
    // Arrival times are appended under the lock from one monotonic clock, so the list is in time
    // order: once an entry is young enough, every later one is too.
    while (!arrivals_.empty()) {
        const auto& [at, nonce] = arrivals_.front();
        const auto age = now > at ? now - at : Clock::duration::zero();
        if (age <= window) break;
        seen_.erase(nonce);
        arrivals_.pop_front();
    }
}

bool NonceTracker::is_replay(const Nonce12& nonce, Clock::duration window) const {
    std::lock_guard lock(mutex_);
    expire(now_(), window);
    return seen_.contains(nonce);
}

bool NonceTracker::commit_nonce(const Nonce12& nonce, Clock::duration window) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    expire(now, window);
    if (seen_.contains(nonce)) return true;
    while (seen_.size() >= capacity_ && !arrivals_.empty()) {
        seen_.erase(arrivals_.front().second);
        arrivals_.pop_front();
    }
    seen_.insert(nonce);
    arrivals_.emplace_back(now, nonce);
    return false;
}

std::size_t NonceTracker::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

}  // namespace velkor::crypto
