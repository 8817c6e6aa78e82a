// Turns served by the coding agent's vendor, with a small script standing in for the agent: however
// a turn ends, the agent and everything it started end with it, and the turn's ending tells the
// truth about the agent's.

#include "rpc/turn.hpp"
#include "support/child_checks.hpp"
#include "test_state.hpp"
#include "vendors/claude_cli.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace velkor::rpc {
namespace {

using events::HarnessEvent;
using testing::StateFixture;
using velkor::testing::process_alive;

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

bool all_gone(const std::filesystem::path& file) {
    for (pid_t pid : pids_in(file))
        if (process_alive(pid)) return false;
    return true;
}

// The ledger's files (the database and its journal), in bytes.
std::uintmax_t ledger_bytes(StateFixture& f) {
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
        if (entry.path().filename().string().starts_with("audit.db")) total += entry.file_size();
    return total;
}

bool turn_ended(const HarnessEvent& e) {
    const auto* w = std::get_if<events::WireAppended>(&e.body());
    return w != nullptr && w->entry.turn_id.has_value();
}

class AgentTurn : public ::testing::Test {
protected:
    ~AgentTurn() override {
        for (pid_t pid : pids_in(pids))
            if (process_alive(pid)) ::kill(pid, SIGKILL);
    }

    // A fixture whose "claude-cli" is the real vendor running `body` as the agent.
    std::unique_ptr<StateFixture> serve(const std::string& body, std::chrono::milliseconds idle = std::chrono::minutes(5)) {
        const auto agent = tmp / "claude";
        std::ofstream(agent) << "#!/bin/sh\n" << body;
        ::chmod(agent.c_str(), 0755);
        return std::make_unique<StateFixture>(std::vector<std::string>{"fake"}, [agent, idle](ServerConfig& config) {
            config.vendors["claude-cli"] = std::make_shared<vendors::ClaudeCLIVendor>(agent);
            config.turn_limits.idle = idle;
        });
    }
    static std::string send(StateFixture& f) {
        return f.call("velkor.llm.send", {{"vendor_id", "claude-cli"}, {"prompt", "go"}})
            .at("result")
            .at("turn_id")
            .get<std::string>();
    }

    velkor::testing::TempDir tmp;
    std::filesystem::path pids = tmp / "pids";
    // Starts a job that would run for long, records both processes, and says something.
    std::string starts = "sleep 1000 & echo $$ $! > '" + pids.string() + "'\necho '{\"text\":\"working\"}'\n";
};

TEST_F(AgentTurn, EveryEndingEndsTheAgent) {
    struct Case {
        std::string name;
        std::string rest_of_agent;
        std::chrono::milliseconds idle;
        std::string ending;  // the last durable turn event
        std::string reason;  // the start of the TurnAborted reason
    };
    const std::vector<Case> cases = {
        {"aborted", "exec sleep 1000\n", std::chrono::minutes(5), "TurnAborted", "operator"},
        {"silent", "exec sleep 1000\n", std::chrono::milliseconds(300), "TurnAborted",
         std::string(kIdleLimitReason) + " 0.3 s"},
        // The agent answers and exits while its job holds the output pipe: complete at once.
        {"answered", "", std::chrono::minutes(5), "TurnCompleted", ""},
        {"killed", "kill -9 $$\n", std::chrono::minutes(5), "TurnAborted",
         "claude subprocess was killed by signal 9 (SIGKILL)"},
        // One 50 MB line: the turn ends at the line's bound, and the ledger takes none of it.
        {"flooding", "head -c 52428800 /dev/zero | tr '\\0' a; echo\n", std::chrono::minutes(5), "TurnAborted",
         "claude CLI wrote a line longer than 8 MiB"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pids);
        auto f = serve(starts + c.rest_of_agent, c.idle);
        const auto ledger_before = ledger_bytes(*f);
        const std::string turn_id = send(*f);
        ASSERT_TRUE(StateFixture::wait_until([&] { return pids_in(pids).size() == 2; })) << c.name;
        if (c.name == "aborted") {
            (void)f->events_until([](const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TextDelta; });
            f->call("velkor.llm.abort", {{"turn_id", turn_id}});
        }
        auto events = f->events_until(turn_ended);
        ASSERT_GE(events.size(), 2u) << c.name;
        const HarnessEvent& ending = events[events.size() - 2];
        EXPECT_EQ(events::kind_name(ending.kind()), c.ending) << c.name;
        if (const auto* aborted = std::get_if<events::TurnAborted>(&ending.body())) {
            EXPECT_EQ(aborted->reason.rfind(c.reason, 0), 0u) << c.name << ": " << aborted->reason;
            EXPECT_EQ(aborted->partial_text, "working") << c.name;
        }
        if (const auto* completed = std::get_if<events::TurnCompleted>(&ending.body())) {
            EXPECT_EQ(completed->content, "working") << c.name;
        }
        EXPECT_TRUE(StateFixture::wait_until([&] { return all_gone(pids); })) << c.name << ": the agent lives on";
        EXPECT_LT(ledger_bytes(*f), ledger_before + (1u << 20)) << c.name;
        ASSERT_TRUE(f->wait_idle());
    }
}

}  // namespace
}  // namespace velkor::rpc
