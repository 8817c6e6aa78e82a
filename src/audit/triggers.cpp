/*
 * Stores triggers and turns one that fires into an admitted turn. Writes run on the shared
 * connection under its mutex, while reads take a lease. A trigger starts as active and is found by
 * triggers_due or follow_triggers_for_source. fire_trigger then burns a grant, admits the turn,
 * stores the events and marks the trigger, all in one transaction, so a failure at any step undoes
 * the earlier ones. A one-shot trigger becomes done when it is marked, and neither lookup finds it
 * again.
 */
#include "audit/store_internal.hpp"

#include "util/time.hpp"

namespace velkor::audit {

using namespace detail;

// --- Triggers ----------------------------------------------------------------------------------

namespace {
// Columns are read by position, so both lookups that pass this reader must select trigger_id,
// track_id, prompt and vendor_id in exactly this order.
Result<TriggerRow> read_trigger(Statement& s) {
    VELKOR_READ(trigger_id, s.text(0));
    VELKOR_READ(track_id, s.text(1));
    VELKOR_READ(prompt, s.text(2));
    VELKOR_READ(vendor_id, s.optional_text(3));
    return TriggerRow{std::move(trigger_id), std::move(track_id), std::move(prompt), std::move(vendor_id)};
}
}  // namespace

// The row starts as 'active', which both lookups require. What when_spec holds depends on kind: a
// time for 'schedule', the id of the followed track for 'follow'.
Status AuditManager::trigger_create(std::string_view trigger_id, std::string_view kind, std::string_view track_id,
                                    std::string_view prompt, std::optional<std::string_view> vendor_id,
                                    std::string_view when_spec) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO triggers (trigger_id, kind, track_id, prompt, vendor_id, when_spec, status, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?, 'active', ?);",
                     "Failed to insert trigger", trigger_id, kind, track_id, prompt, vendor_id, when_spec, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// The number of deleted rows is ignored, so an unknown id also gives success.
Status AuditManager::trigger_delete(std::string_view trigger_id) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "DELETE FROM triggers WHERE trigger_id = ?;", "Failed to delete trigger", trigger_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// Lists triggers in any status, including 'done'. trigger_id breaks ties between equal created_ts
// values, which keeps the order stable between calls.
Result<std::vector<util::Json>> AuditManager::triggers_list() const {
    auto lease = shared_->read();
    return query_rows(lease.db(),
                      "SELECT trigger_id, kind, track_id, prompt, vendor_id, when_spec, status, created_ts, last_fired_ts\n"
                      "             FROM triggers ORDER BY created_ts, trigger_id;",
                      nullptr, "read trigger row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(trigger_id, s.text(0));
                          VELKOR_READ(kind, s.text(1));
                          VELKOR_READ(track_id, s.text(2));
                          VELKOR_READ(prompt, s.text(3));
                          VELKOR_READ(vendor_id, s.optional_text(4));
                          VELKOR_READ(when_spec, s.text(5));
                          VELKOR_READ(status, s.text(6));
                          VELKOR_READ(created_ts, s.text(7));
                          VELKOR_READ(last_fired_ts, s.optional_text(8));
                          // The optional columns get their keys even when they are NULL, so each
                          // row has the same nine keys.
                          util::Json row = util::Json::object();
                          row["trigger_id"] = std::move(trigger_id);
                          row["kind"] = std::move(kind);
                          row["track_id"] = std::move(track_id);
                          row["prompt"] = std::move(prompt);
                          row["vendor_id"] = optional_json(vendor_id);
                          row["when_spec"] = std::move(when_spec);
                          row["status"] = std::move(status);
                          row["created_ts"] = std::move(created_ts);
                          row["last_fired_ts"] = optional_json(last_fired_ts);
                          return row;
                      });
}

// The comparison is between texts, so now must have the same layout and zone as when_spec. A
// when_spec ending in T09:00:00Z is due at T09:05:00Z of the same day, because the text sorts
// lower.
Result<std::vector<TriggerRow>> AuditManager::triggers_due(std::string_view now) const {
    auto lease = shared_->read();
    return query_rows(lease.db(),
                      "SELECT trigger_id, track_id, prompt, vendor_id\n"
                      "             FROM triggers\n"
                      "             WHERE kind = 'schedule' AND status = 'active' AND when_spec <= ?;",
                      nullptr, "read due trigger", read_trigger, now);
}

Result<std::vector<TriggerRow>> AuditManager::follow_triggers_for_source(std::string_view source_track_id) const {
    auto lease = shared_->read();
    return query_rows(lease.db(),
                      "SELECT trigger_id, track_id, prompt, vendor_id\n"
                      "             FROM triggers\n"
                      "             WHERE kind = 'follow' AND status = 'active' AND when_spec = ?;",
                      nullptr, "read follow trigger", read_trigger, source_track_id);
}

namespace {
// Takes no lock itself, so that fire_trigger can call it inside its own transaction; the caller
// must hold the mutex. A trigger that is not one-shot stays active and gets only a new
// last_fired_ts.
Status mark_fired(Connection& db, std::string_view trigger_id, std::string_view fired_ts, bool one_shot) {
    auto r = one_shot ? execute(db, "UPDATE triggers SET status = 'done', last_fired_ts = ? WHERE trigger_id = ?;",
                                "Failed to mark trigger fired (done)", fired_ts, trigger_id)
                      : execute(db, "UPDATE triggers SET last_fired_ts = ? WHERE trigger_id = ?;",
                                "Failed to mark trigger fired", fired_ts, trigger_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}
}  // namespace

Status AuditManager::trigger_mark_fired(std::string_view trigger_id, std::string_view fired_ts, bool one_shot) const {
    std::lock_guard lock(shared_->mutex);
    return mark_fired(shared_->db, trigger_id, fired_ts, one_shot);
}

Result<FireOutcome> AuditManager::fire_trigger(const TriggerFire& fire, const FireEvents& events) const {
    const std::string created = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin fire_trigger transaction"));
    // The grant is burned inside the transaction, so a later failure gives it back.
    auto burned = burn_covering_grant(db, "autonomy", fire.track_id, "autonomous_dispatch", fire.now);
    if (!burned) return util::fail(std::move(burned.error()));
    // No grant: the transaction ends without a write (dropping it rolls back nothing).
    if (!*burned) return FireOutcome{};
    // Skipped stands when the fire carries no turn. The burned grant and the events are still
    // committed then.
    FireOutcome outcome{FireResult::Skipped, std::move(*burned)};
    if (fire.turn) {
        auto admitted = admit_in(db, created, *fire.turn);
        if (!admitted) return util::fail(std::move(admitted.error()));
        // Busy means that the conversation already has a streaming turn. The trigger stays
        // unmarked, so an active one can be found again.
        outcome.result = admitted->turns ? FireResult::Admitted : FireResult::Busy;
        outcome.track = admitted->track;
    }
    // The callback runs under the lock, before the commit, because the events depend on the result
    // and the grant. Its error undoes the whole fire.
    auto stored = events(outcome.result, *outcome.grant);
    if (!stored) return util::fail(std::move(stored.error()));
    if (auto inserted = insert_events(db, created, *stored); !inserted) return util::fail(std::move(inserted.error()));
    if (outcome.result == FireResult::Admitted) {
        if (auto marked = mark_fired(db, fire.trigger_id, fire.now, fire.one_shot); !marked)
            return util::fail(std::move(marked.error()));
    }
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit fire_trigger transaction"));
    return outcome;
}

}  // namespace velkor::audit
