// How turns end as the log tells it: a normal ending (an operator's abort, the idle limit, a stop
// of the daemon) logs nothing at error level, and a real failure still logs, with its cause.

#include "rpc/turn.hpp"
#include "test_state.hpp"
#include "util/log.hpp"
#include "vendors/claude_cli.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace velkor::rpc {
namespace {

using events::HarnessEvent;
using testing::StateFixture;

bool turn_ended(const HarnessEvent& e) {
    const auto* w = std::get_if<events::WireAppended>(&e.body());
    return w != nullptr && w->entry.turn_id.has_value();
}

// The coding agent's vendor with a script standing in for the agent, which says something and
// then waits: the turn ends by an operator's abort or by the idle limit, and the agent's stream
// task is stopped in the middle of its race between the agent's output and its exit.
TEST(QuietEndings, AbortAndIdleLimitLogNothingAtErrorLevel) {
    velkor::testing::TempDir tmp;
    const auto agent = tmp / "claude";
    std::ofstream(agent) << "#!/bin/sh\necho '{\"text\":\"working\"}'\nexec sleep 1000\n";
    ::chmod(agent.c_str(), 0755);
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        bool abort;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"operator abort", std::chrono::minutes(5), true, "operator"},
        {"idle limit", std::chrono::milliseconds(300), false, std::string(kIdleLimitReason)},
    };
    for (const auto& c : cases) {
        util::LogCapture logs;
        {
            StateFixture f(std::vector<std::string>{"fake"}, [&](ServerConfig& config) {
                config.vendors["claude-cli"] = std::make_shared<vendors::ClaudeCLIVendor>(agent);
                config.turn_limits.idle = c.idle;
            });
            const std::string turn_id = f.call("velkor.llm.send", {{"vendor_id", "claude-cli"}, {"prompt", "go"}})
                                            .at("result")
                                            .at("turn_id")
                                            .get<std::string>();
            (void)f.events_until([](const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TextDelta; });
            if (c.abort) f.call("velkor.llm.abort", {{"turn_id", turn_id}});
            const auto events = f.events_until(turn_ended);
            ASSERT_GE(events.size(), 2u) << c.name;
            const auto* aborted = std::get_if<events::TurnAborted>(&events[events.size() - 2].body());
            ASSERT_NE(aborted, nullptr) << c.name;
            EXPECT_EQ(aborted->reason.rfind(c.reason, 0), 0u) << c.name << ": " << aborted->reason;
            ASSERT_TRUE(f.wait_idle()) << c.name;
        }  // the fixture's pool has run every task to its end, the vendor's stream task included
        const auto errors = logs.find(util::LogLevel::Error, "");
        EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().message;
    }
}

}  // namespace
}  // namespace velkor::rpc
