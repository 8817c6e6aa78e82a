// The vendor controller end to end: stand-in vendor tools first on PATH (and a stand-in
// interpreter for the dexlan bridge script), a real ledger file, the built-in hooks around each
// dispatch.

#include "audit/audit_manager.hpp"
#include "bridge/controller.hpp"
#include "hooks/driver.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "util/sqlite.hpp"
#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace velkor::bridge {
namespace {

using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;

// The controller is freed through its own static release, not a plain delete, so every owning
// pointer here carries this deleter. The unique_ptr skips the call when it holds null.
struct ControllerDeleter {
    void operator()(VelkorController* c) const noexcept { VelkorController::release(c); }
};
using ControllerPtr = std::unique_ptr<VelkorController, ControllerDeleter>;

// The members are built in the order they are declared, and each environment value is computed
// from dir, so dir has to stay first. They are undone in reverse, which puts the environment back
// before the folder object goes. Each test gets a fresh fixture, so no ledger, tool or token
// carries over from one test to the next.
class Controller : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data{"VELKOR_DATA_DIR", (dir / "data").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv vault_dir{"VELKOR_VAULT_DIR", (dir / "vault").string()};
    ScopedEnv path{"PATH", velkor::testing::path_with(dir / "bin")};
    ScopedEnv url{"ANTIGRAVITY_API_URL", nullptr};
    std::filesystem::path ledger = dir / "ledger.db";

    void SetUp() override {
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "bin");
    }

    // Each call opens the same ledger file again, so a test can hold a reader of its own beside
    // the controller's store. EXPECT_TRUE is used because ASSERT_TRUE needs a function returning
    // void.
    audit::AuditManager store() {
        auto s = audit::AuditManager::open(ledger);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    ControllerPtr controller() { return ControllerPtr(new VelkorController(store())); }

    // A stand-in `claude` that prints the given standard output and error, then exits.
    void claude(const std::string& out, const std::string& err = "", int status = 0) {
        dir.write("claude.out", out);
        dir.write("claude.err", err);
        // The --version branch exits before the run is noted, so a health probe leaves no
        // claude.runs; a file of that name means a dispatch really started the tool. The output is
        // read from files with cat, so the JSON needs no shell quoting. A later call overwrites
        // the files and the script, which lets one test change the tool's behaviour under a living
        // controller.
        dir.script("bin/claude", "[ \"$1\" = --version ] && { echo 'claude 9.9'; exit " + std::to_string(status) +
                                     "; }\necho run >> '" + (dir / "claude.runs").string() + "'\ncat '" +
                                     (dir / "claude.out").string() + "'\ncat '" + (dir / "claude.err").string() +
                                     "' >&2\nexit " + std::to_string(status) + "\n");
    }
    // The text is pasted between the quotes as it is, so it must hold nothing that JSON would
    // escape. The closing newline matters, as calls are joined to make several lines of output.
    static std::string assistant(const std::string& text) {
        return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
    }
};

TEST_F(Controller, StandInToolsAnswerThroughTheHooksAndTheLedgerRecordsThem) {
    auto c = controller();
    struct Case {
        std::string out, err;
        int status;
        std::string expected;
        const char* ledger_status;
        std::vector<std::string> events;
    };
    // Output decides the status as much as the exit code does. The second case exits with 0 but
    // its result line reports an error, so "ab" is followed by "\n[Error: m]" and the row is
    // Failed. The third has no result line and something on standard error, which fails it too,
    // with the newline of "warned\n" kept inside the brackets. Silence with exit 0 is a success,
    // while silence with exit 4 ends on Error without a Done.
    const std::vector<Case> cases = {
        {assistant("ab") + assistant("cd") + R"({"type":"result","usage":{"output_tokens":2}})" "\n", "", 0, "abcd",
         "Success", {"Started", "TextDelta", "TextDelta", "Done"}},
        {assistant("ab") + R"({"type":"result","is_error":true,"result":"m"})" "\n", "", 0, "ab\n[Error: m]", "Failed",
         {"Started", "TextDelta", "Error", "Done"}},
        {assistant("ab"), "warned\n", 0, "ab\n[Error: warned\n]", "Failed", {"Started", "TextDelta", "Error", "Done"}},
        {"", "", 0, "", "Success", {"Started", "Done"}},
        {"", "", 4, "\n[Error: claude subprocess ended with exit status 4 without output]", "Failed",
         {"Started", "Error"}},
    };
    // A second store on the same file reads the events, so the check covers what reached the
    // ledger and not what the controller holds in memory.
    auto reader = store();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        claude(k.out, k.err, k.status);
        EXPECT_EQ(c->run_dispatch("claude-cli", "prompt " + std::to_string(i)), k.expected) << i;

        // Rows of the same second have no fixed order: the row is found by its prompt.
        const auto rows = c->tail_audit_log(100);
        // The limit of 100 is far above the five cases, so a count of i + 1 shows that each
        // dispatch added exactly one row.
        ASSERT_EQ(rows.size(), i + 1);
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const auto& r) { return r.prompt == "prompt " + std::to_string(i); });
        ASSERT_NE(row, rows.end()) << i;
        EXPECT_EQ(row->vendor_id, "claude-cli");
        EXPECT_EQ(row->principal_name, hooks::kBridgePrincipalName);
        EXPECT_EQ(row->status, k.ledger_status) << i;
        ASSERT_TRUE(row->finished_at.has_value());
        // The last six characters are the UTC offset. The check that finished_at has a value must
        // come first, since this line dereferences it.
        EXPECT_EQ(row->finished_at->substr(row->finished_at->size() - 6), "+00:00");
        EXPECT_EQ(row->created_at.substr(row->created_at.size() - 6), "+00:00");
        // A UUID in text form is 32 hex digits and 4 hyphens.
        EXPECT_EQ(row->id.size(), 36u);

        auto events = reader.get_events(*audit::parse_dispatch_id(row->id));
        ASSERT_TRUE(events.has_value());
        std::vector<std::string> types;
        for (const auto& e : *events) types.push_back(e.event_type);
        // Whole vectors are compared, so the order of the events and repeats such as the two
        // TextDelta entries count.
        EXPECT_EQ(types, k.events) << i;
    }
    // Five rows exist by now: the limit cuts them to 2, and a limit of 0 means no rows rather than
    // no limit.
    EXPECT_EQ(c->tail_audit_log(2).size(), 2u);
    EXPECT_TRUE(c->tail_audit_log(0).empty());
}

