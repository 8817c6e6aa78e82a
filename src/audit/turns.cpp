/*
 * Stores conversation turns from admission to ending, along with checkpoints of answers still
 * being streamed. admit_in writes a complete user row and a streaming assistant row, unless the
 * conversation already has a streaming turn. upsert_checkpoint and append_checkpoint keep partial
 * text until finish_turn_in writes the final row and deletes it. Steps that must succeed together
 * share one immediate transaction on the mutex-guarded connection, while reads take a lease.
 * Events carry the turn_id in their payload, which lets two of the read methods add the reason or
 * proposal a turn ended with.
 */
#include "audit/store_internal.hpp"

#include "util/time.hpp"

#include <algorithm>

namespace velkor::audit {

using namespace detail;

// --- Turns and checkpoints ---------------------------------------------------------------------

Result<Admitted> detail::admit_in(Connection& db, const std::string& now, const TurnAdmission& admission) {
    // The caller must hold the mutex and have a transaction open: this function neither locks nor
    // commits, so that admit and fire_trigger can combine it with their own writes. On an error
    // the caller drops its transaction, which undoes whatever was written here.
    Admitted admitted;
    // The track is created under the conversation's id, so the two share one identifier. This
    // comes before the busy check, which means a new track and its events can be stored even when
    // no turn is admitted.
    if (const auto& track = admission.track) {
        auto created = execute(db,
                               "INSERT INTO tracks (track_id, name, vendor_id, position, created_ts)\n"
                               "             VALUES (?, ?, ?, ?, ?) ON CONFLICT(track_id) DO NOTHING;",
                               "Failed to create track in admit_turn", admission.conversation_id, track->name,
                               track->vendor_id, track->position, now);
        if (!created) return util::fail(std::move(created.error()));
        // A conflict on track_id inserts nothing and counts zero rows, so the flag is true only
        // when this call made the track. The track's events are stored just in that case, and a
        // repeated admission does not log the creation twice.
        admitted.track = *created == 1;
        if (admitted.track) {
            if (auto stored = insert_events(db, now, track->events); !stored) return util::fail(std::move(stored.error()));
        }
    }
    // At most one answer may stream per conversation through this path. The check and the inserts
    // below run in the caller's immediate transaction, so no other connection can write a
    // streaming row between them.
    auto count = query_first(
        db, "SELECT COUNT(*) FROM conversation_turns WHERE conversation_id = ? AND status = 'streaming';",
        "Failed to count streaming turns", read_integer, admission.conversation_id);
    if (!count) return util::fail(std::move(count.error()));
    // Being busy is a normal result and not an error: turns stays false, while track may already
    // be true.
    if (count->value_or(0) > 0) return admitted;
    // The prompt goes in first and is 'complete' from the start. get_turn_rows depends on this
    // order and on the shared time: it looks for the prompt at the rowid just before the answer's,
    // with the same created_ts.
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'user', ?, 'complete', ?, 'operator');",
                         "Failed to insert user turn in admit_turn", admission.user_turn_id,
                         admission.conversation_id, admission.prompt, now);
        !r)
        return util::fail(std::move(r.error()));
    // The answer starts empty and 'streaming'. This status is what blocks a second admission and
    // what finish_turn_in looks for when it may end only a streaming turn.
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'assistant', '', 'streaming', ?, ?);",
                         "Failed to insert assistant turn in admit_turn", admission.assistant_turn_id,
                         admission.conversation_id, now, admission.origin);
        !r)
        return util::fail(std::move(r.error()));
    // Sends are counted per vendor and day. The first send of a day inserts a row with 1, and the
    // conflict branch raises it to 2 for the next.
    if (const auto& send = admission.send) {
        // A refused count is dropped (the statement alone is undone), unless it ended the whole
        // transaction; then the admission fails with it.
        auto counted = execute(db,
                               "INSERT INTO vendor_usage (vendor_id, day_iso, sends) VALUES (?, ?, 1)\n"
                               "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET sends = sends + 1;",
                               "Failed to bump sends", send->vendor_id, send->day);
        // SQLite can roll back the whole transaction on some errors, such as a full disk. The two
        // turn rows would then be gone too, so reporting an admission would be false.
        if (!counted && !db.in_transaction()) return util::fail(std::move(counted.error()));
    }
    admitted.turns = true;
    return admitted;
}

