/*
 * Arming a track stores a grant with an expiry and an optional bound on runs, and each executed
 * tool result is charged to that grant in the same ledger step that stores its turn. Disarming
 * revokes the track's grants, after which an executed result is refused. The handlers share no
 * state but the ledger, where the grants are found by kToolExecClass and the track id. Events go
 * out after the ledger call they report on, so a failed call announces no change.
 */
#include "rpc/grants_methods.hpp"

#include "rpc/wire_records.hpp"
#include "util/uuid.hpp"

#include <chrono>

namespace velkor::rpc {

namespace {

// Four hours, used when the caller names no ttl_secs.
constexpr std::int64_t kDefaultArmTtlSecs = 14'400;
constexpr const char* kArmTtlMessage = "ttl_secs must be a positive integer — no unbounded arm exists";

bool track_known(const ServerState& state, const std::string& track_id) {
    auto known = state.audit().track_exists(track_id);
    return known && *known;  // a failed check counts as an unknown track
}

}  // namespace

std::optional<std::string> expiry_text(util::SystemTime now, std::int64_t ttl_secs) {
    using namespace std::chrono;
    if (ttl_secs <= 0) return std::nullopt;
    // The room left is measured before anything is added, because now plus a huge ttl_secs would
    // overflow the clock's count.
    const auto headroom = duration_cast<seconds>(util::SystemTime::max() - now).count();
    // Beyond year 9999 the four-digit year of the text form would break text ordering too.
    const auto last = sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};
    // Dropping the fraction of now is harmless: at 23:59:00.5 on the last day the room is 59
    // seconds, and adding 59 gives 23:59:59.5, still in year 9999, while 60 is refused.
    const auto text_headroom = duration_cast<seconds>(last - time_point_cast<seconds>(now)).count();
    if (ttl_secs >= headroom || ttl_secs > text_headroom) return std::nullopt;
    return util::format_rfc3339(now + seconds{ttl_secs});
}

// The text is joined by hand to fix the member order, and only output needs escaping by dump. For
// true, 0 and "ok" it gives {"executed":true,"exit_code":0,"output":"ok"}; without an exit code
// that member is left out, not written as null.
std::string tool_result_content(bool executed, std::optional<std::int64_t> exit_code, const Json& output) {
    std::string out = executed ? R"({"executed":true)" : R"({"executed":false)";
    if (exit_code) out += ",\"exit_code\":" + std::to_string(*exit_code);
    out += ",\"output\":";
    out += util::dump(output);
    out += '}';
    return out;
}

MethodResult handle_track_arm(const ServerState& state, const Json& params) {
    const std::string track_id = params::text_or(params, "track_id", "");
    if (!track_known(state, track_id)) return invalid_params("Unknown track_id " + track_id);

    std::int64_t ttl_secs = kDefaultArmTtlSecs;
    // A ttl_secs that is given but unusable, such as 0, is refused and does not fall back to the
    // default, so the caller never gets a lifetime it did not ask for.
    if (params::present(params, "ttl_secs")) {
        auto given = params::int64(params, "ttl_secs");
        if (!given || *given < 1) return invalid_params(kArmTtlMessage);
        ttl_secs = *given;
    }
    const std::optional<std::int64_t> max_runs = params::int64(params, "max_runs");

    const auto now = state.now();
    // A positive ttl_secs can still fail here, when the expiry would lie beyond what the clock or
    // the text form can hold.
    auto expires_ts = expiry_text(now, ttl_secs);
    if (!expires_ts) return invalid_params(kArmTtlMessage);

    auto grant_id = state.audit().grant_rearm(kToolExecClass, track_id, kToolExecTool, max_runs, *expires_ts);
    if (!grant_id) return internal_error(grant_id.error());
    emit_track_changed(*state.event_state(), track_id, now_text(state));

    Json out = ack();
    out["grant_id"] = *grant_id;
    out["expires_ts"] = *expires_ts;
    return out;
}

MethodResult handle_track_disarm(const ServerState& state, const Json& params) {
    const std::string track_id = params::text_or(params, "track_id", "");
    if (!track_known(state, track_id)) return invalid_params("Unknown track_id " + track_id);
    // Only a failed call is an error; the value it returns is not looked at, so the answer is the
    // same whatever was revoked.
    if (auto revoked = state.audit().grants_revoke_for_track(kToolExecClass, track_id); !revoked)
        return internal_error(revoked.error());
    emit_track_changed(*state.event_state(), track_id, now_text(state));
    return ack();
}

MethodResult handle_tool_result(const ServerState& state, const Json& params) {
    const std::string turn_id = params::text_or(params, "turn_id", "");
    const std::string tool_use_id = params::text_or(params, "tool_use_id", "");
    // A missing output becomes null, so the stored content and the event have an output member in
    // either case.
    const Json* output_member = params::member(params, "output");
    const Json output = output_member != nullptr ? *output_member : Json(nullptr);
    const std::optional<std::int64_t> exit_code = params::int64(params, "exit_code");
    const std::optional<bool> executed = params::boolean(params, "executed");
    // This flag decides whether a run is charged, so a guess could charge for a tool that never
    // ran or let a run go uncounted.
    if (!executed) return invalid_params("executed (bool) is required — never inferred");

    auto conversation = state.audit().conversation_id_for_turn(turn_id);
    if (!conversation) return internal_error(conversation.error());
    // Two layers are unpacked: the outer one is a failed ledger call, the inner one a turn the
    // ledger does not know.
    if (!*conversation) return invalid_params("Unknown turn_id " + turn_id);
    // The conversation id serves as the track id for the grant and the events; the reference
    // points into conversation, which must outlive it.
    const std::string& track_id = **conversation;

    const std::string content = tool_result_content(*executed, exit_code, output);
    const std::string result_turn_id = util::new_uuid_v4();
    if (*executed) {
        // The charge and the turn land together or not at all.
        auto grant = state.audit().grant_burn_with_turn(kToolExecClass, track_id, kToolExecTool, now_text(state),
                                                      result_turn_id, "user", content, "complete");
        if (!grant) return internal_error(grant.error());
        // No grant could be charged, so the result is not stored; clients get the rejection event
        // and the caller the not_armed error.
        if (!*grant) {
            state.emit(events::ToolExecRejected{
                                         .turn_id = turn_id, .tool_use_id = tool_use_id, .reason = "not_armed"});
            return std::unexpected(RpcError::not_armed());
        }
        // Every charge is told, not only the last: the track's count of runs is the operator's
        // view of the bound, whichever client sent the result.
        emit_track_changed(*state.event_state(), track_id, now_text(state));
    } else if (auto inserted = state.audit().insert_turn(result_turn_id, track_id, "user", content, "complete");
               !inserted) {
        return internal_error(inserted.error());
    }
    // Reached by executed and declined results alike, once the turn is stored; turn_id names the
    // turn that asked for the tool, not the new result_turn_id.
    state.emit(events::ToolResult{.turn_id = turn_id, .tool_use_id = tool_use_id, .output = output});
    return ack();
}

}  // namespace velkor::rpc
