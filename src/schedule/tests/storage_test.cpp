// schedule.db: location, file modes, schema, settings and the row readers' fallbacks.

#include "paths/paths.hpp"
#include "schedule/calendar_sync.hpp"
#include "schedule/storage.hpp"
#include "support.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velkor::schedule {
namespace {

using testing::ScheduleTest;
using testing::TempDir;

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied into old_ because a later setenv may invalidate the pointer getenv
    // returned. The name is kept as a bare pointer, so it has to outlive the guard; the tests pass
    // string literals.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        // old_ keeps "unset" apart from "set to an empty string": the first is restored with
        // unsetenv, the second by setting an empty value again.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of those
// fails the comparison too. If stat fails, the test is marked failed and the zeroed struct gives
// mode 0.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Collects the first column of each row as text. A step that fails ends the loop just as the last
// row does, so callers compare the whole content or the size.
std::vector<std::string> column(sqlite::Connection& c, const std::string& query) {
    std::vector<std::string> out;
    auto st = c.prepare(query);
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false)) out.emplace_back(st->column_bytes(0));
    return out;
}

TEST(ScheduleDbOpen, DefaultLocationIsPrivateEvenUnderUmaskZero) {
    TempDir tmp;
    EnvGuard home("HOME"), xdg("XDG_DATA_HOME");
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // With a zero umask the system takes no permission bits away, so the modes checked below are
    // the ones the code itself asked for. The mask belongs to the whole process, so it is put back
    // before the ASSERT, which leaves the test when it fails.
    const mode_t old_mask = ::umask(0);
    auto db = ScheduleDb::open();
    ::umask(old_mask);
    ASSERT_TRUE(db.has_value()) << db.error().full();

    const auto folder = tmp.path() / "home" / ".local" / "share" / "VELKOR";
    const auto file = folder / "schedule.db";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "home" / ".local"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    // The write-ahead log and its index take the database file's mode.
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    // The -wal and -shm files can be checked only while `db` is open, as SQLite normally removes
    // them when the last connection closes.
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);

    // XDG_DATA_HOME, when absolute, takes the place of <home>/.local/share; a relative one is ignored.
    ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
    ASSERT_TRUE(ScheduleDb::open().has_value());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "xdg" / "VELKOR" / "schedule.db"));
    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
    // HOME still points into the temporary folder, so ignoring the relative value leads back to
    // the first folder.
    EXPECT_EQ(*default_schedule_dir(), folder);
}

TEST(ScheduleDbOpen, SchemaSettingsAndSecondOpening) {
    TempDir tmp;
    const auto path = tmp.path() / "schedule.db";
    auto first = ScheduleDb::open(path);
    ASSERT_TRUE(first.has_value()) << first.error().full();

    // Opened without the create flag, so this succeeds only if ScheduleDb::open has already made
    // the file.
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw.has_value());
    // Rows enter sqlite_master as tables are created, so ordering by rowid checks the order of
    // creation as well as the names.
    const auto tables = column(*raw, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    EXPECT_EQ(tables, (std::vector<std::string>{"projects", "calendar_connections", "calendar_events", "tasks",
                                                "schedule_blocks", "schedule_proposals", "schedule_mutations",
                                                "task_progress_history"}));
    // SQLite makes indexes of its own for keys such as a TEXT PRIMARY KEY and stores NULL as their
    // sql. The filter leaves those out, and only indexes from explicit CREATE INDEX statements are
    // counted.
    const auto indexes = column(*raw, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    ASSERT_EQ(indexes.size(), 13u);
    EXPECT_EQ(indexes[0], "CREATE INDEX idx_projects_user_id ON projects(user_id)");
    EXPECT_EQ(indexes[12], "CREATE INDEX idx_task_progress_history_task_id ON task_progress_history(task_id)");
    // SQLite keeps the column list as it was written, so a change of spacing or line breaks in the
    // schema fails here, not just a change of columns.
    EXPECT_EQ(column(*raw, "SELECT sql FROM sqlite_master WHERE name = 'schedule_mutations'")[0],
              "CREATE TABLE schedule_mutations (\n"
              "    id TEXT PRIMARY KEY,\n"
              "    proposal_id TEXT NOT NULL,\n"
              "    mutation_type TEXT NOT NULL,\n"
              "    target_type TEXT NOT NULL,\n"
              "    target_id TEXT,\n"
              "    before_state TEXT,\n"
              "    after_state TEXT,\n"
              "    reason TEXT,\n"
              "    created_at INTEGER DEFAULT (strftime('%s', 'now')),\n"
              "    FOREIGN KEY (proposal_id) REFERENCES schedule_proposals(id) ON DELETE CASCADE\n"
              ")");
    // WAL mode is stored in the database file, so this separate connection can see it. The
    // foreign_keys setting belongs to one connection, which is why it is queried further down
    // through the handle's lock and not here.
    EXPECT_EQ(column(*raw, "PRAGMA journal_mode")[0], "wal");
    const auto before = column(*raw, "SELECT sql FROM sqlite_master ORDER BY rowid");

    auto second = ScheduleDb::open(path);
    ASSERT_TRUE(second.has_value());
    // Opening an existing database must leave its schema as it was: no table or index is added,
    // dropped or rewritten.
    EXPECT_EQ(column(*raw, "SELECT sql FROM sqlite_master ORDER BY rowid"), before);
    // Foreign keys are enforced on the handle's connection.
    auto lock = second->lock();
    auto fk = lock.connection().prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk && fk->step().value_or(false));
    EXPECT_EQ(fk->column_int64(0), 1);
}

