#include "audit/tests/test_support.hpp"

#include "util/log.hpp"

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

class LedgerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "audit.db";
    AuditManager store = open_store(file);
};

// --- Harness event log -------------------------------------------------------------------------

TEST_F(LedgerTest, AppendNumbersNeverReusedAndPayloadStoredCompact) {
    EXPECT_EQ(store.max_event_seq().value(), 0);
    EXPECT_EQ(store.append_event("TurnStarted", util::Json{{"b", 1}, {"a", "x"}}).value(), 1);
    EXPECT_EQ(store.append_event("Note", util::Json("text")).value(), 2);
    EXPECT_EQ(store.append_event("Num", util::Json(42)).value(), 3);
    auto rows = store.events_after(0, 10).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (HarnessEventRow{1, "TurnStarted", R"({"a":"x","b":1})"}));
    EXPECT_EQ(rows[1].payload, R"("text")");
    EXPECT_EQ(rows[2].payload, "42");
    EXPECT_EQ(store.max_event_seq().value(), 3);

    // Deleting the newest rows does not hand their numbers out again.
    RawDb raw(file);
    raw.exec("DELETE FROM harness_events WHERE event_seq >= 2");
    EXPECT_EQ(store.append_event("After", util::Json::object()).value(), 4);
    raw.exec("DELETE FROM harness_events");
    EXPECT_EQ(store.max_event_seq().value(), 0);
    EXPECT_EQ(store.append_event("After", util::Json::object()).value(), 5);
}

TEST_F(LedgerTest, EventsAfterWindowAndLimits) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.append_event("K", util::Json(i)));
    auto rows = store.events_after(4, 3).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].event_seq, 5);
    EXPECT_EQ(rows[2].event_seq, 7);
    EXPECT_TRUE(store.events_after(10, 5).value().empty());
    EXPECT_TRUE(store.events_after(0, 0).value().empty());
    // A number beyond the signed range is a bind failure: the bare error, no context text.
    auto too_big = store.events_after(std::uint64_t{1} << 63, 5);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().cause(), nullptr);
}

TEST_F(LedgerTest, RetentionSweepAgesThenCapsAndLogs) {
    using namespace std::chrono;
    RawDb raw(file);
    const auto now = system_clock::now();
    const std::string old_ts = util::format_rfc3339(now - days(31));
    const std::string recent_ts = util::format_rfc3339(now - days(29));
    raw.exec("INSERT INTO harness_events (ts, kind, payload) VALUES ('" + old_ts + "', 'Old', '{}')");
    raw.exec("INSERT INTO harness_events (ts, kind, payload) VALUES ('" + recent_ts + "', 'Recent', '{}')");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.append_event("New", util::Json(i)));

    {
        util::LogCapture logs;
        ASSERT_TRUE(store.retention_sweep(30, 100000));
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 6);
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM harness_events WHERE kind = 'Old'"), "0");
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Retention sweep pruned 1 aged + 0 over-cap harness_events rows.").size(), 1u);
    }
    {
        util::LogCapture logs;
        ASSERT_TRUE(store.retention_sweep(30, 4));
        EXPECT_EQ(raw.value("SELECT MIN(event_seq) FROM harness_events"), "4");
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Retention sweep pruned 0 aged + 2 over-cap harness_events rows.").size(), 1u);
    }
    {
        util::LogCapture logs;
        ASSERT_TRUE(store.retention_sweep(30, -1));  // a negative cap keeps everything
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 4);
        EXPECT_TRUE(logs.find(util::LogLevel::Info, "Retention sweep").empty());
    }
    ASSERT_TRUE(store.retention_sweep(30, 0));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 0);
    EXPECT_EQ(store.append_event("K", util::Json(1)).value(), 8);
}

}  // namespace
