/*
 * Wraps SQLite's C interface in owning handles whose failures come back as values. A Connection
 * opens the database and prepares statements, first asking its cache for an idle one with the same
 * text; a Statement is bound, stepped and read, and goes back to that cache on release. Connection
 * and statements share the cache, so a statement may be released after the connection is closed.
 * Failed SQLite calls go through db_error, which logs them unless a scope on the thread silences
 * it. A Transaction rolls back on destruction unless it was committed.
 */
#include "util/sqlite.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velkor::util::sqlite {
namespace {

constexpr std::string_view kLogTarget = "velkor_sqlite";

// The FailuresLoggedByCaller scopes alive on this thread.
thread_local int t_caller_logs = 0;

void log_failure(const std::string& line) {
    if (t_caller_logs == 0) log_error(kLogTarget, line);
}

// What the operating system said when SQLite could not open, read or write a file, in words an
// operator acts on: a full disk, a folder or file that may not be written, or the system's text.
std::string os_cause(int primary, int system_errno) {
    // Tested before the primary code is filtered, because a full disk can also surface as a
    // general I/O error: SQLITE_IOERR with ENOSPC reads "no space left on device".
    if (primary == SQLITE_FULL || system_errno == ENOSPC || system_errno == EDQUOT)
        return system_errno == EDQUOT ? "no space left: disk quota exceeded" : "no space left on device";
    // For other codes, such as a constraint violation, the system's errno says nothing about the
    // failure, so no cause is added.
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && primary != SQLITE_READONLY) return {};
    if (system_errno == EACCES || system_errno == EPERM || system_errno == EROFS)
        return "read-only: " + std::string(std::strerror(system_errno));
    if (primary == SQLITE_READONLY) return "read-only";
    return system_errno != 0 ? std::string(std::strerror(system_errno)) : std::string();
}

// The error of a failed call on `db`, with the system's cause where a file was at fault. Every
// such failure is logged here, with the statement it ran when there is one, so that no failing
// store call goes unseen whatever its caller does with the error.
Error db_error(sqlite3* db, int code, sqlite3_stmt* stmt = nullptr) {
    // With a live handle the message and code come from the connection, not from `code`, so this
    // has to run before another call on the same connection replaces them.
    Error error = db == nullptr ? error_from_code(code) : Error(sqlite3_errmsg(db)).with_code(sqlite3_extended_errcode(db));
    if (db != nullptr) {
        // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778
        // & 0xff gives 10, SQLITE_IOERR.
        const std::string cause = os_cause(error.code() & 0xff, sqlite3_system_errno(db));
        if (!cause.empty()) error = Error(error.message() + " (" + cause + ")").with_code(error.code());
    }
    const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
    std::string where;
    if (sql != nullptr) {
        where = sql;
        // Line breaks and tabs become spaces so that the statement stays on one log line; past 160
        // bytes it is cut.
        for (char& c : where)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (where.size() > 160) where = where.substr(0, 160) + "...";
        where = " in: " + where;
    }
    log_failure("SQLite call failed: " + error.message() + where);
    return error;
}

}  // namespace

// A count rather than a flag, so nested scopes work: logging resumes when the outermost one on the
// thread ends. A scope must end on the thread that began it.
FailuresLoggedByCaller::FailuresLoggedByCaller() noexcept { ++t_caller_logs; }
FailuresLoggedByCaller::~FailuresLoggedByCaller() { --t_caller_logs; }

const char* type_name(int type) noexcept {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Unknown";
    }
}

Error error_from_code(int code) { return Error(sqlite3_errstr(code)).with_code(code); }

// --- Statement cache ---------------------------------------------------------------------------

namespace detail {

// The statements a connection is done with, by SQL text. A statement comes back reset with its
// bindings cleared, so a kept one holds no lock and no value; the connection's close finalizes
// them and from then on statements still out are finalized as they come back. A mutex keeps the
// list sound should a statement come back on another thread than the one that took it.
class StatementCache {
public:
    // Distinct texts kept, and statements kept per text (a query nested in a run of itself takes
    // a second one).
    static constexpr std::size_t kTexts = 128;
    // Together with kTexts this bounds the idle statements of one connection at 128 * 2 = 256.
    static constexpr std::size_t kPerText = 2;

    // Hands ownership to the caller, or returns null when no idle statement has exactly this text.
    // An emptied list stays in the map, so its text keeps its place among the kTexts.
    sqlite3_stmt* take(std::string_view sql) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(sql);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        sqlite3_stmt* stmt = it->second.back();
        it->second.pop_back();
        return stmt;
    }

