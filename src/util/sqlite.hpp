#pragma once
// A thin RAII layer over the SQLite C interface: one owned connection, one owned prepared
// statement, an owned transaction scope, and typed binds and column reads whose failures are
// util::Error values carrying the library's own message and extended result code.
//
// A connection keeps the statements it prepared once they are done with (reset, bindings
// cleared) and hands them out again for the same SQL text, so a query run again is not compiled
// again: compiling was most of the cost of the ledger's small reads.

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::util::sqlite {

class Connection;

namespace detail {
class StatementCache;
}

// "Null", "Integer", "Real", "Text" or "Blob" for a storage class code.
const char* type_name(int type) noexcept;

// An error for a result code with no connection at hand.
Error error_from_code(int code);

// Every failed call is logged by this wrapper, so that none goes unseen whatever its caller does
// with the error; except while one of these is alive on the calling thread: its owner logs the
// failures of the calls it makes itself. A write that is retried while the disk is full is then
// logged once for the stall, not at every attempt. Scopes nest; they hold across no suspension
// point (a coroutine may resume on another thread).
class FailuresLoggedByCaller {
public:
    FailuresLoggedByCaller() noexcept;
    ~FailuresLoggedByCaller();
    FailuresLoggedByCaller(const FailuresLoggedByCaller&) = delete;
    FailuresLoggedByCaller& operator=(const FailuresLoggedByCaller&) = delete;
};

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
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::nullptr_t) { return bind_null(index); }
    Status bind_null(int index);
    // An unsigned value beyond the signed 64-bit range is refused, never wrapped.
    Status bind_unsigned(int index, std::uint64_t value);
    // An absent value binds NULL.
    template <typename T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    }
    // Binds every argument from position 1 on, stopping at the first failure.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // Steps once: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps to the end (statements that return no rows).
    Status run();

    // Checked column readers, 0-based. A NULL or a value of another storage class is an error.
    [[nodiscard]] bool is_null(int index) const;
    Result<std::string> text(int index) const;
    Result<std::int64_t> integer(int index) const;
    Result<std::uint64_t> unsigned_integer(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;
    Result<std::optional<std::int64_t>> optional_integer(int index) const;

    // Raw column access, 0-based, for callers with conversion rules of their own.
    [[nodiscard]] int column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }
    [[nodiscard]] std::int64_t column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }
    [[nodiscard]] double column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }
    // The column's bytes as stored (TEXT or BLOB); empty for NULL.
    [[nodiscard]] std::string_view column_bytes(int index) const noexcept;
    // The column's name, or "column <index>" when SQLite has none.
    [[nodiscard]] std::string column_name(int index) const;

    [[nodiscard]] sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<detail::StatementCache> home)
        : stmt_(stmt), db_(db), home_(std::move(home)) {}
    Error column_type_error(int index, int type) const;
    // Gives the statement back to its connection's cache, or finalizes it.
    void release() noexcept;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::shared_ptr<detail::StatementCache> home_;
};

class Connection {
public:
    // The usual flags: read-write, created when missing, URI names, no-mutex threading mode (the
    // owner serialises every use).
    static constexpr int kOpenFlags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens a file (or ":memory:", or a "file:" URI) with sqlite3_open_v2, the given flags and
    // VFS (nullptr: the default one). Extended result codes are on and a busy timeout of
    // kBusyTimeoutMs is set. The error is the library's own.
    static Result<Connection> open(std::string_view name, int flags = kOpenFlags, const char* vfs = nullptr);

    Connection();
    // Adopts an open handle; it is closed when this object goes.
    explicit Connection(sqlite3* db);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs one or more statements as a batch (rows they answer are ignored).
    Status exec(const char* sql) const;
    // A statement for the first SQL statement in `sql`: one kept from an earlier prepare of the
    // same text when there is one not in use, else newly compiled.
    Result<Statement> prepare(std::string_view sql) const;
    // Prepares and runs one statement that returns no rows.
    Status run(std::string_view sql) const;
    Status busy_timeout(int milliseconds);

    [[nodiscard]] std::int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] bool in_transaction() const;
    // The connection's latest error as a value (message and extended code).
    [[nodiscard]] Error last_error() const;
    void close() noexcept;

    [[nodiscard]] sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
    std::shared_ptr<detail::StatementCache> cache_;
};

// A transaction scope: begun on creation; "ROLLBACK" (its failure ignored) when the scope ends
// while the connection is still inside the transaction, whatever the path out.
class Transaction {
public:
    // "BEGIN DEFERRED".
    static Result<Transaction> begin(Connection& connection);
    // "BEGIN IMMEDIATE": takes the write lock now, waiting as the busy timeout allows.
    static Result<Transaction> begin_immediate(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // "COMMIT"; once it succeeds the scope is finished and a second commit is an error.
    Status commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace velkor::util::sqlite
