/*
 * Keeps the list of connectors with their last reported health, and a single Atlas document stored
 * as text. Definition and health of a connector are written by separate methods, so that neither
 * overwrites the other's columns. Writers serialize on shared_->mutex, and readers use a lease
 * from shared_->read().
 */
#include "audit/store_internal.hpp"

#include "util/time.hpp"

namespace velkor::audit {

using namespace detail;

// --- Connectors and the Atlas document ---------------------------------------------------------

Result<std::vector<util::Json>> AuditManager::connectors_list() const {
    auto lease = shared_->read();
    // The query has no ORDER BY, so callers must not rely on the order of the connectors.
    return query_rows(lease.db(), "SELECT connector_id, name, kind, base_url, health, checked_ts FROM connectors;",
                      nullptr, "Failed to map connector row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(connector_id, s.text(0));
                          VELKOR_READ(name, s.text(1));
                          VELKOR_READ(kind, s.text(2));
                          VELKOR_READ(base_url, s.text(3));
                          VELKOR_READ(health, s.text(4));
                          VELKOR_READ(checked_ts, s.optional_text(5));
                          util::Json row = util::Json::object();
                          row["connector_id"] = std::move(connector_id);
                          row["name"] = std::move(name);
                          row["kind"] = std::move(kind);
                          row["base_url"] = std::move(base_url);
                          row["health"] = std::move(health);
                          // The key is left out when the column is NULL, so readers must test for
                          // its presence rather than for a null value.
                          if (checked_ts) row["checked_ts"] = std::move(*checked_ts);
                          return row;
                      });
}

// On conflict, health and checked_ts are not in the update list, so editing a connector keeps its
// last health result. A new row gets the column defaults for both.
Status AuditManager::connectors_upsert(std::string_view connector_id, std::string_view name, std::string_view kind,
                                       std::string_view base_url) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO connectors (connector_id, name, kind, base_url) VALUES (?, ?, ?, ?)\n"
                     "             ON CONFLICT(connector_id) DO UPDATE SET name = excluded.name, kind = excluded.kind, base_url = excluded.base_url;",
                     "Failed to upsert connector", connector_id, name, kind, base_url);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// Only updates: an unknown connector_id matches no row, creates none and still returns success,
// because the row count is not examined.
Status AuditManager::connectors_set_health(std::string_view connector_id, std::string_view health) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "UPDATE connectors SET health = ?, checked_ts = ? WHERE connector_id = ?;",
                     "Failed to update connector health", health, now, connector_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::optional<std::string>> AuditManager::atlas_get() const {
    auto lease = shared_->read();
    // The document lives in the row with id 1, the same id atlas_set writes. Before the first
    // atlas_set there is no such row and the optional is empty.
    return query_first(lease.db(), "SELECT json FROM atlas_state WHERE id = 1;", nullptr, read_text);
}

// The text is stored as given, without being parsed, and replaces the previous document as a
// whole.
Status AuditManager::atlas_set(std::string_view json) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO atlas_state (id, json, updated_ts) VALUES (1, ?, ?)\n"
                     "             ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_ts = excluded.updated_ts;",
                     "Failed to upsert atlas_state", json, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

}  // namespace velkor::audit
