#pragma once
// Inside the ledger: the shared connection of every AuditManager copy and the query helpers the
// table groups are written with. Not for users of the ledger (audit_manager.hpp is).

#include "audit/audit_manager.hpp"
#include "util/sqlite.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace velkor::audit {

// The writing connection behind its mutex, and the connections that serve reads. With
// write-ahead logging a reader sees the latest commit without waiting for a writer (or for its
// sync to the disk), so reads run on connections of their own, as many at once as there are
// readers. A ledger that cannot log ahead (an in-memory database, a file system without shared
// memory) reads on the writing connection under its mutex.
struct AuditManager::Shared {
    explicit Shared(sqlite::Connection connection) : db(std::move(connection)) {}
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // At most this many reading connections are open at once; a reader beyond them waits, and
    // its thread with it. One per processor (the daemon's threads), and never fewer than 4.
    static std::size_t max_readers();

    // A connection to read on, held for one operation.
    class ReadLease {
    public:
        ReadLease(const ReadLease&) = delete;
        ReadLease& operator=(const ReadLease&) = delete;
        ~ReadLease();
        [[nodiscard]] sqlite::Connection& db() { return reader_ ? reader_ : shared_.db; }

    private:
        friend struct Shared;
        explicit ReadLease(Shared& shared);
        Shared& shared_;
        sqlite::Connection reader_;              // empty: reading on the writer
        std::unique_lock<std::mutex> writer_lock_;  // held only when reading on the writer
    };

    ReadLease read() { return ReadLease(*this); }
    // Called once the writer is set up: reads move to connections of their own when the file
    // logs ahead and another connection to it can be opened.
    void enable_readers();

    // The log's frames are copied into the database file by a thread of its own, on a
    // connection of its own, once a commit leaves kCheckpointFrames of them: a commit no longer
    // waits for that copy and its sync. Should that thread fall behind (kWalFrameLimit), the
    // commit that reaches the limit waits for a copy, so the log stays bounded. Called once the
    // readers are enabled; without them SQLite's own checkpoint after a commit stays.
    static constexpr int kCheckpointFrames = 1000;
    static constexpr int kWalFrameLimit = 4000;
    // What a commit copies itself after a pass of the thread: at most this many frames.
    static constexpr int kCheckpointFinish = 256;
    void start_checkpointer();

    std::mutex mutex;
    sqlite::Connection db;

private:
    // The writer's hook after every commit: `frames` are in the log now.
    static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
    void checkpoint_loop();
    // One passive checkpoint on `connection`, under checkpoint_mutex_: the frames in the log and
    // the frames copied, or (-1, -1) when it did not run.
    std::pair<int, int> checkpoint_on(sqlite::Connection& connection);

    // A connection of its own to the ledger's file, opened as the writer's was (same file, same VFS).
    Result<sqlite::Connection> open_beside() const;
    // Opens one more reading connection; empty when that fails (the lease then reads on the
    // writer).
    sqlite::Connection open_reader() const;

    bool readers_enabled_ = false;
    std::string reader_path_;
    std::string reader_vfs_;
    std::mutex readers_mutex_;
    std::condition_variable reader_returned_;
    std::vector<sqlite::Connection> idle_readers_;
    std::size_t open_readers_ = 0;

    // One checkpoint at a time, on either connection.
    std::mutex checkpoint_mutex_;
    std::mutex checkpointer_state_mutex_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_pending_ = false;
    bool checkpoint_running_ = false;
    std::pair<int, int> last_pass_{-1, -1};  // the thread's last pass: (log frames, frames copied)
    bool checkpointer_stop_ = false;
    sqlite::Connection checkpointer_db_;
    std::thread checkpointer_;
};

