/*
 * Turns round-trip samples into one of 256 classes and keeps figures about them. RttTracker owns
 * the running state: record_sample takes a sample, bucket_for maps the smoothed value to a class,
 * and the getters read the stored fields. BucketDistribution counts classes on its own and sees
 * just what its add is given. RttUpdate carries a class and a value as bytes. None of these types
 * holds a lock, so use from several threads needs one outside.
 */
#pragma once
// Round-trip measurement on a 256-class scale: a smoothed round trip with outlier damping, a
// histogram of classes and a 9-byte update message.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace velkor::okp::rtt {

using Duration = std::chrono::nanoseconds;

struct RttThresholds {
    std::uint64_t b1 = 10'000;
    std::uint64_t b2 = 100'000;
    std::uint64_t b3 = 500'000;
    std::uint64_t b4 = 1'000'000;
};

// The class of a smoothed round trip in microseconds.
[[nodiscard]] std::uint8_t bucket_for(double srtt_us, const RttThresholds& t);

struct RttSampleResult {
    bool bucket_changed = false;
    bool outlier = false;
    std::uint8_t bucket = 0;
    bool operator==(const RttSampleResult&) const = default;
};

class RttTracker {
public:
    RttTracker() = default;
    static RttTracker with_alpha(double alpha) { return with_config(RttThresholds{}, alpha); }
    // The 0.2 repeats the initialiser of alpha_, so a new default has to be written in both
    // places.
    static RttTracker with_thresholds(RttThresholds t) { return with_config(t, 0.2); }
    static RttTracker with_config(RttThresholds t, double alpha);

    RttSampleResult record_sample(Duration rtt);
    // Works the class out afresh from the smoothed value and stores nothing, while bucket()
    // returns the class kept in bucket_.
    [[nodiscard]] std::uint8_t calculate_bucket() const { return bucket_for(srtt_us_, thresholds_); }
    [[nodiscard]] std::optional<Duration> recent_average(std::size_t n) const;
    [[nodiscard]] std::optional<Duration> std_dev(std::size_t n) const;
    void reset();

    [[nodiscard]] double srtt_us() const noexcept { return srtt_us_; }
    [[nodiscard]] std::uint8_t bucket() const noexcept { return bucket_; }
    [[nodiscard]] std::uint64_t sample_count() const noexcept { return sample_count_; }
    [[nodiscard]] std::optional<Duration> min_rtt() const noexcept { return min_rtt_; }
    [[nodiscard]] std::optional<Duration> max_rtt() const noexcept { return max_rtt_; }
    [[nodiscard]] double alpha() const noexcept { return alpha_; }
    [[nodiscard]] std::size_t samples_held() const noexcept { return samples_.size(); }

private:
    std::deque<Duration> samples_;
    // Empty rather than zero when there is no minimum, so a zero round trip stays distinct from no
    // value.
    std::optional<Duration> min_rtt_;
    std::optional<Duration> max_rtt_;
    double srtt_us_ = 0;
    double alpha_ = 0.2;
    RttThresholds thresholds_;
    std::uint64_t sample_count_ = 0;
    std::uint8_t bucket_ = 0;
};

class BucketDistribution {
public:
    void add(std::uint8_t bucket);
    [[nodiscard]] std::optional<std::uint8_t> percentile(double p) const;
    [[nodiscard]] std::optional<std::uint8_t> mode() const;
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

private:
    // One counter for each value of a std::uint8_t, so a class used as index cannot fall outside
    // the array.
    std::array<std::uint64_t, 256> counts_{};
    std::uint64_t total_ = 0;
};

struct RttUpdate {
    std::uint8_t bucket = 0;
    std::uint64_t value = 0;
    // One byte for the class and eight for the 64-bit value make the 9.
    [[nodiscard]] std::array<std::uint8_t, 9> encode() const;
    static std::optional<RttUpdate> decode(std::span<const std::uint8_t> bytes);
    bool operator==(const RttUpdate&) const = default;
};

}  // namespace velkor::okp::rtt
