// The boot sweep and the default connector seed on a real ledger in a temporary folder.

#include "daemon/boot_sweep.hpp"
#include "socket_client.hpp"

#include "support/counting_vfs.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velkor::daemon {
namespace {

namespace asio = boost::asio;
using util::Json;

class BootSweepTest : public ::testing::Test {
protected:
    BootSweepTest() : state_(std::make_shared<events::EventState>(open_store())) {}

    audit::AuditManager open_store() {
        auto store = audit::AuditManager::open(dir_.path() / "audit.db");
        if (!store) throw std::runtime_error(store.error().full());
        return std::move(*store);
    }
    const audit::AuditManager& store() const { return state_->audit; }

    // A second connection on the same file, for changes the store offers no call for.
    void raw_exec(const char* sql) {
        auto db = util::sqlite::Connection::open((dir_.path() / "audit.db").string());
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(db->exec(sql).has_value()) << sql;
    }

    Json connector(const std::string& id) {
        auto rows = store().connectors_list();
        EXPECT_TRUE(rows.has_value());
        for (const auto& row : *rows)
            if (row["connector_id"] == id) return row;
        return nullptr;
    }

    testing::ShortTempDir dir_;
    std::shared_ptr<events::EventState> state_;
};

TEST_F(BootSweepTest, SeedWritesTheDefaultRowIntoAnEmptyLedger) {
    seed_default_connectors(store());
    auto rows = store().connectors_list();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    Json row = (*rows)[0];
    EXPECT_TRUE(row.value("checked_ts", Json()).is_null());  // a null column may be left out
    row.erase("checked_ts");
    EXPECT_EQ(row, (Json{{"connector_id", "rookwell"}, {"name", "Rookwell"}, {"kind", "rookwell"},
                         {"base_url", "http://127.0.0.1:8787"}, {"health", "unchecked"}}));
}

TEST_F(BootSweepTest, SeedKeepsACustomisedRowAndIgnoresOtherIds) {
    ASSERT_TRUE(store().connectors_upsert("rookwell", "Mine", "custom", "http://10.0.0.2:9000").has_value());
    ASSERT_TRUE(store().connectors_upsert("router2", "Other", "rookwell", "http://x").has_value());
    seed_default_connectors(store());
    EXPECT_EQ(connector("rookwell")["name"], "Mine");
    EXPECT_EQ(connector("rookwell")["base_url"], "http://10.0.0.2:9000");

    ASSERT_TRUE(store().connectors_upsert("rookwell", "x", "x", "x").has_value());
    raw_exec("DELETE FROM connectors WHERE connector_id = 'rookwell';");
    seed_default_connectors(store());
    EXPECT_EQ(connector("rookwell")["name"], "Rookwell");
    EXPECT_EQ(connector("router2")["kind"], "rookwell");
}

TEST_F(BootSweepTest, SeedNeverReplacesARowItCouldNotRead) {
    ASSERT_TRUE(store().connectors_upsert("rookwell", "Mine", "custom", "http://10.0.0.2:9000").has_value());
    // The list read fails (a column it selects is gone) while a write would still succeed.
    raw_exec("ALTER TABLE connectors RENAME COLUMN checked_ts TO checked_at;");
    util::LogCapture logs;
    seed_default_connectors(store());
    EXPECT_EQ(logs.find(util::LogLevel::Error, "default rookwell connector not seeded").size(), 1u);
    raw_exec("ALTER TABLE connectors RENAME COLUMN checked_at TO checked_ts;");
    EXPECT_EQ(connector("rookwell")["name"], "Mine");
    EXPECT_EQ(connector("rookwell")["base_url"], "http://10.0.0.2:9000");
}

TEST_F(BootSweepTest, SweepAbortsOpenTurnsKeepingTheirCheckpointText) {
    ASSERT_TRUE(store().admit_turn("c1", "u1", "hello", "a1", "operator").value());
    ASSERT_TRUE(store().admit_turn("c2", "u2", "hi", "a2", "trigger").value());
    ASSERT_TRUE(store().admit_turn("c3", "u3", "done", "a3", "operator").value());
    ASSERT_TRUE(store().finish_turn_if_streaming("a3", "complete", "answer", std::nullopt, std::pair{1, 2}).value());
    ASSERT_TRUE(store().upsert_checkpoint("a1", "c1", "partial answer", "thinking", 14, 8).has_value());
    const auto open = store().open_turns();
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->size(), 2u);

