#pragma once
// The bytes a ledger's checkpoints write: a pre-update hook on the ledger's writing connection
// adds up the texts of every row written to the checkpoint tables (a whole rewrite counts the
// whole text, an appended part only its piece).

#define SQLITE_ENABLE_PREUPDATE_HOOK
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace velkor::bench {

struct CheckpointBytes {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> writes{0};

    // Installs the hook on `db` (the connection the store writes with).
    void watch(sqlite3* db) { sqlite3_preupdate_hook(db, &CheckpointBytes::on_write, this); }
    void reset() {
        bytes = 0;
        writes = 0;
    }

private:
    static void on_write(void* self, sqlite3* db, int op, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
        if (op == SQLITE_DELETE) return;
        if (std::strcmp(table, "turn_checkpoints") != 0 && std::strcmp(table, "turn_checkpoint_parts") != 0) return;
        auto& counted = *static_cast<CheckpointBytes*>(self);
        ++counted.writes;
        // Both tables hold the partial text and reasoning in their third and fourth columns.
        for (int column : {2, 3}) {
            sqlite3_value* value = nullptr;
            if (sqlite3_preupdate_new(db, column, &value) == SQLITE_OK && value != nullptr)
                counted.bytes += static_cast<std::uint64_t>(sqlite3_value_bytes(value));
        }
    }
};

}  // namespace velkor::bench
