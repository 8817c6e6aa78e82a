/*
 * Limits traffic within one connection and the number of open connections, in total and per
 * address. The connection limiter keeps timestamped records and counts those inside a sliding
 * window on each check, while the global limiter keeps running counts that go up on acceptance and
 * down on release. Plain checks reserve nothing; the combined calls check and record on one clock
 * reading. The handle puts a mutex around the global limiter and refuses new connections while
 * draining. Each accepted connection needs one matching release, or its slot stays taken.
 */
#include "okp/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::okp::rate_limit {
namespace {

using namespace std::chrono_literals;

// A stamp later than now has age zero, so it counts as fresh instead of giving a negative age.
std::chrono::nanoseconds age(MonoTime now, MonoTime stamp) {
    return now > stamp ? now - stamp : std::chrono::nanoseconds::zero();
}

}  // namespace

// The first number is the usage before the refused request, so a count limit of 100 reads "100 >
// 100".
std::string RateLimitError::to_string() const {
    const char* text = "";
    switch (kind) {
        case Kind::MessageRateExceeded: text = "messages per second limit exceeded"; break;
        case Kind::ByteRateExceeded: text = "bytes per second limit exceeded"; break;
        case Kind::FrameRateExceeded: text = "frames per minute limit exceeded"; break;
        case Kind::PerIpLimitExceeded: text = "connections per IP limit exceeded"; break;
        case Kind::GlobalLimitExceeded: text = "global connection limit exceeded"; break;
    }
    return fmt::format("{}: {} > {}", text, current, limit);
}

// Members are initialised in declaration order, so the clock has to be declared before the cleanup
// stamp that calls it.
ConnectionRateLimiter::ConnectionRateLimiter(std::uint32_t msgs, std::uint64_t bytes, std::uint32_t frames,
                                             MonoClock clock)
    : clock_(std::move(clock)),
      last_cleanup_(clock_()),
      max_bytes_per_second_(bytes),
      max_messages_per_second_(msgs),
      max_frames_per_minute_(frames) {
    // Reserved room is bounded so a large configured limit cannot allocate up front.
    message_times_.reserve(std::min<std::size_t>(2 * static_cast<std::size_t>(msgs), 1 << 16));
    byte_records_.reserve(100);
    frame_times_.reserve(std::min<std::size_t>(frames, 1 << 16));
}

// Tests messages, then bytes, then frames, and reports the first limit hit. Counts cover what is
// already recorded, so with a limit of 100 the 100th message passes and the next is refused. A
// record exactly one second old has left the window.
RateResult ConnectionRateLimiter::check_at(std::uint64_t bytes, MonoTime now) const {
    std::uint64_t msgs = 0;
    for (const auto t : message_times_) msgs += age(now, t) < 1s;
    if (msgs >= max_messages_per_second_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::MessageRateExceeded, msgs, max_messages_per_second_});
    // The sum sticks at the maximum instead of wrapping to a small value that would pass. With a
    // limit of 1000 and 600 used, 400 more bytes pass (600 > 600 is false) and 401 do not; testing
    // the size against the limit first keeps the subtraction from wrapping.
    std::uint64_t sum = 0;
    for (const auto& [t, b] : byte_records_)
        if (age(now, t) < 1s) sum = b > UINT64_MAX - sum ? UINT64_MAX : sum + b;
    // sum + bytes > limit, without wrapping
    if (bytes > max_bytes_per_second_ || sum > max_bytes_per_second_ - bytes)
        return std::unexpected(RateLimitError{RateLimitError::Kind::ByteRateExceeded, sum, max_bytes_per_second_});
    std::uint64_t frames = 0;
    for (const auto t : frame_times_) frames += age(now, t) < 60s;
    if (frames >= max_frames_per_minute_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::FrameRateExceeded, frames, max_frames_per_minute_});
    return {};
}

RateResult ConnectionRateLimiter::check_message(std::uint64_t bytes) const { return check_at(bytes, clock_()); }

// Runs at most once every 10 seconds, so a busy connection does not rescan its records on each
// message. The 60-second cutoff equals the longest window, so no record that still counts is lost;
// shortening it would undercount frames.
void ConnectionRateLimiter::prune(MonoTime now) {
    if (age(now, last_cleanup_) < 10s) return;
    last_cleanup_ = now;
    const auto old = [&](MonoTime t) { return t <= now - 60s; };
    std::erase_if(message_times_, old);
    std::erase_if(byte_records_, [&](const auto& r) { return old(r.first); });
    std::erase_if(frame_times_, old);
}

// One entry goes into each list, so every message also counts as one frame.
void ConnectionRateLimiter::record_at(std::uint64_t bytes, MonoTime now) {
    message_times_.push_back(now);
    byte_records_.emplace_back(now, bytes);
    frame_times_.push_back(now);
}

// Records without checking, so the usage can go above the limits.
void ConnectionRateLimiter::record_message(std::uint64_t bytes) {
    const MonoTime now = clock_();
    prune(now);
    record_at(bytes, now);
}

RateResult ConnectionRateLimiter::check_and_record_message(std::uint64_t bytes) {
    const MonoTime now = clock_();
    prune(now);
    // A refused message is not recorded and so uses up none of the allowance.
    if (auto r = check_at(bytes, now); !r) return r;
    record_at(bytes, now);
    return {};
}

