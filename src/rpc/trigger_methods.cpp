/*
 * Creates, lists and deletes triggers in the audit store. Creation checks its input first and
 * writes only when all of it holds, so a refused request leaves no row. Bad input answers invalid
 * parameters, and a failing store answers an internal error.
 */
#include "rpc/trigger_methods.hpp"

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velkor::rpc {

MethodResult handle_trigger_create(const ServerState& state, const Json& params) {
    const std::string kind = params::text_or(params, "kind", "");
    const std::string track_id = params::text_or(params, "track_id", "");
    const std::string prompt = params::text_or(params, "prompt", "");
    // Kept optional, unlike the other fields: without a vendor the trigger is stored with none,
    // not with an empty name.
    const std::optional<std::string> vendor_id = params::text(params, "vendor_id");
    std::string when_spec = params::text_or(params, "when_spec", "");

    if (kind != "schedule" && kind != "follow") return invalid_params("kind must be 'schedule' or 'follow'");
    if (track_id.empty() || prompt.empty() || when_spec.empty())
        return invalid_params("track_id, prompt, when_spec are required");
    // For a follow trigger, when_spec holds the id of the track to follow and is stored as given.
    if (kind == "follow" && when_spec == track_id)
        return invalid_params("a follow trigger cannot target its own source track");
    if (kind == "schedule") {
        // The scheduler compares stored instants as text, which only orders them in one form:
        // UTC with "+00:00" and the fraction as short as it can be. Store every instant so.
        auto at = util::parse_rfc3339_detailed(when_spec);
        if (!at)
            return invalid_params("when_spec must be an RFC 3339 date-time with an offset, such as "
                                  "2026-01-02T09:00:00Z: " + at.error());
        // For example, 2026-01-02T11:00:00+02:00 is stored as 2026-01-02T09:00:00+00:00.
        when_spec = util::format_rfc3339(*at);
    }

    const std::string trigger_id = util::new_uuid_v4();
    std::optional<std::string_view> vendor;
    // A view into vendor_id, which must stay alive until trigger_create returns.
    if (vendor_id) vendor = *vendor_id;
    if (auto stored = state.audit().trigger_create(trigger_id, kind, track_id, prompt, vendor, when_spec); !stored)
        return internal_error(stored.error());
    Json out = ack();
    out["trigger_id"] = trigger_id;
    return out;
}

MethodResult handle_trigger_list(const ServerState& state, const Json&) {
    auto rows = state.audit().triggers_list();
    // A failed read is reported, so an empty array means that there are no triggers.
    if (!rows) return internal_error(rows.error());
    Json out = Json::array();
    for (auto& row : *rows) out.push_back(std::move(row));
    return out;
}

MethodResult handle_trigger_delete(const ServerState& state, const Json& params) {
    const std::string trigger_id = params::text_or(params, "trigger_id", "");
    if (auto deleted = state.audit().trigger_delete(trigger_id); !deleted) return internal_error(deleted.error());
    return ack();
}

}  // namespace velkor::rpc
