#pragma once
// A hand-driven monotonic clock for the scaffold module tests; safe to read from a server thread
// while the test thread moves it.

#include "okp/session_key.hpp"

#include <atomic>
#include <memory>

namespace velkor::okp::test {

class ManualClock {
public:
    ManualClock() : ticks_(std::make_shared<std::atomic<std::int64_t>>(std::chrono::hours(1000).count() * 3600'000'000'000LL)) {}
    [[nodiscard]] MonoClock fn() const {
        return [t = ticks_] { return MonoTime(std::chrono::nanoseconds(t->load())); };
    }
    [[nodiscard]] MonoTime now() const { return MonoTime(std::chrono::nanoseconds(ticks_->load())); }
    void advance(std::chrono::nanoseconds d) { ticks_->fetch_add(d.count()); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> ticks_;
};

}  // namespace velkor::okp::test
