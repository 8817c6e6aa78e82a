/*
 * Smooths round-trip samples into a moving average and maps that average to a one-byte bucket.
 * Each sample updates the extremes, a window of the latest 100 samples, the average and finally
 * the bucket. The window serves the recent average and the deviation, both in whole microseconds.
 * A separate histogram of buckets answers percentile and mode queries, and a nine-byte message
 * carries a bucket with a 64-bit value.
 */
#include "okp/rtt.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::okp::rtt {
namespace {

// Float to class value: truncated, and range-checked before the conversion.
std::uint8_t scaled(double base, double fraction, double scale, double cap) {
    // The cap keeps rounding at the top of a band from spilling into the next one: the first band
    // scales by 64 but may add at most 63.
    double v = std::min(fraction * scale, cap);
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(v >= 0)) v = 0;
    return static_cast<std::uint8_t>(base + std::trunc(v));
}

std::uint64_t micros(Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

std::uint8_t bucket_for(double srtt_us, const RttThresholds& t) {
    // Negative, NaN and oversize values are clamped before the conversion to an integer.
    double s = std::trunc(srtt_us);
    if (!(s >= 0)) s = 0;
    const double b1 = static_cast<double>(t.b1), b2 = static_cast<double>(t.b2), b3 = static_cast<double>(t.b3),
                 b4 = static_cast<double>(t.b4);
    // Falling through the earlier tests guarantees a positive divisor in each band. With b1 = 1000
    // and b2 = 3000, an average of 2000 is halfway: 63 * 0.5 truncates to 31, giving bucket 95.
    // Values from b4 upwards get 255.
    if (s < b1) return scaled(0, s / b1, 64, 63);
    if (s < b2) return scaled(64, (s - b1) / (b2 - b1), 63, 63);
    if (s < b3) return scaled(128, (s - b2) / (b3 - b2), 63, 63);
    if (s < b4) return scaled(192, (s - b3) / (b4 - b3), 62, 62);
    return 255;
}

RttTracker RttTracker::with_config(RttThresholds t, double alpha) {
    RttTracker r;
    r.thresholds_ = t;
    // NaN is handled apart because clamp would let it through. A weight of 0 freezes the average
    // at the first sample.
    r.alpha_ = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
    return r;
}

RttSampleResult RttTracker::record_sample(Duration rtt) {
    min_rtt_ = min_rtt_ ? std::min(*min_rtt_, rtt) : rtt;
    max_rtt_ = max_rtt_ ? std::max(*max_rtt_, rtt) : rtt;
    samples_.push_back(rtt);
    if (samples_.size() > 100) samples_.pop_front();
    const std::uint64_t c = sample_count_;
    // Saturates, because a count wrapped to 0 would make the next sample replace the average as if
    // it were the first.
    if (sample_count_ < UINT64_MAX) ++sample_count_;
    const double x = static_cast<double>(micros(rtt));
    const double p = srtt_us_;
    RttSampleResult result;
    // With an average of zero the ratio test below would call every positive sample an outlier, so
    // this case is taken first.
    if (p <= 0) {
        srtt_us_ = c == 0 ? x : alpha_ * x + (1 - alpha_) * p;
    } else if (x > 3 * p || x < p / 3) {
        // A sample beyond three times or below a third of the average gets a tenth of the weight.
        // With alpha 0.125, an average of 100 and a sample of 500, the average moves to 105
        // instead of 150. The sample still counts towards the window and the extremes.
        const double a = alpha_ * 0.1;
        srtt_us_ = c == 0 ? x : a * x + (1 - a) * p;
        result.outlier = true;
    } else {
        srtt_us_ = c == 0 ? x : alpha_ * x + (1 - alpha_) * p;
    }
    const std::uint8_t b = bucket_for(srtt_us_, thresholds_);
    result.bucket_changed = b != bucket_;
    result.bucket = b;
    bucket_ = b;
    return result;
}

// Averages the newest k samples, where k is the smaller of n and the number held. The sum
// saturates and the division truncates.
std::optional<Duration> RttTracker::recent_average(std::size_t n) const {
    const std::size_t k = std::min(n, samples_.size());
    if (k == 0) return std::nullopt;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t us = micros(samples_[samples_.size() - 1 - i]);
        sum = us > UINT64_MAX - sum ? UINT64_MAX : sum + us;
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(sum / k, INT64_MAX)));
}

std::optional<Duration> RttTracker::std_dev(std::size_t n) const {
    const std::size_t k = std::min(n, samples_.size());
    if (k < 2) return std::nullopt;
    // The dereference holds because recent_average derives the same k, which is at least 2 here.
    const double m = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(*recent_average(n)).count());
    double sq = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const double d = static_cast<double>(micros(samples_[samples_.size() - 1 - i])) - m;
        sq += d * d;
    }
    // Divides by k - 1, the sample deviation, hence the minimum of two. Samples of 100 and 200
    // give sqrt(5000), truncated to 70 microseconds.
    const double sd = std::sqrt(sq / static_cast<double>(k - 1));
    // Keeps the value below the signed 64-bit maximum, beyond which the conversion is undefined.
    const double capped = std::min(sd, 9.2e18);
    return std::chrono::microseconds(static_cast<std::int64_t>(capped));
}

// Clears measurements only; thresholds and alpha stay as configured.
void RttTracker::reset() {
    srtt_us_ = 0;
    samples_.clear();
    bucket_ = 0;
    min_rtt_.reset();
    max_rtt_.reset();
    sample_count_ = 0;
}

void BucketDistribution::add(std::uint8_t bucket) {
    ++counts_[bucket];
    ++total_;
}

// Returns the lowest bucket at which the running count reaches p percent of the total: for 10
// entries and p = 50, the bucket holding the fifth. The final 255 is reached when p exceeds 100.
std::optional<std::uint8_t> BucketDistribution::percentile(double p) const {
    if (total_ == 0) return std::nullopt;
    double target_f = p * static_cast<double>(total_) / 100.0;
    if (!(target_f >= 0)) target_f = 0;
    // The limit lies just under 2^64, so the conversion stays in range.
    const std::uint64_t target = target_f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(target_f);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        running += counts_[i];
        if (running >= target) return static_cast<std::uint8_t>(i);
    }
    return 255;
}

// The comparison includes equality, so among tied buckets the highest wins. With no entries the
// best count is 0 and there is no mode.
std::optional<std::uint8_t> BucketDistribution::mode() const {
    std::size_t best = 0;
    for (std::size_t i = 0; i < 256; ++i)
        if (counts_[i] >= counts_[best]) best = i;
    if (counts_[best] == 0) return std::nullopt;
    return static_cast<std::uint8_t>(best);
}

std::array<std::uint8_t, 9> RttUpdate::encode() const {
    std::array<std::uint8_t, 9> out{};
    out[0] = bucket;
    for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// Reads the bucket from byte 0 and the value from bytes 1 to 8, low byte first; extra bytes are
// ignored.
std::optional<RttUpdate> RttUpdate::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 9) return std::nullopt;
    RttUpdate u;
    u.bucket = bytes[0];
    for (std::size_t i = 0; i < 8; ++i) u.value |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
    return u;
}

}  // namespace velkor::okp::rtt
