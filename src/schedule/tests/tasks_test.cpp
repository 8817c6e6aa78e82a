// Tasks, projects and progress recording.

#include "support.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

namespace velkor::schedule {
namespace {

using testing::at;
using TaskOps = testing::ScheduleTest;

TEST_F(TaskOps, CreateListUpdateDelete) {
    Task t = task("t1", 45);
    // The single nanosecond shows that a deadline keeps its full precision when stored, and that a
    // 'Z' in the input is written as '+00:00'.
    t.deadline_at = at("2025-03-09T23:30:00.000000001Z");
    auto created = service->create_task(t);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->created_at.has_value());
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_EQ(text("SELECT deadline_at FROM tasks"), "2025-03-09T23:30:00.000000001+00:00");

    ASSERT_TRUE(service->create_task(task("other", 10, "u2")).has_value());
    // A canceled task belongs in the listing too, so u1 has two tasks below, while the task of u2
    // stays out.
    Task done = task("t2");
    done.status = TaskStatus::Canceled;
    ASSERT_TRUE(service->create_task(done).has_value());

    auto listed = service->list_tasks("u1");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // created_at is stored in whole seconds, but the record returned by create_task still carries
    // the fraction, so it is floored before comparing. The deadline needs no such rounding.
    EXPECT_EQ((*listed)[0].created_at, std::chrono::floor<std::chrono::seconds>(*created->created_at));
    EXPECT_EQ((*listed)[0].deadline_at, t.deadline_at);
    EXPECT_TRUE(service->list_tasks("nobody")->empty());

    auto dup = service->create_task(task("t1", 5));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind(), ScheduleError::Kind::Database);
    // The second insert asked for 5 minutes. Finding 45 shows that a duplicate id is refused and
    // does not overwrite the first task.
    EXPECT_EQ(count("SELECT estimated_minutes FROM tasks WHERE id = 't1'"), 45);

    Task blank = task("t3");
    // A title of blanks counts as empty. The estimate is negative as well, yet the error names the
    // title, and no row is written.
    blank.title = "   ";
    blank.estimated_minutes = -1;
    EXPECT_EQ(service->create_task(blank).error().message(), "validation error: Empty task title");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 't3'"), 0);

    // update_task keeps user_id and created_at, whatever the record says.
    Task changed = *created;
    changed.user_id = "intruder";
    changed.title = "Renamed";
    changed.created_at = at("2000-01-01T00:00:00Z");
    // 100 differs both from the current time and from the year 2000 in the record, so finding it
    // afterwards proves that the update left the column alone.
    sql("UPDATE tasks SET created_at = 100 WHERE id = 't1'");
    ASSERT_TRUE(service->update_task(changed).has_value());
    EXPECT_EQ(text("SELECT user_id || '/' || title || '/' || created_at FROM tasks WHERE id = 't1'"), "u1/Renamed/100");
    EXPECT_EQ(service->update_task(task("ghost")).error().message(), "not found: Task ghost");
    Task bad_project = task("t1");
    // The missing project is caught by the foreign key, so it comes back as a database error and
    // not as "not found".
    bad_project.project_id = "no-such-project";
    EXPECT_EQ(service->update_task(bad_project).error().kind(), ScheduleError::Kind::Database);

    // Deleting an unknown id succeeds, unlike updating one, which reports "not found".
    EXPECT_TRUE(service->delete_task("ghost").has_value());
    EXPECT_TRUE(service->delete_task("t1").has_value());
    EXPECT_EQ(service->list_tasks("u1")->size(), 1u);
}

TEST_F(TaskOps, Projects) {
    // An empty project name is accepted, although a task with an empty title is refused.
    auto p = service->create_project("u1", "");
    ASSERT_TRUE(p.has_value());
    // The id has the form of a random UUID: 36 characters with the version digit 4 at index 14.
    EXPECT_EQ(p->id.size(), 36u);
    EXPECT_EQ(p->id[14], '4');
    EXPECT_EQ(p->status, ProjectStatus::Active);
    EXPECT_EQ(p->default_priority, TaskPriority::Medium);
    EXPECT_EQ(service->get_project(p->id)->name, "");
    EXPECT_EQ(service->get_project("nope").error().message(), "not found: Project nope");

    // Plants an old time so that a refresh shows without waiting for the clock. Setting the status
    // the project already has must still move updated_at.
    sql("UPDATE projects SET updated_at = 5");
    ASSERT_TRUE(service->update_project_status(p->id, ProjectStatus::Active).has_value());
    EXPECT_GT(count("SELECT updated_at FROM projects"), 5);
    ASSERT_TRUE(service->update_project_status(p->id, ProjectStatus::Archived).has_value());
    EXPECT_EQ(service->list_projects("u1")->at(0).status, ProjectStatus::Archived);
    EXPECT_EQ(service->update_project_status("nope", ProjectStatus::Paused).error().message(),
              "not found: Project nope");
    EXPECT_TRUE(service->delete_project("nope").has_value());
}

