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

// How the agent ended decides how the turn ends: a result line completes the answer whatever the
// exit status after it; an agent that fails before it (or is killed) ends the turn as an error
// that names the exit status and what it wrote on standard error, keeping the text it wrote.
TEST_F(AgentTurn, TheTurnEndsAsTheAgentDid) {
    const std::string step = R"({"type":"assistant","message":{"content":[{"type":"text","text":"Step 1 of 3 done: edited main.c."}]}})";
    const std::string result = R"({"type":"result","usage":{"input_tokens":4,"output_tokens":2}})";
    const std::string gave_up = "echo 'warming up' >&2\necho 'Error: the API is overloaded (529); giving up' >&2\n";
    struct Case {
        std::string name;
        std::string rest_of_agent;  // after the step's line
        std::string stored;         // the turn's row
        std::string wire;           // the closing wire row
        std::string ending;         // the last durable turn event
        std::string reason;         // the TurnAborted reason
    };
    const std::string overloaded = ":\nwarming up\nError: the API is overloaded (529); giving up\n";
    const std::vector<Case> cases = {
        {"answered", "echo '" + result + "'\n", "complete", "completed", "TurnCompleted", ""},
        {"answered, exit 1", "echo '" + result + "'\nexit 1\n", "complete", "completed", "TurnCompleted", ""},
        {"answered, exit 3", "echo '" + result + "'\nexit 3\n", "complete", "completed", "TurnCompleted", ""},
        {"no result line, exit 0", "", "complete", "completed", "TurnCompleted", ""},
        {"no result line, exit 1", gave_up + "exit 1\n", "error", "error", "TurnAborted",
         "claude subprocess ended with exit status 1 before its result line" + overloaded},
        {"no result line, exit 3", gave_up + "exit 3\n", "error", "error", "TurnAborted",
         "claude subprocess ended with exit status 3 before its result line" + overloaded},
        {"no result line, exit 3, nothing on standard error", "exit 3\n", "error", "error", "TurnAborted",
         "claude subprocess ended with exit status 3 before its result line"},
        {"killed", "kill -TERM $$\n", "error", "error", "TurnAborted",
         "claude subprocess was killed by signal 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = serve("echo '" + step + "'\n" + c.rest_of_agent);
        const std::string turn_id = send(*f);
        auto events = f->events_until(turn_ended);
        ASSERT_GE(events.size(), 2u);
        const HarnessEvent& ending = events[events.size() - 2];
        EXPECT_EQ(events::kind_name(ending.kind()), c.ending);
        EXPECT_EQ(std::get<events::WireAppended>(events.back().body()).entry.status, c.wire);
        if (const auto* aborted = std::get_if<events::TurnAborted>(&ending.body())) {
            EXPECT_EQ(aborted->reason, c.reason);
            EXPECT_EQ(aborted->partial_text, "Step 1 of 3 done: edited main.c.");
        }
        ASSERT_TRUE(f->wait_idle());
        const auto row = f->state->audit().turn_status_and_content(turn_id);
        ASSERT_TRUE(row.has_value() && row->has_value());
        EXPECT_EQ((*row)->first, c.stored);
        EXPECT_EQ((*row)->second, "Step 1 of 3 done: edited main.c.");
    }
}

// After its result line the agent gets its moment to exit by itself, however soon the turn has
// let go of the answer: one that still writes its own files then finishes them.
TEST_F(AgentTurn, AnAgentGetsItsMomentAfterItsResultLine) {
    const auto written = tmp / "session";
    auto f = serve("echo '{\"type\":\"result\",\"result\":\"ok\"}'\nsleep 0.5\necho saved > '" + written.string() +
                   "'\n");
    send(*f);
    auto events = f->events_until(turn_ended);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events::kind_name(events[events.size() - 2].kind()), "TurnCompleted");
    ASSERT_TRUE(f->wait_idle());
    EXPECT_TRUE(StateFixture::wait_until([&] { return std::filesystem::exists(written); }))
        << "the agent was ended before it could write its file";
    std::ifstream saved(written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "saved\n");
}

}  // namespace
}  // namespace velkor::rpc
