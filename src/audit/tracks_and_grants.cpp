/*
 * Stores tracks, prompt presets and grants, and spends the charges of grants. Methods that only
 * read take a lease from shared_->read() and query its connection; methods that write hold
 * shared_->mutex and use shared_->db. A grant starts as active in grant_rearm and later becomes
 * revoked or exhausted; no method here deletes its row. burn_covering_grant does the spending
 * inside a transaction its caller has begun, and grant_check_and_burn and grant_burn_with_turn
 * supply the lock, the transaction and the commit.
 */
#include "audit/store_internal.hpp"

#include "util/time.hpp"
#include "util/uuid.hpp"

#include <unordered_map>

namespace velkor::audit {

using namespace detail;

// --- Tracks and prompt presets -----------------------------------------------------------------

namespace {

// tracks_list and tracks_with_grants share this query and so return the same order. Positions may
// repeat, and track_id then decides: "a" and "b", both at position 2, come out as "a", "b".
constexpr const char* kTracksSql =
    "SELECT track_id, name, vendor_id, position, created_ts FROM tracks\n"
    "             ORDER BY position, track_id;";

// The column numbers follow the SELECT list of kTracksSql, from 0 for track_id to 4 for
// created_ts. A column added in the middle of that list shifts the ones after it, so change both
// together.
Result<util::Json> read_track(Statement& s) {
    VELKOR_READ(track_id, s.text(0));
    VELKOR_READ(name, s.text(1));
    VELKOR_READ(vendor_id, s.text(2));
    VELKOR_READ(position, s.integer(3));
    VELKOR_READ(created_ts, s.text(4));
    util::Json row = util::Json::object();
    row["track_id"] = std::move(track_id);
    row["name"] = std::move(name);
    row["vendor_id"] = std::move(vendor_id);
    row["position"] = position;
    row["created_ts"] = std::move(created_ts);
    return row;
}

}  // namespace

Result<std::vector<util::Json>> AuditManager::tracks_list() const {
    auto lease = shared_->read();
    return query_rows(lease.db(), kTracksSql, nullptr, "Failed to read track row", read_track);
}

Result<bool> AuditManager::track_exists(std::string_view track_id) const {
    auto lease = shared_->read();
    auto count = query_first(lease.db(), "SELECT COUNT(*) FROM tracks WHERE track_id = ?;", nullptr, read_integer,
                             track_id);
    if (!count) return util::fail(std::move(count.error()));
    // COUNT(*) yields one row even when nothing matches, so an unknown track comes back as 0 and
    // gives false; value_or only covers the empty optional.
    return count->value_or(0) > 0;
}

// On a known track_id only name and vendor_id change; position and created_ts keep their first
// values. A track stored at position 2 and upserted with position 5 stays at 2, so the position
// argument counts only for a new track.
Status AuditManager::track_upsert(std::string_view track_id, std::string_view name, std::string_view vendor_id,
                                  std::int64_t position) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO tracks (track_id, name, vendor_id, position, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(track_id) DO UPDATE SET name = excluded.name, vendor_id = excluded.vendor_id;",
                     "Failed to upsert track", track_id, name, vendor_id, position, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// An empty optional means that no track has this id, which is not an error.
Result<std::optional<std::string>> AuditManager::track_vendor(std::string_view track_id) const {
    auto lease = shared_->read();
    return query_first(lease.db(), "SELECT vendor_id FROM tracks WHERE track_id = ?;", "Failed to read track vendor",
                       read_text, track_id);
}

// Returns one past the highest position and does not fill gaps: 0, 1 and 5 give 6. An empty table
// gives 0, because COALESCE turns the missing maximum into -1. The number is not reserved, so
// calling again before the track is stored returns the same one.
Result<std::int64_t> AuditManager::track_next_position() const {
    auto lease = shared_->read();
    auto value = query_first(lease.db(), "SELECT COALESCE(MAX(position), -1) FROM tracks;", nullptr, read_integer);
    if (!value) return util::fail(std::move(value.error()));
    const std::int64_t max = value->value_or(-1);
    // Adding 1 to the largest 64-bit value would be signed overflow, which is undefined in C++, so
    // this case ends in an error before the addition.
    if (max == std::numeric_limits<std::int64_t>::max())
        return util::fail(Error("integer overflow in the next track position").with_code(SQLITE_RANGE));
    return max + 1;
}

Result<std::vector<util::Json>> AuditManager::presets_list() const {
    auto lease = shared_->read();
    return query_rows(lease.db(),
                      "SELECT preset_id, label, prompt, vendor_id, position FROM prompt_presets\n"
                      "             ORDER BY position, preset_id;",
                      nullptr, "Failed to read preset row", [](Statement& s) -> Result<util::Json> {
                          // These numbers follow the SELECT list above, where vendor_id is the one
                          // column read as optional.
                          VELKOR_READ(preset_id, s.text(0));
                          VELKOR_READ(label, s.text(1));
                          VELKOR_READ(prompt, s.text(2));
                          VELKOR_READ(vendor_id, s.optional_text(3));
                          VELKOR_READ(position, s.integer(4));
                          util::Json row = util::Json::object();
                          row["preset_id"] = std::move(preset_id);
                          row["label"] = std::move(label);
                          row["prompt"] = std::move(prompt);
                          // The key is set even when the preset names no vendor, so readers of the
                          // row find the same five keys each time.
                          row["vendor_id"] = optional_json(vendor_id);
                          row["position"] = position;
                          return row;
                      });
}

// Unlike track_upsert, saving a known preset_id overwrites position as well, along with label,
// prompt and vendor_id. A caller that changes one field must therefore pass the current values of
// the others. The time is taken before the lock, so a save that had to wait stores the time of the
// call.
Status AuditManager::preset_save(std::string_view preset_id, std::string_view label, std::string_view prompt,
                                 std::optional<std::string_view> vendor_id, std::int64_t position) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO prompt_presets (preset_id, label, prompt, vendor_id, position, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(preset_id) DO UPDATE SET\n"
                     "                 label = excluded.label,\n"
                     "                 prompt = excluded.prompt,\n"
                     "                 vendor_id = excluded.vendor_id,\n"
                     "                 position = excluded.position,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to save preset", preset_id, label, prompt, vendor_id, position, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<bool> AuditManager::preset_delete(std::string_view preset_id) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "DELETE FROM prompt_presets WHERE preset_id = ?;", "Failed to delete preset",
                     preset_id);
    if (!r) return util::fail(std::move(r.error()));
    // Deleting an unknown id succeeds with false, since no row was changed.
    return *r != 0;
}


// --- Grants ------------------------------------------------------------------------------------

namespace {
// Serves the three grant queries of this file, which must keep the same seven columns in this
// order. The class is not among them, so a caller has to remember which class it asked for.
// charge_max is optional, and without it the number of charges has no limit.
Result<GrantRow> read_grant(Statement& s) {
    VELKOR_READ(grant_id, s.text(0));
    VELKOR_READ(track_id, s.text(1));
    VELKOR_READ(tool_name, s.text(2));
    VELKOR_READ(charge_max, s.optional_integer(3));
    VELKOR_READ(charge_used, s.integer(4));
    VELKOR_READ(expires_ts, s.text(5));
    VELKOR_READ(status, s.text(6));
    return GrantRow{std::move(grant_id), std::move(track_id), std::move(tool_name), charge_max,
                    charge_used,         std::move(expires_ts), std::move(status)};
}
}  // namespace

namespace {
// A grant covers a call while it is active, expires later than the given time and has a charge
// left or no limit. With charge_max 3, a charge_used of 2 still covers and 3 does not; an
// expires_ts equal to the given time does not cover either. The two times are passed as strings
// and compared as such, so both need the same format and offset for text order to be time order.
constexpr const char* kCoveringGrantSql =
    "SELECT grant_id, track_id, tool_name, charge_max, charge_used, expires_ts, status\n"
    "             FROM grants\n"
    "             WHERE track_id = ? AND tool_name = ? AND class = ? AND status = 'active'\n"
    "               AND expires_ts > ?\n"
    "               AND (charge_max IS NULL OR charge_used < charge_max)\n"
    "             LIMIT 1;";
// kCoveringGrantSql for every track at once, in table order.
constexpr const char* kCoveringGrantsOfKindSql =
    "SELECT grant_id, track_id, tool_name, charge_max, charge_used, expires_ts, status\n"
    "             FROM grants\n"
    "             WHERE tool_name = ? AND class = ? AND status = 'active'\n"
    "               AND expires_ts > ?\n"
    "               AND (charge_max IS NULL OR charge_used < charge_max)\n"
    "             ORDER BY rowid;";
}  // namespace

// Replaces the active grants of a track and class with one new grant and returns its id. The
// revocation ignores the tool: re-arming for tool "y" also ends an active grant of the same class
// for tool "x", while grants of other classes stay. Both statements share one transaction, and the
// commit is reached only after both succeeded, so old grants are not given up without a new one in
// their place.
Result<std::string> AuditManager::grant_rearm(std::string_view grant_class, std::string_view track_id,
                                              std::string_view tool_name, std::optional<std::int64_t> charge_max,
                                              std::string_view expires_ts) const {
    std::string grant_id = util::new_uuid_v4();
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // write between the two statements.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_rearm transaction"));
    // This has to run before the insert. Its condition also matches the new row, which would
    // otherwise be revoked as soon as it was minted.
    if (auto r = execute(db,
                         "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                         "             WHERE track_id = ? AND class = ? AND status = 'active';",
                         "Failed to revoke prior grants", now, track_id, grant_class);
        !r)
        return util::fail(std::move(r.error()));
    if (auto r = execute(db,
                         "INSERT INTO grants (grant_id, class, track_id, tool_name, charge_max, charge_used, expires_ts, status, created_ts)\n"
                         "             VALUES (?, ?, ?, ?, ?, 0, ?, 'active', ?);",
                         "Failed to mint grant", grant_id, grant_class, track_id, tool_name, charge_max, expires_ts,
                         now);
        !r)
        return util::fail(std::move(r.error()));
    if (auto s = tx->commit(); !s)
        return util::fail(std::move(s.error()).context("Failed to commit grant_rearm transaction"));
    // The id is handed out only after the commit, so it names a stored grant.
    return grant_id;
}

// Looks without spending a charge. The grant may be used up or revoked by the time the caller acts
// on it, so permission for an actual call has to come from one of the burning methods.
Result<std::optional<GrantRow>> AuditManager::covering_grant(std::string_view grant_class, std::string_view track_id,
                                                             std::string_view tool_name, std::string_view now) const {
    auto lease = shared_->read();
    // The values follow the placeholders of the SQL, where track and tool come before the class,
    // and not the parameter order of this method. They are all strings, so a swap would compile
    // and simply find nothing.
    return query_first(lease.db(), kCoveringGrantSql, "Failed to look up covering grant", read_grant, track_id,
                       tool_name, grant_class, now);
}

// In the result, grants[k] of a track answers kinds[k] and is empty where no grant covers. For 50
// tracks and 2 kinds this takes 3 queries, where a lookup per track and kind would take 101.
Result<std::vector<TrackWithGrants>> AuditManager::tracks_with_grants(std::span<const GrantKind> kinds,
                                                                      std::string_view now) const {
    auto lease = shared_->read();
    auto& db = lease.db();
    // One read transaction: the tracks and their grants come from the same commit.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin tracks_with_grants transaction"));
    auto rows = query_rows(db, kTracksSql, nullptr, "Failed to read track row", read_track);
    if (!rows) return util::fail(std::move(rows.error()));
    std::vector<TrackWithGrants> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(TrackWithGrants{std::move(row), {}});
    // One pass over the grants per kind, however many tracks there are. A track's grant is the
    // first covering one in table order, the one covering_grant finds.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // One empty slot per kind is made up front, so grants[k] can be addressed below even for a
        // track without grants.
        out[i].grants.resize(kinds.size());
        // The map stores places in out, which stay valid because no element is added or removed
        // from here on.
        index.emplace(out[i].row["track_id"].get<std::string>(), i);
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        auto covering = query_rows(db, kCoveringGrantsOfKindSql, "Failed to look up covering grant",
                                   "Failed to look up covering grant", read_grant, kinds[k].tool_name,
                                   kinds[k].grant_class, now);
        if (!covering) return util::fail(std::move(covering.error()));
        for (auto& grant : *covering) {
            auto it = index.find(grant.track_id);
            // Skips a grant whose track has no row in tracks, and one whose slot is already
            // filled. The rows arrive by rowid, so of two covering grants with rowids 4 and 9 the
            // one with 4 is kept.
            if (it == index.end() || out[it->second].grants[k]) continue;
            out[it->second].grants[k] = std::move(grant);
        }
    }
    // Only read: the end of the transaction changes nothing.
    if (auto s = tx->commit(); !s) return util::fail(std::move(s.error()).context("Failed to end tracks_with_grants transaction"));
    return out;
}

