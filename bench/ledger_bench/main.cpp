// Appends durable harness events through AuditManager and the same rows through a bare SQLite
// insert loop (same open flags, pragmas, schema and durability: autocommit with the default
// synchronous=FULL in write-ahead-log mode), in temporary files that are removed afterwards.
// The two loops run interleaved in chunks so that drift in the disk's sync latency hits both.
// The last line printed is "ledger_append ratio=<ours/bare>".
//
// Usage: ledger_bench [--events N]   (default 100000)

#include "audit/audit_manager.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// In a new file the ids start at 1 and rise by one for each insert, which the row id checks in
// main rely on.
const char* const kCreateHarnessEvents =
    "CREATE TABLE IF NOT EXISTS harness_events (\n"
    "            event_seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            ts TEXT NOT NULL,\n"
    "            kind TEXT NOT NULL,\n"
    "            payload TEXT NOT NULL\n"
    "        );";

// Only the index changes between events, so the rows stay nearly the same size throughout the run.
velkor::util::Json payload_for(long i) {
    return velkor::util::Json{{"turn_id", "5b1f4e0c-3d57-4c1e-9a0e-7f3b2a1c9d44"},
                              {"conversation_id", "main"},
                              {"status", "complete"},
                              {"index", i}};
}

// Never returns, so callers can use a result straight after the check that leads here.
[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "ledger_bench: {}\n", message);
    std::exit(1);
}

// Owns one connection and one insert statement, which is prepared once and reused for every
// append.
class BareLoop {
public:
    explicit BareLoop(const std::filesystem::path& file) {
        // NOMUTEX leaves out SQLite's own locking of the connection, so only one thread at a time
        // may use this object.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) die("bare open failed");
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON;");
        // The table has to exist before the insert is prepared, because preparing resolves the
        // table and column names.
        exec(kCreateHarnessEvents);
        exec("PRAGMA journal_mode = WAL;");
        if (sqlite3_prepare_v2(db_, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);", -1, &insert_,
                               nullptr) != SQLITE_OK)
            die("bare prepare failed");
    }
    ~BareLoop() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // unfinalized statements.
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    // A copy would finalize and close the same handles a second time.
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // Serializing the payload and taking the timestamp happen here, inside the timed part. The
    // returned row id is the event_seq, since an INTEGER PRIMARY KEY column is the row id itself.
    std::int64_t append(const std::string& kind, const velkor::util::Json& payload) {
        const std::string text = velkor::util::dump(payload);
        const std::string ts = velkor::util::now_rfc3339();
        sqlite3_bind_text(insert_, 1, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        // No transaction is open around the insert, so SQLITE_DONE means that this row has been
        // committed on its own.
        if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("bare insert failed: ") + sqlite3_errmsg(db_));
        // Without the reset, the next append could not bind new values to the statement.
        sqlite3_reset(insert_);
        return sqlite3_last_insert_rowid(db_);
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    long events = 100000;
    for (int i = 1; i < argc; ++i) {
        // The value is consumed together with its flag. A trailing --events with no value falls
        // through to the error branch.
        if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
            events = std::strtol(argv[++i], nullptr, 10);
        } else {
            die(fmt::format("unknown argument {} (usage: ledger_bench [--events N])", argv[i]));
        }
    }
    // strtol gives 0 for text that is not a number, so such input is refused here too.
    if (events <= 0) die("--events must be a positive number");

    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-ledger-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    double ours_seconds = 0;
    double bare_seconds = 0;
    {
        auto store = velkor::audit::AuditManager::open(dir / "ours.db");
        if (!store) die(store.error().full());
        BareLoop bare(dir / "bare.db");
        const std::string kind = "TurnCompleted";

        // With fewer than 100 events each chunk holds one, so no chunk is empty.
        const long chunks = std::min<long>(100, events);
        long done = 0;
        for (long c = 0; c < chunks; ++c) {
            // Multiplying before dividing spreads the remainder over the chunks and makes the last
            // one end exactly at events. For 250 events in 100 chunks the ends run 2, 5, 7, 10 and
            // so on up to 250.
            const long end = events * (c + 1) / chunks;
            const long begin = done;
            auto t0 = Clock::now();
            for (long i = begin; i < end; ++i)
                if (bare.append(kind, payload_for(i)) != i + 1) die("bare: unexpected row id");
            auto t1 = Clock::now();
            for (long i = begin; i < end; ++i) {
                auto seq = store->append_event(kind, payload_for(i));
                if (!seq) die(seq.error().full());
                // Ids start at 1 and i at 0, so event i must be stored as i + 1. A lost or doubled
                // append shows up at once.
                if (*seq != i + 1) die("ours: unexpected event_seq");
            }
            auto t2 = Clock::now();
            bare_seconds += std::chrono::duration<double>(t1 - t0).count();
            ours_seconds += std::chrono::duration<double>(t2 - t1).count();
            done = end;
        }
    }
    std::error_code ec;
    // The block above has ended, so both databases are closed before their folder is deleted. The
    // error code overload reports a failed removal without throwing.
    std::filesystem::remove_all(dir, ec);

    fmt::print("events: {}\n", events);
    fmt::print("bare:   {:.3f} s ({:.1f} us/append)\n", bare_seconds, bare_seconds * 1e6 / static_cast<double>(events));
    fmt::print("ours:   {:.3f} s ({:.1f} us/append)\n", ours_seconds, ours_seconds * 1e6 / static_cast<double>(events));
    // Above 1 means that AuditManager took longer: 6 s against 5 s prints 1.20.
    fmt::print("ledger_append ratio={:.2f}\n", ours_seconds / bare_seconds);
    return 0;
}