    auto bus = state_->subscribe();
    sweep_open_turns(*state_);

    EXPECT_EQ(store().turn_status_and_content("a1").value(), (std::pair<std::string, std::string>{"aborted", "partial answer"}));
    EXPECT_EQ(store().turn_status_and_content("a2").value(), (std::pair<std::string, std::string>{"aborted", ""}));
    EXPECT_EQ(store().turn_status_and_content("a3").value(), (std::pair<std::string, std::string>{"complete", "answer"}));
    EXPECT_EQ(store().get_turn_checkpoint("a1").value(), std::nullopt);
    EXPECT_TRUE(store().open_turns().value().empty());

    // One durable event per swept turn, in the order the store listed them, broadcast too.
    const auto rows = store().events_after(0, 100);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& turn = (*open)[i];
        const std::string text = turn == "a1" ? "partial answer" : "";
        EXPECT_EQ((*rows)[i].kind, "TurnAborted");
        EXPECT_EQ(Json::parse((*rows)[i].payload),
                  (Json{{"kind", "TurnAborted"}, {"turn_id", turn}, {"partial_text", text}, {"reason", "daemon restart"}}));
        auto event = bus.try_recv();
        ASSERT_TRUE(event && event->has_value());
        EXPECT_EQ(std::get<events::TurnAborted>(**event), (events::TurnAborted{turn, text, "daemon restart"}));
    }

    // A second sweep finds nothing to do.
    sweep_open_turns(*state_);
    EXPECT_EQ(store().events_after(0, 100).value().size(), 2u);
}

// The disk is full at the restart: the sweep cannot close the turn left open, so its
// conversation answers busy; the sweep is tried again until the disk takes writes, and from then
// on the conversation takes new turns.
TEST_F(BootSweepTest, ASweepThatFindsTheDiskFullIsTriedAgainUntilItSucceeds) {
    velkor::testing::register_counting_vfs();
    auto store = audit::AuditManager::open("file:" + (dir_.path() / "full.db").string() + "?vfs=velkor_count");
    ASSERT_TRUE(store.has_value()) << store.error().full();
    auto state = std::make_shared<events::EventState>(std::move(*store));
    ASSERT_TRUE(state->audit.admit_turn("c1", "u1", "hello", "a1", "operator").value());
    ASSERT_TRUE(state->audit.append_checkpoint("a1", "c1", "kept", "", 4, 0).has_value());

    util::LogCapture logs;
    const auto refused_before = velkor::testing::refused_writes();
    velkor::testing::set_disk_full(true);
    auto left = sweep_open_turns(*state);
    ASSERT_EQ(left, std::vector<std::string>{"a1"});
    // What one try has the disk refuse; every retry tries the same.
    const auto per_try = velkor::testing::refused_writes() - refused_before;
    ASSERT_GE(per_try, 1u);
    asio::io_context io;
    auto again = util::spawn(io.get_executor(), sweep_again(state, left));
    std::thread runner([&] { io.run(); });
    EXPECT_EQ(state->audit.turn_status("a1").value(), "streaming");
    EXPECT_FALSE(state->audit.admit_turn("c1", "u2", "again", "a2", "operator").value());  // busy
    // At least two retries fail before the disk takes writes again: their lines are the ones that
    // must not show in the log.
    const auto retried = [&] { return (velkor::testing::refused_writes() - refused_before) / per_try - 1; };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (retried() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(retried(), 2u);

    velkor::testing::set_disk_full(false);
    runner.join();  // the retry ends once the turn is closed
    EXPECT_TRUE(again.is_finished());
    EXPECT_EQ(state->audit.turn_status_and_content("a1").value(), (std::pair<std::string, std::string>{"aborted", "kept"}));
    EXPECT_TRUE(state->audit.admit_turn("c1", "u2", "again", "a2", "operator").value());
    // Every line logged, whoever wrote it: the stall once at its start, with its cause, and once
    // at its end, however many retries failed between.
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
        lines.push_back((r.level == util::LogLevel::Info ? "I:" : "E:") + r.target + ": " + r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E:velkor_server: Failed to finish open turn a1: Failed to commit finish_turn_if_streaming "
                         "transaction: database or disk is full (no space left on device)",
                         "I:velkor_server: Finished open turn a1",
                     }));
}

}  // namespace
}  // namespace velkor::daemon