TEST_F(Controller, HealthFollowsTheStandInsAnswer) {
    auto c = controller();
    EXPECT_FALSE(c->check_vendor_health("claude-cli"));  // no tool anywhere
    claude("", "", 0);
    // The controller was made before the tool existed, so the tool must be looked up at the time
    // of the call.
    EXPECT_TRUE(c->check_vendor_health("claude-cli"));
    claude("", "", 2);
    EXPECT_FALSE(c->check_vendor_health("claude-cli"));
    EXPECT_FALSE(c->check_vendor_health("local-gpu"));
    EXPECT_FALSE(c->check_vendor_health(""));
}

TEST_F(Controller, VendorsThatCannotStartLeaveTheStartErrorAndAFailedRow) {
    auto c = controller();
    // The last three entries pin only the kind of error, since the text after it is left open. Ids
    // are matched by exact case, so "Dexlan" is not the dexlan vendor.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude-cli", "vendor unavailable: claude CLI binary not found"},
        {"antigravity", "authentication failed: Antigravity API key not found"},
        {"dexlan", "vendor unavailable: "},
        {"deepseek", "vendor unavailable: "},
        {"Dexlan", "vendor unavailable: "},
    };
    for (const auto& [id, start] : cases) {
        const std::string out = c->run_dispatch(id, "p");
        // Calling rfind with position 0 can match only at the start, which makes this a prefix
        // test.
        EXPECT_EQ(out.rfind("Error starting dispatch: " + start, 0), 0u) << id << ": " << out;
        // One row is enough although rows of the same second have no fixed order, because each row
        // written so far is expected to be Failed.
        const auto rows = c->tail_audit_log(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "Failed") << id;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "claude.runs"));
}

