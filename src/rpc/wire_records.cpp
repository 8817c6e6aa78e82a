/*
 * Turns grants, track rows and the Atlas document into the JSON that clients see, and sends the
 * change notices built from it. Track records take their shape from track_record, whether the
 * grants come from one lookup per kind (track_wire_json) or from a single read with the rows
 * (read_track_records). The card functions walk sections and then cards, passing over members of
 * the wrong type instead of failing.
 */
#include "rpc/wire_records.hpp"

#include "events/harness_event.hpp"

#include <array>
#include <utility>

namespace velkor::rpc {

namespace {

// Gives a copy, and null also when the row itself is not an object, so a malformed row still
// produces a complete record.
Json member_or_null(const Json& row, const char* name) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(name);
    return it == row.end() ? Json(nullptr) : *it;
}

Json covering_record(const audit::AuditManager& audit, std::string_view grant_class, std::string_view track_id,
                     std::string_view tool, std::string_view now) {
    auto grant = audit.covering_grant(grant_class, track_id, tool, now);
    // The outer test catches a failed lookup, the inner one a lookup that found no grant; both
    // become null here.
    if (!grant || !*grant) return nullptr;
    return grant_wire_json(**grant);
}

// The pointer leads into `value` and is good only while that document lives and the member stays
// in place.
const Json* object_member(const Json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

Json grant_wire_json(const audit::GrantRow& grant) {
    Json out = Json::object();
    out["grant_id"] = grant.grant_id;
    // Presence is tested, not the amount, so a limit of 0 stays 0 and does not turn into null.
    out["charge_max"] = grant.charge_max ? Json(*grant.charge_max) : Json(nullptr);
    out["charge_used"] = grant.charge_used;
    out["expires_ts"] = grant.expires_ts;
    return out;
}

namespace {

Json track_record(const Json& row, Json grant, Json autonomy) {
    Json out = Json::object();
    out["track_id"] = member_or_null(row, "track_id");
    out["name"] = member_or_null(row, "name");
    out["vendor_id"] = member_or_null(row, "vendor_id");
    out["position"] = member_or_null(row, "position");
    // The flag must be read before the grant is moved on the next line; afterwards the variable no
    // longer holds it. The autonomy pair follows the same order.
    out["armed"] = !grant.is_null();
    out["grant"] = std::move(grant);
    out["autonomy_armed"] = !autonomy.is_null();
    out["autonomy"] = std::move(autonomy);
    return out;
}

}  // namespace

Json track_wire_json(const audit::AuditManager& audit, const Json& row, std::string_view now) {
    const Json id = member_or_null(row, "track_id");
    // A missing or non-text id becomes an empty text, and the grant lookups still run with it.
    const std::string track_id = id.is_string() ? id.get<std::string>() : std::string();
    return track_record(row, covering_record(audit, kToolExecClass, track_id, kToolExecTool, now),
                        covering_record(audit, kAutonomyClass, track_id, kAutonomyTool, now));
}

util::Result<Json> read_track_records(const audit::AuditManager& audit, std::string_view now) {
    // The order here fixes the indexes used below: grants[0] is the tool-exec grant and grants[1]
    // the autonomy grant. Change both places together, or one kind would appear under the other's
    // key.
    static constexpr std::array<audit::GrantKind, 2> kKinds{{{kToolExecClass, kToolExecTool},
                                                             {kAutonomyClass, kAutonomyTool}}};
    auto tracks = audit.tracks_with_grants(kKinds, now);
    if (!tracks) return util::fail(std::move(tracks.error()));
    Json out = Json::array();
    for (auto& track : *tracks) {
        auto wire = [](const std::optional<audit::GrantRow>& grant) {
            return grant ? grant_wire_json(*grant) : Json(nullptr);
        };
        out.push_back(track_record(track.row, wire(track.grants[0]), wire(track.grants[1])));
    }
    return out;
}

// Built from the arguments alone, without asking the store. It carries the keys of track_record
// except the two for autonomy.
Json new_track_wire_json(std::string_view track_id, std::string_view name, std::string_view vendor_id,
                         std::int64_t position) {
    Json track = Json::object();
    track["track_id"] = track_id;
    track["name"] = name;
    track["vendor_id"] = vendor_id;
    track["position"] = position;
    track["armed"] = false;
    track["grant"] = nullptr;
    return track;
}

// Each row costs two grant lookups, and a failed one shows the track as unarmed;
// read_track_records avoids both for the full list.
Json collect_track_rows(const audit::AuditManager& audit, const std::vector<Json>& rows, std::string_view now) {
    Json out = Json::array();
    for (const Json& row : rows) out.push_back(track_wire_json(audit, row, now));
    return out;
}

void emit_track_changed(const events::EventState& events, std::string_view track_id, std::string_view now) {
    auto rows = events.audit.tracks_list();
    if (!rows) return;
    for (const Json& row : *rows) {
        const Json* id = object_member(row, "track_id");
        if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != track_id) continue;
        events::emit(events, events::TrackChanged{.track = track_wire_json(events.audit, row, now)});
        // Stops at the first match, so one call emits at most one notice.
        return;
    }
}

// The notice goes out even when the lookup fails, with null as its grant.
void emit_autonomy_changed(const events::EventState& events, std::string_view track_id, std::string_view now) {
    events::emit(events, events::AutonomyChanged{
                             .track_id = std::string(track_id),
                             .autonomy = covering_record(events.audit, kAutonomyClass, track_id, kAutonomyTool, now)});
}

std::vector<BoundCard> extract_bound_cards(const Json& document) {
    std::vector<BoundCard> out;
    const Json* sections = object_member(document, "sections");
    if (sections == nullptr || !sections->is_array()) return out;
    for (const Json& section : *sections) {
        const Json* cards = object_member(section, "cards");
        if (cards == nullptr || !cards->is_array()) continue;
        for (const Json& card : *cards) {
            const Json* bind = object_member(card, "bind");
            if (bind == nullptr) continue;
            const Json* connector = object_member(*bind, "connectorId");
            // The second spelling is tried only when the first is absent: a connectorId that is
            // empty or a number drops the card, even beside a valid connector_id.
            if (connector == nullptr) connector = object_member(*bind, "connector_id");
            if (connector == nullptr || !connector->is_string() || connector->get_ref<const std::string&>().empty())
                continue;
            const Json* repo = object_member(*bind, "repo");
            if (repo == nullptr || !repo->is_string() || repo->get_ref<const std::string&>().empty()) continue;
            const Json* id = object_member(card, "id");
            // A card without a text id is still listed, unlike one lacking a connector or repo.
            out.push_back(BoundCard{
                .card_id = (id != nullptr && id->is_string()) ? id->get<std::string>() : std::string(),
                .connector_id = connector->get<std::string>(),
                .repo = repo->get<std::string>(),
            });
        }
    }
    return out;
}

namespace {

// One walk serves both the writing and the reading caller: Ptr is Json* or const Json* according
// to the document. Each return names that type because a deduced return type must be the same
// throughout.
template <typename Doc>
auto* find_card(Doc& document, std::string_view card_id) {
    using Ptr = decltype(&document);
    if (!document.is_object()) return Ptr{nullptr};
    auto sections = document.find("sections");
    if (sections == document.end() || !sections->is_array()) return Ptr{nullptr};
    for (auto& section : *sections) {
        if (!section.is_object()) continue;
        auto cards = section.find("cards");
        if (cards == section.end() || !cards->is_array()) continue;
        for (auto& card : *cards) {
            if (!card.is_object()) continue;
            auto id = card.find("id");
            if (id != card.end() && id->is_string() && id->template get_ref<const std::string&>() == card_id)
                return &card;
        }
    }
    return Ptr{nullptr};
}

}  // namespace

void set_card_live(Json& document, std::string_view card_id, Json live) {
    // Adds "live" or replaces an earlier one, leaving the card's other members alone. With
    // duplicate ids only the first card changes.
    if (Json* card = find_card(document, card_id)) (*card)["live"] = std::move(live);
}

const Json* find_card_live(const Json& document, std::string_view card_id) {
    const Json* card = find_card(document, card_id);
    // Null stands both for no such card and for a card without "live"; otherwise the pointer leads
    // into `document`.
    return card == nullptr ? nullptr : object_member(*card, "live");
}

}  // namespace velkor::rpc
