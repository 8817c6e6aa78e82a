#pragma once
// Fixtures of the event tests: a temporary ledger file, raw SQL on it, and bus subscribers that
// run on threads of their own.

#include "../../../tests/support/temp_ledger.hpp"
#include "events/emitter.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::events::testing {

using velkor::testing::exec_sql;
using velkor::testing::TempDir;


// A ledger in a temporary folder and the event state around it.
struct EventFixture {
    TempDir dir;
    std::filesystem::path file = dir / "audit.db";
    std::shared_ptr<EventState> state = std::make_shared<EventState>(velkor::testing::open_ledger(file));

    [[nodiscard]] std::vector<audit::HarnessEventRow> rows() const {
        auto r = state->audit.events_after(0, 1'000'000);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::vector<audit::HarnessEventRow>{};
    }
};

// Drains everything a receiver holds right now.
struct Drained {
    std::vector<HarnessEvent> events;
    std::uint64_t missed = 0;
};
inline Drained drain(EventBusReceiver& rx) {
    Drained out;
    while (auto r = rx.try_recv()) {
        if (r->has_value()) out.events.push_back(std::move(**r));
        else if (r->error().lagged()) out.missed += r->error().missed;
        else break;
    }
    return out;
}

// A subscriber on a thread of its own, receiving until `expected` events have been received or
// reported missed. `on_event` runs on the subscriber's thread for each event. It polls with
// try_recv (sleeping briefly while the bus is empty) rather than awaiting recv on an event loop.
class ThreadSubscriber {
public:
    ThreadSubscriber(EventBusReceiver rx, std::size_t expected,
                     std::function<void(const HarnessEvent&)> on_event = {})
        : rx_(std::move(rx)), on_event_(std::move(on_event)) {
        thread_ = std::thread([this, expected] { run(expected); });
    }
    ~ThreadSubscriber() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Valid after join().
    const std::vector<HarnessEvent>& events() const { return events_; }
    std::uint64_t missed() const { return missed_; }

private:
    void run(std::size_t expected) {
        while (events_.size() + missed_ < expected) {
            auto r = rx_.try_recv();
            if (!r) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (!r->has_value()) {
                if (r->error().lagged()) {
                    missed_ += r->error().missed;
                    continue;
                }
                break;
            }
            if (on_event_) on_event_(**r);
            events_.push_back(std::move(**r));
        }
    }

    EventBusReceiver rx_;
    std::function<void(const HarnessEvent&)> on_event_;
    std::vector<HarnessEvent> events_;
    std::uint64_t missed_ = 0;
    std::thread thread_;
};

// Readable test output: an event prints as its text form.
inline void print_event(const HarnessEvent& e, std::ostream* os) { *os << serialize_harness_event_json(e); }

}  // namespace velkor::events::testing

namespace velkor::events {
inline void PrintTo(const HarnessEvent& e, std::ostream* os) { testing::print_event(e, os); }
}  // namespace velkor::events