// Takes no lock and begins no transaction: the caller must hold the mutex and have an immediate
// transaction open. The new count is worked out here from the row just read and then written as a
// plain value, so another burn in between would be lost. On success the row is returned as it
// stands after the burn.
Result<std::optional<GrantRow>> detail::burn_covering_grant(sqlite::Connection& db, std::string_view grant_class,
                                                            std::string_view track_id, std::string_view tool_name,
                                                            std::string_view now) {
    auto found = query_first(db, kCoveringGrantSql, "Failed to select covering grant", read_grant, track_id, tool_name,
                             grant_class, now);
    if (!found) return util::fail(std::move(found.error()));
    // An empty result means that no grant covers the call. This is a refusal, kept apart from the
    // database error above, and nothing is written.
    if (!*found) return std::optional<GrantRow>{};
    GrantRow row = std::move(**found);
    // With charge_max 3 and charge_used 2, this burn makes it 3 and sets the status to exhausted.
    // The last charge still counts as granted, so callers must go by whether a row came back and
    // not by its status. Without charge_max the count goes on rising and the status stays active.
    row.charge_used += 1;
    if (row.charge_max && row.charge_used >= *row.charge_max) row.status = "exhausted";
    if (auto r = execute(db, "UPDATE grants SET charge_used = ?, status = ? WHERE grant_id = ?;",
                         "Failed to burn grant charge", row.charge_used, row.status, row.grant_id);
        !r)
        return util::fail(std::move(r.error()));
    return std::optional<GrantRow>(std::move(row));
}

