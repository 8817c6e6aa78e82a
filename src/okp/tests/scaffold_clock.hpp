#pragma once
// A hand-driven monotonic clock for the scaffold module tests.

#include "okp/session_key.hpp"

#include <memory>

namespace velkor::okp::test {

class ManualClock {
public:
    ManualClock() : now_(std::make_shared<MonoTime>(std::chrono::steady_clock::time_point(std::chrono::hours(1000)))) {}
    [[nodiscard]] MonoClock fn() const {
        return [t = now_] { return *t; };
    }
    [[nodiscard]] MonoTime now() const { return *now_; }
    void advance(std::chrono::nanoseconds d) { *now_ += d; }

private:
    std::shared_ptr<MonoTime> now_;
};

}  // namespace velkor::okp::test
