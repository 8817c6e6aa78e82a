/*
 * Keeps a user's tasks, projects, calendar events, connections, time blocks and plan proposals in
 * SQLite, and turns an accepted proposal into booked blocks. Service methods take the database
 * lock, directly or through another method, and pass the connection to helpers that do not lock
 * themselves, so a helper's caller must hold it. Failures travel back as ScheduleError values. A
 * plan takes two calls: generate_day_plan stores a pending proposal with its mutations, then
 * accept_proposal checks them against the blocks of that moment and inserts new ones, or
 * reject_proposal closes it. Recorded progress and finished blocks both update a task through
 * apply_progress.
 */
#include "schedule/service.hpp"

#include "util/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

namespace velkor::schedule {
namespace {

// Yields a bare std::unexpected, which converts to a ScheduleResult of whatever value type the
// calling function returns.
std::unexpected<ScheduleError> db_error(util::Error e) { return std::unexpected(ScheduleError::database(std::move(e))); }

// Prepares `sql` and binds `args` to its placeholders in order. Values go in through binding only;
// what callers format into the text is limited to fixed parts such as column lists, and that must
// stay so.
template <typename... Args>
ScheduleResult<sqlite::Statement> statement(const sqlite::Connection& conn, std::string_view sql,
                                            const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return db_error(std::move(st.error()));
    if (auto bound = st->bind_all(args...); !bound) return db_error(std::move(bound.error()));
    return std::move(*st);
}

// Runs a statement that yields no rows of interest. Success does not mean that a row was touched:
// a caller that must know whether its id matched asks changes() next, while it still holds the
// lock and before another statement alters the count.
template <typename... Args>
ScheduleResult<void> execute(const sqlite::Connection& conn, std::string_view sql, const Args&... args) {
    auto st = statement(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto ran = st->run(); !ran) return db_error(std::move(ran.error()));
    return {};
}

// Has three outcomes: an error, true when a row is ready to be read, and false when the rows are
// used up. Callers therefore test twice, `!row` for the error and then `!*row` for the end;
// leaving out the second test would read a row that is not there.
ScheduleResult<bool> next_row(sqlite::Statement& st) {
    auto row = st.step();
    if (!row) return db_error(std::move(row.error()));
    return *row;
}

// An immediate transaction takes SQLite's write lock at the start instead of at the first write.
// What is read inside it can then not be changed by another connection before the commit, so
// decisions based on those reads still hold when the writes follow.
ScheduleResult<sqlite::Transaction> begin_write(sqlite::Connection& conn) {
    auto tx = sqlite::Transaction::begin_immediate(conn);
    if (!tx) return db_error(std::move(tx.error()));
    return std::move(*tx);
}

// Must be the last database step of a path that began with begin_write; its result has to be
// passed on, because the writes count only once it succeeds.
ScheduleResult<void> commit(sqlite::Transaction& tx) {
    if (auto done = tx.commit(); !done) return db_error(std::move(done.error()));
    return {};
}

// Hands an absent time on as an absent text, so the column receives no invented date.
std::optional<std::string> instant_text(const std::optional<Instant>& t) {
    if (!t) return std::nullopt;
    return format_instant(*t);
}

// Both ranges leave out their end, so ranges that only touch do not overlap: 09:00 to 10:00
// against a window from 10:00 to 11:00 fails `end > window_start`, as 10:00 is not later than
// 10:00. From 09:00 to 10:01 it would pass.
bool overlaps(Instant start, Instant end, Instant window_start, Instant window_end) {
    return end > window_start && start < window_end;
}

// The ratio and done rule shared by progress recording and block completion.
void apply_progress(Task& task) {
    // Without an estimate, or with one of zero or less, there is nothing to divide by, and ratio
    // and status stay as they were. Otherwise 45 of 60 minutes gives 0.75 and leaves the status
    // alone, while 90 of 60 gives 1.5, is capped at 1.0 and makes the task done.
    if (task.estimated_minutes && *task.estimated_minutes > 0) {
        task.progress_ratio = std::min(static_cast<double>(task.completed_minutes) /
                                           static_cast<double>(*task.estimated_minutes),
                                       1.0);
        if (task.progress_ratio >= 1.0) task.status = TaskStatus::Done;
    }
}

// Adds in 64 bits and clamps afterwards, because overflow of a signed 32-bit sum is undefined
// behavior. For example 2147483000 plus 1000 is 2147484000, which is above the limit and becomes
// 2147483647.
std::int32_t saturating_add(std::int32_t base, std::int64_t add) {
    const std::int64_t sum = static_cast<std::int64_t>(base) + add;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// A task by id, read under the caller's lock; bad deadline text reads as no deadline.
ScheduleResult<std::optional<Task>> task_by_id(const sqlite::Connection& conn, const std::string& id) {
    // The column list and the reader both come from rows and belong together: a row selected with
    // kTaskColumns is what read_task expects.
    auto st = statement(conn, fmt::format("SELECT {} FROM tasks WHERE id = ?", rows::kTaskColumns), id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = next_row(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    // A missing task is not an error at this level. The empty optional lets the callers differ:
    // record_progress reports not found, check_not_booked refuses the proposal, and
    // update_block_status just books no minutes.
    if (!*row) return std::optional<Task>();
    auto task = rows::read_task(*st, rows::BadInstant::Absent);
    if (!task) return std::unexpected(std::move(task.error()));
    return std::optional<Task>(std::move(*task));
}

// A string value of an after-state object; nothing when missing or not a string.
std::optional<std::string> after_state_text(const util::Json& state, const char* key) {
    // Anything but an object has no keys to look up, so it is answered before find is called.
    if (!state.is_object()) return std::nullopt;
    auto it = state.find(key);
    if (it == state.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The start or end of a block to be made from an after-state: present and RFC 3339.
ScheduleResult<std::string> after_state_time(const util::Json& state, const char* key, const std::string& mutation_id) {
    auto text = after_state_text(state, key);
    if (!text)
        return std::unexpected(ScheduleError::validation(fmt::format("Mutation {} has no {}", mutation_id, key)));
    // Parses only to check, then returns the text itself, since acceptance stores the time as the
    // plan wrote it. A successful result promises that parse_instant accepts this text, and
    // accept_proposal relies on that when it parses again without a test.
    if (auto parsed = parse_instant(*text); !parsed)
        return std::unexpected(ScheduleError::validation(invalid_timestamp_text(parsed.error())));
    return std::move(*text);
}

// The blocks of `user_id` that overlap [start, end), read under the caller's lock. The times are
// compared as instants: stored texts may write the same instant in several forms.
ScheduleResult<std::vector<ScheduleBlock>> blocks_overlapping(const sqlite::Connection& conn,
                                                              const std::string& user_id, Instant start, Instant end) {
    // Fetches all blocks of the user and filters them below in code. A comparison in SQL would go
    // by text, where 10:00Z and 12:00+02:00 differ although they are the same instant. The cost
    // grows with the user's whole history, not with the range asked for.
    auto st = statement(conn, fmt::format("SELECT {} FROM schedule_blocks WHERE user_id = ?", rows::kBlockListColumns),
                        user_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<ScheduleBlock> out;
    for (;;) {
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // An unreadable time fails the whole read. Leaving the block out would make its time look
        // free to check_not_booked and to the planner.
        auto block = rows::read_block(*st, true, rows::BadInstant::Fail);
        if (!block) return std::unexpected(std::move(block.error()));
        if (overlaps(block->start_at, block->end_at, start, end)) out.push_back(std::move(*block));
    }
    return out;
}

// A block that an acceptance is about to make.
struct PlannedBlock {
    std::string mutation_id;
    // The times are kept twice on purpose: the texts go into the new row and the error messages,
    // the instants into the comparisons. Both must describe the same time.
    std::string start_text;
    std::string end_text;
    Instant start_at{};
    Instant end_at{};
    std::string user_id;
    // Absent for a block that books no task; check_not_booked then looks at its time only.
    std::optional<std::string> task_id;
    std::string block_type;
    std::optional<std::string> rationale;
    // The task's title as the plan wrote it into the rationale: what names the task once the
    // task itself is deleted.
    std::optional<std::string> task_title;

    // The UTC day in which the block starts. A start of 00:30+02:00 on 2 May is 22:30 UTC on 1 May
    // and so belongs to 1 May. A block that runs past midnight counts with all its minutes towards
    // the day of its start.
    [[nodiscard]] std::chrono::sys_days day() const { return std::chrono::floor<std::chrono::days>(start_at); }
    [[nodiscard]] std::int64_t minutes() const {
        // Whole minutes, rounded down, so 90 seconds count as 1. An end at or before the start
        // gives 0, which keeps reversed times from lowering the sum in check_not_booked.
        return end_at > start_at ? std::chrono::floor<std::chrono::minutes>(end_at - start_at).count() : 0;
    }
};

// Why making `b`, one block of the proposal `proposal`, would book something twice: time that a
// block not given up (skipped or canceled) already holds, or a task that blocks already book on
// that day (books_task) when it is not splittable, or beyond its minutes when it is. Checked
// against the blocks there were before the acceptance, so a task split into several blocks of
// one plan is not booked twice.
ScheduleResult<void> check_not_booked(const sqlite::Connection& conn, const DayPlanner& planner,
                                      const std::string& proposal_id, const PlannedBlock& b,
                                      std::span<const PlannedBlock> proposal) {
    // Two rules apply in turn: the task rule looks at the whole day of the block, the time rule
    // further down only at the block's own span. A block without a task skips the first.
    if (b.task_id) {
        // The task is read again now, not taken from the plan, because it may have been changed or
        // deleted while the proposal was pending.
        auto task = task_by_id(conn, *b.task_id);
        if (!task) return std::unexpected(std::move(task.error()));
        if (!*task) {
            const std::string named =
                b.task_title ? fmt::format("{} (\"{}\")", *b.task_id, *b.task_title) : *b.task_id;
            return std::unexpected(ScheduleError::validation(
                fmt::format("Proposal {} books task {}, which no longer exists", proposal_id, named)));
        }
        const std::chrono::sys_days day = b.day();
        // A sys_days value is midnight UTC, so the window runs from the start of the day to the
        // start of the next, the same kind of day that PlannedBlock::day gives.
        auto same_day = blocks_overlapping(conn, b.user_id, day, day + std::chrono::days{1});
        if (!same_day) return std::unexpected(std::move(same_day.error()));
        // Points into same_day, which lives until the end of this branch. It keeps the first
        // matching block so that the message can name it.
        const ScheduleBlock* first = nullptr;
        std::int64_t booked = 0;
        for (const auto& other : *same_day) {
            // b.task_id is set in this branch, so a block without a task cannot compare equal to
            // it.
            if (!books_task(other) || other.task_id != b.task_id) continue;
            if (first == nullptr) first = &other;
            booked += block_minutes(other);
        }
        // Asks for the pointer and not for the sum, so the answer does not depend on how long the
        // found blocks are. With no earlier block for the task, the proposal's own division of it
        // is accepted as it stands.
        if (first != nullptr) {
            // A splittable task may take more blocks that day, up to its minutes.
            std::int64_t asked = 0;
            // Adds up what the whole proposal gives this task on this day, `b` included. The parts
            // are thus judged together, and each of them gets the same verdict.
            for (const auto& mine : proposal)
                if (mine.task_id == b.task_id && mine.day() == day) asked += mine.minutes();
            const std::int64_t wanted = planner.task_minutes(**task);
            const bool splittable = (*task)->splittable;
            // A task that is not splittable is refused as soon as one block books it. For a
            // splittable task of 120 minutes with 60 booked, a proposal of two 30-minute blocks
            // gives 60 + 60 = 120 and passes, while two of 45 give 60 + 90 = 150 and are refused.
            // Reaching the limit exactly is allowed.
            if (!splittable || booked + asked > wanted) {
                std::string message = fmt::format(
                    "Proposal {} would book task {} twice on {}: block {} already books it from {} to {}", proposal_id,
                    *b.task_id, format_date(Date{day}), first->id, format_instant(first->start_at),
                    format_instant(first->end_at));
                if (splittable)
                    message += fmt::format(" (its blocks that day book {} of its {} minutes, the proposal {} more)",
                                           booked, wanted, asked);
                return std::unexpected(ScheduleError::validation(std::move(message)));
            }
        }
    }
    // The time rule covers every planned block, with or without a task. Since overlaps leaves out
    // the end, a new block may begin at the very moment an existing one stops.
    auto held = blocks_overlapping(conn, b.user_id, b.start_at, b.end_at);
    if (!held) return std::unexpected(std::move(held.error()));
    for (const auto& other : *held) {
        // Skipped and canceled blocks have given their time back. The first block in another
        // status refuses the proposal, and that includes a done one.
        if (other.status == BlockStatus::Skipped || other.status == BlockStatus::Canceled) continue;
        return std::unexpected(ScheduleError::validation(fmt::format("Proposal {} would book {} to {}, time that block {} already holds",
                                                                     proposal_id, b.start_text, b.end_text, other.id)));
    }
    return {};
}

}  // namespace

// Joins both ids so that a mutation id has to be unique only within its proposal: "p1" and "m1"
// are stored as "p1:m1", and another proposal can use "m1" again.
std::string stored_mutation_id(std::string_view proposal_id, std::string_view mutation_id) {
    return fmt::format("{}:{}", proposal_id, mutation_id);
}

// ----- tasks, projects and progress -----

ScheduleResult<std::vector<Task>> ScheduleService::list_tasks(const std::string& user_id) {
    // The lock stays held until the function returns, because the statement steps through its rows
    // on the locked connection.
    auto lock = db_.lock();
    auto st = statement(lock.connection(), fmt::format("SELECT {} FROM tasks WHERE user_id = ?", rows::kTaskColumns),
                        user_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Task> out;
    for (;;) {
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // The first unreadable row fails the whole listing: a caller must never take a partial
        // list for the whole (the planner would book over an unread block's time).
        auto task = rows::read_task(*st, rows::BadInstant::Fail);
        if (!task) return std::unexpected(std::move(task.error()));
        out.push_back(std::move(*task));
    }
    return out;
}

// Validates before it takes the lock, so a refused task costs no database work. The caller
// provides the id; the stamps in `task` are ignored, and the returned copy carries the new ones.
ScheduleResult<Task> ScheduleService::create_task(const Task& task) {
    if (auto valid = task.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto lock = db_.lock();
    // One reading of the clock serves both columns and the returned task, so created_at and
    // updated_at are equal in a new task.
    const Instant at = now();
    const std::int64_t secs = unix_seconds(at);
    // Values meet their columns by position alone. A column added to the text needs a placeholder
    // and an argument at the same place, and the two stamps stay last.
    auto done = execute(lock.connection(),
                        "INSERT INTO tasks (id, user_id, project_id, title, description, status, priority, "
                        "estimated_minutes, completed_minutes, progress_ratio, deadline_at, energy_level, "
                        "requires_focus, splittable, source, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        task.id, task.user_id, task.project_id, task.title, task.description, to_text(task.status),
                        to_text(task.priority), task.estimated_minutes, task.completed_minutes, task.progress_ratio,
                        instant_text(task.deadline_at), task.energy_level, task.requires_focus, task.splittable,
                        task.source, secs, secs);
    if (!done) return std::unexpected(std::move(done.error()));
    Task out = task;
    out.created_at = at;
    out.updated_at = at;
    return out;
}

// Writes the whole task back, not just what changed, so pass a complete task as it was read. The
// owner and created_at are left alone. Ratio and status are stored as given; apply_progress does
// not run here.
ScheduleResult<void> ScheduleService::update_task(const Task& task) {
    if (auto valid = task.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto lock = db_.lock();
    auto done = execute(lock.connection(),
                        "UPDATE tasks SET project_id = ?, title = ?, description = ?, status = ?, priority = ?, "
                        "estimated_minutes = ?, completed_minutes = ?, progress_ratio = ?, deadline_at = ?, "
                        "energy_level = ?, requires_focus = ?, splittable = ?, source = ?, updated_at = ? WHERE id = ?",
                        task.project_id, task.title, task.description, to_text(task.status), to_text(task.priority),
                        task.estimated_minutes, task.completed_minutes, task.progress_ratio,
                        instant_text(task.deadline_at), task.energy_level, task.requires_focus, task.splittable,
                        task.source, unix_seconds(now()), task.id);
    if (!done) return std::unexpected(std::move(done.error()));
    // An UPDATE that matches no row still succeeds, so the count is what reveals an unknown id.
    // SQLite counts a matched row even if its values stay the same, so saving an unchanged task is
    // not reported as missing.
    if (lock.connection().changes() == 0)
        return std::unexpected(ScheduleError::not_found(fmt::format("Task {}", task.id)));
    return {};
}

// Does not look at the number of removed rows, so deleting an unknown id, or the same id twice,
// succeeds. Should a pending proposal still name the task, check_not_booked refuses it at
// acceptance.
ScheduleResult<void> ScheduleService::delete_task(const std::string& id) {
    auto lock = db_.lock();
    return execute(lock.connection(), "DELETE FROM tasks WHERE id = ?", id);
}

ScheduleResult<std::vector<Project>> ScheduleService::list_projects(const std::string& user_id) {
    auto lock = db_.lock();
    auto st = statement(lock.connection(),
                        fmt::format("SELECT {} FROM projects WHERE user_id = ?", rows::kProjectColumns), user_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Project> out;
    for (;;) {
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto project = rows::read_project(*st);
        // As in list_tasks, one unreadable row fails the listing instead of shortening it.
        if (!project) return std::unexpected(std::move(project.error()));
        out.push_back(std::move(*project));
    }
    return out;
}

ScheduleResult<Project> ScheduleService::get_project(const std::string& id) {
    auto lock = db_.lock();
    auto st = statement(lock.connection(), fmt::format("SELECT {} FROM projects WHERE id = ?", rows::kProjectColumns),
                        id);
    if (!st) return std::unexpected(std::move(st.error()));
    // Steps once only, as an id is taken to name a single project.
    auto row = next_row(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(ScheduleError::not_found(fmt::format("Project {}", id)));
    return rows::read_project(*st);
}

// The first status and default priority stand as literals in the SQL, while the returned Project
// keeps the defaults of its type. Change one and the other must follow, or the caller sees a
// different project from the stored one.
ScheduleResult<Project> ScheduleService::create_project(const std::string& user_id, const std::string& name) {
    Project p;
    p.id = util::new_uuid_v4();
    p.user_id = user_id;
    p.name = name;
    const Instant at = now();
    p.created_at = at;
    p.updated_at = at;
    auto lock = db_.lock();
    const std::int64_t secs = unix_seconds(at);
    auto done = execute(lock.connection(),
                        "INSERT INTO projects (id, user_id, name, status, default_priority, created_at, updated_at) "
                        "VALUES (?, ?, ?, 'active', 'medium', ?, ?)",
                        p.id, user_id, name, secs, secs);
    if (!done) return std::unexpected(std::move(done.error()));
    return p;
}

// Changes the status and updated_at only, and finds an unknown id through changes(), as
// update_task does.
ScheduleResult<void> ScheduleService::update_project_status(const std::string& id, ProjectStatus status) {
    const std::string_view text = to_text(status);
    auto lock = db_.lock();
    auto done = execute(lock.connection(), "UPDATE projects SET status = ?, updated_at = ? WHERE id = ?", text,
                        unix_seconds(now()), id);
    if (!done) return std::unexpected(std::move(done.error()));
    if (lock.connection().changes() == 0)
        return std::unexpected(ScheduleError::not_found(fmt::format("Project {}", id)));
    return {};
}

// Succeeds for an unknown id too, like delete_task.
ScheduleResult<void> ScheduleService::delete_project(const std::string& id) {
    auto lock = db_.lock();
    return execute(lock.connection(), "DELETE FROM projects WHERE id = ?", id);
}

ScheduleResult<void> ScheduleService::record_progress(const std::string& task_id, const std::string& user_id,
                                                      std::int32_t completed_minutes,
                                                      const std::optional<std::string>& note) {
    auto lock = db_.lock();
    auto found = task_by_id(lock.connection(), task_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(ScheduleError::not_found(fmt::format("Task {}", task_id)));
    Task task = std::move(**found);
    // Replaces the total instead of adding to it: calls with 30 and then 45 leave 45, not 75. Only
    // the completion of a block, in update_block_status, adds minutes.
    task.completed_minutes = completed_minutes;
    // Must run after the new minutes are set and before the UPDATE, which stores the ratio and
    // status worked out here.
    apply_progress(task);
    auto updated = execute(lock.connection(),
                           "UPDATE tasks SET completed_minutes = ?, progress_ratio = ?, status = ?, updated_at = ? "
                           "WHERE id = ?",
                           task.completed_minutes, task.progress_ratio, to_text(task.status), unix_seconds(now()),
                           task.id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Each successful call adds a history row of its own with the values just stored, so the task
    // row shows the latest state and the history how it got there.
    const std::string history_id = util::new_uuid_v4();
    return execute(lock.connection(),
                   "INSERT INTO task_progress_history (id, user_id, task_id, completed_minutes, progress_ratio, "
                   "status, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   history_id, user_id, task.id, task.completed_minutes, task.progress_ratio, to_text(task.status),
                   note, unix_seconds(now()));
}

// ----- blocks, events and connections -----

ScheduleResult<std::vector<ScheduleBlock>> ScheduleService::list_blocks(const std::string& user_id, Instant start,
                                                                        Instant end) {
    auto lock = db_.lock();
    // Blocks that reach into the range from before it, or out of it at the end, are listed whole
    // with their own times.
    return blocks_overlapping(lock.connection(), user_id, start, end);
}

ScheduleResult<std::vector<CalendarEvent>> ScheduleService::list_events(const std::string& user_id, Instant start,
                                                                        Instant end) {
    auto lock = db_.lock();
    auto st = statement(lock.connection(),
                        fmt::format("SELECT {} FROM calendar_events WHERE user_id = ?", rows::kEventColumns), user_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<CalendarEvent> out;
    for (;;) {
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // Reads in two steps: the head supplies the times for the overlap test, and the rest is
        // read only for events inside the window. A bad value in the remaining columns of an event
        // outside it therefore does not fail the listing.
        auto event = rows::read_event_head(*st);
        if (!event) return std::unexpected(std::move(event.error()));
        if (!overlaps(event->start_at, event->end_at, start, end)) continue;
        // Has to come before the next step, which replaces the current row of the statement.
        auto rest = rows::read_event_rest(*st, *event, rows::BadInstant::Fail);
        if (!rest) return std::unexpected(std::move(rest.error()));
        out.push_back(std::move(*event));
    }
    return out;
}

// Stores the block as given, with the caller's id and status. It checks the block by itself and
// does not compare it with others; the test for double booking is part of accept_proposal.
ScheduleResult<ScheduleBlock> ScheduleService::create_block(const ScheduleBlock& block) {
    if (auto valid = block.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto lock = db_.lock();
    const Instant at = now();
    // Start and end are stored as text through format_instant, while created_at is a number of
    // Unix seconds.
    auto done = execute(lock.connection(),
                        "INSERT INTO schedule_blocks (id, user_id, task_id, calendar_event_id, start_at, end_at, "
                        "block_type, status, created_by, rationale, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        block.id, block.user_id, block.task_id, block.calendar_event_id, format_instant(block.start_at),
                        format_instant(block.end_at), to_text(block.block_type), to_text(block.status),
                        block.created_by, block.rationale, unix_seconds(at));
    if (!done) return std::unexpected(std::move(done.error()));
    ScheduleBlock out = block;
    out.created_at = at;
    return out;
}

namespace {

// The insert shared by create_event and upsert_event. `verb` becomes part of the SQL text, since a
// keyword cannot be bound, so it must remain a literal from this code. The caller validates the
// event and holds the lock.
ScheduleResult<CalendarEvent> store_event(const sqlite::Connection& conn, const CalendarEvent& event,
                                          std::string_view verb) {
    const Instant at = now();
    const std::int64_t secs = unix_seconds(at);
    // The attendees are a list but have a single column, so they are packed into it as JSON text.
    auto done = execute(conn,
                        fmt::format("{} INTO calendar_events (id, user_id, connection_id, external_id, title, "
                                    "start_at, end_at, location, attendees, is_busy, is_movable, source, "
                                    "last_synced_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                    "?, ?, ?, ?)",
                                    verb),
                        event.id, event.user_id, event.connection_id, event.external_id, event.title,
                        format_instant(event.start_at), format_instant(event.end_at), event.location,
                        util::dump(util::Json(event.attendees)), event.is_busy, event.is_movable, event.source,
                        instant_text(event.last_synced_at), secs, secs);
    if (!done) return std::unexpected(std::move(done.error()));
    CalendarEvent out = event;
    out.created_at = at;
    out.updated_at = at;
    return out;
}

}  // namespace

ScheduleResult<CalendarEvent> ScheduleService::create_event(const CalendarEvent& event) {
    if (auto valid = event.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto lock = db_.lock();
    // A plain INSERT lets a key that is already taken fail as a database error. An event that may
    // exist already goes through upsert_event.
    return store_event(lock.connection(), event, "INSERT");
}

ScheduleResult<void> ScheduleService::upsert_event(const CalendarEvent& event) {
    if (auto valid = event.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto lock = db_.lock();
    // REPLACE in SQLite removes the row that conflicts on a unique key and inserts a new one; it
    // does not merge. The event passed in must therefore be complete, and both stamps come from
    // this call.
    auto stored = store_event(lock.connection(), event, "INSERT OR REPLACE");
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
}

ScheduleResult<void> ScheduleService::delete_event(const std::string& id) {
    auto lock = db_.lock();
    return execute(lock.connection(), "DELETE FROM calendar_events WHERE id = ?", id);
}

ScheduleResult<std::vector<CalendarConnection>> ScheduleService::list_connections(const std::string& user_id) {
    auto lock = db_.lock();
    auto st = statement(lock.connection(),
                        fmt::format("SELECT {} FROM calendar_connections WHERE user_id = ?", rows::kConnectionColumns),
                        user_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<CalendarConnection> out;
    for (;;) {
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // This `conn` is a calendar connection read from the row, not the database connection,
        // which is reached through `lock`.
        auto conn = rows::read_connection(*st);
        if (!conn) return std::unexpected(std::move(conn.error()));
        out.push_back(std::move(*conn));
    }
    return out;
}

// Stores encrypted_tokens exactly as received. No encryption happens here, so the caller has to
// pass them already encrypted.
ScheduleResult<CalendarConnection> ScheduleService::create_connection(const CalendarConnection& connection) {
    auto lock = db_.lock();
    const Instant at = now();
    const std::int64_t secs = unix_seconds(at);
    auto done = execute(lock.connection(),
                        "INSERT INTO calendar_connections (id, user_id, provider, status, sync_cursor, "
                        "encrypted_tokens, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        connection.id, connection.user_id, to_text(connection.provider), to_text(connection.status),
                        connection.sync_cursor, connection.encrypted_tokens, secs, secs);
    if (!done) return std::unexpected(std::move(done.error()));
    CalendarConnection out = connection;
    out.created_at = at;
    out.updated_at = at;
    return out;
}

// Succeeds also when no connection has this id, because the number of changed rows is not looked
// at.
ScheduleResult<void> ScheduleService::update_connection_status(const std::string& id, ConnectionStatus status) {
    auto lock = db_.lock();
    return execute(lock.connection(), "UPDATE calendar_connections SET status = ?, updated_at = ? WHERE id = ?",
                   to_text(status), unix_seconds(now()), id);
}

// Sets the status and, when the block enters done, adds its length to the task and writes a
// history row. Take a task with 30 of 60 minutes and a block from 09:00 to 09:45: the total
// becomes 75, the ratio is capped at 1.0 and the task is done as well.
ScheduleResult<void> ScheduleService::update_block_status(const std::string& id, BlockStatus status) {
    auto lock = db_.lock();
    sqlite::Connection& conn = lock.connection();
    // One write transaction: the block's previous status decides whether its minutes are booked,
    // so the read and the writes must not interleave with another connection's.
    auto tx = begin_write(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));

    // Keeps the block as it was before the UPDATE, since the old status is needed afterwards. The
    // inner scope ends the SELECT statement before the writes begin.
    std::optional<ScheduleBlock> block;
    {
        auto st =
            statement(conn, fmt::format("SELECT {} FROM schedule_blocks WHERE id = ?", rows::kBlockByIdColumns), id);
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(ScheduleError::not_found(fmt::format("Block {}", id)));
        // The flag `false` goes with kBlockByIdColumns, as `true` goes with kBlockListColumns in
        // blocks_overlapping. Column list and flag have to be changed together.
        auto read = rows::read_block(*st, false, rows::BadInstant::CurrentTime);
        if (!read) return std::unexpected(std::move(read.error()));
        block = std::move(*read);
    }

    if (auto changed = execute(conn, "UPDATE schedule_blocks SET status = ? WHERE id = ?", to_text(status), id);
        !changed)
        return std::unexpected(std::move(changed.error()));

    // Minutes are booked on the way into done only: marking a done block done again books nothing.
    if (status == BlockStatus::Done && block->status != BlockStatus::Done && block->task_id) {
        auto found = task_by_id(conn, *block->task_id);
        if (!found) return std::unexpected(std::move(found.error()));
        // A block may outlive its task. Then its status still changes, but there is nothing to
        // book minutes on.
        if (*found) {
            Task task = std::move(**found);
            // Full minutes only: a block of 45 minutes and 30 seconds adds 45.
            const std::int64_t minutes =
                std::chrono::duration_cast<std::chrono::minutes>(block->end_at - block->start_at).count();
            task.completed_minutes = saturating_add(task.completed_minutes, minutes);
            apply_progress(task);
            auto updated = execute(conn,
                                   "UPDATE tasks SET completed_minutes = ?, progress_ratio = ?, status = ?, "
                                   "updated_at = ? WHERE id = ?",
                                   task.completed_minutes, task.progress_ratio, to_text(task.status),
                                   unix_seconds(now()), task.id);
            if (!updated) return std::unexpected(std::move(updated.error()));
            const std::string history_id = util::new_uuid_v4();
            // This method is given no user, so the history row takes the owner from the task.
            auto history = execute(conn,
                                   "INSERT INTO task_progress_history (id, user_id, task_id, completed_minutes, "
                                   "progress_ratio, status, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                   history_id, task.user_id, task.id, task.completed_minutes, task.progress_ratio,
                                   to_text(task.status), "Completed schedule block", unix_seconds(now()));
            if (!history) return std::unexpected(std::move(history.error()));
        }
    }
    // Reached with or without booked minutes. The error returns above leave before it, so the new
    // status is never committed without the minutes that belong to it.
    return commit(*tx);
}

// ----- proposals -----

ScheduleResult<ScheduleProposal> ScheduleService::generate_day_plan(const std::string& user_id, Date day,
                                                                    const std::string& trigger) {
    ScheduleProposal proposal;
    // The id is made before planning because build_plan takes it, and the mutations are stored
    // under the proposal id that they carry.
    proposal.id = util::new_uuid_v4();
    proposal.user_id = user_id;
    proposal.trigger = trigger;
    proposal.status = ProposalStatus::Pending;

    // The list calls take the lock for themselves, so this method takes its own only after they
    // are done. Blocks booked between this reading and the acceptance are caught later, when
    // accept_proposal checks again.
    auto tasks = list_tasks(user_id);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    const auto window = day_window(day);
    if (!window)
        return std::unexpected(
            ScheduleError::validation(fmt::format("Day {} is outside the supported range", format_date(day))));
    auto events = list_events(user_id, window->start, window->end);
    if (!events) return std::unexpected(std::move(events.error()));
    auto blocks = list_blocks(user_id, window->start, window->end);
    if (!blocks) return std::unexpected(std::move(blocks.error()));

    // Planning happens in memory. What follows stores a suggestion only: no row goes into
    // schedule_blocks until the proposal is accepted.
    DayPlan plan = planner_.build_plan(day, *tasks, *events, *blocks, proposal.id);
    proposal.summary = plan.summary;

    auto lock = db_.lock();
    sqlite::Connection& conn = lock.connection();
    // The proposal and its mutations are stored together or not at all.
    auto tx = begin_write(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto inserted = execute(conn,
                            "INSERT INTO schedule_proposals (id, user_id, trigger, status, summary, created_at) "
                            "VALUES (?, ?, ?, 'pending', ?, ?)",
                            proposal.id, user_id, trigger, plan.summary, unix_seconds(now()));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    for (const auto& m : plan.mutations) {
        // The states are stored as JSON text, and an absent state stays absent. The difference
        // matters later, as accept_proposal makes a block only from a mutation that has an
        // after-state.
        const auto before = m.before_state ? std::optional<std::string>(util::dump(*m.before_state)) : std::nullopt;
        const auto after = m.after_state ? std::optional<std::string>(util::dump(*m.after_state)) : std::nullopt;
        auto row = execute(conn,
                           "INSERT INTO schedule_mutations (id, proposal_id, mutation_type, target_type, target_id, "
                           "before_state, after_state, reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           stored_mutation_id(m.proposal_id, m.id), m.proposal_id, to_text(m.mutation_type),
                           to_text(m.target_type), m.target_id, before, after, m.reason, unix_seconds(now()));
        if (!row) return std::unexpected(std::move(row.error()));
    }
    if (auto done = commit(*tx); !done) return std::unexpected(std::move(done.error()));
    proposal.created_at = now();
    return proposal;
}

// Runs in a fixed order: confirm that the proposal is pending, load its mutations, turn them into
// planned blocks, check them all, then write. An error at one of these steps returns before the
// commit.
ScheduleResult<void> ScheduleService::accept_proposal(const std::string& proposal_id) {
    auto lock = db_.lock();
    sqlite::Connection& conn = lock.connection();
    // The pending check, the check that nothing is booked twice and every write happen in one
    // write transaction: concurrent acceptances through other connections wait, then find the
    // proposal no longer pending (or its time taken); a failure leaves no block behind.
    auto tx = begin_write(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));

    std::vector<ScheduleMutation> mutations;
    {
        auto st = statement(conn, fmt::format("SELECT {} FROM schedule_proposals WHERE id = ?", rows::kProposalColumns),
                            proposal_id);
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = next_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(ScheduleError::not_found(fmt::format("Proposal {}", proposal_id)));
        auto proposal = rows::read_proposal(*st);
        if (!proposal) return std::unexpected(std::move(proposal.error()));
        if (proposal->status != ProposalStatus::Pending)
            return std::unexpected(ScheduleError::validation(fmt::format("Proposal {} is not pending", proposal_id)));
    }
    {
        auto st = statement(
            conn, fmt::format("SELECT {} FROM schedule_mutations WHERE proposal_id = ?", rows::kMutationColumns),
            proposal_id);
        if (!st) return std::unexpected(std::move(st.error()));
        // Collects all mutations first, so this SELECT is finished before the inserts run on the
        // same connection.
        for (;;) {
            auto row = next_row(*st);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            auto m = rows::read_mutation(*st);
            if (!m) return std::unexpected(std::move(m.error()));
            mutations.push_back(std::move(*m));
        }
    }

    std::vector<PlannedBlock> planned;
    for (const auto& m : mutations) {
        // The after-state alone decides whether a block is made; a mutation without one is passed
        // over and does not fail the acceptance.
        if (!m.after_state) continue;
        const util::Json& state = *m.after_state;
        auto start_at = after_state_time(state, "start_at", m.id);
        if (!start_at) return std::unexpected(std::move(start_at.error()));
        auto end_at = after_state_time(state, "end_at", m.id);
        if (!end_at) return std::unexpected(std::move(end_at.error()));
        PlannedBlock b;
        b.mutation_id = m.id;
        // Dereferenced without a test because after_state_time has just parsed the same text with
        // success. This has to stay above the moves below, which empty the texts.
        b.start_at = *parse_instant(*start_at);
        b.end_at = *parse_instant(*end_at);
        b.start_text = std::move(*start_at);
        b.end_text = std::move(*end_at);
        b.user_id = after_state_text(state, "user_id").value_or("");
        b.task_id = after_state_text(state, "task_id");
        // A missing block type does not refuse the plan, unlike a missing start or end; the block
        // is stored as "admin".
        b.block_type = after_state_text(state, "block_type").value_or("admin");
        b.rationale = after_state_text(state, "rationale");
        // Looks for the title in the block's rationale, or in the mutation's reason if the state
        // has no rationale. The title serves only the message about a deleted task, so finding
        // none does no more than shorten that message.
        if (const auto& said = b.rationale ? b.rationale : m.reason) b.task_title = title_in_rationale(*said);
        planned.push_back(std::move(b));
    }
    // All checked before anything is written.
    for (const auto& b : planned)
        if (auto free = check_not_booked(conn, planner_, proposal_id, b, planned); !free)
            return std::unexpected(std::move(free.error()));
    // Stores the time texts as the plan wrote them, without reformatting, which is one reason why
    // blocks_overlapping compares instants. The new blocks start as planned and have no calendar
    // event.
    for (const auto& b : planned) {
        const std::string block_id = util::new_uuid_v4();
        auto inserted = execute(conn,
                                "INSERT INTO schedule_blocks (id, user_id, task_id, calendar_event_id, start_at, "
                                "end_at, block_type, status, created_by, rationale, created_at) VALUES (?, ?, ?, "
                                "NULL, ?, ?, ?, 'planned', 'planner', ?, ?)",
                                block_id, b.user_id, b.task_id, b.start_text, b.end_text, b.block_type, b.rationale,
                                unix_seconds(now()));
        if (!inserted) return std::unexpected(std::move(inserted.error()));
    }
    // Shares the transaction with the inserts, so the accepted status and the blocks appear
    // together. It is also what stops a second acceptance at the pending test.
    if (auto updated = execute(conn, "UPDATE schedule_proposals SET status = 'accepted' WHERE id = ?", proposal_id);
        !updated)
        return std::unexpected(std::move(updated.error()));
    return commit(*tx);
}

// The condition on 'pending' sits in the UPDATE itself, so test and change are a single step and
// need no transaction around them. A proposal already accepted keeps its status and its blocks.
ScheduleResult<void> ScheduleService::reject_proposal(const std::string& proposal_id) {
    auto lock = db_.lock();
    auto done = execute(lock.connection(),
                        "UPDATE schedule_proposals SET status = 'rejected' WHERE id = ? AND status = 'pending'",
                        proposal_id);
    if (!done) return std::unexpected(std::move(done.error()));
    // No changed row means either an unknown id or a proposal that is no longer pending; the
    // caller gets not found for both.
    if (lock.connection().changes() == 0)
        return std::unexpected(ScheduleError::not_found(fmt::format("Proposal {}", proposal_id)));
    return {};
}

// ----- views -----

ScheduleResult<ScheduleDay> ScheduleService::get_schedule_day(const std::string& user_id, Date day) {
    // Worked out first, so that a day outside the range fails before a query is run.
    const auto window = day_window(day);
    if (!window)
        return std::unexpected(
            ScheduleError::validation(fmt::format("Day {} is outside the supported range", format_date(day))));
    ScheduleDay out;
    out.day = day;
    // Returns all tasks of the user, whatever their deadline; only blocks and events are narrowed
    // to the day. No lock is taken here, as each list call takes its own.
    auto tasks = list_tasks(user_id);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    auto blocks = list_blocks(user_id, window->start, window->end);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    auto events = list_events(user_id, window->start, window->end);
    if (!events) return std::unexpected(std::move(events.error()));
    out.tasks = std::move(*tasks);
    out.blocks = std::move(*blocks);
    out.events = std::move(*events);
    return out;
}

// Covers seven days from week_start, whatever weekday that is; it is not moved to the start of a
// calendar week. If one day fails, the whole week fails.
ScheduleResult<ScheduleWeek> ScheduleService::get_schedule_week(const std::string& user_id, Date week_start) {
    ScheduleWeek week;
    week.week_start = week_start;
    for (int i = 0; i < 7; ++i) {
        // Counts in serial days, so the ends of months and years carry over: from 30 January, i =
        // 3 gives 2 February.
        const Date date{std::chrono::sys_days{week_start} + std::chrono::days{i}};
        // Each day brings the full task list again, so a task appears in all seven. A block that
        // runs past midnight appears in both days it touches, so adding up blocks over the week
        // would count it twice.
        auto day = get_schedule_day(user_id, date);
        if (!day) return std::unexpected(std::move(day.error()));
        week.days.push_back(std::move(*day));
    }
    return week;
}

}  // namespace velkor::schedule
