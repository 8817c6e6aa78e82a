#pragma once
// Shared pieces of the ledger tests: a temporary folder per test and raw SQLite access.

#include "../../../tests/support/temp_ledger.hpp"
#include "audit/audit_manager.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velkor::audit::testing {

using velkor::testing::open_ledger;
using velkor::testing::TempDir;


// A plain connection of the test's own to a ledger file, for set-up and inspection.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err != nullptr ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("exec failed: " + message + " in " + sql);
        }
    }
    // The single value of a one-row query, as text ("NULL" for NULL, "" for no row).
    std::string value(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::int64_t count(const std::string& sql) { return std::stoll(value(sql)); }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace velkor::audit::testing
