/*
 * Gives tracks a limited right to run on their own, and takes it back. Arming and disarming
 * require a known track, write to the store, and emit the change event only once the write
 * succeeded; freezing revokes by class and emits one event for each track the store returns. The
 * shared class constant links them: what arming grants is what the other two revoke.
 */
#include "rpc/autonomy_methods.hpp"

#include "rpc/grants_methods.hpp"
#include "rpc/wire_records.hpp"

namespace velkor::rpc {

namespace {

constexpr std::int64_t kDefaultAutonomyTtlSecs = 3'600;
constexpr const char* kMaxRunsMessage =
    "max_runs is required and must be a positive integer — autonomy is never unbounded";
constexpr const char* kTtlMessage = "ttl_secs must be a positive integer";

bool track_known(const ServerState& state, const std::string& track_id) {
    auto known = state.audit().track_exists(track_id);
    return known && *known;
}

}  // namespace

MethodResult handle_autonomy_arm(const ServerState& state, const Json& params) {
    const std::string track_id = params::text_or(params, "track_id", "");
    if (!track_known(state, track_id)) return invalid_params("Unknown track_id " + track_id);
    const auto max_runs = params::int64(params, "max_runs");
    // There is no default: a missing, non-integer, zero or negative value is refused.
    if (!max_runs || *max_runs < 1) return invalid_params(kMaxRunsMessage);
    std::int64_t ttl_secs = kDefaultAutonomyTtlSecs;
    // Only an absent ttl_secs gets the default of 3600 seconds; one that is given but unusable,
    // such as 0, is refused instead of being replaced.
    if (params::present(params, "ttl_secs")) {
        auto given = params::int64(params, "ttl_secs");
        if (!given || *given < 1) return invalid_params(kTtlMessage);
        ttl_secs = *given;
    }
    // A positive ttl can still yield no expiry text, and is then refused before anything is
    // written.
    auto expires_ts = expiry_text(state.now(), ttl_secs);
    if (!expires_ts) return invalid_params(kTtlMessage);

    auto grant_id = state.audit().grant_rearm(kAutonomyClass, track_id, kAutonomyTool, *max_runs, *expires_ts);
    if (!grant_id) return internal_error(grant_id.error());
    emit_autonomy_changed(*state.event_state(), track_id, now_text(state));

    Json out = ack();
    out["grant_id"] = *grant_id;
    out["expires_ts"] = *expires_ts;
    out["max_runs"] = *max_runs;
    return out;
}

MethodResult handle_autonomy_disarm(const ServerState& state, const Json& params) {
    const std::string track_id = params::text_or(params, "track_id", "");
    if (!track_known(state, track_id)) return invalid_params("Unknown track_id " + track_id);
    if (auto revoked = state.audit().grants_revoke_for_track(kAutonomyClass, track_id); !revoked)
        return internal_error(revoked.error());
    emit_autonomy_changed(*state.event_state(), track_id, now_text(state));
    return ack();
}

MethodResult handle_autonomy_freeze(const ServerState& state, const Json&) {
    auto tracks = state.audit().grants_revoke_all_of_class(kAutonomyClass);
    if (!tracks) return internal_error(tracks.error());
    // One timestamp for all events, so tracks frozen together show the same time.
    const std::string now = now_text(state);
    for (const auto& track_id : *tracks) emit_autonomy_changed(*state.event_state(), track_id, now);
    Json out = ack();
    // May be 0: freezing when the store returns no track still succeeds.
    out["frozen_tracks"] = tracks->size();
    return out;
}

}  // namespace velkor::rpc
