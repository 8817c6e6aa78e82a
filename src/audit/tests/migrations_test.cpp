/*
 * Checks what opening a ledger does to its schema: for a fresh file, for files of versions 1 and
 * 2, for one with a higher version and for a step that fails. A test usually prepares a file in
 * its own TempDir, often through a RawDb in an inner block so that this connection is closed
 * before the store opens. It then opens the store and compares what the store returns with what a
 * second raw connection reads from the same file. The Open tests cover error texts, the data
 * directory and a connection handed in by the caller.
 */
#include "audit/tests/test_support.hpp"

#include <fstream>
#include <sstream>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

// A file that cannot be opened gives an empty string and no error. SQLite accepts empty SQL, so a
// wrong fixture name shows up only in the later expectations, for example as a wrong number of
// tracks.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inner query sorts before group_concat joins, so the text follows the version numbers: rows 1
// to 4 and 7 read "1,2,3,4,7". An empty table reads "NULL", because group_concat over no rows is
// NULL.
std::string versions(RawDb& raw) {
    return raw.value("SELECT group_concat(version, ',') FROM (SELECT version FROM schema_version ORDER BY version)");
}

// The name is pasted into the SQL text, so pass only plain table names without quotes.
bool has_table(RawDb& raw, const std::string& name) {
    return raw.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") == 1;
}

TEST(Migrations, FreshFileGetsFourVersionsMainTrackAndLegacyTables) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    EXPECT_EQ(versions(raw), "1,2,3,4");
    auto tracks = store.tracks_list().value();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]["track_id"], "main");
    EXPECT_EQ(tracks[0]["name"], "MAIN");
    EXPECT_EQ(tracks[0]["vendor_id"], "deepseek");
    EXPECT_EQ(tracks[0]["position"], 0);
    for (const char* table : {"harness_events", "turn_checkpoints", "conversation_turns", "atlas_state", "connectors",
                              "tracks", "prompt_presets", "grants", "vendor_budgets", "vendor_usage", "triggers",
                              "turn_checkpoint_parts", "dispatches", "events", "audit_metadata"})
        EXPECT_TRUE(has_table(raw, table)) << table;
    // WAL mode is stored in the database file, so this separate connection sees what the store
    // set.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");

    // A second store on the same file finds version 4 and changes nothing.
    auto again = open_ledger(dir / "audit.db");
    EXPECT_EQ(versions(raw), "1,2,3,4");
    EXPECT_EQ(again.tracks_list().value().size(), 1u);
}

TEST(Migrations, VersionOneFileBackfillsTracksInFirstStoredOrder) {
    TempDir dir;
    {
        // The block ends the raw connection before the store opens the file and migrates it.
        RawDb raw(dir / "audit.db");
        raw.exec(read_fixture("schema_v1.sql"));
    }
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    EXPECT_EQ(versions(raw), "1,2,3,4");
    auto tracks = store.tracks_list().value();
    ASSERT_EQ(tracks.size(), 3u);
    // "b" stands before "a", so a back-fill that sorted by id would fail here. The back-filled
    // tracks follow main at position 0.
    const std::vector<std::pair<std::string, int>> expected{{"main", 0}, {"b", 1}, {"a", 2}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tracks[i]["track_id"], expected[i].first);
        EXPECT_EQ(tracks[i]["position"], expected[i].second);
        EXPECT_EQ(tracks[i]["vendor_id"], "deepseek");
    }
    // A back-filled track has no name of its own to take, so its id serves as the name.
    EXPECT_EQ(tracks[1]["name"], "b");
    EXPECT_EQ(tracks[2]["name"], "a");
    // The two back-filled tracks carry the same time.
    EXPECT_EQ(tracks[1]["created_ts"], tracks[2]["created_ts"]);
    for (const char* turn : {"t1", "t2", "t3", "t4"}) EXPECT_EQ(store.turn_origin(turn).value(), "operator");
    EXPECT_EQ(store.append_event("New", util::Json::object()).value(), 2);
}