// Appends the events in the order given, all with the same time. It opens no transaction, so the
// caller's must cover the loop, or a failure halfway would leave the earlier events stored. An
// empty span writes nothing and succeeds.
Status detail::insert_events(Connection& db, const std::string& now, std::span<const EndingEvent> events) {
    for (const auto& event : events) {
        if (auto r = execute(db, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);",
                             "Failed to insert harness_event", now, event.kind, event.payload);
            !r)
            return util::fail(std::move(r.error()));
    }
    return {};
}

// Passes no track to admit, so the track flag cannot become true and the one bool tells all: true
// when both rows were written, false when the conversation was busy.
Result<bool> AuditManager::admit_turn(std::string_view conversation_id, std::string_view user_turn_id,
                                      std::string_view prompt, std::string_view assistant_turn_id,
                                      std::string_view origin, std::optional<SendCount> send,
                                      std::span<const EndingEvent> events) const {
    auto admitted = admit(TurnAdmission{conversation_id, user_turn_id, prompt, assistant_turn_id, origin, send}, events);
    if (!admitted) return util::fail(std::move(admitted.error()));
    return admitted->turns;
}

// Wraps admit_in in a transaction of its own. The events passed here belong to the admitted turn
// and are written only if there is one; events about a new track travel inside the admission
// instead.
Result<Admitted> AuditManager::admit(const TurnAdmission& admission, std::span<const EndingEvent> events) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // An immediate transaction takes SQLite's write lock at the start, before the streaming rows
    // are counted. A deferred one would take it only at the first write, after another connection
    // might have changed the count.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin admit_turn transaction"));
    auto admitted = admit_in(db, now, admission);
    if (!admitted) return util::fail(std::move(admitted.error()));
    if (!admitted->turns) {
        // Busy still commits, because admit_in may have created the track. Leaving without a
        // commit would drop that track while the result says it was made.
        if (auto status = tx->commit(); !status)
            return util::fail(std::move(status.error()).context("Failed to commit admit_turn (busy) transaction"));
        return admitted;
    }
    if (auto stored = insert_events(db, now, events); !stored) return util::fail(std::move(stored.error()));
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit admit_turn transaction"));
    return admitted;
}

