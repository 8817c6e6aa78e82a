/*
 * Sets up each test with two connections to one database file: the service's own, and `raw` for
 * plain SQL. The service must open first, because that creates the file and its schema, and `raw`
 * opens only a file that exists. Tests act through the service and then look at the stored rows
 * with count and text, or plant rows with sql and see how the service reads them. The task, block
 * and event builders only fill records in memory; nothing is stored until a test hands one to the
 * service.
 */
#pragma once
// Shared fixtures of the schedule tests: a temporary folder per test, a service on a real
// schedule.db inside it, and direct SQL for planting rows the service would never write.

#include "schedule/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace velkor::schedule::testing {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. An unreadable text
// marks the test failed and gives the epoch, and the test runs on.
inline Instant at(const std::string& text) {
    auto parsed = parse_instant(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Instant{});
}

// Does not check that the day exists, so callers must pass real calendar dates.
inline Date date(int y, unsigned m, unsigned d) {
    return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // create_directories accepts a folder that already exists, so keeping parallel runs apart
        // rests on the two random numbers in the name.
        path_ = std::filesystem::temp_directory_path() / ("velkor-schedule-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner full rights on the folder again in case a test took them away, since its
        // entries could not be removed otherwise. The error_code overloads keep the destructor
        // from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A test with its own schedule.db and one service on it.
class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_path = dir.path() / "schedule.db";
        service = std::make_unique<ScheduleService>(open_service());
        auto conn = sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        raw = std::move(*conn);
        // The service holds a second connection to the same file. With the timeout a statement
        // waits up to 5 seconds for a lock instead of failing at once.
        ASSERT_TRUE(raw.busy_timeout(5000).has_value());
        // SQLite sets this per connection; without it, deletes made through sql() would not
        // cascade.
        ASSERT_TRUE(raw.exec("PRAGMA foreign_keys = ON").has_value());
    }

    // Another service with a connection of its own, as every dispatcher request builds one.
    ScheduleService open_service() const {
        auto db = ScheduleDb::open(db_path);
        EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().full());
        return ScheduleService(std::move(*db), DayPlanner::standard());
    }

    // A failing ASSERT leaves only this helper: the test is marked failed, but its body carries
    // on.
    void sql(const std::string& statement) {
        auto done = raw.exec(statement.c_str());
        ASSERT_TRUE(done.has_value()) << statement << ": " << (done ? "" : done.error().message());
    }

    // Reads one integer from the first row, so the query must return a row. A query that cannot be
    // prepared gives -1, which no COUNT can return.
    std::int64_t count(const std::string& query) {
        auto st = raw.prepare(query);
        EXPECT_TRUE(st.has_value()) << query;
        if (!st) return -1;
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row) << query;
        return st->column_int64(0);
    }

    std::string text(const std::string& query) {
        auto st = raw.prepare(query);
        EXPECT_TRUE(st.has_value()) << query;
        if (!st) return {};
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row) << query;
        return std::string(st->column_bytes(0));
    }

    static Task task(const std::string& id, int minutes = 60, const std::string& user = "u1") {
        Task t;
        t.id = id;
        t.user_id = user;
        t.title = "Task " + id;
        t.estimated_minutes = minutes;
        return t;
    }

    static ScheduleBlock block(const std::string& id, const std::string& start, const std::string& end,
                               const std::string& user = "u1") {
        ScheduleBlock b;
        b.id = id;
        b.user_id = user;
        b.start_at = at(start);
        b.end_at = at(end);
        return b;
    }

    static CalendarEvent event(const std::string& id, const std::string& start, const std::string& end,
                               const std::string& user = "u1") {
        CalendarEvent e;
        e.id = id;
        e.user_id = user;
        e.title = "Event " + id;
        e.start_at = at(start);
        e.end_at = at(end);
        return e;
    }

    // Members are destroyed in reverse order, so `raw` and the service close their connections
    // before `dir` deletes the folder. Keep `dir` declared first.
    TempDir dir;
    std::filesystem::path db_path;
    std::unique_ptr<ScheduleService> service;
    sqlite::Connection raw;
};

}  // namespace velkor::schedule::testing
