// The schema of the ledger file: versions 1 to 4, applied in one transaction.

#include "audit/audit_manager.hpp"
#include "util/sqlite.hpp"
#include "util/time.hpp"

#include <utility>

namespace velkor::audit::migrations {
namespace {

// Runs one statement; its failure becomes the step's context text over the SQLite error.
Status step(sqlite::Connection& db, const char* sql, const char* context) {
    // The context goes on top of the error, so a caller reads which step failed first and still
    // reaches SQLite's own message and result code beneath it.
    if (auto status = db.exec(sql); !status) return util::fail(std::move(status.error()).context(context));
    return {};
}

// A one-statement step with one bound text parameter.
Status step_with_text(sqlite::Connection& db, const char* sql, std::string_view value, const char* context) {
    // The value is bound as parameter 1 and not pasted into the SQL, so its characters cannot
    // change the statement. The SQL must contain exactly the one placeholder: with none, the bind
    // fails and the step with it.
    auto stmt = db.prepare(sql);
    if (!stmt) return util::fail(std::move(stmt.error()).context(context));
    if (auto status = stmt->bind(1, value); !status) return util::fail(std::move(status.error()).context(context));
    if (auto status = stmt->run(); !status) return util::fail(std::move(status.error()).context(context));
    return {};
}

// Evaluates the expression once and, on failure, returns its error from the enclosing function.
// The do/while wrapper makes it a single statement, so it can stand as the body of an unbraced if,
// as it does in cascade. The long variable name keeps it from hiding a name used inside the
// expression. It adds no context, because step and step_with_text have already done so.
#define VELKOR_TRY(expr)                                                \
    do {                                                                \
        if (auto velkor_status_ = (expr); !velkor_status_)              \
            return util::fail(std::move(velkor_status_.error()));       \
    } while (false)

// These tables are what a version 1 file holds, and later steps build on them. A file already past
// version 1 skips this function, so a column added here would reach new files but not old ones.
// New columns belong in a later step, as origin and finish_reason do.
Status version_1(sqlite::Connection& db) {
    // AUTOINCREMENT makes SQLite remember the highest number handed out, so an event number is not
    // reused even after the newest rows are deleted. A plain INTEGER PRIMARY KEY would hand such
    // numbers out again.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS harness_events (\n"
                    "            event_seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                    "            ts TEXT NOT NULL,\n"
                    "            kind TEXT NOT NULL,\n"
                    "            payload TEXT NOT NULL\n"
                    "        );",
                    "Failed to create harness_events table"));
    // With turn_id as the primary key, a turn has at most one row here. What is appended after
    // that first write goes to turn_checkpoint_parts from version 4 on.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS turn_checkpoints (\n"
                    "            turn_id TEXT PRIMARY KEY,\n"
                    "            conversation_id TEXT NOT NULL,\n"
                    "            partial_text TEXT NOT NULL,\n"
                    "            partial_reasoning TEXT NOT NULL DEFAULT '',\n"
                    "            text_offset INTEGER NOT NULL,\n"
                    "            reasoning_offset INTEGER NOT NULL,\n"
                    "            updated_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create turn_checkpoints table"));
    // The reasoning and the two usage columns may be NULL, since a turn is stored before its
    // answer, and so its token counts, are known.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS conversation_turns (\n"
                    "            turn_id TEXT PRIMARY KEY,\n"
                    "            conversation_id TEXT NOT NULL,\n"
                    "            role TEXT NOT NULL,\n"
                    "            content TEXT NOT NULL,\n"
                    "            reasoning TEXT,\n"
                    "            status TEXT NOT NULL,\n"
                    "            usage_in INTEGER,\n"
                    "            usage_out INTEGER,\n"
                    "            created_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create conversation_turns table"));
    // The CHECK admits no id but 1, and the primary key admits it once, so the table holds at most
    // one row.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS atlas_state (\n"
                    "            id INTEGER PRIMARY KEY CHECK (id=1),\n"
                    "            json TEXT NOT NULL,\n"
                    "            updated_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create atlas_state table"));
    // A connector starts as 'unchecked' with a NULL checked_ts, so a row that has had no health
    // check can be told from one that has.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS connectors (\n"
                    "            connector_id TEXT PRIMARY KEY,\n"
                    "            name TEXT NOT NULL,\n"
                    "            kind TEXT NOT NULL,\n"
                    "            base_url TEXT NOT NULL,\n"
                    "            health TEXT NOT NULL DEFAULT 'unchecked',\n"
                    "            checked_ts TEXT\n"
                    "        );",
                    "Failed to create connectors table"));
    // Recording the version comes last in the step and is a plain INSERT: running the step on a
    // file that already has this number fails on the primary key instead of passing silently.
    VELKOR_TRY(step(db, "INSERT INTO schema_version (version) VALUES (1);", "Failed to insert schema_version"));
    return {};
}

