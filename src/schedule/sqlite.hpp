#pragma once
// A small RAII layer over the SQLite C interface, as the schedule store uses it: one connection,
// statements prepared per call, failures as util::Error values carrying SQLite's text and its
// extended result code.

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::schedule::sqlite {

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens with sqlite3_open_v2 and the given flags; extended result codes are switched on.
    static util::Result<Connection> open(const std::string& path, int flags);

    [[nodiscard]] sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

    // Runs a batch of statements (rows they answer are ignored).
    util::Status exec(const char* sql);
    util::Status busy_timeout(int milliseconds);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const noexcept { return sqlite3_changes64(db_); }
    // The connection's latest failure as an error value.
    [[nodiscard]] util::Error last_error() const;
    void close() noexcept;

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when dropped.
class Statement {
public:
    ~Statement();
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    static util::Result<Statement> prepare(const Connection& db, std::string_view sql);

    util::Status bind(int index, std::nullptr_t);
    util::Status bind(int index, std::int64_t value);
    util::Status bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    util::Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    util::Status bind(int index, double value);
    util::Status bind(int index, std::string_view value);
    util::Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    util::Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <typename T>
    util::Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds every argument from position 1 on.
    template <typename... Args>
    util::Status bind_all(const Args&... args) {
        int index = 0;
        util::Status status;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // Advances: true when a row is available, false when the statement is done.
    util::Result<bool> step();
    // Runs a statement that yields no rows to its end.
    util::Status run();

    [[nodiscard]] int column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }
    [[nodiscard]] std::int64_t column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }
    [[nodiscard]] double column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }
    // The column's bytes as stored (TEXT or BLOB); empty for NULL.
    [[nodiscard]] std::string_view column_bytes(int index) const noexcept;
    [[nodiscard]] std::string column_name(int index) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    util::Status check_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// An immediate write transaction: BEGIN IMMEDIATE on creation (waiting as the busy timeout
// allows), ROLLBACK when dropped without commit().
class Transaction {
public:
    static util::Result<Transaction> begin_immediate(Connection& db);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    util::Status commit();

private:
    explicit Transaction(Connection* db) noexcept : db_(db) {}
    Connection* db_ = nullptr;
};

}  // namespace velkor::schedule::sqlite