// Stale records can remain between prunings, so the age is tested here too; the list's size would
// overstate the rate.
std::uint32_t ConnectionRateLimiter::current_message_rate() const {
    const MonoTime now = clock_();
    return static_cast<std::uint32_t>(std::count_if(message_times_.begin(), message_times_.end(),
                                                    [&](MonoTime t) { return age(now, t) < 1s; }));
}

std::uint64_t ConnectionRateLimiter::current_byte_rate() const {
    const MonoTime now = clock_();
    std::uint64_t sum = 0;
    for (const auto& [t, b] : byte_records_)
        if (age(now, t) < 1s) sum = b > UINT64_MAX - sum ? UINT64_MAX : sum + b;
    return sum;
}

std::uint32_t ConnectionRateLimiter::current_frame_rate() const {
    const MonoTime now = clock_();
    return static_cast<std::uint32_t>(
        std::count_if(frame_times_.begin(), frame_times_.end(), [&](MonoTime t) { return age(now, t) < 60s; }));
}

GlobalRateLimiter::GlobalRateLimiter(std::uint32_t max_per_ip, std::uint32_t max_global, MonoClock clock)
    : clock_(std::move(clock)), last_cleanup_(clock_()), max_per_ip_(max_per_ip), max_global_(max_global) {}

// Entries with open connections are kept however old they are. Those removed have a count of zero,
// so the total needs no adjustment.
std::size_t GlobalRateLimiter::remove_idle(MonoTime now) {
    return std::erase_if(connections_, [&](const auto& kv) {
        return kv.second.count == 0 && age(now, kv.second.last_activity) >= 300s;
    });
}

RateResult GlobalRateLimiter::check_connection(const IpAddress& ip) const {
    if (total_ >= max_global_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::GlobalLimitExceeded, total_, max_global_});
    if (auto it = connections_.find(ip); it != connections_.end() && it->second.count >= max_per_ip_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::PerIpLimitExceeded, it->second.count, max_per_ip_});
    return {};
}

RateResult GlobalRateLimiter::check_and_record_connection(const IpAddress& ip) {
    const MonoTime now = clock_();
    if (age(now, last_cleanup_) >= cleanup_interval_) {
        last_cleanup_ = now;
        remove_idle(now);
    }
    // The total is tested before the map is touched, so a refusal at the global limit adds no
    // entry for the address.
    if (total_ >= max_global_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::GlobalLimitExceeded, total_, max_global_});
    // An existing entry is left as it is; only a new address starts at zero with the current time.
    auto [it, inserted] = connections_.try_emplace(ip, Entry{0, now});
    if (it->second.count >= max_per_ip_)
        return std::unexpected(RateLimitError{RateLimitError::Kind::PerIpLimitExceeded, it->second.count, max_per_ip_});
    // The address's count and the total rise together, and only after both limits have passed.
    ++it->second.count;
    it->second.last_activity = now;
    ++total_;
    return {};
}

void GlobalRateLimiter::release_connection(const IpAddress& ip) {
    if (auto it = connections_.find(ip); it != connections_.end()) {
        // The count is unsigned, so decrementing it at zero would wrap to a huge value and block
        // the address.
        if (it->second.count > 0) --it->second.count;
        // The 300-second idle period starts at the latest release, and the entry stays in the map
        // until a cleanup finds it expired.
        it->second.last_activity = clock_();
    }
    if (total_ > 0) --total_;
}

std::uint32_t GlobalRateLimiter::connections_for_ip(const IpAddress& ip) const {
    auto it = connections_.find(ip);
    return it == connections_.end() ? 0 : it->second.count;
}

// Sweeps at once, whatever the cleanup interval, and does not postpone the next automatic sweep.
std::size_t GlobalRateLimiter::cleanup() { return remove_idle(clock_()); }

GlobalRateLimiterHandle::GlobalRateLimiterHandle(std::uint32_t max_per_ip, std::uint32_t max_global, MonoClock clock)
    : shared_(std::make_shared<Shared>(GlobalRateLimiter(max_per_ip, max_global, std::move(clock)))) {}

// Draining is reported as the global limit with both numbers 0, without taking the lock. An
// acceptance here can be out of date once the lock is released; use check_and_record to claim a
// slot.
RateResult GlobalRateLimiterHandle::check(const IpAddress& ip) const {
    if (is_draining()) return std::unexpected(RateLimitError{RateLimitError::Kind::GlobalLimitExceeded, 0, 0});
    std::lock_guard lock(shared_->mutex);
    return shared_->limiter.check_connection(ip);
}

RateResult GlobalRateLimiterHandle::check_and_record(const IpAddress& ip) {
    if (is_draining()) return std::unexpected(RateLimitError{RateLimitError::Kind::GlobalLimitExceeded, 0, 0});
    // The lock covers both check and count, so two threads cannot both take the last slot.
    std::lock_guard lock(shared_->mutex);
    return shared_->limiter.check_and_record_connection(ip);
}

// There is no draining test here, so connections that end during a drain are still counted down.
void GlobalRateLimiterHandle::release(const IpAddress& ip) {
    std::lock_guard lock(shared_->mutex);
    shared_->limiter.release_connection(ip);
}

std::uint32_t GlobalRateLimiterHandle::total_connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->limiter.total();
}

std::uint32_t GlobalRateLimiterHandle::connections_for_ip(const IpAddress& ip) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->limiter.connections_for_ip(ip);
}

std::size_t GlobalRateLimiterHandle::cleanup() {
    std::lock_guard lock(shared_->mutex);
    return shared_->limiter.cleanup();
}

}  // namespace velkor::okp::rate_limit
