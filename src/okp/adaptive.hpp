#pragma once
// Session settings that follow the latency of the link: a heartbeat interval, an idle timeout, an
// acknowledgement timeout, a window and a frame size derived from the round-trip bucket (0 for
// the fastest links, 255 for the slowest) and the smoothed round trip of the rtt tracker.

#include "okp/rtt.hpp"
#include "okp/session_key.hpp"
#include "okp/ws_error.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velkor::okp::adaptive {

using Duration = std::chrono::nanoseconds;

struct AdaptiveConfig {
    Duration heartbeat_interval{};
    Duration idle_timeout{};
    Duration ack_timeout{};
    std::uint64_t window_size = 0;
    std::uint64_t max_frame_size = 0;
    bool slow_link = false;
    std::uint8_t rtt_bucket = 0;

    static AdaptiveConfig from_rtt_tracker(const WsConfig& base, const rtt::RttTracker& tracker);
    // The derivation itself, for a bucket and a smoothed round trip in microseconds.
    static AdaptiveConfig derive(const WsConfig& base, std::uint8_t bucket, double srtt_us);
    [[nodiscard]] std::string_view bucket_description() const;

    friend bool operator==(const AdaptiveConfig&, const AdaptiveConfig&) = default;
};

struct AdaptationEvent {
    enum class Kind { Unchanged, HeartbeatIntervalChanged, IdleTimeoutChanged, Reconfigured, LatencySpike };
    Kind kind = Kind::Unchanged;
    Duration old_value{};  // for the two "Changed" kinds
    Duration new_value{};
};

// The seed sample, in milliseconds, typical of a bucket.
std::uint64_t seed_sample_ms(std::uint8_t bucket);

class AdaptiveSession {
public:
    explicit AdaptiveSession(WsConfig base, MonoClock clock = system_mono_clock());
    static AdaptiveSession with_initial_bucket(WsConfig base, std::uint8_t bucket, MonoClock clock = system_mono_clock());

    AdaptationEvent record_sample(Duration sample);
    void refresh_config();

    [[nodiscard]] const AdaptiveConfig& config() const noexcept { return config_; }
    [[nodiscard]] const rtt::RttTracker& rtt() const noexcept { return rtt_; }
    [[nodiscard]] MonoTime last_refresh() const noexcept { return last_refresh_; }

private:
    rtt::RttTracker rtt_;
    WsConfig base_;
    AdaptiveConfig config_;
    MonoTime last_refresh_;
    MonoClock clock_;
};

AdaptationEvent handle_rtt_update(AdaptiveSession& session, Duration sample);

}  // namespace velkor::okp::adaptive
