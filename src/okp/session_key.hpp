#pragma once
// A 32-byte session key that wipes every copy of itself when it is released or overwritten,
// and the monotonic clock reading that the session-tuning modules take (replaceable in tests).

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace velkor::okp {

class SessionKey {
public:
    static constexpr std::size_t kSize = 32;

    SessionKey() noexcept { bytes_.fill(0); }
    explicit SessionKey(std::span<const std::uint8_t, kSize> bytes) noexcept {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SessionKey(const SessionKey& other) noexcept : bytes_(other.bytes_) {}
    SessionKey& operator=(const SessionKey& other) noexcept {
        bytes_ = other.bytes_;
        return *this;
    }
    ~SessionKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

    [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t, kSize> mutable_bytes() noexcept { return bytes_; }

    // Constant-time comparison.
    friend bool operator==(const SessionKey& a, const SessionKey& b) noexcept {
        return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kSize) == 0;
    }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

using MonoTime = std::chrono::steady_clock::time_point;
// Where a module reads "now" on the monotonic clock.
using MonoClock = std::function<MonoTime()>;
inline MonoClock system_mono_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace velkor::okp