Status version_2(sqlite::Connection& db) {
    // Read once, so the seeded main track and the backfilled tracks carry the same creation time.
    const std::string now = util::now_rfc3339();
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS tracks (\n"
                    "            track_id TEXT PRIMARY KEY,\n"
                    "            name TEXT NOT NULL,\n"
                    "            vendor_id TEXT NOT NULL DEFAULT 'deepseek',\n"
                    "            position INTEGER NOT NULL,\n"
                    "            created_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create tracks table"));
    // The main track takes position 0, and the backfill below numbers from 1, so the two do not
    // collide. OR IGNORE leaves a main track that is already there as it is.
    VELKOR_TRY(step_with_text(db,
                              "INSERT OR IGNORE INTO tracks (track_id, name, vendor_id, position, created_ts)\n"
                              "             VALUES ('main', 'MAIN', 'deepseek', 0, ?);",
                              now, "Failed to seed main track"));
    // Gives each conversation found in the turns a track of its own, named by its id. Grouping
    // comes before the window function, so the tracks are numbered by each conversation's earliest
    // row. With rows 1 'b', 2 'main', 3 'a', 4 'b', the result is 'b' at position 1 and 'a' at
    // position 2; 'main' is left out because it was seeded above.
    VELKOR_TRY(step_with_text(db,
                              "INSERT OR IGNORE INTO tracks (track_id, name, vendor_id, position, created_ts)\n"
                              "             SELECT conversation_id, conversation_id, 'deepseek',\n"
                              "                    ROW_NUMBER() OVER (ORDER BY MIN(rowid)),\n"
                              "                    ?\n"
                              "             FROM conversation_turns\n"
                              "             WHERE conversation_id <> 'main'\n"
                              "             GROUP BY conversation_id;",
                              now, "Failed to backfill tracks from conversation_turns"));
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS prompt_presets (\n"
                    "            preset_id TEXT PRIMARY KEY,\n"
                    "            label TEXT NOT NULL,\n"
                    "            prompt TEXT NOT NULL,\n"
                    "            vendor_id TEXT,\n"
                    "            position INTEGER NOT NULL,\n"
                    "            updated_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create prompt_presets table"));
    // A NULL charge_max stands for a grant without a charge limit, while charge_used still counts.
    // Revoking sets the status and revoked_ts and keeps the row.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS grants (\n"
                    "            grant_id TEXT PRIMARY KEY,\n"
                    "            class TEXT NOT NULL,\n"
                    "            track_id TEXT NOT NULL,\n"
                    "            tool_name TEXT NOT NULL,\n"
                    "            charge_max INTEGER,\n"
                    "            charge_used INTEGER NOT NULL DEFAULT 0,\n"
                    "            expires_ts TEXT NOT NULL,\n"
                    "            status TEXT NOT NULL DEFAULT 'active',\n"
                    "            created_ts TEXT NOT NULL,\n"
                    "            revoked_ts TEXT\n"
                    "        );",
                    "Failed to create grants table"));
    // A NULL max_tokens_day means that no daily limit is set, which differs from a limit of 0.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS vendor_budgets (\n"
                    "            vendor_id TEXT PRIMARY KEY,\n"
                    "            muted INTEGER NOT NULL DEFAULT 0,\n"
                    "            max_tokens_day INTEGER,\n"
                    "            updated_ts TEXT NOT NULL\n"
                    "        );",
                    "Failed to create vendor_budgets table"));
    // The key pairs vendor and day, so counters start afresh with each new day_iso and earlier
    // days stay readable.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS vendor_usage (\n"
                    "            vendor_id TEXT NOT NULL,\n"
                    "            day_iso TEXT NOT NULL,\n"
                    "            usage_in INTEGER NOT NULL DEFAULT 0,\n"
                    "            usage_out INTEGER NOT NULL DEFAULT 0,\n"
                    "            sends INTEGER NOT NULL DEFAULT 0,\n"
                    "            rejections INTEGER NOT NULL DEFAULT 0,\n"
                    "            PRIMARY KEY (vendor_id, day_iso)\n"
                    "        );",
                    "Failed to create vendor_usage table"));
    VELKOR_TRY(step(db, "INSERT INTO schema_version (version) VALUES (2);", "Failed to insert schema_version 2"));
    return {};
}

