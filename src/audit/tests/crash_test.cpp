// A child process is killed with SIGKILL in the middle of a multi-step operation, after SQLite
// has begun writing the database file itself (its journal is then "hot"). The parent reopens the
// file and checks that it is intact and holds either the whole operation or none of it
// (tests/support/kill_vfs.hpp places the kill).

#include "audit/tests/test_support.hpp"
#include "../../../tests/support/kill_vfs.hpp"

#include <fstream>
#include <sstream>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;
using velkor::testing::at_every_kill_point;

namespace {

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expect_intact(const std::filesystem::path& file) {
    RawDb raw(file);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

// An admission stores its turns with their opening event and the track it creates: a turn is
// never recorded without its start, nor a track without its announcement.
TEST(CrashSafety, KilledAdmissionLeavesNeitherRow) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("other", "u0", "p", "a0", "operator").value());
    }
    const auto admit = [](const AuditManager& s) {
        const EndingEvent started[] = {{"TurnStarted", R"({"kind":"TurnStarted","turn_id":"a1"})"}};
        const EndingEvent announced[] = {{"TrackChanged", R"({"kind":"TrackChanged","track":{"track_id":"new"}})"}};
        (void)s.admit(TurnAdmission{"new", "u1", "hello", "a1", "operator", SendCount{"v", "2026-01-01"},
                                    NewTrack{"New", "v", 7, announced}},
                      started);
    };
    at_every_kill_point(
        base, false, admit,
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value().has_value(); },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            EXPECT_EQ(store.turn_status("u1").value().has_value(), completed);
            EXPECT_EQ(store.turn_status("a1").value().has_value(), completed);
            EXPECT_EQ(store.open_turns().value().size(), completed ? 2u : 1u);
            EXPECT_EQ(RawDb(file).count("SELECT COUNT(*) FROM harness_events WHERE kind = 'TurnStarted'"), completed ? 1 : 0);
            EXPECT_EQ(RawDb(file).count("SELECT COUNT(*) FROM harness_events WHERE kind = 'TrackChanged'"), completed ? 1 : 0);
            EXPECT_EQ(store.track_exists("new").value(), completed);
            EXPECT_EQ(store.usage_today("v", "2026-01-01").value().sends, completed ? 1 : 0);
        });
}

TEST(CrashSafety, KilledTerminalWriteKeepsTurnStreamingWithCheckpoint) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
        ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "partial", "why", 7, 3));
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.finish_turn_if_streaming("a1", "complete", "final", std::nullopt, TurnUsage{1, 2}); },
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value() == "complete"; },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            EXPECT_EQ(store.turn_status("a1").value(), completed ? "complete" : "streaming");
            EXPECT_EQ(store.get_turn_checkpoint("a1").value().has_value(), !completed);
        });
}

// A turn's end and its ending events are one fact: a kill leaves both or neither, never a
// finished row whose events are missing.
TEST(CrashSafety, KilledTurnEndingLeavesRowAndEventsTogether) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
        ASSERT_TRUE(store.append_event("TurnStarted", util::Json{{"kind", "TurnStarted"}, {"turn_id", "a1"}}));
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) {
            const EndingEvent ending[] = {
                {"TurnCompleted", R"({"kind":"TurnCompleted","turn_id":"a1","content":"final"})"},
                {"WireAppended", R"({"kind":"WireAppended","status":"completed"})"}};
            (void)s.finish_turn_with_events("a1", "complete", "final", std::nullopt, TurnUsage{7, 150}, ending,
                                            UsageCharge{"v", "2026-01-01", 7, 150});
        },
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value() == "complete"; },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(store.turn_status("a1").value(), completed ? "complete" : "streaming");
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events WHERE kind IN ('TurnCompleted', 'WireAppended')"),
                      completed ? 2 : 0);
            // The charge is counted in the same commit: with the ending, or not at all.
            EXPECT_EQ(store.usage_today("v", "2026-01-01").value().usage_out, completed ? 150 : 0);
        });
}

