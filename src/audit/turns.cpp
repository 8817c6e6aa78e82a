#include "audit/store_internal.hpp"

#include "util/time.hpp"

#include <algorithm>

namespace velkor::audit {

using namespace detail;

// --- Turns and checkpoints ---------------------------------------------------------------------

Result<bool> AuditManager::admit_turn(std::string_view conversation_id, std::string_view user_turn_id,
                                      std::string_view prompt, std::string_view assistant_turn_id,
                                      std::string_view origin, std::optional<SendCount> send) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin admit_turn transaction"));
    auto count = query_first(
        db, "SELECT COUNT(*) FROM conversation_turns WHERE conversation_id = ? AND status = 'streaming';",
        "Failed to count streaming turns", read_integer, conversation_id);
    if (!count) return util::fail(std::move(count.error()));
    if (count->value_or(0) > 0) {
        if (auto status = tx->commit(); !status)
            return util::fail(std::move(status.error()).context("Failed to commit admit_turn (busy) transaction"));
        return false;
    }
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'user', ?, 'complete', ?, 'operator');",
                         "Failed to insert user turn in admit_turn", user_turn_id, conversation_id, prompt, now);
        !r)
        return util::fail(std::move(r.error()));
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'assistant', '', 'streaming', ?, ?);",
                         "Failed to insert assistant turn in admit_turn", assistant_turn_id, conversation_id, now,
                         origin);
        !r)
        return util::fail(std::move(r.error()));
    if (send) {
        // A refused count is dropped (the statement alone is undone), unless it ended the whole
        // transaction; then the admission fails with it.
        auto counted = execute(db,
                               "INSERT INTO vendor_usage (vendor_id, day_iso, sends) VALUES (?, ?, 1)\n"
                               "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET sends = sends + 1;",
                               "Failed to bump sends", send->vendor_id, send->day);
        if (!counted && !db.in_transaction()) return util::fail(std::move(counted.error()));
    }
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit admit_turn transaction"));
    return true;
}

Status AuditManager::insert_turn(std::string_view turn_id, std::string_view conversation_id, std::string_view role,
                                 std::string_view content, std::string_view status) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?);",
                     "Failed to insert conversation_turn", turn_id, conversation_id, role, content, status, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

namespace {

// The shared body of the terminal writes. `events` are appended to the event log in the same
// transaction when this write changes the row.
Result<bool> finish_turn_in(Connection& db, bool only_streaming, std::string_view turn_id, std::string_view status,
                            std::string_view content, std::optional<std::string_view> reasoning,
                            std::optional<TurnUsage> usage, std::span<const EndingEvent> events = {},
                            std::optional<UsageCharge> charge = std::nullopt) {
    const char* begin_context = only_streaming ? "Failed to begin finish_turn_if_streaming transaction"
                                               : "Failed to begin finish_turn transaction";
    const char* commit_context = only_streaming ? "Failed to commit finish_turn_if_streaming transaction"
                                                : "Failed to commit finish_turn transaction";
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context(begin_context));
    const std::int64_t tokens_in = usage ? usage->first : 0;
    const std::int64_t tokens_out = usage ? usage->second : 0;
    auto changed = only_streaming
                       ? execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ?\n"
                                 "             WHERE turn_id = ? AND status = 'streaming';",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, turn_id)
                       : execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ? WHERE turn_id = ?;",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, turn_id);
    if (!changed) return util::fail(std::move(changed.error()));
    const bool won = *changed == 1;
    if (won || !only_streaming) {
        if (auto r = execute(db, "DELETE FROM turn_checkpoints WHERE turn_id = ?;",
                             "Failed to delete from turn_checkpoints", turn_id);
            !r)
            return util::fail(std::move(r.error()));
    }
    // A failed charge fails the whole write (it is undone, and a retry counts the tokens once).
    if (charge) {
        if (auto counted = accrue_usage(db, *charge); !counted) return util::fail(std::move(counted.error()));
    }
    if (won && !events.empty()) {
        const std::string now = util::now_rfc3339();
        for (const auto& event : events) {
            if (auto r = execute(db, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);",
                                 "Failed to insert harness_event", now, event.kind, event.payload);
                !r)
                return util::fail(std::move(r.error()));
        }
    }
    if (auto s = tx->commit(); !s) return util::fail(std::move(s.error()).context(commit_context));
    return won;
}

}  // namespace