TEST_F(TaskOps, RecordProgress) {
    ASSERT_TRUE(service->create_task(task("t1", 60)).has_value());
    struct Step {
        std::int32_t minutes;
        double ratio;
        TaskStatus status;
    };
    // The steps run in order on one task with a 60 minute estimate. Each call replaces the
    // completed minutes and does not add to them. The ratio is minutes / 60 capped at 1, so 90
    // gives 1.0 and 20 gives a third. Reaching 1.0 sets Done, and the later drop to 20 does not
    // reopen the task.
    for (const Step& s : {Step{30, 0.5, TaskStatus::Todo}, Step{60, 1.0, TaskStatus::Done},
                          Step{90, 1.0, TaskStatus::Done}, Step{20, 1.0 / 3.0, TaskStatus::Done}}) {
        ASSERT_TRUE(service->record_progress("t1", "someone-else", s.minutes, "note").has_value());
        auto t = service->list_tasks("u1")->at(0);
        EXPECT_EQ(t.completed_minutes, s.minutes);
        EXPECT_DOUBLE_EQ(t.progress_ratio, s.ratio);
        EXPECT_EQ(t.status, s.status);
    }
    // The user passed in need not own the task: the progress is applied, and the history row
    // carries the name that was passed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history WHERE user_id = 'someone-else'"), 4);

    Task negative = task("t2", 60);
    ASSERT_TRUE(service->create_task(negative).has_value());
    ASSERT_TRUE(service->record_progress("t2", "u1", -10, std::nullopt).has_value());
    auto t2 = service->list_tasks("u1")->at(1);
    // The ratio is capped at the top only: -10 of 60 minutes stays a negative ratio.
    EXPECT_DOUBLE_EQ(t2.progress_ratio, -10.0 / 60.0);
    EXPECT_EQ(t2.status, TaskStatus::Todo);

    Task no_estimate = task("t3");
    no_estimate.estimated_minutes.reset();
    no_estimate.progress_ratio = 0.25;
    ASSERT_TRUE(service->create_task(no_estimate).has_value());
    ASSERT_TRUE(service->record_progress("t3", "u1", 500, std::nullopt).has_value());
    EXPECT_EQ(text("SELECT completed_minutes || '/' || progress_ratio || '/' || status FROM tasks WHERE id = 't3'"),
              "500/0.25/todo");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history WHERE task_id = 't3' AND progress_ratio = 0.25"), 1);

    const auto before = count("SELECT COUNT(*) FROM task_progress_history");
    EXPECT_EQ(service->record_progress("ghost", "u1", 5, std::nullopt).error().message(), "not found: Task ghost");
    // A failed call must leave no history row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_progress_history"), before);
}

// A listing stops at the first row it cannot read and fails: no partial list is taken for the whole.
// The by-id reader still takes a task whose deadline cannot be read, without the deadline.
TEST_F(TaskOps, AnUnreadableTaskRowFailsTheListing) {
    ASSERT_TRUE(service->create_task(task("good", 30)).has_value());
    struct Case {
        const char* insert;
        std::string error_start;
    };
    // Each row breaks a different reader: a deadline with a date but no time, text where
    // created_at should be a number, and 2^40 in a flag column. Only the start of each message is
    // compared.
    const Case cases[] = {
        {"INSERT INTO tasks (id, user_id, title, estimated_minutes, deadline_at) VALUES "
         "('bad', 'u1', 'x', 60, '2025-03-09')",
         "validation error: Invalid RFC3339 timestamp: "},
        {"INSERT INTO tasks (id, user_id, title, created_at) VALUES ('bad', 'u1', 'x', 'yesterday')", "database error"},
        {"INSERT INTO tasks (id, user_id, title, splittable) VALUES ('bad', 'u1', 'x', 1099511627776)",
         "database error"},
    };
    for (const auto& c : cases) {
        sql(c.insert);
        auto tasks = service->list_tasks("u1");
        ASSERT_FALSE(tasks.has_value()) << c.insert;
        EXPECT_TRUE(tasks.error().message().starts_with(c.error_start)) << c.insert << ": " << tasks.error().message();
        // The cases share the id 'bad', so each row has to go before the next is inserted. Its
        // removal also lets the listing work again after the loop.
        sql("DELETE FROM tasks WHERE id = 'bad'");
    }
    EXPECT_EQ(service->list_tasks("u1").value().size(), 1u);

    sql("INSERT INTO tasks (id, user_id, title, estimated_minutes, deadline_at) VALUES "
        "('date-only', 'u1', 'x', 60, '2025-03-09')");
    // 60 of 60 minutes gives "done", so the estimate was read from the row even though its
    // deadline was not.
    ASSERT_TRUE(service->record_progress("date-only", "u1", 60, std::nullopt).has_value());
    EXPECT_EQ(text("SELECT status FROM tasks WHERE id = 'date-only'"), "done");
}

}  // namespace
}  // namespace velkor::schedule
