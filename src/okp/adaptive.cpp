/*
 * Turns measured round trips into connection settings. A session feeds samples to its tracker,
 * derives a new configuration when the bucket changes or the last refresh is over a minute old,
 * and reports what changed. Heartbeat, idle timeout, window and frame size follow the coarse
 * bucket, while the acknowledgement timeout follows the smoothed time itself.
 */
#include "okp/adaptive.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::okp::adaptive {
namespace {

using namespace std::chrono_literals;

// The smoothed round trip as whole microseconds: the fraction dropped, negative or NaN as 0,
// and values beyond the 64-bit range held at its top.
std::uint64_t whole_micros(double srtt_us) {
    // Written as a negated comparison because NaN fails every comparison and would slip past
    // srtt_us <= 0.
    if (!(srtt_us > 0)) return 0;
    // As a double this literal is 2^64, and converting that or more to 64 bits is undefined, hence
    // >=.
    if (srtt_us >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(srtt_us);
}

}  // namespace

AdaptiveConfig AdaptiveConfig::derive(const WsConfig& base, std::uint8_t b, double srtt_us) {
    AdaptiveConfig c;
    const std::uint64_t bucket = b;
    // Integer arithmetic: bucket 0 gives 10 s, 128 gives 10 + 55 = 65 s, 255 gives 120 s.
    c.heartbeat_interval = std::chrono::seconds(10 + bucket * 110 / 255);
    // The inner division comes first, so the timeout moves in whole minutes: bucket 10 gives 300
    // s, 11 gives 360 s, 255 gives 1800 s.
    c.idle_timeout = std::chrono::seconds(300 + 60 * (bucket * 25 / 255));
    // 3 × r, within 100 ms .. 30 s; r is capped first so the product cannot wrap.
    const std::uint64_t r = std::min<std::uint64_t>(whole_micros(srtt_us), 10'000'000);
    // 50 ms gives 150 ms; 20 ms gives 60 ms, raised to 100 ms.
    c.ack_timeout = std::clamp<Duration>(std::chrono::microseconds(3 * r), 100ms, 30s);
    c.window_size = b < 64 ? 64 : (b < 192 ? 16 : 4);
    c.max_frame_size = b < 64 ? base.max_frame_size : (b < 192 ? 16384 : 4096);
    c.slow_link = b > 128;
    c.rtt_bucket = b;
    return c;
}

AdaptiveConfig AdaptiveConfig::from_rtt_tracker(const WsConfig& base, const rtt::RttTracker& tracker) {
    return derive(base, tracker.bucket(), tracker.srtt_us());
}

std::string_view AdaptiveConfig::bucket_description() const {
    if (rtt_bucket <= 32) return "ultra-fast (<10ms)";
    if (rtt_bucket <= 64) return "very fast (10-50ms)";
    if (rtt_bucket <= 96) return "fast (50-100ms)";
    if (rtt_bucket <= 128) return "moderate (100-300ms)";
    if (rtt_bucket <= 192) return "slow (300ms-1s)";
    if (rtt_bucket <= 254) return "very slow (1-2s)";
    return "extremely slow (>2s)";
}

// Linear within each band: bucket 63 gives 50 ms, 127 gives 300, 191 gives 1000, 255 gives 5000.
std::uint64_t seed_sample_ms(std::uint8_t bucket) {
    const std::uint64_t b = bucket;
    if (b < 64) return 1 + b * 49 / 63;
    if (b < 128) return 50 + (b - 64) * 250 / 63;
    if (b < 192) return 300 + (b - 128) * 700 / 63;
    return 1000 + (b - 192) * 4000 / 63;
}

// last_refresh_ must stay declared before clock_, or clock would be called after being moved from.
AdaptiveSession::AdaptiveSession(WsConfig base, MonoClock clock)
    : base_(base), config_(AdaptiveConfig::derive(base, 0, 0)), last_refresh_(clock()), clock_(std::move(clock)) {}

AdaptiveSession AdaptiveSession::with_initial_bucket(WsConfig base, std::uint8_t bucket, MonoClock clock) {
    AdaptiveSession session(base, std::move(clock));
    session.rtt_.record_sample(std::chrono::milliseconds(seed_sample_ms(bucket)));
    session.refresh_config();
    return session;
}

void AdaptiveSession::refresh_config() {
    config_ = AdaptiveConfig::from_rtt_tracker(base_, rtt_);
    last_refresh_ = clock_();
}

AdaptationEvent AdaptiveSession::record_sample(Duration sample) {
    // Copied first, since a refresh overwrites config_.
    const AdaptiveConfig before = config_;
    const auto result = rtt_.record_sample(sample);
    if (result.bucket_changed || clock_() - last_refresh_ > 60s) refresh_config();
    using Kind = AdaptationEvent::Kind;
    if (result.bucket_changed) {
        // Neighbouring buckets can round to equal timers, as 0 and 1 do, so a bucket change may
        // still report Unchanged.
        const bool interval = before.heartbeat_interval != config_.heartbeat_interval;
        const bool idle = before.idle_timeout != config_.idle_timeout;
        if (interval && idle) return {Kind::Reconfigured};
        if (interval) return {Kind::HeartbeatIntervalChanged, before.heartbeat_interval, config_.heartbeat_interval};
        if (idle) return {Kind::IdleTimeoutChanged, before.idle_timeout, config_.idle_timeout};
        return {Kind::Unchanged};
    }
    // Judged against the timeout in force before this sample.
    if (result.outlier && sample > before.ack_timeout) return {Kind::LatencySpike};
    return {Kind::Unchanged};
}

AdaptationEvent handle_rtt_update(AdaptiveSession& session, Duration sample) { return session.record_sample(sample); }

}  // namespace velkor::okp::adaptive