// A trigger's fire is one fact: killed at any write, the file holds the charge, the turn, its
// TriggerFired and the trigger's mark together, or none of them; a restart then cannot fire the
// trigger a second time for a turn it admitted.
TEST(CrashSafety, KilledTriggerFireLeavesAllOfItOrNone) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.track_upsert("t", "T", "fake", 1));
        ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
        ASSERT_TRUE(store.trigger_create("g", "schedule", "t", "wake", std::nullopt, "2020-01-01T00:00:00+00:00"));
    }
    const auto fire = [](const AuditManager& s) {
        const TriggerFire f{"g", "t", "2025-01-01T00:00:00+00:00", true,
                            TurnAdmission{"t", "u1", "wake", "a1", "trigger", SendCount{"fake", "2025-01-01"}}};
        (void)s.fire_trigger(f, [](FireResult, const GrantRow& grant) -> Result<std::vector<EndingEvent>> {
            return std::vector<EndingEvent>{
                {"TurnStarted", R"({"kind":"TurnStarted","turn_id":"a1"})"},
                {"TriggerFired", R"({"grant_id":")" + grant.grant_id + R"(","kind":"TriggerFired","turn_id":"a1"})"}};
        });
    };
    at_every_kill_point(
        base, false, fire,
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value().has_value(); },
        [](const std::filesystem::path& file, bool fired) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns"), fired ? 2 : 0);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events WHERE kind IN ('TurnStarted', 'TriggerFired')"),
                      fired ? 2 : 0);
            EXPECT_EQ(store.grants_active_for_track("autonomy", "t").value().at(0).charge_used, fired ? 1 : 0);
            EXPECT_EQ(store.usage_today("fake", "2025-01-01").value().sends, fired ? 1 : 0);
            EXPECT_EQ(raw.value("SELECT status FROM triggers WHERE trigger_id = 'g'"), fired ? "done" : "active");
            EXPECT_EQ(store.triggers_due("2025-01-01T00:00:00+00:00").value().size(), fired ? 0u : 1u);
        });
}

TEST(CrashSafety, KilledGrantOperationsChangeNothing) {
    TempDir dir;
    const auto base = dir / "base.db";
    std::string first;
    {
        auto store = open_ledger(base);
        first = store.grant_rearm("autonomy", "t", "autonomous_dispatch", 3, "2999-01-01T00:00:00+00:00").value();
        ASSERT_TRUE(store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00").value());
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.grant_rearm("autonomy", "t", "autonomous_dispatch", 9, "2999-01-01T00:00:00+00:00"); },
        [](const std::filesystem::path& file) { return RawDb(file).count("SELECT COUNT(*) FROM grants") == 2; },
        [&](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM grants"), completed ? 2 : 1);
            auto active = store.grants_active_for_track("autonomy", "t").value();
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].grant_id == first, !completed);
        });
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00"); },
        [](const std::filesystem::path& file) {
            return open_ledger(file).grants_active_for_track("autonomy", "t").value().at(0).charge_used == 2;
        },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            auto active = store.grants_active_for_track("autonomy", "t").value();
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].charge_used, completed ? 2 : 1);
        });
}

TEST(CrashSafety, KilledMigrationLeavesTheOlderVersion) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        RawDb raw(base);
        raw.exec(read_fixture("schema_v1.sql"));
    }
    at_every_kill_point(
        base, true, [](const AuditManager&) {},
        [](const std::filesystem::path& file, bool) {
            {
                // Opening with a plain connection first rolls the hot journal back. The cascade is
                // one transaction: the file is at version 1 or fully at version 4 (a kill after
                // its commit, while the legacy tables are created, leaves version 4).
                RawDb raw(file);
                EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
                const std::string versions =
                    raw.value("SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY 1)");
                EXPECT_TRUE(versions == "1" || versions == "1,2,3,4") << versions;
                EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('tracks', 'grants', 'triggers')"),
                          versions == "1" ? 0 : 3);
                EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns"), 4);
            }
            auto store = open_ledger(file);
            EXPECT_EQ(store.tracks_list().value().size(), 3u);
        });
}

}  // namespace