    void give_back(sqlite3_stmt* stmt) noexcept {
        // The result of the reset is ignored because it only repeats the error of the last step,
        // which step() has already reported.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* text = sqlite3_sql(stmt);
        {
            std::lock_guard lock(mutex_);
            if (open_ && text != nullptr) {
                auto it = idle_.find(std::string_view(text));
                // Texts are not evicted before close(): once 128 are known, a statement with a new
                // text is finalized each time it comes back.
                if (it == idle_.end() && idle_.size() < kTexts) it = idle_.emplace(std::string(text), Idle{}).first;
                if (it != idle_.end() && it->second.size() < kPerText) {
                    it->second.push_back(stmt);
                    return;
                }
            }
        }
        // Reached when the cache is closed or has no room left; the statement was not stored, so
        // it is finalized here, outside the lock.
        sqlite3_finalize(stmt);
    }

    void close() noexcept {
        std::lock_guard lock(mutex_);
        // Set under the same lock that give_back() takes, so no statement can slip into the list
        // after it has been emptied.
        open_ = false;
        for (auto& [text, stmts] : idle_)
            for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
        idle_.clear();
    }

private:
    // Transparent hashing, with std::equal_to<>, lets find() take a string_view without building a
    // std::string for each lookup.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using Idle = std::vector<sqlite3_stmt*>;
    std::mutex mutex_;
    bool open_ = true;
    std::unordered_map<std::string, Idle, TextHash, std::equal_to<>> idle_;
};

}  // namespace detail

// --- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)), home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this check a self-assignment would release the statement and then move from an empty
    // object.
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        home_ = std::move(other.home_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    // home_ is set only for statements that may be reused. Holding it as a shared pointer keeps
    // the cache alive for this call even when the connection is gone.
    if (home_) home_->give_back(stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    home_.reset();
}

Status Statement::bind(int index, std::string_view text) {
    // SQLite binds NULL for a null data pointer, which an empty view may carry: empty text stays text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive
    // it. Parameter indexes start at 1, while column indexes start at 0.
    const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc, stmt_));
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    return {};
}

Status Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    return {};
}

Status Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    return {};
}

// SQLite integers are signed 64-bit, so 9223372036854775807 is the largest value accepted; one
// more is refused instead of being stored as a negative number.
Status Statement::bind_unsigned(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(Error(fmt::format("Integer {} is out of range for parameter {}", value, index))
                        .with_code(SQLITE_RANGE));
    return bind(index, static_cast<std::int64_t>(value));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_, rc, stmt_));
}

// Steps to the end and discards any rows, because a single step would leave a statement that
// yields rows unfinished.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
    }
}

// Does not check the index; the optional readers check the range before they call it.
bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// Builds the error for a column whose stored type is not the one asked for. Calling text(2) on a
// NULL gives "Invalid column type Null at index: 2, name: ..." with SQLITE_MISMATCH.
Error Statement::column_type_error(int index, int type) const {
    const char* name = sqlite3_column_name(stmt_, index);
    Error error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                            name != nullptr ? name : ""));
    const char* sql = sqlite3_sql(stmt_);
    log_failure("SQLite read failed: " + error.message() + " in: " + std::string(sql != nullptr ? sql : ""));
    return std::move(error).with_code(SQLITE_MISMATCH);
}