// Writes a single row with the role and status the caller chooses. Unlike admit_in, it does not
// look for a streaming turn first, and it gives no origin, so that column takes its default.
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
                            std::optional<UsageCharge> charge = std::nullopt,
                            std::optional<std::string_view> finish_reason = std::nullopt) {
    const char* begin_context = only_streaming ? "Failed to begin finish_turn_if_streaming transaction"
                                               : "Failed to begin finish_turn transaction";
    const char* commit_context = only_streaming ? "Failed to commit finish_turn_if_streaming transaction"
                                                : "Failed to commit finish_turn transaction";
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context(begin_context));
    // Missing usage is stored as 0 and not as NULL, so a finished row does not show whether the
    // counts were unknown or really zero.
    const std::int64_t tokens_in = usage ? usage->first : 0;
    const std::int64_t tokens_out = usage ? usage->second : 0;
    // The status condition settles races between two endings. The first changes one row and moves
    // it out of 'streaming'; the second then matches no row and cannot overwrite the stored
    // answer. Without only_streaming, the row is overwritten whatever its status.
    auto changed = only_streaming
                       ? execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ?,\n"
                                 "             finish_reason = ? WHERE turn_id = ? AND status = 'streaming';",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, finish_reason, turn_id)
                       : execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ?,\n"
                                 "             finish_reason = ? WHERE turn_id = ?;",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, finish_reason, turn_id);
    if (!changed) return util::fail(std::move(changed.error()));
    // No matching row is not an error. The result tells the caller whether this call ended the
    // turn, or, for an unconditional write, whether the turn exists.
    const bool won = *changed == 1;
    // Once the final content is stored, the partial text has no more use. A conditional write that
    // changed nothing leaves the checkpoints alone, while an unconditional one clears them even if
    // the turn row does not exist. Both tables must be cleared, since a checkpoint may be spread
    // over a row and its parts.
    if (won || !only_streaming) {
        if (auto r = execute(db, "DELETE FROM turn_checkpoints WHERE turn_id = ?;",
                             "Failed to delete from turn_checkpoints", turn_id);
            !r)
            return util::fail(std::move(r.error()));
        if (auto r = execute(db, "DELETE FROM turn_checkpoint_parts WHERE turn_id = ?;",
                             "Failed to delete from turn_checkpoint_parts", turn_id);
            !r)
            return util::fail(std::move(r.error()));
    }
    // A failed charge fails the whole write (it is undone, and a retry counts the tokens once).
    if (charge) {
        // The charge does not depend on won: it is counted even when another call had already
        // ended the turn.
        if (auto counted = accrue_usage(db, *charge); !counted) return util::fail(std::move(counted.error()));
    }
    // Only the call that changed the row logs the ending, so two competing endings leave one set
    // of events.
    if (won && !events.empty()) {
        if (auto stored = insert_events(db, util::now_rfc3339(), events); !stored)
            return util::fail(std::move(stored.error()));
    }
    if (auto s = tx->commit(); !s) return util::fail(std::move(s.error()).context(commit_context));
    return won;
}

}  // namespace

// Ends the turn only if it is still streaming, without events, a charge or a finish reason. False
// means that another ending came first or that the id is unknown.
Result<bool> AuditManager::finish_turn_if_streaming(std::string_view turn_id, std::string_view status,
                                                    std::string_view content,
                                                    std::optional<std::string_view> reasoning,
                                                    std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    return finish_turn_in(shared_->db, true, turn_id, status, content, reasoning, usage);
}

// The fullest form of the conditional ending. The row, the cleared checkpoints, the charge and the
// events are committed together, so a reader does not see an ended turn whose events are still to
// come.
Result<bool> AuditManager::finish_turn_with_events(std::string_view turn_id, std::string_view status,
                                                   std::string_view content, std::optional<std::string_view> reasoning,
                                                   std::optional<TurnUsage> usage,
                                                   std::span<const EndingEvent> events,
                                                   std::optional<UsageCharge> charge,
                                                   std::optional<std::string_view> finish_reason) const {
    std::lock_guard lock(shared_->mutex);
    return finish_turn_in(shared_->db, true, turn_id, status, content, reasoning, usage, events, charge, finish_reason);
}

// Overwrites the turn even if it has already ended. The flag from finish_turn_in is dropped, so an
// unknown turn_id also gives success.
Status AuditManager::finish_turn(std::string_view turn_id, std::string_view status, std::string_view content,
                                 std::optional<std::string_view> reasoning, std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    auto r = finish_turn_in(shared_->db, false, turn_id, status, content, reasoning, usage);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// Returns the turns of all conversations that still stand as 'streaming', in no defined order. An
// ending written after this read is possible, so a caller that closes them should use a
// conditional finish method.
Result<std::vector<std::string>> AuditManager::open_turns() const {
    auto lease = shared_->read();
    return query_rows(lease.db(), "SELECT turn_id FROM conversation_turns WHERE status = 'streaming';", nullptr,
                      "Failed to read turn_id", read_text);
}

// An unknown turn gives an empty optional, which keeps "no such turn" apart from a failed query.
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

// Reads both columns in one statement, so the content belongs to the status beside it. Two
// separate reads could pair 'streaming' with the text of a turn that ended in between.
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
    "turn_id, role, content, reasoning, status, usage_in, usage_out, created_ts, origin, finish_reason";

// The positions here follow the order of kTurnColumns, so a column added or moved there must
// change here as well.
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
    VELKOR_READ(finish_reason, s.optional_text(9));
    util::Json row = util::Json::object();
    row["turn_id"] = std::move(turn_id);
    row["role"] = std::move(role);
    row["content"] = std::move(content);
    row["reasoning"] = optional_json(reasoning);
    row["status"] = std::move(status);
    // The row is built with its optional keys present even for NULL columns. The keys that
    // with_endings adds, "reason" and "proposal", are there only when an event supplied them.
    row["usage_in"] = optional_json(usage_in);
    row["usage_out"] = optional_json(usage_out);
    row["created_ts"] = std::move(created_ts);
    row["origin"] = optional_json(origin);
    row["finish_reason"] = optional_json(finish_reason);
    return row;
}