TEST(Migrations, VersionTwoFileGetsVersionsThreeAndFour) {
    TempDir dir;
    {
        RawDb raw(dir / "audit.db");
        raw.exec(read_fixture("schema_v2.sql"));
    }
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    EXPECT_EQ(versions(raw), "1,2,3,4");
    EXPECT_TRUE(has_table(raw, "triggers"));
    // No back-fill and no re-seed at version 3: the tracks stay as they were.
    auto tracks = store.tracks_list().value();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1]["name"], "Side");
    // The vendor differs from the "deepseek" of the main track, so a repeated seed or back-fill
    // that overwrote it would show.
    EXPECT_EQ(tracks[1]["vendor_id"], "rookwell");
    EXPECT_EQ(store.turn_origin("t1").value(), "operator");
}

// A file of an earlier version keeps its checkpoints whole in one row: they read back as they
// were, and the turn's later checkpoints append to them.
TEST(Migrations, EarlierCheckpointsStillReadAndGrow) {
    TempDir dir;
    {
        RawDb raw(dir / "audit.db");
        raw.exec(read_fixture("schema_v2.sql"));
        // The fixture lacks a turn in progress, so one is added by hand together with its
        // checkpoint, in the single-row form.
        raw.exec("INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)"
                 "  VALUES ('s1', 'main', 'assistant', '', 'streaming', '2025-01-01T00:00:00+00:00');"
                 "INSERT INTO turn_checkpoints VALUES ('s1', 'main', 'saved whole', 'why', 11, 3, 'x');");
    }
    auto store = open_ledger(dir / "audit.db");
    EXPECT_EQ(store.get_turn_checkpoint("s1").value(), (TurnCheckpoint{"saved whole", "why", 11, 3}));
    // The texts are appended while the first number is replaced: "saved whole" grows by " and
    // more", the empty second text leaves "why" alone, and 11 becomes 20.
    ASSERT_TRUE(store.append_checkpoint("s1", "main", " and more", "", 20, 3));
    EXPECT_EQ(store.get_turn_checkpoint("s1").value(), (TurnCheckpoint{"saved whole and more", "why", 20, 3}));
    // Turns of the earlier version have no finish reason.
    const auto turns = store.get_conversation_turns("main").value();
    ASSERT_FALSE(turns.empty());
    for (const auto& turn : turns) EXPECT_TRUE(turn.at("finish_reason").is_null());
}

TEST(Migrations, HigherVersionOpensUnchanged) {
    TempDir dir;
    { auto store = open_ledger(dir / "audit.db"); }
    RawDb raw(dir / "audit.db");
    // 7 is above the newest version these tests know, 4. Opening must succeed, keep the row and
    // add no 5 or 6.
    raw.exec("INSERT INTO schema_version (version) VALUES (7)");
    auto store = open_ledger(dir / "audit.db");
    EXPECT_EQ(versions(raw), "1,2,3,4,7");
}

TEST(Migrations, FailingStepRollsBackTheWholeCascade) {
    TempDir dir;
    {
        RawDb raw(dir / "audit.db");
        raw.exec(read_fixture("schema_v2.sql"));
        // Adding the column by hand makes the migration step that adds it fail with SQLite's
        // duplicate column error.
        raw.exec("ALTER TABLE conversation_turns ADD COLUMN origin TEXT NOT NULL DEFAULT 'operator'");
    }
    auto store = AuditManager::open(dir / "audit.db");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "Failed to add origin column to conversation_turns");
    // message() holds only the outermost description; SQLite's own cause is found in full().
    EXPECT_NE(store.error().full().find("duplicate column name: origin"), std::string::npos) << store.error().full();
    RawDb raw(dir / "audit.db");
    // The versions and both tables are checked, since steps that ran before the failing one must
    // leave nothing behind either.
    EXPECT_EQ(versions(raw), "1,2");
    EXPECT_FALSE(has_table(raw, "triggers"));
    EXPECT_FALSE(has_table(raw, "dispatches"));
}