// Checks and spends in one step, so two calls cannot both use the last charge. An empty optional
// is a refusal.
Result<std::optional<GrantRow>> AuditManager::grant_check_and_burn(std::string_view grant_class,
                                                                   std::string_view track_id,
                                                                   std::string_view tool_name,
                                                                   std::string_view now) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_check_and_burn transaction"));
    auto burned = burn_covering_grant(db, grant_class, track_id, tool_name, now);
    if (!burned) return util::fail(std::move(burned.error()));
    // A refusal is committed too, although it wrote nothing; only the error text differs. If the
    // commit fails the caller gets the error and not the row, since the charge was not stored.
    if (auto s = tx->commit(); !s) {
        const char* what = *burned ? "Failed to commit grant_check_and_burn transaction"
                                   : "Failed to commit grant_check_and_burn (refusal) transaction";
        return util::fail(std::move(s.error()).context(what));
    }
    return burned;
}

// Spends a charge and stores a conversation turn together. Both are in one transaction, so there
// is neither a paid charge without its turn nor a turn without its charge. A refusal stores no
// turn.
Result<std::optional<GrantRow>> AuditManager::grant_burn_with_turn(std::string_view grant_class,
                                                                   std::string_view track_id,
                                                                   std::string_view tool_name, std::string_view now,
                                                                   std::string_view turn_id, std::string_view role,
                                                                   std::string_view content,
                                                                   std::string_view status) const {
    // The turn gets the time read here, while the caller's now serves only for the expiry check.
    const std::string created = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_burn_with_turn transaction"));
    auto burned = burn_covering_grant(db, grant_class, track_id, tool_name, now);
    if (!burned) return util::fail(std::move(burned.error()));
    if (*burned) {
        // The track's id is stored as the conversation_id. Columns not named here take the
        // defaults of the table. If the insert fails, the method returns before the commit, so the
        // burn above is not committed either.
        if (auto r = execute(db,
                             "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)\n"
                             "             VALUES (?, ?, ?, ?, ?, ?);",
                             "Failed to insert conversation_turn", turn_id, track_id, role, content, status, created);
            !r)
            return util::fail(std::move(r.error()));
    }
    if (auto s = tx->commit(); !s) {
        const char* what = *burned ? "Failed to commit grant_burn_with_turn transaction"
                                   : "Failed to commit grant_burn_with_turn (refusal) transaction";
        return util::fail(std::move(s.error()).context(what));
    }
    return burned;
}

