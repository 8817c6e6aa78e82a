/*
 * Wraps SQLite's C calls so that failures come back as util::Error values and handles are released
 * by destructors. A Connection is opened first; statements are then prepared on it, bound, stepped
 * and read column by column, while a Transaction sends its BEGIN, COMMIT and ROLLBACK through
 * Connection::exec. Statement and Transaction keep a plain pointer to the connection they came
 * from, so it has to stay open and in place while they are in use.
 */
#include "schedule/sqlite.hpp"

#include <fmt/format.h>

namespace velkor::schedule::sqlite {
namespace {

// Text and extended code come from the connection's latest call, so this has to run before another
// call on the same handle replaces them. Without a handle, only the generic text for rc is
// available.
util::Error error_of(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    return util::Error(text != nullptr ? text : sqlite3_errstr(rc)).with_code(code);
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

util::Result<Connection> Connection::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails. Giving it to conn first means
    // the failure return closes it too, after the error has been read from it.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        util::Error err = raw != nullptr ? error_of(raw, rc) : util::Error(sqlite3_errstr(rc)).with_code(rc);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(raw, 1);
    return conn;
}

util::Status Connection::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        util::Error err(message != nullptr ? message : sqlite3_errstr(rc));
        err.with_code(sqlite3_extended_errcode(db_));
        // SQLite allocated the message, so it goes back through sqlite3_free, and only once err
        // has been built from it.
        sqlite3_free(message);
        return std::unexpected(std::move(err));
    }
    return {};
}

util::Status Connection::busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

util::Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

void Connection::close() noexcept {
    if (db_ != nullptr) {
        // The v2 close waits for statements that are still unfinalized before it frees the
        // connection, so a Statement dropped later can still finalize.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

util::Result<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return std::unexpected(error_of(db.get(), rc));
    }
    return Statement(db.get(), stmt);
}

util::Status Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

util::Status Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }
util::Status Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
util::Status Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }
util::Status Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away before
    // step().
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
}

util::Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

std::string_view Statement::column_bytes(int index) const noexcept {
    // The pointer is fetched before the size, the order SQLite advises. The view lasts only until
    // the next step or the finalize.
    const auto* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : fmt::format("column {}", index);
}

util::Result<Transaction> Transaction::begin_immediate(Connection& db) {
    if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(std::move(st.error()));
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

util::Status Transaction::commit() {
    if (db_ == nullptr) return std::unexpected(util::Error("transaction already finished"));
    auto st = db_->exec("COMMIT");
    // A failed COMMIT keeps db_ set, so the caller may retry, and otherwise the destructor rolls
    // back.
    if (st) db_ = nullptr;
    return st;
}

}  // namespace velkor::schedule::sqlite