TEST(ScheduleDbOpen, FailuresNameTheStep) {
    TempDir tmp;
    {
        // The inner block ends the guards' lifetime early, so HOME and XDG_DATA_HOME are back
        // before the cases that pass an explicit path.
        EnvGuard home("HOME"), xdg("XDG_DATA_HOME");
        ::unsetenv("XDG_DATA_HOME");
        // No folder can be made below a regular file, whatever rights the user has, so this fails
        // for root as well. The temporary stream is closed at the end of the statement.
        std::ofstream(tmp.path() / "plain-file") << "x";
        ::setenv("HOME", (tmp.path() / "plain-file").c_str(), 1);
        auto blocked = ScheduleDb::open();
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error().message(), "Failed to create VELKOR application support directory");
        // The message names the step that failed, and the underlying error stays reachable as its
        // cause.
        EXPECT_NE(blocked.error().cause(), nullptr);
    }

    const auto missing = tmp.path() / "missing" / "schedule.db";
    // Only the default location gets its folders created. With an explicit path a missing parent
    // is an error, and the folder must still be absent afterwards.
    auto no_folder = ScheduleDb::open(missing);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().message(), "Failed to open schedule database at \"" + missing.string() + "\"");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));

    const auto garbage = tmp.path() / "garbage.db";
    std::ofstream(garbage) << std::string(4096, 'g');
    auto not_db = ScheduleDb::open(garbage);
    ASSERT_FALSE(not_db.has_value());
    EXPECT_EQ(not_db.error().message(), "Failed to set WAL mode and foreign keys");
}

// schedule.db follows the data directory's rule for an unusable HOME (unset, empty or relative):
// the passwd entry's home, never a folder below the working directory.
TEST(ScheduleDbOpen, UnusableHomeUsesThePasswdHomeAsTheDataDirectoryDoes) {
    EnvGuard home("HOME"), xdg("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // getpwuid returns a pointer to storage that a later lookup may overwrite, so the home folder
    // is copied into `expected` before any call under test.
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const auto expected = std::filesystem::path(pw->pw_dir) / ".local" / "share" / "VELKOR";
    // A null pointer stands for "unset HOME". The cast is needed because the loop deduces one
    // element type for the whole list, and a plain nullptr has a type of its own.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        if (value == nullptr) ::unsetenv("HOME");
        else ::setenv("HOME", value, 1);
        auto dir = default_schedule_dir();
        ASSERT_TRUE(dir.has_value()) << (value ? value : "<unset>") << ": " << dir.error().full();
        EXPECT_EQ(*dir, expected) << (value ? value : "<unset>");
        EXPECT_EQ(*dir, paths::xdg_data_dir());
    }
}

using ScheduleRows = ScheduleTest;

