#pragma once
// Helpers for the method tests: a state whose wall clock the test moves, the durable events as
// the ledger holds them, and short forms of replies.

#include "test_state.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace velkor::rpc::testing {

// A wall clock that stands still until the test moves it.
class TestClock {
public:
    TestClock() : now_(std::chrono::system_clock::now().time_since_epoch().count()) {}
    [[nodiscard]] util::SystemTime now() const {
        return util::SystemTime(util::SystemTime::duration(now_.load()));
    }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
    std::function<util::SystemTime()> function() {
        return [this] { return now(); };
    }

private:
    std::atomic<util::SystemTime::rep> now_;
};

struct ClockHolder {
    TestClock clock;
};

// A state over a temporary ledger whose wall clock is `clock`; `adjust` may change more. The
// clock is a base so that it exists before the state is built.
class MethodsFixture : public ClockHolder, public StateFixture {
public:
    explicit MethodsFixture(std::function<void(ServerConfig&)> adjust = {})
        : StateFixture({"deepseek", "fake", "rookwell"}, [this, adjust](ServerConfig& config) {
              config.clock = clock.function();
              if (adjust) adjust(config);
          }) {}

    // The durable events in ledger order: (kind, payload value).
    std::vector<std::pair<std::string, Json>> ledger() const {
        std::vector<std::pair<std::string, Json>> out;
        const auto rows = state->audit().events_after(0, 100000).value();
        for (const auto& row : rows) out.emplace_back(row.kind, Json::parse(row.payload));
        return out;
    }
    std::vector<std::string> ledger_kinds() const {
        std::vector<std::string> out;
        for (auto& [kind, payload] : ledger()) out.push_back(kind);
        return out;
    }

    // The result of a call that must succeed.
    Json ok(const std::string& method, Json params = Json::object()) {
        Json reply = call(method, std::move(params));
        if (!reply.contains("result")) ADD_FAILURE() << method << " failed: " << util::dump(reply);
        return reply.value("result", Json());
    }
    // The error object of a call that must fail.
    Json err(const std::string& method, Json params = Json::object()) {
        Json reply = call(method, std::move(params));
        if (!reply.contains("error")) ADD_FAILURE() << method << " succeeded: " << util::dump(reply);
        return reply.value("error", Json());
    }
};

inline Json error_of(int code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

}  // namespace velkor::rpc::testing