// The payload of the turn's newest event of `kind`: what its ending left beside its row. The kind
// stands in the statement's text, not as a parameter, so that SQLite can use the kind's partial
// index by turn id (made when the ledger opens).
Result<std::optional<std::string>> newest_event_of_turn(Connection& db, std::string_view kind,
                                                        const std::string& turn_id) {
    // kind is neither bound nor escaped, so it must be a plain constant without quotes, as the two
    // names passed by with_endings are. The turn id is bound as usual.
    const std::string sql = "SELECT payload FROM harness_events\n"
                            "             WHERE kind = '" + std::string(kind) +
                            "' AND json_extract(payload, '$.turn_id') = ?\n"
                            "             ORDER BY event_seq DESC LIMIT 1;";
    auto payload = query_first(db, sql, "Failed to read the event a turn ended with",
                               [](Statement& s) { return s.optional_text(0); }, turn_id);
    if (!payload) return util::fail(std::move(payload.error()));
    // Two levels of absence become one: no event was found, or the newest event has a NULL
    // payload. Both give an empty optional, and an older event is not tried.
    if (!*payload || !**payload) return std::optional<std::string>();
    return std::optional<std::string>(std::move(***payload));
}

// The stored rows with what their endings' events keep for them. A turn that ended on an error or
// was stopped keeps its cause in the TurnAborted that ended it, not in its own row: it gets it as
// "reason". A turn that ended on a proposal keeps in its row only the text before it; the proposal
// itself (the tool, and its input, masked as the ledger stored it) is in the turn's ToolUse
// event: it gets it as "proposal", as the event gave it. The newest event wins, should there be
// more.
Result<std::vector<util::Json>> with_endings(Connection& db, Result<std::vector<util::Json>> rows) {
    // Takes the query's whole Result so that callers can nest the call; a failed query passes
    // through unchanged. Otherwise the rows are extended in place and keep their order.
    if (!rows) return rows;
    for (auto& row : *rows) {
        const auto& status = row["status"].get_ref<const std::string&>();
        const bool ended_badly = status == "error" || status == "aborted";
        // Turns that ended normally or are still streaming need no event, so the extra query runs
        // only for the three statuses handled here.
        if (!ended_badly && status != "tool_use") continue;
        auto payload = newest_event_of_turn(db, ended_badly ? "TurnAborted" : "ToolUse",
                                            row["turn_id"].get_ref<const std::string&>());
        if (!payload) return util::fail(std::move(payload.error()));
        if (!*payload) continue;
        // Parsing with exceptions turned off gives a discarded value for malformed text. That
        // value is not an object, so one bad payload costs its row the extra key and does not fail
        // the whole list.
        const auto event = util::Json::parse(**payload, nullptr, false);
        if (!event.is_object()) continue;
        if (ended_badly) {
            if (auto reason = event.find("reason"); reason != event.end() && reason->is_string())
                row["reason"] = *reason;
            continue;
        }
        auto name = event.find("tool_name");
        // A proposal needs at least the tool's name. Without it the row keeps its text alone,
        // while a missing tool_use_id or input is merely left out of the proposal.
        if (name == event.end() || !name->is_string()) continue;
        util::Json proposal = {{"tool_name", *name}};
        if (auto id = event.find("tool_use_id"); id != event.end() && id->is_string()) proposal["tool_use_id"] = *id;
        if (auto input = event.find("input"); input != event.end()) proposal["input"] = *input;
        row["proposal"] = std::move(proposal);
    }
    return rows;
}

}  // namespace

