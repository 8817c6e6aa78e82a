// A due trigger is fired by the real scheduler and turn start in a child process that is killed
// at each write of the ledger file (tests/support/kill_vfs.hpp): the fire's commit and the writes
// of the turn it starts. The copy is then reopened as a restart does (the sweep of open turns,
// then the trigger looked at again). Whatever was killed when, the fire is one fact: the killed
// child left one turn and one charge or neither, and after the restart the trigger has sent its
// prompt exactly once, charged once, with one TriggerFired.

#include "daemon/boot_sweep.hpp"
#include "daemon/server.hpp"
#include "daemon/triggers.hpp"
#include "support/kill_vfs.hpp"
#include "util/time.hpp"
#include "vendors/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace velkor::daemon {
namespace {

namespace asio = boost::asio;

// The daemon's state on `store` with the sandbox vendor and an empty vault.
std::shared_ptr<rpc::ServerState> sandbox_state(asio::thread_pool& pool, const audit::AuditManager& store) {
    rpc::ServerConfig config(pool.get_executor(), store);
    config.vendors["fake"] = std::make_shared<vendors::SandboxVendor>();
    config.token_cache = std::make_shared<rpc::TokenCache>();
    config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
    config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
    return rpc::ServerState::create(std::move(config));
}

// Evaluates the due schedule triggers on `store` as the daemon's schedule loop does, and waits
// (bounded) for the turns they started to end.
void fire_due_triggers(const audit::AuditManager& store, bool sweep_first) {
    asio::thread_pool pool(2);
    auto state = sandbox_state(pool, store);
    if (sweep_first) (void)sweep_open_turns(*state->event_state());
    auto scheduler = std::make_shared<TriggerScheduler>(trigger_services(state));
    asio::co_spawn(pool, scheduler->evaluate_schedule_triggers(util::now_rfc3339()), asio::use_future).get();
    for (int i = 0; i < 5000 && state->in_flight_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.join();
}

std::int64_t count(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::int64_t n = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

TEST(TriggerCrash, AFireKilledAtAnyWriteSendsItsPromptOnceAcrossTheRestart) {
    testing::TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = testing::open_ledger(base);
        ASSERT_TRUE(store.track_upsert("t", "T", "fake", 1));
        ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
        ASSERT_TRUE(store.trigger_create("g", "schedule", "t", "wake", "fake", "2020-01-01T00:00:00+00:00"));
    }
    const std::string trigger_turns = "SELECT COUNT(*) FROM conversation_turns WHERE origin = 'trigger'";
    const std::string charges = "SELECT charge_used FROM grants";
    const std::string fired = "SELECT COUNT(*) FROM harness_events WHERE kind = 'TriggerFired'";
    testing::at_every_kill_point(
        base, false, [](const audit::AuditManager& store) { fire_due_triggers(store, false); },
        [&](const std::filesystem::path& file) { return count(file, trigger_turns) == 1; },
        [&](const std::filesystem::path& file, bool done) {
            EXPECT_EQ(count(file, trigger_turns), done ? 1 : 0);
            EXPECT_EQ(count(file, charges), done ? 1 : 0);
            EXPECT_EQ(count(file, fired), done ? 1 : 0);
            fire_due_triggers(testing::open_ledger(file), true);
            EXPECT_EQ(count(file, trigger_turns), 1);
            EXPECT_EQ(count(file, charges), 1);
            EXPECT_EQ(count(file, fired), 1);
            EXPECT_EQ(count(file, "SELECT COUNT(*) FROM triggers WHERE status = 'done'"), 1);
            EXPECT_EQ(count(file, "SELECT COUNT(*) FROM conversation_turns WHERE status = 'streaming'"), 0);
        });
}

// A due trigger on a full disk: the real turn start cannot write the fire, so nothing of it is
// written, the skip says why (the disk's own words), and the trigger fires once space is back.
TEST(TriggerFullDisk, ASkippedFireNamesTheFullDiskAndFiresOnceSpaceIsBack) {
    testing::register_counting_vfs();
    testing::TempDir dir;
    const std::string name = "file:" + (dir / "audit.db").string() + "?vfs=velkor_count";
    auto store = testing::open_ledger(name);
    ASSERT_TRUE(store.track_upsert("t", "T", "fake", 1));
    ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
    ASSERT_TRUE(store.trigger_create("g", "schedule", "t", "wake", "fake", "2020-01-01T00:00:00+00:00"));

    asio::thread_pool pool(2);
    auto state = sandbox_state(pool, store);
    auto bus = state->event_state()->subscribe();
    auto scheduler = std::make_shared<TriggerScheduler>(trigger_services(state));
    auto evaluate = [&] {
        asio::co_spawn(pool, scheduler->evaluate_schedule_triggers(util::now_rfc3339()), asio::use_future).get();
    };
    auto skips = [&] {
        std::vector<std::string> out;
        while (auto event = bus.try_recv()) {
            if (!event->has_value()) continue;
            if (const auto* skip = std::get_if<events::TriggerSkipped>(&(*event)->body())) out.push_back(skip->reason);
        }
        return out;
    };

    testing::set_disk_full(true);
    evaluate();
    testing::set_disk_full(false);
    const auto reasons = skips();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("error: ", 0), 0u) << reasons[0];
    EXPECT_NE(reasons[0].find("database or disk is full"), std::string::npos) << reasons[0];
    EXPECT_TRUE(store.open_turns().value().empty());
    EXPECT_EQ(store.grants_active_for_track("autonomy", "t").value().at(0).charge_used, 0);

    evaluate();
    EXPECT_TRUE(skips().empty());
    EXPECT_EQ(store.grants_active_for_track("autonomy", "t").value().at(0).charge_used, 1);
    for (int i = 0; i < 5000 && state->in_flight_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.join();
}

}  // namespace
}  // namespace velkor::daemon