Status version_3(sqlite::Connection& db) {
    // The notes inside this literal are SQL comments, which run to the end of their line. The \n
    // after each one must stay, or the rest of the statement would become part of the comment.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS triggers (\n"
                    "            trigger_id TEXT PRIMARY KEY,\n"
                    "            kind TEXT NOT NULL,              -- 'schedule' | 'follow'\n"
                    "            track_id TEXT NOT NULL,          -- target track that fires\n"
                    "            prompt TEXT NOT NULL,\n"
                    "            vendor_id TEXT,                  -- NULL: the target track's bound vendor\n"
                    "            when_spec TEXT NOT NULL,         -- schedule: RFC 3339 fire time; follow: source track id\n"
                    "            status TEXT NOT NULL DEFAULT 'active', -- active | done | disabled\n"
                    "            created_ts TEXT NOT NULL,\n"
                    "            last_fired_ts TEXT\n"
                    "        );",
                    "Failed to create triggers table"));
    // SQLite has no IF NOT EXISTS for a column, so a second run would fail; the version check in
    // cascade and the shared transaction keep it to one run per file. A NOT NULL column added to a
    // table needs a non-NULL default, and rows from before this step read as 'operator'.
    VELKOR_TRY(step(db, "ALTER TABLE conversation_turns ADD COLUMN origin TEXT NOT NULL DEFAULT 'operator';",
                    "Failed to add origin column to conversation_turns"));
    VELKOR_TRY(step(db, "INSERT INTO schema_version (version) VALUES (3);", "Failed to insert schema_version 3"));
    return {};
}

// Checkpoints grow by appending what a turn streamed since its last one (a part per write), so a
// long answer's checkpoints write bytes in proportion to its length; the first write of a turn
// stays its turn_checkpoints row, which a file of an earlier version already holds whole. And a
// turn remembers why its vendor ended the answer when that was not a plain end ("length": cut
// at the token limit).
Status version_4(sqlite::Connection& db) {
    // The key (turn_id, part) lets one turn have many pieces and refuses two pieces with the same
    // number. The offsets are stored per piece, beside the text they belong to.
    VELKOR_TRY(step(db,
                    "CREATE TABLE IF NOT EXISTS turn_checkpoint_parts (\n"
                    "            turn_id TEXT NOT NULL,\n"
                    "            part INTEGER NOT NULL,\n"
                    "            partial_text TEXT NOT NULL,\n"
                    "            partial_reasoning TEXT NOT NULL DEFAULT '',\n"
                    "            text_offset INTEGER NOT NULL,\n"
                    "            reasoning_offset INTEGER NOT NULL,\n"
                    "            updated_ts TEXT NOT NULL,\n"
                    "            PRIMARY KEY (turn_id, part)\n"
                    "        );",
                    "Failed to create turn_checkpoint_parts table"));
    // Nullable and without a default, so turns stored before this step read as NULL, which says
    // that no special ending was recorded.
    VELKOR_TRY(step(db, "ALTER TABLE conversation_turns ADD COLUMN finish_reason TEXT;",
                    "Failed to add finish_reason column to conversation_turns"));
    VELKOR_TRY(step(db, "INSERT INTO schema_version (version) VALUES (4);", "Failed to insert schema_version 4"));
    return {};
}

// Finds the highest version recorded and runs the steps above it in ascending order. It must run
// inside the caller's transaction, since it neither begins nor commits one and a failure midway
// relies on the rollback.
Status cascade(sqlite::Connection& db) {
    VELKOR_TRY(step(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY);",
                    "Failed to create schema_version table"));
    // An unreadable version counts as 0.
    std::int64_t version = 0;
    // MAX over an empty table is NULL, which COALESCE turns into 0, so a new file runs every step.
    // Taking the maximum works because each step adds its own row and leaves the earlier ones.
    if (auto stmt = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version")) {
        if (auto row = stmt->step(); row && *row) {
            if (auto value = stmt->integer(0)) version = *value;
        }
    }
    // The version read above is not updated between the steps; each condition alone decides
    // whether its step is due. A file at 2 skips the first two and runs version_3 and version_4,
    // and a file at 4 or higher runs none and succeeds. The order matters, since version_3 alters
    // a table made by version_1.
    if (version <= 0) VELKOR_TRY(version_1(db));
    if (version <= 1) VELKOR_TRY(version_2(db));
    if (version <= 2) VELKOR_TRY(version_3(db));
    if (version <= 3) VELKOR_TRY(version_4(db));
    return {};
}

#undef VELKOR_TRY

}  // namespace

// Brings the ledger file to the newest schema, or leaves it as it was. SQLite rolls back table
// creation and alteration like row changes, so a failure in version_4 also undoes a version_3 run
// in the same call. The connection must not already be inside a transaction, because BEGIN does
// not nest.
Status run_migrations(sqlite::Connection& connection) {
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return util::fail(std::move(transaction.error()).context("Failed to begin migration transaction"));
    // Any failure leaves the scope with the transaction open, which rolls it back.
    if (auto status = cascade(connection); !status) return status;
    // A failed commit is reported like a failed step. If the connection is still inside the
    // transaction then, leaving the scope rolls it back.
    if (auto status = transaction->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit migrations"));
    return {};
}

}  // namespace velkor::audit::migrations
