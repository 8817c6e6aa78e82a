/*
 * Declares two limiters and a handle around the second. One limiter keeps time-stamped records of
 * messages, bytes and frames for a single connection; the other keeps a count per address and a
 * running total. Both read time through an injected clock, so a caller can supply its own. In the
 * second, release_connection is the counterpart of check_and_record_connection, and callers pair
 * the two. The limiters carry no lock of their own; the handle places a mutex beside the limiter
 * it shares.
 */
#pragma once
// Admission limits of the WebSocket layer: per-connection message, byte and frame rates, and open
// connections per address and in all (with a shared handle that can be switched to draining).

#include "okp/session_key.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::okp::rate_limit {

// The defaulted equality compares kind, current and limit, so two errors of the same kind with
// different counts are not equal.
struct RateLimitError {
    enum class Kind { MessageRateExceeded, ByteRateExceeded, FrameRateExceeded, PerIpLimitExceeded, GlobalLimitExceeded };
    Kind kind;
    std::uint64_t current = 0;
    std::uint64_t limit = 0;
    [[nodiscard]] std::string to_string() const;
    bool operator==(const RateLimitError&) const = default;
};

using RateResult = std::expected<void, RateLimitError>;
using IpAddress = boost::asio::ip::address;

class ConnectionRateLimiter {
public:
    // Delegates with 100 messages and 1048576 bytes (1024 * 1024) per second and 6000 frames per
    // minute, which averages 100 frames per second.
    explicit ConnectionRateLimiter(MonoClock clock = system_mono_clock())
        : ConnectionRateLimiter(100, 1048576, 6000, std::move(clock)) {}
    // The constructor that takes limits is private, so outside code sets them through this named
    // function. Mind the units: the first two limits are per second, the third per minute.
    static ConnectionRateLimiter with_limits(std::uint32_t max_messages_per_second, std::uint64_t max_bytes_per_second,
                                             std::uint32_t max_frames_per_minute, MonoClock clock = system_mono_clock()) {
        return ConnectionRateLimiter(max_messages_per_second, max_bytes_per_second, max_frames_per_minute,
                                     std::move(clock));
    }

    // Const, so asking leaves the recorded history as it was; a caller that goes on to accept the
    // message has to record it separately or use the combined call.
    [[nodiscard]] RateResult check_message(std::uint64_t bytes) const;
    void record_message(std::uint64_t bytes);
    RateResult check_and_record_message(std::uint64_t bytes);
    [[nodiscard]] std::uint32_t current_message_rate() const;
    [[nodiscard]] std::uint64_t current_byte_rate() const;
    [[nodiscard]] std::uint32_t current_frame_rate() const;
    // Counts message records only; byte and frame records are held in their own vectors.
    [[nodiscard]] std::size_t recorded_entries() const { return message_times_.size(); }

private:
    ConnectionRateLimiter(std::uint32_t msgs, std::uint64_t bytes, std::uint32_t frames, MonoClock clock);
    // The private helpers take the time as a parameter, so one clock reading can serve a whole
    // check, prune and record sequence.
    [[nodiscard]] RateResult check_at(std::uint64_t bytes, MonoTime now) const;
    void prune(MonoTime now);
    void record_at(std::uint64_t bytes, MonoTime now);

    MonoClock clock_;
    std::vector<MonoTime> message_times_;
    std::vector<std::pair<MonoTime, std::uint64_t>> byte_records_;
    std::vector<MonoTime> frame_times_;
    MonoTime last_cleanup_;
    std::uint64_t max_bytes_per_second_;
    std::uint32_t max_messages_per_second_;
    std::uint32_t max_frames_per_minute_;
};

// Has neither mutex nor atomic members, so use from several threads needs outside locking, which
// is what the handle's Shared block provides for.
class GlobalRateLimiter {
public:
    // Defaults to 10 connections per address and 10000 in all; the two limits meet at 1000 full
    // addresses.
    explicit GlobalRateLimiter(MonoClock clock = system_mono_clock()) : GlobalRateLimiter(10, 10000, std::move(clock)) {}
    GlobalRateLimiter(std::uint32_t max_per_ip, std::uint32_t max_global, MonoClock clock = system_mono_clock());

    [[nodiscard]] RateResult check_connection(const IpAddress& ip) const;
    RateResult check_and_record_connection(const IpAddress& ip);
    void release_connection(const IpAddress& ip);
    [[nodiscard]] std::uint32_t connections_for_ip(const IpAddress& ip) const;
    std::size_t cleanup();
    [[nodiscard]] std::uint32_t total() const noexcept { return total_; }
    // Number of addresses held in the map, not of connections, which total() reports.
    [[nodiscard]] std::size_t entries() const noexcept { return connections_.size(); }

private:
    struct Entry {
        std::uint32_t count = 0;
        MonoTime last_activity;
    };
    std::size_t remove_idle(MonoTime now);

    MonoClock clock_;
    MonoTime last_cleanup_;
    std::chrono::seconds cleanup_interval_{60};
    std::map<IpAddress, Entry> connections_;
    std::uint32_t max_per_ip_;
    std::uint32_t max_global_;
    std::uint32_t total_ = 0;
};

// A shared handle: every copy sees the same limiter and the same draining flag.
class GlobalRateLimiterHandle {
public:
    GlobalRateLimiterHandle() : GlobalRateLimiterHandle(10, 10000) {}
    GlobalRateLimiterHandle(std::uint32_t max_per_ip, std::uint32_t max_global, MonoClock clock = system_mono_clock());
    static GlobalRateLimiterHandle with_limits(std::uint32_t max_per_ip, std::uint32_t max_global,
                                               MonoClock clock = system_mono_clock()) {
        return GlobalRateLimiterHandle(max_per_ip, max_global, std::move(clock));
    }
    // Setting the flag on the local handle is enough, because the returned handle points at the
    // same shared block.
    static GlobalRateLimiterHandle with_draining() {
        GlobalRateLimiterHandle h;
        h.set_draining(true);
        return h;
    }

    // The flag is atomic and is read and written without the mutex, so switching to draining does
    // not wait for a limiter call in progress.
    void set_draining(bool on) { shared_->draining.store(on); }
    [[nodiscard]] bool is_draining() const { return shared_->draining.load(); }
    [[nodiscard]] RateResult check(const IpAddress& ip) const;
    RateResult check_and_record(const IpAddress& ip);
    void release(const IpAddress& ip);
    [[nodiscard]] std::uint32_t total_connections() const;
    [[nodiscard]] std::uint32_t connections_for_ip(const IpAddress& ip) const;
    std::size_t cleanup();

private:
    // A mutex and an atomic cannot be copied, so they live behind the shared pointer and copying a
    // handle copies just that pointer.
    struct Shared {
        explicit Shared(GlobalRateLimiter l) : limiter(std::move(l)) {}
        mutable std::mutex mutex;
        GlobalRateLimiter limiter;
        std::atomic<bool> draining{false};
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::okp::rate_limit
