/*
 * Two cooperating parts: the manager keeps at most one ping outstanding, and the tracker turns
 * pong timings into latency figures. Building a payload stamps the ping, and either a pong or a
 * declared miss clears that stamp and schedules the next ping one interval later. Only a pong
 * resets the miss count and feeds the tracker, so missed pings leave the latency figures
 * untouched. The timeout query changes no state, so an expired ping stays outstanding until one of
 * those two calls.
 */
#include "okp/heartbeat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::okp::heartbeat {
namespace {

double to_ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Seconds as a float back to whole nanoseconds, rounded, with the result held inside the
// duration's range (a hostile or absurd sample cannot overflow the conversion).
Duration from_seconds(double seconds) {
    const double ns = std::round(seconds * 1e9);
    if (!(ns == ns)) return Duration::zero();  // NaN
    constexpr double kMax = static_cast<double>(std::numeric_limits<Duration::rep>::max());
    constexpr double kMin = static_cast<double>(std::numeric_limits<Duration::rep>::min());
    // As a double the maximum rounds up to 2^63, one past the largest count, so equality must
    // saturate too; the cast below would otherwise be out of range.
    if (ns >= kMax) return Duration::max();
    if (ns <= kMin) return Duration::min();
    return Duration(static_cast<Duration::rep>(ns));
}

// now + d, saturating at the clock's range.
MonoTime add_saturating(MonoTime t, Duration d) {
    // Subtracting d from the maximum keeps the test itself from overflowing, which holds only
    // because d is positive here.
    if (d > Duration::zero() && t.time_since_epoch() > MonoTime::duration::max() - d) return MonoTime::max();
    return t + d;
}

}  // namespace

// Part milliseconds are dropped first, so 9.9 ms counts as 9 and gives class 0. A bound belongs to
// the class above it: 50 ms passes 10, 25 and 50 and gives class 3, the tracker's starting class.
std::uint8_t rtt_class_of(Duration smoothed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(smoothed).count();
    static constexpr std::int64_t bounds[] = {10, 25, 50, 100, 250, 500, 1000, 2500};
    std::uint8_t cls = 0;
    for (auto b : bounds) {
        if (ms < b) return cls;
        ++cls;
    }
    return cls;
}

RttTracker::RttTracker(double alpha) : alpha_(alpha) {}

// Blends the sample into a moving average that starts at 50 ms. With alpha 0.125 a first sample of
// 450 ms gives 56.25 + 43.75 = 100 ms, which moves class 3 to 4 and returns true. The flag stays
// set until cleared, even if the class moves back.
bool RttTracker::record_sample(Duration sample) {
    const double avg_ms = alpha_ * to_ms(sample) + (1.0 - alpha_) * to_ms(smoothed_rtt_);
    smoothed_rtt_ = from_seconds(avg_ms / 1000.0);
    samples_.push_back(sample);
    if (samples_.size() > max_samples) samples_.pop_front();
    const std::uint8_t cls = rtt_class_of(smoothed_rtt_);
    if (cls != rtt_class_) {
        rtt_class_ = cls;
        class_changed_ = true;
        return true;
    }
    return false;
}

// The spread is taken around the smoothed round trip, not the samples' own mean, and the square
// root makes it a time: samples 10 ms either side give 10 ms.
Duration RttTracker::variance() const {
    if (samples_.size() < 2) return Duration::zero();
    const double mean_s = static_cast<double>(smoothed_rtt_.count()) / 1e9;
    double sum = 0;
    for (auto s : samples_) {
        const double diff = static_cast<double>(s.count()) / 1e9 - mean_s;
        sum += diff * diff;
    }
    return from_seconds(std::sqrt(sum / static_cast<double>(samples_.size())));
}

double RttTracker::jitter_ms() const { return static_cast<double>(variance().count()) / 1e9 * 1000.0; }

