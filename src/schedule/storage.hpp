#pragma once
// schedule.db: where it lives, how a handle opens and sets it up, the schema, the lock around the
// one connection of a handle, and the readers that turn rows back into records.

#include "schedule/error.hpp"
#include "schedule/models.hpp"
#include "util/error.hpp"
#include "util/sqlite.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velkor::schedule {

namespace sqlite = util::sqlite;

// The 8 CREATE TABLE and 13 CREATE INDEX statements, run on every opening.
extern const char* const kScheduleSchema;

// The folder that holds schedule.db: $XDG_DATA_HOME/VELKOR when XDG_DATA_HOME is an absolute
// path, else <home>/.local/share/VELKOR with <home> from HOME (an empty HOME gives a path
// relative to the current directory) or, when HOME is unset or not valid UTF-8, from the user's
// passwd entry (an absolute folder). Fails with "HOME env var not set" when no home can be found.
util::Result<std::filesystem::path> default_schedule_dir();

// The handle: one SQLite connection behind one mutex, shared by every copy of the handle; the
// connection closes when the last copy goes.
class ScheduleDb {
public:
    // No path: the default location, the folder created (mode 0700). A path: that file, no folder
    // created. A file that does not exist yet is created with mode 0600 before SQLite opens it.
    static util::Result<ScheduleDb> open(const std::optional<std::filesystem::path>& path = std::nullopt);
    // Takes over an open connection, applies the settings and the schema.
    static util::Result<ScheduleDb> with_connection(sqlite::Connection connection);

    // Exclusive use of the connection while the guard lives.
    class Lock {
    public:
        [[nodiscard]] sqlite::Connection& connection() const noexcept { return *connection_; }

    private:
        friend class ScheduleDb;
        Lock(std::mutex& m, sqlite::Connection& c) : guard_(m), connection_(&c) {}
        std::unique_lock<std::mutex> guard_;
        sqlite::Connection* connection_;
    };
    [[nodiscard]] Lock lock() const { return Lock(cell_->mutex, cell_->connection); }

private:
    struct Cell {
        std::mutex mutex;
        sqlite::Connection connection;
    };
    explicit ScheduleDb(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<Cell> cell_;
};

namespace rows {

// How a reader treats an unparsable instant column.
enum class BadInstant {
    Fail,        // the read fails with the validation error
    Absent,      // optional instants: read as absent
    CurrentTime  // required instants of by-id readers: the current time stands in
};

// Task row: id, user_id, project_id, title, description, status, priority, estimated_minutes,
// completed_minutes, progress_ratio, deadline_at, energy_level, requires_focus, splittable,
// source, created_at, updated_at.
extern const char* const kTaskColumns;
ScheduleResult<Task> read_task(const sqlite::Statement& st, BadInstant bad_deadline);

// Project row: id, user_id, name, status, default_priority, created_at, updated_at.
extern const char* const kProjectColumns;
ScheduleResult<Project> read_project(const sqlite::Statement& st);

// Block listing row: id, user_id, task_id, calendar_event_id, start_at, end_at, block_type,
// status, created_by, rationale, created_at.
extern const char* const kBlockListColumns;
// Block by-id row: the same without calendar_event_id.
extern const char* const kBlockByIdColumns;
ScheduleResult<ScheduleBlock> read_block(const sqlite::Statement& st, bool with_calendar_event_id,
                                         BadInstant bad_times);

// Event row: id, user_id, connection_id, external_id, title, start_at, end_at, location,
// attendees, is_busy, is_movable, source, last_synced_at, created_at, updated_at. The times are
// read first; the rest only on request (the listing completes only rows inside its window).
extern const char* const kEventColumns;
ScheduleResult<CalendarEvent> read_event_head(const sqlite::Statement& st);
ScheduleResult<void> read_event_rest(const sqlite::Statement& st, CalendarEvent& event, BadInstant bad_synced);

// Connection row: id, user_id, provider, status, sync_cursor, encrypted_tokens, created_at,
// updated_at.
extern const char* const kConnectionColumns;
ScheduleResult<CalendarConnection> read_connection(const sqlite::Statement& st);

// Proposal row: id, user_id, trigger, status, summary, created_at.
extern const char* const kProposalColumns;
ScheduleResult<ScheduleProposal> read_proposal(const sqlite::Statement& st);

// Mutation row: id, proposal_id, mutation_type, target_type, target_id, before_state,
// after_state, reason, created_at.
extern const char* const kMutationColumns;
ScheduleResult<ScheduleMutation> read_mutation(const sqlite::Statement& st);

// Single columns, for tests and special readers.
ScheduleResult<std::string> text(const sqlite::Statement& st, int i);
ScheduleResult<std::optional<Instant>> record_time(const sqlite::Statement& st, int i);
ScheduleResult<bool> flag(const sqlite::Statement& st, int i);
std::vector<std::string> attendees(const sqlite::Statement& st, int i);
std::optional<util::Json> snapshot(const sqlite::Statement& st, int i);

}  // namespace rows
}  // namespace velkor::schedule
