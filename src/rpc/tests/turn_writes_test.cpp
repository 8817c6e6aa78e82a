// The turn engine's ledger writes wait for the disk on the ledger's own writer: requests that
// only read go on meanwhile, even on an executor with a single thread.
#include "rpc/turn.hpp"
#include "test_state.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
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

TEST(TurnWrites, ReadsAnswerWhileATurnsCommitWaitsForTheDisk) {
    velkor::testing::TempDir ledger;
    CommitGate gate;
    StateFixture f(
        {"fake"},
        [&](ServerConfig& c) {
            auto connection = util::sqlite::Connection::open((ledger.path() / "audit.db").string());
            ASSERT_TRUE(connection) << connection.error().full();
            sqlite3_commit_hook(connection->get(), &CommitGate::on_commit, &gate);
            auto store = audit::AuditManager::with_connection(std::move(*connection));
            ASSERT_TRUE(store) << store.error().full();
            c.audit = std::move(*store);
        },
        1);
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

}  // namespace
}  // namespace velkor::rpc