Result<std::vector<util::Json>> AuditManager::get_conversation_turns(std::string_view conversation_id) const {
    auto lease = shared_->read();
    // The text is joined once, on the first call, and reused afterwards. C++ makes the setup of a
    // local static thread-safe, so concurrent readers need no lock for it.
    static const std::string sql = "SELECT " + std::string(kTurnColumns) +
                                   "\n             FROM conversation_turns WHERE conversation_id = ? ORDER BY created_ts ASC;";
    return with_endings(lease.db(), query_rows(lease.db(), sql, nullptr, "Failed to read conversation_turn row",
                                                   read_turn_row, conversation_id));
}

// Returns the answer with its prompt, oldest first. For an answer at rowid 42 the inner join tests
// row 41 and the second select adds 42 itself. Asked for a prompt's id, the join matches nothing,
// because it requires the assistant role, and only that one row comes back. An id from another
// conversation gives an empty list.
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
    // The numbered parameters appear several times in the statement but are bound once each:
    // turn_id is ?1 and conversation_id is ?2, so this argument order matters.
    return with_endings(lease.db(), query_rows(lease.db(), sql, nullptr, "Failed to read conversation_turn row",
                                                   read_turn_row, turn_id, conversation_id));
}

// Returns role and content pairs, oldest first, from 'complete' rows only. A prompt is complete
// from its admission, so when its answer failed or is still streaming, the prompt appears without
// an answer. An empty newest means no limit, while 0 gives an empty list.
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
    // With five complete turns and newest set to 2, the query gives the fifth and then the fourth,
    // and the reversal puts the fourth first. Sorting upwards with the same limit would return the
    // first and second instead.
    if (turns) std::reverse(turns->begin(), turns->end());
    return turns;
}

// Here partial_text and partial_reasoning are the whole text so far, whereas append_checkpoint
// takes only what is new. On a conflict the conversation_id of the first write is kept.
Status AuditManager::upsert_checkpoint(std::string_view turn_id, std::string_view conversation_id,
                                       std::string_view partial_text, std::string_view partial_reasoning,
                                       std::uint64_t text_offset, std::uint64_t reasoning_offset) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // The new text and the removal of the old parts must become visible together. With "Hel" in
    // the row and "lo" as a part, storing "Hello" without removing the part would read back as
    // "Hellolo".
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin upsert_checkpoint transaction"));
    auto r = execute(db,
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
    // The whole text replaces whatever was appended before.
    if (auto parts = execute(db, "DELETE FROM turn_checkpoint_parts WHERE turn_id = ?;",
                             "Failed to delete from turn_checkpoint_parts", turn_id);
        !parts)
        return util::fail(std::move(parts.error()));
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit upsert_checkpoint transaction"));
    return {};
}