Result<std::string> Statement::text(int index) const {
    // SQLite leaves column reads outside the row's range undefined, so the index is checked before
    // any of them.
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        return fail(Error(fmt::format("Invalid column index: {}", index)).with_code(SQLITE_RANGE));
    // The type is read before the value, since SQLite's column readers may convert the value. No
    // conversion is accepted here: a stored integer 42 is an error, not "42".
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_TEXT) return fail(column_type_error(index, type));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The type is known to be TEXT at this point, so a null pointer means that memory ran out.
    if (data == nullptr) return fail(db_error(db_, SQLITE_NOMEM));
    // The length is asked for after sqlite3_column_text, so it counts the UTF-8 bytes just
    // returned, and text with embedded NULs is kept whole.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::int64_t> Statement::integer(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        return fail(Error(fmt::format("Invalid column index: {}", index)).with_code(SQLITE_RANGE));
    const int type = sqlite3_column_type(stmt_, index);
    // Strict as in text(): a REAL 3.0 is refused rather than truncated.
    if (type != SQLITE_INTEGER) return fail(column_type_error(index, type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::uint64_t> Statement::unsigned_integer(int index) const {
    auto value = integer(index);
    if (!value) return fail(std::move(value.error()));
    // The counterpart of bind_unsigned: a stored -1 is reported instead of wrapping to a huge
    // unsigned value.
    if (*value < 0)
        return fail(Error(fmt::format("Integer {} is out of range at index {}", *value, index)).with_code(SQLITE_RANGE));
    return static_cast<std::uint64_t>(*value);
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
    // Only a NULL in a valid column becomes an empty optional. A bad index falls through to
    // text(), which reports it as out of range.
    if (index >= 0 && index < sqlite3_column_count(stmt_) && is_null(index)) return std::optional<std::string>{};
    auto value = text(index);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
    if (index >= 0 && index < sqlite3_column_count(stmt_) && is_null(index)) return std::optional<std::int64_t>{};
    auto value = integer(index);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

// The view points into memory SQLite owns and goes stale at the next step, reset or release of the
// statement, so copy it to keep it. NULL and an empty blob both give an empty view.
std::string_view Statement::column_bytes(int index) const noexcept {
    const auto* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : fmt::format("column {}", index);
}

// --- Connection --------------------------------------------------------------------------------

Result<Connection> Connection::open(std::string_view name, int flags, const char* vfs) {
    // c_str() would end at the NUL and SQLite would open another file: "a.db", NUL, "x" would open
    // a.db.
    if (name.find('\0') != std::string_view::npos)
        return fail(Error("path contains a NUL byte").with_code(SQLITE_CANTOPEN));
    const std::string owned(name);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(owned.c_str(), &db, flags, vfs);
    // SQLite usually returns a handle even when opening fails, and it must be closed. Wrapping it
    // before rc is checked leaves that to the destructor, after db_error has read the message.
    Connection connection(db);
    if (rc != SQLITE_OK) return fail(db_error(db, rc));
    sqlite3_extended_result_codes(db, 1);
    if (auto status = connection.busy_timeout(kBusyTimeoutMs); !status) return fail(std::move(status.error()));
    return connection;
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db) {
    if (db_ != nullptr) cache_ = std::make_shared<detail::StatementCache>();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closes the database held so far before taking over the other handle, which would
        // otherwise leak.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    // The cache goes first, finalizing the idle statements that would keep the handle open. Both
    // members are cleared, so a second close() does nothing.
    if (cache_) std::exchange(cache_, nullptr)->close();
    // Statements still out keep the handle open (as a zombie) until they are finalized.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Unlike prepare(), runs every statement in the text, stopping at the first that fails; result
// rows are discarded.
Status Connection::exec(const char* sql) const {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) const {
    if (cache_) {
        // A kept statement was reset and had its bindings cleared on return, so it is ready to
        // bind without being compiled again.
        if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(kept, db_, cache_);
    }
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so `sql` need not end in a NUL. Only the first statement is compiled
    // and the rest of the text is ignored.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return fail(db_error(db_, rc));
    }
    // Text holding only spaces or comments compiles successfully to no statement at all.
    if (stmt == nullptr) return fail(Error("empty SQL statement").with_code(SQLITE_MISUSE));
    // Kept for reuse only when the text is one statement (what sqlite3_sql will name it by).
    const char* text = sqlite3_sql(stmt);
    // For "SELECT 1; SELECT 2" SQLite reports "SELECT 1;", which differs from `sql`, so that
    // statement gets no cache and is finalized on release.
    const bool whole = text != nullptr && std::string_view(text) == sql;
    return Statement(stmt, db_, whole ? cache_ : nullptr);
}

Status Connection::run(std::string_view sql) const {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // The statement returns to the cache when this function ends, so repeated texts such as BEGIN
    // and COMMIT are compiled once.
    return stmt->run();
}

Status Connection::busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off between BEGIN and the end of the transaction. SQLite can roll back by itself
// after some errors, and this then turns false.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
// Goes through db_error, so asking for the error also logs it.
Error Connection::last_error() const { return db_error(db_, sqlite3_errcode(db_)); }

// --- Transaction -------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
    // DEFERRED takes no lock yet, so a conflict with another writer can show up at a later
    // statement.
    if (auto status = connection.run("BEGIN DEFERRED"); !status) return fail(std::move(status.error()));
    return Transaction(connection);
}

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
    // IMMEDIATE claims the write lock now, so a competing writer makes this call wait up to the
    // busy timeout and then fail.
    if (auto status = connection.run("BEGIN IMMEDIATE"); !status) return fail(std::move(status.error()));
    return Transaction(connection);
}

Status Transaction::commit() {
    if (connection_ == nullptr) return fail(Error("transaction already finished"));
    auto status = connection_->run("COMMIT");
    // Cleared only on success: after a failed COMMIT the caller may try again, or the destructor
    // rolls back.
    if (status) connection_ = nullptr;
    return status;
}

Transaction::~Transaction() {
    // Skipped when SQLite has already ended the transaction, where ROLLBACK would itself be an
    // error. A destructor cannot return the status, but a failure is still logged on the way.
    if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->run("ROLLBACK");
}

}  // namespace velkor::util::sqlite