// Latency weighs 0.7 and reaches its worst at 2500 ms; jitter weighs 0.3 and does so at 100 ms.
// For 250 ms and 20 ms the score is 0.63 + 0.24 = 0.87.
double RttTracker::quality_score() const {
    const double r = to_ms(smoothed_rtt_);
    const double j = jitter_ms();
    const double score = 0.7 * (1.0 - std::min(r / 2500.0, 1.0)) + 0.3 * (1.0 - std::min(j / 100.0, 1.0));
    return std::clamp(score, 0.0, 1.0);
}

bool RttTracker::is_degrading() const {
    if (samples_.size() < 10) return false;
    // The average of the five newest, as their sum divided by 5 in whole nanoseconds, computed
    // so that five samples near the duration's maximum cannot overflow.
    Duration::rep quotients = 0;
    Duration::rep remainders = 0;
    for (auto it = samples_.end() - 5; it != samples_.end(); ++it) {
        quotients += it->count() / 5;
        remainders += it->count() % 5;
    }
    // Five samples of 7 ns give quotients 5 and remainders 10, so 5 + 2 = 7.
    const Duration::rep average = quotients + remainders / 5;
    const Duration::rep smoothed = smoothed_rtt_.count();
    // average > 2 * smoothed, without forming 2 * smoothed.
    if (smoothed < 0) return smoothed < std::numeric_limits<Duration::rep>::min() / 2 || average > 2 * smoothed;
    // Smoothed is not negative here, so the subtraction cannot overflow. An average of exactly
    // twice the smoothed value does not count as degrading.
    return average > smoothed && average - smoothed > smoothed;
}

// The clock member is declared first and so is ready when the first due time, one full interval
// away, is computed from it.
HeartbeatManager::HeartbeatManager(Duration interval, Duration timeout, MonoClock clock)
    : clock_(std::move(clock)), interval_(interval), timeout_(timeout),
      next_heartbeat_(add_saturating(clock_(), interval)) {}

bool HeartbeatManager::should_send_heartbeat() const { return !last_ping_ && clock_() >= next_heartbeat_; }

std::array<std::uint8_t, 8> HeartbeatManager::heartbeat_payload() {
    const MonoTime sent = clock_();
    last_ping_ = sent;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - sent).count();
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0));
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(micros >> (8 * i));
    return out;
}

// Clearing the stamp makes a second pong for the same ping an error, and that error path changes
// nothing. The next ping is timed from the pong's arrival, not from the previous schedule.
WsResult<Duration> HeartbeatManager::handle_pong() {
    if (!last_ping_) return std::unexpected(WsError::protocol("unexpected pong"));
    const MonoTime now = clock_();
    const Duration rtt = now - *last_ping_;
    last_ping_.reset();
    missed_ = 0;
    next_heartbeat_ = add_saturating(now, interval_);
    rtt_.record_sample(rtt);
    return rtt;
}

bool HeartbeatManager::is_timed_out() const { return last_ping_ && clock_() - *last_ping_ > timeout_; }

// With a maximum of 3, the third miss in a row returns true, as do later ones until a pong
// arrives. The count stops at its maximum because wrapping to 0 would look like recovery.
bool HeartbeatManager::handle_missed() {
    last_ping_.reset();
    if (missed_ < std::numeric_limits<std::uint32_t>::max()) ++missed_;
    next_heartbeat_ = add_saturating(clock_(), interval_);
    return missed_ >= max_missed_;
}

// With no ping outstanding this is the wait until the next one is due; otherwise it is what
// remains of the pong timeout. Overdue times give zero, not a negative wait.
Duration HeartbeatManager::time_until_heartbeat() const {
    const MonoTime now = clock_();
    if (!last_ping_) return next_heartbeat_ > now ? next_heartbeat_ - now : Duration::zero();
    const Duration waited = now - *last_ping_;
    return waited < timeout_ ? timeout_ - waited : Duration::zero();
}

}  // namespace velkor::okp::heartbeat