// Adds only the new piece, so a long answer is not rewritten at each checkpoint. Writing "Hel" and
// then "lo" leaves "Hel" in the row and "lo" as part 1. The offsets are those reached after this
// write and are stored as given, not added up.
Status AuditManager::append_checkpoint(std::string_view turn_id, std::string_view conversation_id,
                                       std::string_view text, std::string_view reasoning, std::uint64_t text_offset,
                                       std::uint64_t reasoning_offset) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // The turn's first write is its checkpoint row; every later one a part after the others.
    // Each is one statement, so a write is stored whole or not at all.
    auto first = execute(db,
                         "INSERT INTO turn_checkpoints (turn_id, conversation_id, partial_text, partial_reasoning, text_offset, reasoning_offset, updated_ts)\n"
                         "             VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(turn_id) DO NOTHING;",
                         "Failed to upsert turn_checkpoint", turn_id, conversation_id, text, reasoning,
                         Unsigned{text_offset}, Unsigned{reasoning_offset}, now);
    if (!first) return util::fail(std::move(first.error()));
    // One inserted row means that this was the turn's first piece, now stored in full. Going on
    // would store the same piece again as a part.
    if (*first == 1) return {};
    // The aggregate gives one row even when the turn has no parts: MAX is then NULL, COALESCE
    // makes it 0, and the first part gets number 1. After parts 1 and 2 the next gets 3. Numbering
    // from 1 leaves 0 for the checkpoint row when the text is read back.
    auto part = execute(db,
                        "INSERT INTO turn_checkpoint_parts (turn_id, part, partial_text, partial_reasoning, text_offset, reasoning_offset, updated_ts)\n"
                        "             SELECT ?, COALESCE(MAX(part), 0) + 1, ?, ?, ?, ?, ? FROM turn_checkpoint_parts WHERE turn_id = ?;",
                        "Failed to append turn_checkpoint part", turn_id, text, reasoning, Unsigned{text_offset},
                        Unsigned{reasoning_offset}, now, turn_id);
    if (!part) return util::fail(std::move(part.error()));
    return {};
}

// Parts count only through the join with their checkpoint row, so the first piece found is the row
// itself, as part 0. Without that row the result is an empty optional, even if parts exist.
Result<std::optional<TurnCheckpoint>> AuditManager::get_turn_checkpoint(std::string_view turn_id) const {
    auto lease = shared_->read();
    // The row and its parts in one statement, so one snapshot: the texts joined in order, the
    // offsets of the last write.
    auto pieces = query_rows(
        lease.db(),
        "SELECT partial_text, partial_reasoning, text_offset, reasoning_offset FROM (\n"
        "             SELECT 0 AS part, partial_text, partial_reasoning, text_offset, reasoning_offset\n"
        "                 FROM turn_checkpoints WHERE turn_id = ?1\n"
        "             UNION ALL\n"
        "             SELECT p.part, p.partial_text, p.partial_reasoning, p.text_offset, p.reasoning_offset\n"
        "                 FROM turn_checkpoint_parts p JOIN turn_checkpoints c ON c.turn_id = p.turn_id\n"
        "                 WHERE p.turn_id = ?1)\n"
        "             ORDER BY part",
        nullptr, nullptr,
        [](Statement& s) -> Result<TurnCheckpoint> {
            VELKOR_READ(text, s.text(0));
            VELKOR_READ(reasoning, s.text(1));
            VELKOR_READ(text_offset, s.unsigned_integer(2));
            VELKOR_READ(reasoning_offset, s.unsigned_integer(3));
            return TurnCheckpoint{std::move(text), std::move(reasoning), text_offset, reasoning_offset};
        },
        turn_id);
    if (!pieces) return util::fail(std::move(pieces.error()));
    if (pieces->empty()) return std::optional<TurnCheckpoint>{};
    TurnCheckpoint whole = std::move(pieces->front());
    // Starts at 1 because the first piece has already been moved into whole. Texts are appended
    // but offsets replaced: pieces "Hel" with text offset 3 and "lo" with 5 give "Hello" with 5,
    // not 8.
    for (std::size_t i = 1; i < pieces->size(); ++i) {
        auto& piece = (*pieces)[i];
        whole.partial_text += piece.partial_text;
        whole.partial_reasoning += piece.partial_reasoning;
        whole.text_offset = piece.text_offset;
        whole.reasoning_offset = piece.reasoning_offset;
    }
    return std::optional<TurnCheckpoint>(std::move(whole));
}

}  // namespace velkor::audit