namespace detail {

inline constexpr std::string_view kLogTarget = "velkor_audit";

using sqlite::Connection;
using sqlite::Statement;

// --- Binding and running statements ------------------------------------------------------------

// An unsigned 64-bit parameter (refused beyond the signed range).
struct Unsigned {
    std::uint64_t value;
};

inline Status bind_one(Statement& s, int i, std::string_view v) { return s.bind(i, v); }
inline Status bind_one(Statement& s, int i, const std::string& v) { return s.bind(i, std::string_view(v)); }
inline Status bind_one(Statement& s, int i, const char* v) { return s.bind(i, std::string_view(v)); }
inline Status bind_one(Statement& s, int i, std::int64_t v) { return s.bind(i, v); }
inline Status bind_one(Statement& s, int i, Unsigned v) { return s.bind_unsigned(i, v.value); }
inline Status bind_one(Statement& s, int i, const std::optional<std::string_view>& v) { return s.bind(i, v); }
inline Status bind_one(Statement& s, int i, const std::optional<std::int64_t>& v) { return s.bind(i, v); }

template <typename... Args>
Status bind_all(Statement& s, const Args&... args) {
    Status status;
    int index = 0;
    ((status ? (void)(status = bind_one(s, ++index, args)) : (void)0), ...);
    return status;
}

// Adds a context message over an error; no context keeps the bare error.
inline Error with_context(Error error, const char* context) {
    if (context == nullptr) return error;
    return std::move(error).context(context);
}

// Prepares a statement and binds its parameters; failures carry `context` (nullptr: bare).
template <typename... Args>
Result<Statement> prepare_bound(Connection& db, std::string_view sql, const char* context, const Args&... args) {
    auto stmt = db.prepare(sql);
    if (!stmt) return util::fail(with_context(std::move(stmt.error()), context));
    if (auto status = bind_all(*stmt, args...); !status)
        return util::fail(with_context(std::move(status.error()), context));
    return stmt;
}

// One statement that returns no rows; the number of changed rows, or the error under `context`.
template <typename... Args>
Result<std::int64_t> execute(Connection& db, std::string_view sql, const char* context, const Args&... args) {
    auto stmt = prepare_bound(db, sql, context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    if (auto status = stmt->run(); !status) return util::fail(with_context(std::move(status.error()), context));
    return db.changes();
}

// Reads every row with `map`; preparing and binding fail under `prepare_context`, stepping and
// reading under `row_context`. The whole list or an error, never a part.
template <typename Map, typename... Args>
auto query_rows(Connection& db, std::string_view sql, const char* prepare_context, const char* row_context,
                Map map, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Map, Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, Statement&>::value_type;
    auto stmt = prepare_bound(db, sql, prepare_context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    std::vector<T> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return util::fail(with_context(std::move(has_row.error()), row_context));
        if (!*has_row) break;
        auto value = map(*stmt);
        if (!value) return util::fail(with_context(std::move(value.error()), row_context));
        rows.push_back(std::move(*value));
    }
    return rows;
}

// The first row mapped with `map`, or nothing; every failure under `context` (nullptr: bare).
template <typename Map, typename... Args>
auto query_first(Connection& db, std::string_view sql, const char* context, Map map, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Map, Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, Statement&>::value_type;
    auto stmt = prepare_bound(db, sql, context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return util::fail(with_context(std::move(has_row.error()), context));
    if (!*has_row) return std::optional<T>{};
    auto value = map(*stmt);
    if (!value) return util::fail(with_context(std::move(value.error()), context));
    return std::optional<T>(std::move(*value));
}

// Collects the first error of several column reads.
#define VELKOR_READ(var, expr)                                            \
    auto var##_result = (expr);                                           \
    if (!var##_result) return util::fail(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

inline Result<std::string> read_text(Statement& s) { return s.text(0); }
inline Result<std::int64_t> read_integer(Statement& s) { return s.integer(0); }



inline util::Json optional_json(const std::optional<std::string>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}
inline util::Json optional_json(const std::optional<std::int64_t>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

// Adds a turn's tokens to its vendor's usage row of the day, on `db` as it stands (alone, or
// inside the caller's transaction).
Status accrue_usage(Connection& db, const UsageCharge& charge);

// The admission's writes inside the caller's transaction, created at `now`: no turns (nothing
// but a new track written) when the conversation has a streaming turn.
Result<Admitted> admit_in(Connection& db, const std::string& now, const TurnAdmission& admission);
// Appends `events` to the event log inside the caller's transaction.
Status insert_events(Connection& db, const std::string& now, std::span<const EndingEvent> events);
// The covering grant's next charge, spent inside the caller's transaction: none when no grant
// covers the call (nothing written).
Result<std::optional<GrantRow>> burn_covering_grant(Connection& db, std::string_view grant_class,
                                                    std::string_view track_id, std::string_view tool_name,
                                                    std::string_view now);

}  // namespace detail
}  // namespace velkor::audit
