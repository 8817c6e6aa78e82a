/*
 * Opens the schedule database and turns its rows into model values. ScheduleDb::open settles the
 * path, creates a private file where the name is a real one, and hands the connection to
 * with_connection, which applies the settings and the schema before wrapping it in a shared cell.
 * The readers in rows fetch columns by position, so each one depends on the order of its column
 * list constant. They stop at the first column that fails: a wrong type or broken UTF-8 is a
 * database error, an unparsable timestamp a validation error, and the caller's BadInstant value
 * decides whether some of the latter are replaced instead.
 */
#include "schedule/storage.hpp"

#include "paths/paths.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace velkor::schedule {

// This runs on every open, so each statement has to be harmless when repeated. IF NOT EXISTS
// leaves an existing table as it is, which means a column added here does not reach databases that
// already have the table. Planner times such as start_at and deadline_at are TEXT, while
// created_at and updated_at are integer Unix seconds and may be NULL. Deleting a project or task
// clears the references in tasks and blocks, whereas progress history and mutations go with their
// parent row; all of this needs foreign_keys to be on.
const char* const kScheduleSchema = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    default_priority TEXT NOT NULL DEFAULT 'medium',
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS calendar_connections (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    sync_cursor TEXT,
    encrypted_tokens TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS calendar_events (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    connection_id TEXT,
    external_id TEXT,
    title TEXT NOT NULL,
    start_at TEXT NOT NULL,
    end_at TEXT NOT NULL,
    location TEXT,
    attendees TEXT,
    is_busy INTEGER NOT NULL DEFAULT 1,
    is_movable INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'manual',
    last_synced_at TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    project_id TEXT,
    title TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'todo',
    priority TEXT NOT NULL DEFAULT 'medium',
    estimated_minutes INTEGER,
    completed_minutes INTEGER NOT NULL DEFAULT 0,
    progress_ratio REAL NOT NULL DEFAULT 0,
    deadline_at TEXT,
    energy_level TEXT,
    requires_focus INTEGER NOT NULL DEFAULT 1,
    splittable INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'manual',
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS schedule_blocks (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    task_id TEXT,
    calendar_event_id TEXT,
    start_at TEXT NOT NULL,
    end_at TEXT NOT NULL,
    block_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'planned',
    created_by TEXT NOT NULL DEFAULT 'system',
    rationale TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS schedule_proposals (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    trigger TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    summary TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS schedule_mutations (
    id TEXT PRIMARY KEY,
    proposal_id TEXT NOT NULL,
    mutation_type TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT,
    before_state TEXT,
    after_state TEXT,
    reason TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (proposal_id) REFERENCES schedule_proposals(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS task_progress_history (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    completed_minutes INTEGER NOT NULL DEFAULT 0,
    progress_ratio REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'todo',
    note TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_projects_user_id ON projects(user_id);
CREATE INDEX IF NOT EXISTS idx_calendar_connections_user_id ON calendar_connections(user_id);
CREATE INDEX IF NOT EXISTS idx_calendar_events_user_id ON calendar_events(user_id);
CREATE INDEX IF NOT EXISTS idx_calendar_events_start_at ON calendar_events(start_at);
CREATE INDEX IF NOT EXISTS idx_tasks_user_id ON tasks(user_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_deadline_at ON tasks(deadline_at);
CREATE INDEX IF NOT EXISTS idx_schedule_blocks_user_id ON schedule_blocks(user_id);
CREATE INDEX IF NOT EXISTS idx_schedule_blocks_start_at ON schedule_blocks(start_at);
CREATE INDEX IF NOT EXISTS idx_schedule_blocks_task_id ON schedule_blocks(task_id);
CREATE INDEX IF NOT EXISTS idx_schedule_proposals_user_id ON schedule_proposals(user_id);
CREATE INDEX IF NOT EXISTS idx_schedule_mutations_proposal_id ON schedule_mutations(proposal_id);
CREATE INDEX IF NOT EXISTS idx_task_progress_history_task_id ON task_progress_history(task_id);
)SQL";

namespace {

util::Error os_error(int err) { return util::Error(std::strerror(err)).with_code(err); }

// Creates every missing folder of the chain with mode 0700 and sets the last one to 0700.
util::Status create_private_dirs(const std::filesystem::path& dir) {
    // EEXIST is reported as ENOTDIR, so the message says that something in the path is not a
    // folder rather than that it already exists.
    if (const int err = util::create_dir_all(dir, 0700, 0700); err != 0)
        return std::unexpected(os_error(err == EEXIST ? ENOTDIR : err));
    // chmod is not subject to the umask, so the last folder ends up at exactly 0700 whether it is
    // new or was there before.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

// SQLite gives these names a meaning of their own: an empty name is a temporary database,
// ":memory:" lives in memory, and "file:" can start a URI. Creating them beforehand would leave a
// stray file with that literal name.
bool is_plain_file_name(const std::string& path) {
    return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

}  // namespace

util::Result<std::filesystem::path> default_schedule_dir() {
    // The data directory's rule: HOME when absolute, else the passwd home. A relative answer means
    // neither gave a home.
    auto dir = paths::xdg_data_dir();
    if (dir.is_relative())
        return std::unexpected(util::Error("HOME env var not set", util::Error("environment variable not found")));
    return dir;
}

// A path given by the caller is used as it stands and its folders must already exist. Only the
// default location has its folders created and made private.
util::Result<ScheduleDb> ScheduleDb::open(const std::optional<std::filesystem::path>& path) {
    std::filesystem::path file;
    if (path) {
        file = *path;
    } else {
        auto dir = default_schedule_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (auto made = create_private_dirs(*dir); !made)
            return std::unexpected(
                std::move(made.error()).context("Failed to create VELKOR application support directory"));
        file = *dir / "schedule.db";
    }
    const std::string& native = file.native();
    const std::string open_failure = "Failed to open schedule database at " + util::quoted(file);
    // A C string ends at the first NUL, so such a path would open a different, shorter name. It is
    // refused before any system call sees it.
    if (native.find('\0') != std::string::npos)
        return std::unexpected(util::Error(open_failure, util::Error("path contains a NUL byte")));
    // The descriptor serves only to create the file and is closed again before SQLite opens it by
    // name. The mode applies to new files alone; an existing file keeps its own, and one that
    // cannot be opened for writing fails here with the system's error.
    if (is_plain_file_name(native)) {
        // The file gets its private mode from the start, whatever the umask.
        const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(util::Error(open_failure, os_error(errno)));
        ::close(fd);
    }
    auto conn = sqlite::Connection::open(native);
    if (!conn) return std::unexpected(std::move(conn.error()).context(open_failure));
    return with_connection(std::move(*conn));
}

// Takes over an open connection. If any step fails, the parameter goes out of scope and closes it,
// so a ScheduleDb never holds a connection that is only partly set up.
util::Result<ScheduleDb> ScheduleDb::with_connection(sqlite::Connection connection) {
    auto settings = connection.busy_timeout(5000);
    // foreign_keys belongs to the connection and not to the file, so it has to be set on every
    // open. The row that journal_mode answers is ignored, so a database that cannot use WAL, such
    // as an in-memory one, still opens.
    if (settings) settings = connection.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    if (!settings) return std::unexpected(std::move(settings.error()).context("Failed to set WAL mode and foreign keys"));
    if (auto schema = connection.exec(kScheduleSchema); !schema)
        return std::unexpected(std::move(schema.error()).context("Failed to bootstrap schedule schema"));
    auto cell = std::make_shared<Cell>();
    cell->connection = std::move(connection);
    return ScheduleDb(std::move(cell));
}

namespace rows {

// read_task reads these by position, from id at 0 to updated_at at 16. Adding, removing or moving
// a name here means renumbering the reader in the same change.
const char* const kTaskColumns =
    "id, user_id, project_id, title, description, status, priority, estimated_minutes, completed_minutes, "
    "progress_ratio, deadline_at, energy_level, requires_focus, splittable, source, created_at, updated_at";
const char* const kProjectColumns = "id, user_id, name, status, default_priority, created_at, updated_at";
const char* const kBlockListColumns =
    "id, user_id, task_id, calendar_event_id, start_at, end_at, block_type, status, created_by, rationale, "
    "created_at";
// Leaves out calendar_event_id, so every column from start_at on sits one place earlier than in
// kBlockListColumns. Pass false for with_calendar_event_id when reading it.
const char* const kBlockByIdColumns =
    "id, user_id, task_id, start_at, end_at, block_type, status, created_by, rationale, created_at";
const char* const kEventColumns =
    "id, user_id, connection_id, external_id, title, start_at, end_at, location, attendees, is_busy, is_movable, "
    "source, last_synced_at, created_at, updated_at";
const char* const kConnectionColumns =
    "id, user_id, provider, status, sync_cursor, encrypted_tokens, created_at, updated_at";
const char* const kProposalColumns = "id, user_id, trigger, status, summary, created_at";
const char* const kMutationColumns =
    "id, proposal_id, mutation_type, target_type, target_id, before_state, after_state, reason, created_at";

namespace {

// SQLite types belong to the stored value rather than the column, so a single row can differ from
// the schema. The message therefore names the type found as well as the position and the column.
std::unexpected<ScheduleError> wrong_type(const sqlite::Statement& st, int i) {
    return std::unexpected(ScheduleError::database(util::Error(
        fmt::format("Invalid column type {} at index: {}, name: {}", sqlite::type_name(st.column_type(i)), i,
                    st.column_name(i)))));
}

ScheduleResult<std::optional<std::string>> opt_text(const sqlite::Statement& st, int i) {
    if (st.column_type(i) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

// Only a stored integer is accepted; NULL, text and reals are type errors. The range is checked
// while the value is still 64 bits wide, so 2147483648 is reported as out of range and not wrapped
// to a negative number.
ScheduleResult<std::int32_t> i32(const sqlite::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_INTEGER) return wrong_type(st, i);
    const std::int64_t v = st.column_int64(i);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(ScheduleError::database(
            util::Error(fmt::format("Integral value out of range at index {}: {}", i, v))));
    return static_cast<std::int32_t>(v);
}

ScheduleResult<std::optional<std::int32_t>> opt_i32(const sqlite::Statement& st, int i) {
    if (st.column_type(i) == SQLITE_NULL) return std::optional<std::int32_t>();
    auto v = i32(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::int32_t>(*v);
}

// Integers are accepted too, so a stored 1 reads as 1.0. NULL and text are type errors.
ScheduleResult<double> real(const sqlite::Statement& st, int i) {
    const int type = st.column_type(i);
    if (type == SQLITE_FLOAT) return st.column_double(i);
    if (type == SQLITE_INTEGER) return static_cast<double>(st.column_int64(i));
    return wrong_type(st, i);
}

// An instant column: the stored text, parsed.
ScheduleResult<Instant> instant(const sqlite::Statement& st, int i) {
    auto t = text(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    auto parsed = parse_instant(*t);
    // The validation kind matters: opt_instant and required_instant use it to tell text that does
    // not parse from a column that could not be read at all.
    if (!parsed) return std::unexpected(ScheduleError::validation(invalid_timestamp_text(parsed.error())));
    return *parsed;
}

// NULL is simply absent. Text that does not parse also becomes absent under BadInstant::Absent,
// while any other setting returns the error. Wrong types and invalid UTF-8 fail whatever the
// setting.
ScheduleResult<std::optional<Instant>> opt_instant(const sqlite::Statement& st, int i, BadInstant bad) {
    if (st.column_type(i) == SQLITE_NULL) return std::optional<Instant>();
    auto v = instant(st, i);
    if (v) return std::optional<Instant>(*v);
    if (v.error().kind() == ScheduleError::Kind::Validation && bad == BadInstant::Absent)
        return std::optional<Instant>();
    return std::unexpected(std::move(v.error()));
}

// Under BadInstant::CurrentTime, text that does not parse is replaced by the present moment, so
// the result then depends on when the row is read. NULL is still an error, because text() rejects
// it as a wrong type.
ScheduleResult<Instant> required_instant(const sqlite::Statement& st, int i, BadInstant bad) {
    auto v = instant(st, i);
    if (v) return *v;
    if (v.error().kind() == ScheduleError::Kind::Validation && bad == BadInstant::CurrentTime) return now();
    return std::unexpected(std::move(v.error()));
}

// The fallback is for text that parse_enum_or does not recognise. NULL or a non-text value is
// still an error and does not reach the fallback.
template <ScheduleEnum E>
ScheduleResult<E> enumeration(const sqlite::Statement& st, int i, E fallback) {
    auto t = text(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    return parse_enum_or<E>(*t, fallback);
}

}  // namespace

// Accepts only TEXT, so nullable columns have to go through opt_text. The bytes are checked as
// UTF-8 and then copied, because the view is valid only until the statement moves on.
ScheduleResult<std::string> text(const sqlite::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) return wrong_type(st, i);
    std::string_view bytes = st.column_bytes(i);
    if (!util::valid_utf8(bytes))
        return std::unexpected(
            ScheduleError::database(util::Error(fmt::format("Invalid UTF-8 text at index: {}", i))));
    return std::string(bytes);
}

// Reads integer Unix seconds, unlike the text timestamps that instant() parses. NULL gives an
// empty value, since the schema lets both record times be NULL.
ScheduleResult<std::optional<Instant>> record_time(const sqlite::Statement& st, int i) {
    const int type = st.column_type(i);
    if (type == SQLITE_NULL) return std::optional<Instant>();
    if (type != SQLITE_INTEGER) return wrong_type(st, i);
    return from_unix_seconds(st.column_int64(i));
}

// Any nonzero integer counts as true, so 2 reads the same as 1. NULL is an error, as is a value
// outside 32 bits.
ScheduleResult<bool> flag(const sqlite::Statement& st, int i) {
    auto v = i32(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
}

// Never fails the row: NULL, broken JSON or anything other than an array gives an empty list. One
// element that is not a string discards the whole list, so ["a", 3] reads as empty and not as "a"
// alone.
std::vector<std::string> attendees(const sqlite::Statement& st, int i) {
    std::vector<std::string> out;
    if (st.column_type(i) != SQLITE_TEXT) return out;
    // The last argument turns exceptions off, so a parse failure comes back as a discarded value
    // that the next line tests.
    const auto parsed = util::Json::parse(st.column_bytes(i), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return out;
    for (const auto& item : parsed) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Absent covers both a column that is not text and text that is not JSON; callers cannot tell the
// two apart.
std::optional<util::Json> snapshot(const sqlite::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
    auto parsed = util::Json::parse(st.column_bytes(i), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Unwraps a column read inside a row reader, returning its error from the reader.
#define VELKOR_TRY_COLUMN(target, expr)                                  \
    do {                                                                 \
        auto velkor_col_ = (expr);                                       \
        if (!velkor_col_) return std::unexpected(std::move(velkor_col_.error())); \
        target = std::move(*velkor_col_);                                \
    } while (false)

// Expects a row selected with kTaskColumns. bad_deadline affects only deadline_at, the one text
// timestamp of a task; every other column that cannot be read fails the whole task.
ScheduleResult<Task> read_task(const sqlite::Statement& st, BadInstant bad_deadline) {
    Task t;
    VELKOR_TRY_COLUMN(t.id, text(st, 0));
    VELKOR_TRY_COLUMN(t.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(t.project_id, opt_text(st, 2));
    VELKOR_TRY_COLUMN(t.title, text(st, 3));
    VELKOR_TRY_COLUMN(t.description, opt_text(st, 4));
    VELKOR_TRY_COLUMN(t.status, enumeration(st, 5, TaskStatus::Todo));
    VELKOR_TRY_COLUMN(t.priority, enumeration(st, 6, TaskPriority::Medium));
    VELKOR_TRY_COLUMN(t.estimated_minutes, opt_i32(st, 7));
    VELKOR_TRY_COLUMN(t.completed_minutes, i32(st, 8));
    VELKOR_TRY_COLUMN(t.progress_ratio, real(st, 9));
    VELKOR_TRY_COLUMN(t.deadline_at, opt_instant(st, 10, bad_deadline));
    VELKOR_TRY_COLUMN(t.energy_level, opt_text(st, 11));
    VELKOR_TRY_COLUMN(t.requires_focus, flag(st, 12));
    VELKOR_TRY_COLUMN(t.splittable, flag(st, 13));
    VELKOR_TRY_COLUMN(t.source, text(st, 14));
    VELKOR_TRY_COLUMN(t.created_at, record_time(st, 15));
    VELKOR_TRY_COLUMN(t.updated_at, record_time(st, 16));
    return t;
}

// Expects kProjectColumns. A status or priority that is not recognised is given Active or Medium
// as its fallback, the same values the schema uses as defaults.
ScheduleResult<Project> read_project(const sqlite::Statement& st) {
    Project p;
    VELKOR_TRY_COLUMN(p.id, text(st, 0));
    VELKOR_TRY_COLUMN(p.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(p.name, text(st, 2));
    VELKOR_TRY_COLUMN(p.status, enumeration(st, 3, ProjectStatus::Active));
    VELKOR_TRY_COLUMN(p.default_priority, enumeration(st, 4, TaskPriority::Medium));
    VELKOR_TRY_COLUMN(p.created_at, record_time(st, 5));
    VELKOR_TRY_COLUMN(p.updated_at, record_time(st, 6));
    return p;
}

// Serves both block lists. bad_times applies to start_at and end_at alike, and both are required,
// so a NULL in either one fails the row.
ScheduleResult<ScheduleBlock> read_block(const sqlite::Statement& st, bool with_calendar_event_id,
                                         BadInstant bad_times) {
    ScheduleBlock b;
    // Moves every position after task_id. With the calendar column, start_at is at 4 and
    // created_at at 10; without it they are at 3 and 9.
    const int shift = with_calendar_event_id ? 1 : 0;
    VELKOR_TRY_COLUMN(b.id, text(st, 0));
    VELKOR_TRY_COLUMN(b.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(b.task_id, opt_text(st, 2));
    // The macro's do/while wrapper makes it a single statement, so it can follow an if without
    // braces. When the column is not selected, the field keeps its initial value.
    if (with_calendar_event_id) VELKOR_TRY_COLUMN(b.calendar_event_id, opt_text(st, 3));
    VELKOR_TRY_COLUMN(b.start_at, required_instant(st, 3 + shift, bad_times));
    VELKOR_TRY_COLUMN(b.end_at, required_instant(st, 4 + shift, bad_times));
    VELKOR_TRY_COLUMN(b.block_type, enumeration(st, 5 + shift, BlockType::Admin));
    VELKOR_TRY_COLUMN(b.status, enumeration(st, 6 + shift, BlockStatus::Planned));
    VELKOR_TRY_COLUMN(b.created_by, text(st, 7 + shift));
    VELKOR_TRY_COLUMN(b.rationale, opt_text(st, 8 + shift));
    VELKOR_TRY_COLUMN(b.created_at, record_time(st, 9 + shift));
    return b;
}

// Reads a kEventColumns row except attendees (8) and last_synced_at (12), which read_event_rest
// fills in. There is no BadInstant choice here: a start or end that does not parse fails the
// event.
ScheduleResult<CalendarEvent> read_event_head(const sqlite::Statement& st) {
    CalendarEvent e;
    VELKOR_TRY_COLUMN(e.id, text(st, 0));
    VELKOR_TRY_COLUMN(e.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(e.connection_id, opt_text(st, 2));
    VELKOR_TRY_COLUMN(e.external_id, opt_text(st, 3));
    VELKOR_TRY_COLUMN(e.title, text(st, 4));
    VELKOR_TRY_COLUMN(e.location, opt_text(st, 7));
    VELKOR_TRY_COLUMN(e.is_busy, flag(st, 9));
    VELKOR_TRY_COLUMN(e.is_movable, flag(st, 10));
    VELKOR_TRY_COLUMN(e.source, text(st, 11));
    VELKOR_TRY_COLUMN(e.created_at, record_time(st, 13));
    VELKOR_TRY_COLUMN(e.updated_at, record_time(st, 14));
    // The times are read after all the other columns, so a row that has both a mistyped column and
    // a bad timestamp reports the database error and not the validation one.
    VELKOR_TRY_COLUMN(e.start_at, instant(st, 5));
    VELKOR_TRY_COLUMN(e.end_at, instant(st, 6));
    return e;
}

// Completes an event from read_event_head, so the statement must still be on the same row.
// Attendees cannot fail, and bad_synced decides whether an unparsable sync time is dropped or
// returned as an error.
ScheduleResult<void> read_event_rest(const sqlite::Statement& st, CalendarEvent& e, BadInstant bad_synced) {
    e.attendees = attendees(st, 8);
    VELKOR_TRY_COLUMN(e.last_synced_at, opt_instant(st, 12, bad_synced));
    return {};
}

// Expects kConnectionColumns. The cursor and the tokens are handed on exactly as stored, without
// decoding, and are empty when NULL.
ScheduleResult<CalendarConnection> read_connection(const sqlite::Statement& st) {
    CalendarConnection c;
    VELKOR_TRY_COLUMN(c.id, text(st, 0));
    VELKOR_TRY_COLUMN(c.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(c.provider, enumeration(st, 2, CalendarProvider::Google));
    VELKOR_TRY_COLUMN(c.status, enumeration(st, 3, ConnectionStatus::Pending));
    VELKOR_TRY_COLUMN(c.sync_cursor, opt_text(st, 4));
    VELKOR_TRY_COLUMN(c.encrypted_tokens, opt_text(st, 5));
    VELKOR_TRY_COLUMN(c.created_at, record_time(st, 6));
    VELKOR_TRY_COLUMN(c.updated_at, record_time(st, 7));
    return c;
}

// Expects kProposalColumns and reads the proposal's own row only; its changes are separate
// schedule_mutations rows, linked by proposal_id and read with read_mutation.
ScheduleResult<ScheduleProposal> read_proposal(const sqlite::Statement& st) {
    ScheduleProposal p;
    VELKOR_TRY_COLUMN(p.id, text(st, 0));
    VELKOR_TRY_COLUMN(p.user_id, text(st, 1));
    VELKOR_TRY_COLUMN(p.trigger, text(st, 2));
    VELKOR_TRY_COLUMN(p.status, enumeration(st, 3, ProposalStatus::Pending));
    VELKOR_TRY_COLUMN(p.summary, opt_text(st, 4));
    VELKOR_TRY_COLUMN(p.created_at, record_time(st, 5));
    return p;
}

// Expects kMutationColumns. The row's type columns fall back to CreateBlock and ScheduleBlock when
// their text is not recognised.
ScheduleResult<ScheduleMutation> read_mutation(const sqlite::Statement& st) {
    ScheduleMutation m;
    VELKOR_TRY_COLUMN(m.id, text(st, 0));
    VELKOR_TRY_COLUMN(m.proposal_id, text(st, 1));
    VELKOR_TRY_COLUMN(m.mutation_type, enumeration(st, 2, MutationType::CreateBlock));
    VELKOR_TRY_COLUMN(m.target_type, enumeration(st, 3, TargetType::ScheduleBlock));
    VELKOR_TRY_COLUMN(m.target_id, opt_text(st, 4));
    // The snapshots are assigned without the macro because snapshot() has no error to return. A
    // state that is NULL or not valid JSON is left empty and the mutation is still read.
    m.before_state = snapshot(st, 5);
    m.after_state = snapshot(st, 6);
    VELKOR_TRY_COLUMN(m.reason, opt_text(st, 7));
    VELKOR_TRY_COLUMN(m.created_at, record_time(st, 8));
    return m;
}

#undef VELKOR_TRY_COLUMN

}  // namespace rows
}  // namespace velkor::schedule