TEST_F(ScheduleRows, ForeignKeysCascadeAndSetNull) {
    auto project = service->create_project("u1", "P");
    ASSERT_TRUE(project.has_value());
    Task t = task("t1");
    t.project_id = project->id;
    ASSERT_TRUE(service->create_task(t).has_value());
    ASSERT_TRUE(service->create_block(block("b1", "2025-03-07T08:00:00Z", "2025-03-07T09:00:00Z")).has_value());
    // Links the block to t1 directly in the table. The block lasts 60 minutes, the same as t1's
    // default estimate, so t1 has nothing left to plan.
    sql("UPDATE schedule_blocks SET task_id = 't1'");
    ASSERT_TRUE(service->record_progress("t1", "u1", 5, std::nullopt).has_value());
    // b1 books t1 in full; t2 gives the plan a mutation.
    ASSERT_TRUE(service->create_task(task("t2")).has_value());
    ASSERT_TRUE(service->generate_day_plan("u1", testing::date(2025, 3, 7), "morning_planning").has_value());
    // Without at least one mutation here, the final count of 0 would hold even if the cascade did
    // nothing.
    ASSERT_GT(count("SELECT COUNT(*) FROM schedule_mutations"), 0);

    ASSERT_TRUE(service->delete_project(project->id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 't1' AND project_id IS NULL"), 1);
    ASSERT_TRUE(service->delete_task("t1").has_value());
    // Deleting the task keeps its block and clears the link, while its progress history goes with
    // it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks WHERE id = 'b1' AND task_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), 0);
    sql("DELETE FROM schedule_proposals");
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_mutations"), 0);
}

TEST_F(ScheduleRows, UnknownMemberTextsReadAsFallbacks) {
    sql("INSERT INTO tasks (id, user_id, title, status, priority) VALUES ('t1', 'u1', 'x', 'Todo', 'urgent')");
    sql("INSERT INTO tasks (id, user_id, title, status, priority) VALUES ('t2', 'u1', 'x', 'IN_PROGRESS', 'High')");
    sql("INSERT INTO projects (id, user_id, name, status, default_priority) VALUES ('p1', 'u1', 'P', 'Active', '')");
    sql("INSERT INTO schedule_blocks (id, user_id, start_at, end_at, block_type, status) VALUES "
        "('b1', 'u1', '2025-03-07T08:00:00+00:00', '2025-03-07T09:00:00+00:00', 'Meeting', 'finished')");
    sql("INSERT INTO calendar_connections (id, user_id, provider, status) VALUES ('c1', 'u1', 'icloud', 'ok')");
    sql("INSERT INTO schedule_proposals (id, user_id, trigger, status) VALUES ('p1', 'u1', 'x', 'waiting')");

    auto tasks = service->list_tasks("u1");
    ASSERT_TRUE(tasks.has_value());
    ASSERT_EQ(tasks->size(), 2u);
    for (const auto& t : *tasks) {
        EXPECT_EQ(t.status, TaskStatus::Todo);
        EXPECT_EQ(t.priority, TaskPriority::Medium);
    }
    auto projects = service->list_projects("u1");
    ASSERT_TRUE(projects.has_value() && projects->size() == 1u);
    EXPECT_EQ((*projects)[0].status, ProjectStatus::Active);
    EXPECT_EQ((*projects)[0].default_priority, TaskPriority::Medium);
    auto blocks = service->list_blocks("u1", testing::at("2025-03-07T00:00:00Z"), testing::at("2025-03-08T00:00:00Z"));
    ASSERT_TRUE(blocks.has_value() && blocks->size() == 1u);
    EXPECT_EQ((*blocks)[0].block_type, BlockType::Admin);
    EXPECT_EQ((*blocks)[0].status, BlockStatus::Planned);
    auto conns = service->list_connections("u1");
    ASSERT_TRUE(conns.has_value() && conns->size() == 1u);
    EXPECT_EQ((*conns)[0].provider, CalendarProvider::Google);
    EXPECT_EQ((*conns)[0].status, ConnectionStatus::Pending);
    // A proposal whose status names no member reads as pending and can be accepted, not rejected.
    EXPECT_EQ(service->reject_proposal("p1").error().message(), "not found: Proposal p1");
    ASSERT_TRUE(service->accept_proposal("p1").has_value());
    // Accepting replaces the unknown text 'waiting' with a known one. The rejection has to be
    // tried first, while the stored status is still unknown.
    EXPECT_EQ(text("SELECT status FROM schedule_proposals WHERE id = 'p1'"), "accepted");
}

TEST_F(ScheduleRows, ColumnConversions) {
    // The column has no declared type, so SQLite stores each value as given: null, integer, text
    // or real. A typed column could convert some of them on insert.
    sql("CREATE TABLE probe (v)");
    // The rows match `expected` by position, so a value added here needs a line at the same place
    // there. 1099511627776 is 2^40: as seconds it lies beyond a nanosecond clock's range and reads
    // as an absent time, while as a flag it is an error.
    sql("INSERT INTO probe VALUES (NULL), (0), ('abc'), (2), (-1), (1099511627776), (''), ('not json'), "
        "('[1, 2]'), ('{}'), ('[\"a\" , \"b\"]'), ('null'), (2.5)");
    auto st = raw.prepare("SELECT v FROM probe ORDER BY rowid");
    ASSERT_TRUE(st.has_value());
    std::vector<std::string> seen;
    while (st->step().value_or(false)) {
        auto time = rows::record_time(*st, 0);
        auto flag = rows::flag(*st, 0);
        // The time has two levels: the outer one tells a failed read from a good one, the inner
        // one tells a null or unrepresentable time from a real one. So 2 gives two seconds past
        // 1970, NULL gives "absent" and 'abc' gives "db-error".
        std::string line = time ? (*time ? format_instant(**time) : "absent") : "db-error";
        line += flag ? (*flag ? " true" : " false") : " db-error";
        line += " [";
        // Only an array of strings gives names here: '["a" , "b"]' yields "a;b;", while '[1, 2]'
        // yields nothing although it is valid JSON.
        for (const auto& a : rows::attendees(*st, 0)) line += a + ";";
        line += "] ";
        auto snap = rows::snapshot(*st, 0);
        // The snapshot is parsed and dumped again, which is why the spaces in '[1, 2]' are gone
        // from the expected text. The text 'null' gives a JSON null that is present, whereas an
        // empty text gives no snapshot.
        line += snap ? util::dump(*snap) : "absent";
        seen.push_back(line);
    }
    const std::vector<std::string> expected = {
        "absent db-error [] absent",
        "1970-01-01T00:00:00+00:00 false [] absent",
        "db-error db-error [] absent",
        "1970-01-01T00:00:02+00:00 true [] absent",
        "1969-12-31T23:59:59+00:00 true [] absent",
        "absent db-error [] absent",
        "db-error db-error [] absent",
        "db-error db-error [] absent",
        "db-error db-error [] [1,2]",
        "db-error db-error [] {}",
        "db-error db-error [a;b;] [\"a\",\"b\"]",
        "db-error db-error [] null",
        "db-error db-error [] absent",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(ScheduleRows, DeadlineTextsWithAnyOffsetReadAsOneInstant) {
    // Row 'c' names the next calendar day, but 01:30 at +02:00 is 23:30 UTC on 9 March, the same
    // instant as 'a' and 'b'.
    sql("INSERT INTO tasks (id, user_id, title, deadline_at) VALUES "
        "('a', 'u1', 'x', '2025-03-09T23:30:00+00:00'), ('b', 'u1', 'x', '2025-03-09T23:30:00Z'), "
        "('c', 'u1', 'x', '2025-03-10T01:30:00+02:00')");
    auto tasks = service->list_tasks("u1");
    ASSERT_TRUE(tasks.has_value() && tasks->size() == 3u);
    for (const auto& t : *tasks) EXPECT_EQ(t.deadline_at, testing::at("2025-03-09T23:30:00Z")) << t.id;
}

TEST(CalendarSync, EachClientHoldsAnHttpClientOfItsOwn) {
    CalendarSyncClient first;
    CalendarSyncClient second;
    // Different executors show that the two clients do not share one HTTP client behind the
    // scenes.
    EXPECT_TRUE(first.http().executor() != second.http().executor());
}

}  // namespace
}  // namespace velkor::schedule