// Ends the active grants of one class on a track, whatever their tool. Having none is also a
// success. Exhausted or already revoked grants do not match, so they keep their status and their
// first revoked_ts.
Status AuditManager::grants_revoke_for_track(std::string_view grant_class, std::string_view track_id) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                     "             WHERE track_id = ? AND class = ? AND status = 'active';",
                     "Failed to revoke grants for track", now, track_id, grant_class);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// Returns the tracks that lost a grant, each once even if it had several, so that the caller knows
// whom the revocation concerned.
Result<std::vector<std::string>> AuditManager::grants_revoke_all_of_class(std::string_view grant_class) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // The tracks must be read before the update: afterwards no grant of the class is active and
    // the list would be empty. The mutex is held across both statements, which keeps the other
    // writing methods here from adding a grant in between.
    auto tracks = query_rows(db, "SELECT DISTINCT track_id FROM grants WHERE class = ? AND status = 'active';", nullptr,
                             "read track_id", read_text, grant_class);
    if (!tracks) return util::fail(std::move(tracks.error()));
    if (auto r = execute(db,
                         "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                         "             WHERE class = ? AND status = 'active';",
                         "Failed to revoke all grants of class", now, grant_class);
        !r)
        return util::fail(std::move(r.error()));
    return tracks;
}

// Goes by the status alone. A grant past its expires_ts is still listed as long as it is marked
// active, although covering_grant no longer finds it. Callers that need usable grants must compare
// the expiry themselves.
Result<std::vector<GrantRow>> AuditManager::grants_active_for_track(std::string_view grant_class,
                                                                    std::string_view track_id) const {
    auto lease = shared_->read();
    return query_rows(lease.db(),
                      "SELECT grant_id, track_id, tool_name, charge_max, charge_used, expires_ts, status\n"
                      "             FROM grants WHERE track_id = ? AND class = ? AND status = 'active';",
                      nullptr, "Failed to read grant row", read_grant, track_id, grant_class);
}

}  // namespace velkor::audit