TEST_F(Controller, DexlanBridgeScriptRunsUnderTheInterpreterOnPath) {
    // The bridge script exists; the interpreter found on PATH is the stand-in, which answers the
    // line protocol whatever the script says.
    dir.write("home/dexlan/dexlan_bridge.py", "# stand-in\n");
    // The ready line has to come before the read, as the request follows it. One request is
    // answered and the script ends, so the dispatch and the health check each need a run of their
    // own. For the dispatch, the pieces "geo" and "metry" are joined with nothing between them.
    dir.script("bin/python3", "echo '{\"event\":\"ready\"}'\n"
                              "read request\n"
                              "case \"$request\" in\n"
                              "  *health*) echo '{\"status\":\"healthy\"}' ;;\n"
                              "  *) echo '{\"event\":\"text\",\"text\":\"geo\"}'\n"
                              "     echo '{\"event\":\"text\",\"text\":\"metry\"}'\n"
                              "     echo '{\"event\":\"done\"}' ;;\n"
                              "esac\n");
    auto c = controller();
    EXPECT_EQ(c->run_dispatch("dexlan", "draw"), "geometry");
    EXPECT_TRUE(c->check_vendor_health("dexlan"));
    const auto rows = c->tail_audit_log(5);
    // The health check also ran the interpreter, yet only the dispatch left a row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vendor_id, "dexlan");
    EXPECT_EQ(rows[0].status, "Success");
}

TEST_F(Controller, AntigravityTokenIsReadFromTheVaultOnEveryCall) {
    auto c = controller();
    // The same controller is asked before and after the token is stored, so a token read once at
    // construction would fail the second check.
    EXPECT_FALSE(c->check_vendor_health("antigravity"));
    ASSERT_TRUE(vault::store_vendor_token("antigravity", "token-1"));
    EXPECT_TRUE(c->check_vendor_health("antigravity"));
}

TEST_F(Controller, AHookRefusalSendsNothingAndReturnsTheFixedText) {
    auto c = controller();
    claude(assistant("never"));
    // The audit hook cannot record the start once the dispatch log is gone.
    {
        // The tables are dropped through a separate connection, and the inner block closes it
        // before the dispatch starts.
        auto db = util::sqlite::Connection::open(ledger.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DROP TABLE events; DROP TABLE dispatches;"));
    }
    EXPECT_EQ(c->run_dispatch("claude-cli", "p"), "Error: Hook blocked dispatch pre-flight checks");
    EXPECT_FALSE(std::filesystem::exists(dir / "claude.runs"));
    EXPECT_TRUE(c->tail_audit_log(10).empty());  // a failed read is an empty sequence
}

TEST_F(Controller, WithoutALedgerItKeepsAPrivateLog) {
    dir.write("blocker", "a regular file");
    // No folder can be made below a regular file, so the default ledger cannot be opened. This
    // override is declared before both controllers and so outlasts them.
    ScopedEnv below_file("VELKOR_DATA_DIR", (dir / "blocker" / "data").string());
    ControllerPtr c(new VelkorController());
    EXPECT_EQ(c->list_vendors().size(), 4u);
    claude(assistant("x"));
    EXPECT_EQ(c->run_dispatch("claude-cli", "private"), "x");
    // The second controller is made after the first has logged a dispatch; its empty tail shows
    // that the private log is not shared between controllers.
    ControllerPtr other(new VelkorController());
    const auto rows = c->tail_audit_log(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].prompt, "private");
    EXPECT_TRUE(other->tail_audit_log(10).empty());
}

TEST_F(Controller, ThreadsDispatchAtOnceOnOneController) {
    auto c = controller();
    claude(assistant("ab") + assistant("cd"));
    constexpr int kThreads = 4;
    std::vector<std::string> outs(kThreads);
    {
        // The jthreads join when this vector is destroyed, so the end of the block is the wait,
        // and outs is read only after it. Each thread writes its own element of a vector sized
        // beforehand, so no lock is needed. The index is captured by value because the loop goes
        // on changing it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { outs[i] = c->run_dispatch("claude-cli", "t" + std::to_string(i)); });
    }
    for (const auto& out : outs) EXPECT_EQ(out, "abcd");
    const auto rows = c->tail_audit_log(10);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads));
    for (const auto& row : rows) EXPECT_EQ(row.status, "Success");
}

}  // namespace
}  // namespace velkor::bridge
