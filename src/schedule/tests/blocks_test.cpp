// Blocks, events, calendar connections and block completion.

#include "support.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace velkor::schedule {
namespace {

using testing::at;
using BlockOps = testing::ScheduleTest;

// Keeps the order of the records, so a comparison against the result checks the order of a listing
// as well as its members. The parameter is a template type so that blocks and events can both be
// passed; a record only needs an id that fits a string.
std::vector<std::string> ids_of(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

// With a window from 10:00 to 11:00, a row is listed when it starts before the end of the window
// and ends after its start. Equality on either side keeps it out, so back-to-back windows do not
// both claim a row that merely touches their common edge.
TEST_F(BlockOps, WindowOverlapIsStrictOnBothEnds) {
    // ends-at-start has its end at 10:00, which is not after 10:00, and starts-at-end has its
    // start at 11:00, which is not before 11:00. last-nanosecond begins one nanosecond before the
    // window closes, so a comparison at coarser resolution could lose it. A row of zero length
    // follows the same two tests: at 10:30 it passes both, at 10:00 its end fails the second.
    const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
        {"ends-at-start", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z"},
        {"starts-at-end", "2025-03-07T11:00:00Z", "2025-03-07T12:00:00Z"},
        {"covers", "2025-03-07T08:00:00Z", "2025-03-07T12:00:00Z"},
        {"last-nanosecond", "2025-03-07T10:59:59.999999999Z", "2025-03-07T12:00:00Z"},
        {"zero-inside", "2025-03-07T10:30:00Z", "2025-03-07T10:30:00Z"},
        {"zero-at-start", "2025-03-07T10:00:00Z", "2025-03-07T10:00:00Z"},
    };
    // The same six rows go in as blocks and as events, which holds both listings to one overlap
    // rule.
    for (const auto& [id, start, end] : rows) {
        ASSERT_TRUE(service->create_block(block(id, start, end)).has_value());
        ASSERT_TRUE(service->create_event(event(id, start, end)).has_value());
    }
    // This block fills the window exactly, so only the user filter can keep it out. The ids U1 and
    // u1 differ in case alone, which makes the filter case-sensitive.
    ASSERT_TRUE(service->create_block(block("other-user", "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z", "U1")).has_value());
    const auto from = at("2025-03-07T10:00:00Z"), to = at("2025-03-07T11:00:00Z");
    // This is the order in which the rows were inserted, not the order of their starts:
    // zero-inside starts at 10:30, before last-nanosecond at 10:59:59.999999999, yet comes after
    // it.
    const std::vector<std::string> expected = {"covers", "last-nanosecond", "zero-inside"};
    EXPECT_EQ(ids_of(*service->list_blocks("u1", from, to)), expected);
    EXPECT_EQ(ids_of(*service->list_events("u1", from, to)), expected);
}

TEST_F(BlockOps, CreateStoresColumnFormsAndChecksKeys) {
    // Start and end are equal here. A length of zero is accepted; only an end before the start is
    // refused.
    auto created = service->create_block(block("b1", "2025-03-01T09:00:00.250Z", "2025-03-01T09:00:00.250Z"));
    ASSERT_TRUE(created.has_value());
    // Block times are stored as text with the offset written as +00:00 instead of Z, and with the
    // fraction kept.
    EXPECT_EQ(text("SELECT start_at FROM schedule_blocks"), "2025-03-01T09:00:00.250+00:00");
    // Unlike the block's times, created_at is stored as a number of whole Unix seconds.
    EXPECT_EQ(count("SELECT created_at FROM schedule_blocks"), unix_seconds(*created->created_at));
    EXPECT_EQ(text("SELECT status || '/' || created_by FROM schedule_blocks"), "planned/system");

    // One nanosecond is the smallest possible negative length, so the check has to compare at full
    // resolution: rounded to seconds, start and end could pass as equal.
    auto negative = block("b2", "2025-03-01T09:00:00Z", "2025-03-01T09:00:00Z");
    negative.end_at -= std::chrono::nanoseconds(1);
    EXPECT_EQ(service->create_block(negative).error().message(),
              "validation error: Block end_at before start_at (negative duration)");
    // The refused block must leave no row behind; the one counted is b1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 1);

    // The next two failures come from the database's constraints, hence the Database kind and not
    // a validation error: a task_id needs an existing task, and a second b1 collides with the
    // stored id. Creating a block therefore never replaces one.
    auto orphan = block("b3", "2025-03-01T09:00:00Z", "2025-03-01T10:00:00Z");
    orphan.task_id = "no-task";
    EXPECT_EQ(service->create_block(orphan).error().kind(), ScheduleError::Kind::Database);
    EXPECT_EQ(service->create_block(block("b1", "2025-03-01T09:00:00Z", "2025-03-01T10:00:00Z")).error().kind(),
              ScheduleError::Kind::Database);
}

TEST_F(BlockOps, EventsUpsertDeleteAndAttendees) {
    auto e = event("e1", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z");
    // The quotes inside the second name check that the stored JSON text is escaped.
    e.attendees = {"a@example.com", "b \"quoted\""};
    e.external_id = "ext-1";
    ASSERT_TRUE(service->create_event(e).has_value());
    EXPECT_EQ(text("SELECT attendees FROM calendar_events"), R"(["a@example.com","b \"quoted\""])");
    // An event without attendees is stored with an empty JSON array, not with NULL.
    EXPECT_EQ(service->create_event(event("e2", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z")).has_value(), true);
    EXPECT_EQ(text("SELECT attendees FROM calendar_events WHERE id = 'e2'"), "[]");

    // Both faults are present at once, a title of whitespace alone and an end before the start.
    // The title is reported first; once it is mended, the negative duration comes up. The first
    // call is a create and the second an upsert, and each validates before it writes.
    auto blank = event("e3", "2025-03-07T09:00:00Z", "2025-03-07T08:00:00Z");
    blank.title = "\t";
    EXPECT_EQ(service->create_event(blank).error().message(), "validation error: Empty event title");
    blank.title = "x";
    EXPECT_EQ(service->upsert_event(blank).error().message(),
              "validation error: Event end_at before start_at (negative duration)");

    // Setting created_at back to 1 makes the effect of the upsert visible: the larger value read
    // afterwards shows that replacing an event does not keep the stored creation time.
    sql("UPDATE calendar_events SET created_at = 1 WHERE id = 'e1'");
    e.title = "Replaced";
    ASSERT_TRUE(service->upsert_event(e).has_value());
    EXPECT_EQ(text("SELECT title FROM calendar_events WHERE id = 'e1'"), "Replaced");
    EXPECT_GT(count("SELECT created_at FROM calendar_events WHERE id = 'e1'"), 1);
    // An upsert finds its row by id. The same external_id under the new id e4 adds a second row
    // instead of replacing e1, so external_id is not unique on its own.
    auto same_external = e;
    same_external.id = "e4";
    ASSERT_TRUE(service->upsert_event(same_external).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE external_id = 'ext-1'"), 2);

    ASSERT_TRUE(service->delete_event("e4").has_value());
    // Deleting an id that does not exist succeeds and removes nothing, so e1 and e2 remain.
    ASSERT_TRUE(service->delete_event("ghost").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 2);

    // Stored attendee texts that are not a JSON array of strings read as no attendees.
    sql("UPDATE calendar_events SET attendees = NULL WHERE id = 'e2'");
    // Extra blanks around and inside a valid array do no harm, because the text is parsed as JSON
    // and not compared with the compact form the service writes.
    sql(R"(UPDATE calendar_events SET attendees = ' [ "x" ,  "y" ] ' WHERE id = 'e1')");
    auto listed = service->list_events("u1", at("2025-03-07T00:00:00Z"), at("2025-03-08T00:00:00Z"));
    ASSERT_TRUE(listed.has_value() && listed->size() == 2u);
    // The result of the search is dereferenced without a test for the end, so the id must be in
    // the list. That holds here because both events lie on the listed day. The event is returned
    // as a copy.
    auto by_id = [](const std::vector<CalendarEvent>& events, const std::string& id) {
        return *std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.id == id; });
    };
    EXPECT_EQ(by_id(*listed, "e1").attendees, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(by_id(*listed, "e2").attendees.empty());
    // Each text carries its own SQL quotes, since it is pasted into the statement as it stands. An
    // array of numbers counts as unreadable too, not only broken JSON or an object.
    for (const char* stored : {"'not json'", "'{}'", "'[1,2]'", "''"}) {
        sql(std::string("UPDATE calendar_events SET attendees = ") + stored + " WHERE id = 'e1'");
        auto again = service->list_events("u1", at("2025-03-07T00:00:00Z"), at("2025-03-08T00:00:00Z"));
        EXPECT_TRUE(by_id(*again, "e1").attendees.empty()) << stored;
    }
}

TEST_F(BlockOps, Connections) {
    CalendarConnection c;
    c.id = "c1";
    c.user_id = "u1";
    c.provider = CalendarProvider::Outlook;
    c.status = ConnectionStatus::Active;
    c.encrypted_tokens = "opaque";
    auto created = service->create_connection(c);
    ASSERT_TRUE(created.has_value());
    // A new connection starts with equal creation and update times.
    EXPECT_EQ(created->created_at, created->updated_at);
    ASSERT_TRUE(service->update_connection_status("c1", ConnectionStatus::Error).has_value());
    // Changing the status of an unknown connection succeeds silently, whereas update_block_status
    // reports an unknown block as not found. The single record listed below shows that no
    // connection was added for this user.
    ASSERT_TRUE(service->update_connection_status("ghost", ConnectionStatus::Error).has_value());
    auto listed = service->list_connections("u1");
    ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
    EXPECT_EQ((*listed)[0].status, ConnectionStatus::Error);
    EXPECT_EQ((*listed)[0].provider, CalendarProvider::Outlook);
    EXPECT_EQ((*listed)[0].encrypted_tokens, "opaque");
    EXPECT_FALSE((*listed)[0].sync_cursor.has_value());
}

// A listing stops at the first row it cannot read and fails with that row's error. An event's
// last_synced_at only counts for events inside the window.
TEST_F(BlockOps, AnUnreadableRowFailsTheListing) {
    ASSERT_TRUE(service->create_block(block("good", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z")).has_value());
    ASSERT_TRUE(service->create_event(event("ev", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z")).has_value());
    ASSERT_TRUE(service->create_event(event("far", "2025-05-07T09:00:00Z", "2025-05-07T10:00:00Z")).has_value());
    const auto from = at("2025-03-07T00:00:00Z"), to = at("2025-03-08T00:00:00Z");

    // The event lies two months after the window, so the listing passes over it once it has read
    // its start and end, and never gets to the broken column.
    sql("UPDATE calendar_events SET last_synced_at = 'last week' WHERE id = 'far'");
    auto outside = service->list_events("u1", from, to);
    ASSERT_TRUE(outside.has_value()) << outside.error().message();
    EXPECT_EQ(ids_of(*outside), std::vector<std::string>{"ev"});

    struct Case {
        const char* sql;
        bool blocks;  // the block listing, else the event listing
        const char* error;
    };
    // The broken rows are written with plain SQL because the service takes instants, not text, and
    // could not store them. The last case breaks the same column as above, this time on an event
    // inside the window, and now the listing fails.
    const Case cases[] = {
        {"INSERT INTO schedule_blocks (id, user_id, start_at, end_at, block_type) VALUES "
         "('bad', 'u1', 'tomorrow', '2025-03-07T10:00:00+00:00', 'admin')",
         true, "validation error: Invalid RFC3339 timestamp: input contains invalid characters"},
        {"INSERT INTO schedule_blocks (id, user_id, start_at, end_at, block_type) VALUES "
         "('bad', 'u1', '', '2025-03-07T10:00:00+00:00', 'admin')",
         true, "validation error: Invalid RFC3339 timestamp: premature end of input"},
        {"INSERT INTO calendar_events (id, user_id, title, start_at, end_at) VALUES "
         "('bad', 'u1', 't', 'soon', '2025-03-07T10:00:00+00:00')",
         false, "validation error: Invalid RFC3339 timestamp: input contains invalid characters"},
        {"UPDATE calendar_events SET last_synced_at = 'last week' WHERE id = 'ev'", false,
         "validation error: Invalid RFC3339 timestamp: input contains invalid characters"},
    };
    for (const auto& c : cases) {
        sql(c.sql);
        if (c.blocks) {
            auto blocks = service->list_blocks("u1", from, to);
            ASSERT_FALSE(blocks.has_value()) << c.sql;
            EXPECT_EQ(blocks.error().message(), c.error) << c.sql;
            // The broken row has to go before the next case, or a later block listing would stop
            // at it and report its error instead.
            sql("DELETE FROM schedule_blocks WHERE id = 'bad'");
        } else {
            auto events = service->list_events("u1", from, to);
            ASSERT_FALSE(events.has_value()) << c.sql;
            EXPECT_EQ(events.error().message(), c.error) << c.sql;
            // This undoes the inserted event only. The UPDATE of ev stays in force, so that case
            // must remain the last one that lists events.
            sql("DELETE FROM calendar_events WHERE id = 'bad'");
        }
    }
}

// The planner never takes an unreadable block's time for free time: the plan fails and nothing
// is written.
TEST_F(BlockOps, PlanningFailsRatherThanBookOverAnUnreadableBlock) {
    Task t = task("t1");
    t.estimated_minutes = 60;
    ASSERT_TRUE(service->create_task(t).has_value());
    // The start looks like a time but lacks the T, the seconds and the offset that RFC 3339 asks
    // for. The end is readable, so only the start can cause the failure.
    sql("INSERT INTO schedule_blocks (id, user_id, start_at, end_at, block_type) VALUES "
        "('bad', 'u1', '2025-03-07 09:00', '2025-03-07T17:00:00+00:00', 'meeting')");
    // Counted before the call, so the later comparison shows that the failed plan stored no
    // proposal.
    const auto proposals = count("SELECT COUNT(*) FROM schedule_proposals");
    auto plan = service->generate_day_plan("u1", testing::date(2025, 3, 7), "morning_planning");
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().message().starts_with("validation error: Invalid RFC3339 timestamp: "))
        << plan.error().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_proposals"), proposals);
}

class BlockCompletion : public testing::ScheduleTest {
protected:
    // Stores task t1 with 30 minutes already done and block b1 linked to it. The default block
    // lasts 89 minutes and 59 seconds. The ratio 0.125 matches none of the estimates used, so a
    // ratio left alone can be told from a recomputed one: 30 of 120 minutes would give 0.25.
    void prepare(std::optional<std::int32_t> estimate, const std::string& end = "2025-03-07T10:29:59Z") {
        Task t = task("t1");
        t.estimated_minutes = estimate;
        t.completed_minutes = 30;
        t.progress_ratio = 0.125;
        ASSERT_TRUE(service->create_task(t).has_value());
        auto b = block("b1", "2025-03-07T09:00:00Z", end);
        b.task_id = "t1";
        ASSERT_TRUE(service->create_block(b).has_value());
    }
    // Joins minutes, ratio to six decimals and status into one string. The query has no WHERE, so
    // it relies on the table holding a single task.
    std::string task_state() {
        return text("SELECT completed_minutes || '/' || printf('%.6f', progress_ratio) || '/' || status FROM tasks");
    }
};

TEST_F(BlockCompletion, BooksWholeMinutesOnce) {
    prepare(120);
    ASSERT_TRUE(service->update_block_status("b1", BlockStatus::Done).has_value());
    EXPECT_EQ(task_state(), "119/0.991667/todo");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history WHERE note = 'Completed schedule block'"), 1);
    // Marking it done again, from this or another connection, books nothing more.
    ASSERT_TRUE(service->update_block_status("b1", BlockStatus::Done).has_value());
    // The second service has its own connection, so the earlier completion has to be recognised
    // from the stored block and not from anything kept in memory.
    ASSERT_TRUE(open_service().update_block_status("b1", BlockStatus::Done).has_value());
    EXPECT_EQ(task_state(), "119/0.991667/todo");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), 1);
    EXPECT_EQ(service->update_block_status("ghost", BlockStatus::Done).error().message(), "not found: Block ghost");
}

TEST_F(BlockCompletion, EstimateDecidesRatioAndDone) {
    struct Case {
        std::optional<std::int32_t> estimate;
        std::string expected;
    };
    // With an estimate of 100, 119 / 100 is capped at 1 and the task becomes done. Without an
    // estimate, or with 0, there is nothing to divide by: the minutes are still added, but ratio
    // and status stay as they were.
    for (const auto& c : {Case{100, "119/1.000000/done"}, Case{std::nullopt, "119/0.125000/todo"},
                          Case{0, "119/0.125000/todo"}}) {
        // Blocks go before tasks because they refer to them. The count of one history row in each
        // case also depends on the earlier rows disappearing with their task.
        sql("DELETE FROM schedule_blocks; DELETE FROM tasks;");
        prepare(c.estimate);
        ASSERT_TRUE(service->update_block_status("b1", BlockStatus::Done).has_value());
        EXPECT_EQ(task_state(), c.expected);
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), 1);
    }
}

TEST_F(BlockCompletion, OtherStatusesTouchOnlyTheBlock) {
    prepare(120);
    // The order also leads out of Skipped and Canceled again, so neither of them is final. It ends
    // at Planned, which makes the later change to Done a real one and not a repeat.
    for (auto s : {BlockStatus::Skipped, BlockStatus::Active, BlockStatus::Canceled, BlockStatus::Planned})
        ASSERT_TRUE(service->update_block_status("b1", s).has_value());
    EXPECT_EQ(task_state(), "30/0.125000/todo");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), 0);

    // A block whose task is gone (planted with foreign keys off) is marked done and books nothing.
    sql("PRAGMA foreign_keys = OFF; UPDATE schedule_blocks SET task_id = 'gone'; PRAGMA foreign_keys = ON;");
    ASSERT_TRUE(service->update_block_status("b1", BlockStatus::Done).has_value());
    EXPECT_EQ(text("SELECT status FROM schedule_blocks"), "done");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), 0);
}

TEST_F(BlockCompletion, MinuteSumsSaturateInsteadOfOverflowing) {
    // A block spanning two centuries holds more minutes than 32 bits can count.
    prepare(std::nullopt, "2225-03-07T09:00:00Z");
    // From 2025 to 2225 there are 73,048 days, or 105,189,120 minutes. The preset value leaves
    // room for just 647 more below the 32-bit maximum of 2,147,483,647, so the sum has to stop
    // there instead of wrapping to a negative number.
    sql("UPDATE tasks SET completed_minutes = 2147483000");
    ASSERT_TRUE(service->update_block_status("b1", BlockStatus::Done).has_value());
    EXPECT_EQ(count("SELECT completed_minutes FROM tasks"), std::numeric_limits<std::int32_t>::max());
    // The column is read directly above and through the service here, because the record holds the
    // minutes in 32 bits and must take the limit unchanged.
    EXPECT_EQ(service->list_tasks("u1")->at(0).completed_minutes, std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace velkor::schedule
