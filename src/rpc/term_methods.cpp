/*
 * Builds one wire entry from the parameters of a terminal command, emits it as an event and
 * acknowledges the call.
 */
#include "rpc/term_methods.hpp"

namespace velkor::rpc {

MethodResult handle_term_log(const ServerState& state, const Json& params) {
    events::WireEntry entry;
    entry.turn_id = params::text(params, "turn_id");
    entry.method = "term.exec";
    const auto exit_code = params::int64(params, "exit_code");
    const bool timed_out = params::boolean(params, "timed_out").value_or(false);
    entry.ms = params::int64(params, "ms").value_or(0);
    // The timeout outranks the exit code: timed_out with code 0 still gives "timed_out". Without a
    // code the status is "unknown"; code 2 gives "error".
    if (timed_out) entry.status = "timed_out";
    else if (!exit_code) entry.status = "unknown";
    else entry.status = *exit_code == 0 ? "completed" : "error";
    entry.ts = now_text(state);
    state.emit(events::WireAppended{.entry = std::move(entry)});
    return ack();
}

}  // namespace velkor::rpc
