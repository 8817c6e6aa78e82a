#pragma once
// The records the dispatcher hands to clients and announces on the bus: grants and tracks in
// their wire form, the autonomy and track change notices, and the Atlas document's bound cards
// with their live state.
//
// Grant coverage is never stored: a record asks the store for the covering grant at the moment
// it is built, with the "now" text it is given (the store compares expiry texts with it).

#include "audit/audit_manager.hpp"
#include "events/emitter.hpp"
#include "util/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velkor::rpc {

using util::Json;

inline constexpr std::string_view kToolExecClass = "tool_exec";
inline constexpr std::string_view kToolExecTool = "run_shell_command";
inline constexpr std::string_view kAutonomyClass = "autonomy";
inline constexpr std::string_view kAutonomyTool = "autonomous_dispatch";

// {"charge_max","charge_used","expires_ts","grant_id"}; charge_max null without a limit.
Json grant_wire_json(const audit::GrantRow& grant);

// The track record of one row of AuditManager::tracks_list: "track_id", "name", "vendor_id",
// "position" copied (null where missing), "armed"/"grant" for the covering tool-exec grant and
// "autonomy_armed"/"autonomy" for the covering autonomy grant at `now`. A failed lookup counts as
// no grant.
Json track_wire_json(const audit::AuditManager& audit, const Json& row, std::string_view now);

// The record of a track just created: no grant covers it yet.
Json new_track_wire_json(std::string_view track_id, std::string_view name, std::string_view vendor_id,
                         std::int64_t position);

// Every row in its wire form, in the order given.
Json collect_track_rows(const audit::AuditManager& audit, const std::vector<Json>& rows, std::string_view now);

// Every track in its wire form at `now`, in list order, with its grants, all from one read of
// the ledger (AuditManager::tracks_with_grants). A failed read is an error, never a shorter
// list or a track shown unarmed.
util::Result<Json> read_track_records(const audit::AuditManager& audit, std::string_view now);

// Emits TrackChanged with the current wire form of `track_id`; nothing when the list cannot be
// read or holds no such track.
void emit_track_changed(const events::EventState& events, std::string_view track_id, std::string_view now);

// Emits AutonomyChanged with the track's covering autonomy grant at `now`, or null.
void emit_autonomy_changed(const events::EventState& events, std::string_view track_id, std::string_view now);

// One Atlas card bound to a repository through a connector.
struct BoundCard {
    std::string card_id;       // the card's "id" when it is a text, else empty
    std::string connector_id;  // bind.connectorId, or bind.connector_id when connectorId is absent
    std::string repo;          // bind.repo, owner/name
    bool operator==(const BoundCard&) const = default;
};

// The bound cards of a document in document order (sections, then their cards). Never fails.
std::vector<BoundCard> extract_bound_cards(const Json& document);

// Puts `live` into the first card whose "id" is the text `card_id`; nothing when none matches.
void set_card_live(Json& document, std::string_view card_id, Json live);

// The "live" member of the first card whose "id" is the text `card_id`, or nothing.
const Json* find_card_live(const Json& document, std::string_view card_id);

}  // namespace velkor::rpc
