#pragma once
// Keeping a session alive and measuring its latency: the heartbeat manager decides when to ping,
// times the pong and counts misses; its round-trip tracker keeps the last 100 samples, a smoothed
// round trip, a latency class from 0 to 8, the spread of the samples and a quality score.

#include "okp/session_key.hpp"
#include "okp/ws_error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace velkor::okp::heartbeat {

using Duration = std::chrono::nanoseconds;

// Latency class of a round trip in whole milliseconds: <10, <25, <50, <100, <250, <500, <1000,
// <2500, and 2500 and above.
std::uint8_t rtt_class_of(Duration smoothed);

class RttTracker {
public:
    RttTracker() : RttTracker(0.125) {}
    static RttTracker with_alpha(double alpha) { return RttTracker(alpha); }

    // True when the sample moved the smoothed round trip into another class.
    bool record_sample(Duration sample);
    [[nodiscard]] Duration variance() const;
    [[nodiscard]] double jitter_ms() const;
    [[nodiscard]] double quality_score() const;
    [[nodiscard]] bool is_degrading() const;

    [[nodiscard]] Duration smoothed_rtt() const noexcept { return smoothed_rtt_; }
    [[nodiscard]] std::uint8_t rtt_class() const noexcept { return rtt_class_; }
    [[nodiscard]] bool class_changed() const noexcept { return class_changed_; }
    void clear_class_changed() noexcept { class_changed_ = false; }
    [[nodiscard]] const std::deque<Duration>& samples() const noexcept { return samples_; }
    [[nodiscard]] double alpha() const noexcept { return alpha_; }

    static constexpr std::size_t max_samples = 100;

private:
    explicit RttTracker(double alpha);
    std::deque<Duration> samples_;
    Duration smoothed_rtt_ = std::chrono::milliseconds(50);
    double alpha_;
    bool class_changed_ = false;
    std::uint8_t rtt_class_ = 3;
};

class HeartbeatManager {
public:
    explicit HeartbeatManager(MonoClock clock = system_mono_clock())
        : HeartbeatManager(std::chrono::seconds(30), std::chrono::seconds(60), std::move(clock)) {}
    static HeartbeatManager with_interval(Duration interval, Duration timeout, MonoClock clock = system_mono_clock()) {
        return HeartbeatManager(interval, timeout, std::move(clock));
    }

    [[nodiscard]] bool should_send_heartbeat() const;
    // The 8-byte ping payload (microseconds, little-endian); marks a ping as outstanding.
    std::array<std::uint8_t, 8> heartbeat_payload();
    // The round trip of the outstanding ping, or "protocol error: unexpected pong".
    WsResult<Duration> handle_pong();
    [[nodiscard]] bool is_timed_out() const;
    // True once `max_missed` pongs in a row were missed.
    bool handle_missed();
    [[nodiscard]] Duration time_until_heartbeat() const;
    [[nodiscard]] Duration rtt_variance() const { return rtt_.variance(); }

    [[nodiscard]] RttTracker& rtt() noexcept { return rtt_; }
    [[nodiscard]] const RttTracker& rtt() const noexcept { return rtt_; }
    [[nodiscard]] Duration interval() const noexcept { return interval_; }
    [[nodiscard]] Duration timeout() const noexcept { return timeout_; }
    [[nodiscard]] std::uint32_t missed() const noexcept { return missed_; }
    [[nodiscard]] std::uint32_t max_missed() const noexcept { return max_missed_; }
    [[nodiscard]] bool ping_outstanding() const noexcept { return last_ping_.has_value(); }
    [[nodiscard]] MonoTime next_heartbeat() const noexcept { return next_heartbeat_; }

private:
    HeartbeatManager(Duration interval, Duration timeout, MonoClock clock);
    MonoClock clock_;
    RttTracker rtt_;
    Duration interval_;
    Duration timeout_;
    MonoTime next_heartbeat_;
    std::optional<MonoTime> last_ping_;
    std::uint32_t missed_ = 0;
    std::uint32_t max_missed_ = 3;
};

}  // namespace velkor::okp::heartbeat
