// Ledger writes wait for the disk on the ledger's own writer, the turn engine's and the other
// methods' alike: requests that only read go on meanwhile, even on an executor with a single
// thread.
#include "rpc/turn.hpp"
#include "test_state.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velkor::rpc {
namespace {

using testing::StateFixture;
using testing::text;

// Holds the commits of one connection, once armed, until it is opened: a disk that takes its
// time over a sync. The wait is bounded so that a failing run ends instead of hanging.
class CommitGate {
public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until a commit is held.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    static int on_commit(void* self) {
        auto& gate = *static_cast<CommitGate*>(self);
        std::unique_lock lock(gate.mutex_);
        if (!gate.armed_) return 0;
        gate.held_ = true;
        gate.changed_.notify_all();
        gate.changed_.wait_for(lock, std::chrono::seconds(30), [&] { return gate.open_; });
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool open_ = false;
};

// A fixture's ledger in `ledger`, whose writing connection's commits pass through `gate`.
std::function<void(ServerConfig&)> gated_ledger(const velkor::testing::TempDir& ledger, CommitGate& gate) {
    return [&ledger, &gate](ServerConfig& config) {
        auto connection = util::sqlite::Connection::open((ledger.path() / "audit.db").string());
        ASSERT_TRUE(connection) << connection.error().full();
        sqlite3_commit_hook(connection->get(), &CommitGate::on_commit, &gate);
        auto store = audit::AuditManager::with_connection(std::move(*connection));
        ASSERT_TRUE(store) << store.error().full();
        config.audit = std::move(*store);
    };
}

TEST(TurnWrites, ReadsAnswerWhileATurnsCommitWaitsForTheDisk) {
    velkor::testing::TempDir ledger;
    CommitGate gate;
    StateFixture f({"fake"}, gated_ledger(ledger, gate), 1);
    f.fakes["fake"]->script({.events = {text("answer"), testing::done(2, 3)}});
    const Json before = f.call("velkor.track.list");
    ASSERT_TRUE(before.contains("result")) << before;

    gate.arm();
    JsonRpcRequest send{"2.0", "velkor.llm.send", Json{{"vendor_id", "fake"}, {"conversation_id", "c1"}}, 1};
    auto sent = asio::co_spawn(f.pool, dispatch(f.state, std::move(send)), asio::use_future);
    ASSERT_TRUE(gate.wait_held());

    // The executor's one thread is free: the list answers from the last commit, without the new
    // track whose commit is still held.
    const Json tracks = f.call("velkor.track.list");
    ASSERT_TRUE(tracks.contains("result")) << tracks;
    EXPECT_EQ(tracks["result"], before["result"]);
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.open();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Json reply = sent.get();
    ASSERT_TRUE(reply.contains("result")) << reply;
    const std::string id = reply["result"]["turn_id"].get<std::string>();
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "complete");
    EXPECT_EQ(f.state->audit().turn_status_and_content(id).value()->second, "answer");
    // The ending's row holds the text: no checkpoint row is left behind.
    EXPECT_EQ(f.state->audit().get_turn_checkpoint(id).value(), std::nullopt);
    EXPECT_EQ(f.state->audit().usage_today("fake", today_utc())->usage_out, 3);
    const Json after = f.call("velkor.track.list");
    ASSERT_EQ(after["result"].size(), before["result"].size() + 1) << after;
    EXPECT_EQ(after["result"].back()["track_id"], "c1");
}

// Each method that writes, while its commit is held: the executor's one thread stays free, so a
// read answers, and the write lands once the disk is back.
TEST(LedgerWrites, ReadsAnswerWhileAMethodsCommitWaitsForTheDisk) {
    struct Case {
        const char* method;
        Json params;
    };
    const Case cases[] = {
        {"velkor.track.create", {{"name", "n"}}},
        {"velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 3}}},
        {"velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 2}}},
        {"velkor.preset.save", {{"label", "l"}, {"prompt", "p"}}},
        {"velkor.atlas.update", {{"sections", Json::array()}}},
        {"velkor.connectors.upsert", {{"connector_id", "gh"}, {"kind", "github"}}},
        {"velkor.term.log", {{"turn_id", "t"}, {"exit_code", 0}, {"ms", 5}}},
        {"velkor.mixer.set", {{"vendor_id", "fake"}, {"muted", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        velkor::testing::TempDir ledger;
        CommitGate gate;
        StateFixture f({"fake"}, gated_ledger(ledger, gate), 1);
        ASSERT_TRUE(f.state->audit().track_upsert("t1", "t1", "fake", 0));

        gate.arm();
        JsonRpcRequest write{"2.0", c.method, c.params, 1};
        auto written = asio::co_spawn(f.pool, dispatch(f.state, std::move(write)), asio::use_future);
        if (!gate.wait_held()) {
            ADD_FAILURE() << "no commit was made: " << written.get();
            continue;
        }
        JsonRpcRequest list{"2.0", "velkor.track.list", Json::object(), 2};
        auto listed = asio::co_spawn(f.pool, dispatch(f.state, std::move(list)), asio::use_future);
        const bool answered = listed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        gate.open();
        EXPECT_TRUE(answered);
        ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Json reply = written.get();
        EXPECT_TRUE(reply.contains("result")) << reply;
        ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(listed.get().contains("result"));
    }
}

}  // namespace
}  // namespace velkor::rpc