TEST(Migrations, LegacyTablesAddedToAnOlderFileAndCascadeDeletes) {
    TempDir dir;
    {
        auto store = open_ledger(dir / "audit.db");
        RawDb raw(dir / "audit.db");
        // schema_version still says 4 after the drops, so the tables can only come back if opening
        // creates them regardless of the version.
        raw.exec("DROP TABLE events; DROP TABLE audit_metadata; DROP TABLE dispatches;");
    }
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    EXPECT_TRUE(has_table(raw, "dispatches"));
    EXPECT_TRUE(has_table(raw, "events"));
    EXPECT_TRUE(has_table(raw, "audit_metadata"));
    // Foreign keys are on in the store's connection: deleting a dispatch takes its events along.
    const auto id = DispatchId{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
    ASSERT_TRUE(store.insert_dispatch(id, "fake", {"u", "User"}, "p", std::chrono::system_clock::now()));
    ASSERT_TRUE(store.insert_event(id, 0, "TextDelta", util::Json{{"t", "x"}}, std::chrono::system_clock::now()));
    ASSERT_TRUE(store.sweep(0, 30));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM events"), 0);
}

TEST(Migrations, AtlasStateRefusesOtherIds) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    // The insert bypasses the store, so the refusal comes from the database itself; RawDb::exec
    // turns it into the exception.
    EXPECT_THROW(raw.exec("INSERT INTO atlas_state (id, json, updated_ts) VALUES (2, '{}', 'x')"), std::runtime_error);
}

TEST(Open, ErrorsNameThePathInQuotedForm) {
    TempDir dir;
    const auto missing = dir / "no such dir" / "audit.db";
    auto store = AuditManager::open(missing);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "Failed to open SQLite database at \"" + missing.string() + "\"");
    EXPECT_EQ(store.error().code(), SQLITE_CANTOPEN);

    // The NUL is added as a counted string, because a plain literal would end at it. The expected
    // message shows it as a backslash and a 0.
    const std::string with_nul = (dir / "a").string() + std::string(1, '\0') + "b";
    auto nul = AuditManager::open(std::filesystem::path(with_nul));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "Failed to open SQLite database at \"" + (dir / "a").string() + "\\0b\"");

    // A file that is not a database fails in the first step of preparing the connection.
    { std::ofstream(dir / "junk.db") << std::string(4096, 'x'); }
    // SQLite reads a file only when a statement needs it, so the open itself passes and the first
    // statement reports the error.
    auto junk = AuditManager::open(dir / "junk.db");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "Failed to create schema_version table") << junk.error().full();
}

TEST(Open, NoPathUsesTheDataDirectory) {
    TempDir dir;
    // Neither "nested" nor "VELKOR" exists yet, so open() has to create both levels.
    const auto data = dir / "nested" / "VELKOR";
    ::setenv("VELKOR_DATA_DIR", data.c_str(), 1);
    auto store = AuditManager::open();
    ::unsetenv("VELKOR_DATA_DIR");
    // The variable is unset before this check, because a failing ASSERT leaves the test at once
    // and would leave it set for later tests in the process.
    ASSERT_TRUE(store) << store.error().full();
    EXPECT_TRUE(std::filesystem::exists(data / "audit.db"));
}

TEST(Open, WithConnectionPreparesAnInMemoryDatabase) {
    auto connection = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(connection);
    auto store = AuditManager::with_connection(std::move(*connection));
    ASSERT_TRUE(store) << store.error().full();
    // The seeded main track holds position 0, so the next one is 1.
    EXPECT_EQ(store->track_next_position().value(), 1);
    // Copies share the one connection: what one writes, the other reads.
    AuditManager copy = *store;
    ASSERT_TRUE(copy.atlas_set("doc"));
    EXPECT_EQ(store->atlas_get().value(), "doc");
}

}  // namespace
