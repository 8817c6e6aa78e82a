#pragma once
// A thin RAII layer over the SQLite C interface: one owned connection, one owned prepared
// statement, and typed binds and column reads whose failures are util::Error values carrying the
// library's own message and extended result code.

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::audit::sqlite {

using util::Error;
using util::Result;
using util::Status;

class Connection;

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters are 1-based, as in SQLite.
    Status bind(int index, std::string_view text);
    Status bind(int index, std::int64_t value);
    // An unsigned value beyond the signed 64-bit range is refused, never wrapped.
    Status bind_unsigned(int index, std::uint64_t value);
    Status bind_null(int index);
    Status bind(int index, const std::optional<std::string_view>& text);
    Status bind(int index, const std::optional<std::int64_t>& value);

    // Steps once: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps to the end (statements that return no rows).
    Status run();

    // Column readers, 0-based. A NULL or a value of another storage class is an error.
    [[nodiscard]] bool is_null(int index) const;
    Result<std::string> text(int index) const;
    Result<std::int64_t> integer(int index) const;
    Result<std::uint64_t> unsigned_integer(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;
    Result<std::optional<std::int64_t>> optional_integer(int index) const;

    [[nodiscard]] sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Error column_type_error(int index, int type) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class Connection {
public:
    // The flags the ledger opens its files with: read-write, created when missing, URI names,
    // no-mutex threading mode (the owner serialises every use). Extended result codes are on and
    // a busy timeout of 5,000 ms is set.
    static constexpr int kOpenFlags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens a file (or ":memory:", or a "file:" URI). The error is the library's own.
    static Result<Connection> open(std::string_view name);

    Connection() = default;
    // Adopts an open handle; it is closed when this object goes.
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs one or more statements as a batch.
    Status exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);

    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] bool in_transaction() const;
    // The connection's latest error as a value (message and extended code).
    [[nodiscard]] Error last_error() const;

    [[nodiscard]] sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// An error for a result code with no connection at hand.
Error error_from_code(int code);

// "BEGIN DEFERRED" now; "ROLLBACK" (its failure ignored) when the scope ends while the
// connection is still inside the transaction, whatever the path out.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace velkor::audit::sqlite