Result<bool> AuditManager::finish_turn_if_streaming(std::string_view turn_id, std::string_view status,
                                                    std::string_view content,
                                                    std::optional<std::string_view> reasoning,
                                                    std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    return finish_turn_in(shared_->db, true, turn_id, status, content, reasoning, usage);
}

Result<bool> AuditManager::finish_turn_with_events(std::string_view turn_id, std::string_view status,
                                                   std::string_view content, std::optional<std::string_view> reasoning,
                                                   std::optional<TurnUsage> usage,
                                                   std::span<const EndingEvent> events,
                                                   std::optional<UsageCharge> charge) const {
    std::lock_guard lock(shared_->mutex);
    return finish_turn_in(shared_->db, true, turn_id, status, content, reasoning, usage, events, charge);
}

Status AuditManager::finish_turn(std::string_view turn_id, std::string_view status, std::string_view content,
                                 std::optional<std::string_view> reasoning, std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    auto r = finish_turn_in(shared_->db, false, turn_id, status, content, reasoning, usage);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::vector<std::string>> AuditManager::open_turns() const {
    auto lease = shared_->read();
    return query_rows(lease.db(), "SELECT turn_id FROM conversation_turns WHERE status = 'streaming';", nullptr,
                      "Failed to read turn_id", read_text);
}

Result<std::optional<std::string>> AuditManager::turn_status(std::string_view turn_id) const {
    auto lease = shared_->read();
    return query_first(lease.db(), "SELECT status FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to look up turn status", read_text, turn_id);
}

Result<std::optional<std::string>> AuditManager::turn_origin(std::string_view turn_id) const {
    auto lease = shared_->read();
    return query_first(lease.db(), "SELECT origin FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to read turn origin", read_text, turn_id);
}

Result<std::optional<std::pair<std::string, std::string>>> AuditManager::turn_status_and_content(
    std::string_view turn_id) const {
    auto lease = shared_->read();
    return query_first(
        lease.db(), "SELECT status, content FROM conversation_turns WHERE turn_id = ?;",
        "Failed to look up turn status/content",
        [](Statement& s) -> Result<std::pair<std::string, std::string>> {
            VELKOR_READ(status, s.text(0));
            VELKOR_READ(content, s.text(1));
            return std::pair{std::move(status), std::move(content)};
        },
        turn_id);
}

Result<std::optional<std::string>> AuditManager::conversation_id_for_turn(std::string_view turn_id) const {
    auto lease = shared_->read();
    return query_first(lease.db(), "SELECT conversation_id FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to look up conversation_id for turn", read_text, turn_id);
}

namespace {

// The columns of a conversation row as the clients read it, and the row as they get it.
constexpr std::string_view kTurnColumns =
    "turn_id, role, content, reasoning, status, usage_in, usage_out, created_ts, origin";

Result<util::Json> read_turn_row(Statement& s) {
    VELKOR_READ(turn_id, s.text(0));
    VELKOR_READ(role, s.text(1));
    VELKOR_READ(content, s.text(2));
    VELKOR_READ(reasoning, s.optional_text(3));
    VELKOR_READ(status, s.text(4));
    VELKOR_READ(usage_in, s.optional_integer(5));
    VELKOR_READ(usage_out, s.optional_integer(6));
    VELKOR_READ(created_ts, s.text(7));
    VELKOR_READ(origin, s.optional_text(8));
    util::Json row = util::Json::object();
    row["turn_id"] = std::move(turn_id);
    row["role"] = std::move(role);
    row["content"] = std::move(content);
    row["reasoning"] = optional_json(reasoning);
    row["status"] = std::move(status);
    row["usage_in"] = optional_json(usage_in);
    row["usage_out"] = optional_json(usage_out);
    row["created_ts"] = std::move(created_ts);
    row["origin"] = optional_json(origin);
    return row;
}

}  // namespace

Result<std::vector<util::Json>> AuditManager::get_conversation_turns(std::string_view conversation_id) const {
    auto lease = shared_->read();
    static const std::string sql = "SELECT " + std::string(kTurnColumns) +
                                   "\n             FROM conversation_turns WHERE conversation_id = ? ORDER BY created_ts ASC;";
    return query_rows(lease.db(), sql, nullptr, "Failed to read conversation_turn row", read_turn_row,
                      conversation_id);
}

Result<std::vector<util::Json>> AuditManager::get_turn_rows(std::string_view conversation_id,
                                                          std::string_view turn_id) const {
    auto lease = shared_->read();
    // An admission writes the prompt and the answer's row one after the other, in one commit and
    // with one time: the row just before an answer, when it is a prompt of that time, is its own.
    static const std::string sql =
        "SELECT " + std::string(kTurnColumns) +
        "\n             FROM conversation_turns WHERE rowid IN (\n"
        "                 SELECT p.rowid FROM conversation_turns a JOIN conversation_turns p\n"
        "                     ON p.rowid = a.rowid - 1 AND p.conversation_id = a.conversation_id\n"
        "                        AND p.role = 'user' AND p.created_ts = a.created_ts\n"
        "                     WHERE a.turn_id = ?1 AND a.conversation_id = ?2 AND a.role = 'assistant'\n"
        "                 UNION ALL\n"
        "                 SELECT rowid FROM conversation_turns WHERE turn_id = ?1 AND conversation_id = ?2)\n"
        "             ORDER BY rowid ASC;";
    return query_rows(lease.db(), sql, nullptr, "Failed to read conversation_turn row", read_turn_row, turn_id,
                      conversation_id);
}

Result<std::vector<std::pair<std::string, std::string>>> AuditManager::turns_for_conversation(
    std::string_view conversation_id, std::optional<std::uint64_t> newest) const {
    const auto read_turn = [](Statement& s) -> Result<std::pair<std::string, std::string>> {
        VELKOR_READ(role, s.text(0));
        VELKOR_READ(content, s.text(1));
        return std::pair{std::move(role), std::move(content)};
    };
    auto lease = shared_->read();
    if (!newest)
        return query_rows(lease.db(),
                          "SELECT role, content FROM conversation_turns\n"
                          "             WHERE conversation_id = ? AND status = 'complete'\n"
                          "             ORDER BY created_ts ASC, rowid ASC;",
                          nullptr, "Failed to read conversation_turn row", read_turn, conversation_id);
    // Only the newest turns are read (newest first, through the conversation index), then put
    // back in their order. Turns admitted together share a time-stamp; the row order breaks ties.
    auto turns = query_rows(lease.db(),
                            "SELECT role, content FROM conversation_turns\n"
                            "             WHERE conversation_id = ? AND status = 'complete'\n"
                            "             ORDER BY created_ts DESC, rowid DESC LIMIT ?;",
                            nullptr, "Failed to read conversation_turn row", read_turn, conversation_id,
                            Unsigned{*newest});
    if (turns) std::reverse(turns->begin(), turns->end());
    return turns;
}

Status AuditManager::upsert_checkpoint(std::string_view turn_id, std::string_view conversation_id,
                                       std::string_view partial_text, std::string_view partial_reasoning,
                                       std::uint64_t text_offset, std::uint64_t reasoning_offset) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO turn_checkpoints (turn_id, conversation_id, partial_text, partial_reasoning, text_offset, reasoning_offset, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(turn_id) DO UPDATE SET\n"
                     "                 partial_text = excluded.partial_text,\n"
                     "                 partial_reasoning = excluded.partial_reasoning,\n"
                     "                 text_offset = excluded.text_offset,\n"
                     "                 reasoning_offset = excluded.reasoning_offset,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to upsert turn_checkpoint", turn_id, conversation_id, partial_text, partial_reasoning,
                     Unsigned{text_offset}, Unsigned{reasoning_offset}, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::optional<TurnCheckpoint>> AuditManager::get_turn_checkpoint(std::string_view turn_id) const {
    auto lease = shared_->read();
    return query_first(
        lease.db(),
        "SELECT partial_text, partial_reasoning, text_offset, reasoning_offset FROM turn_checkpoints WHERE turn_id = ?",
        nullptr,
        [](Statement& s) -> Result<TurnCheckpoint> {
            VELKOR_READ(text, s.text(0));
            VELKOR_READ(reasoning, s.text(1));
            VELKOR_READ(text_offset, s.unsigned_integer(2));
            VELKOR_READ(reasoning_offset, s.unsigned_integer(3));
            return TurnCheckpoint{std::move(text), std::move(reasoning), text_offset, reasoning_offset};
        },
        turn_id);
}

}  // namespace velkor::audit
