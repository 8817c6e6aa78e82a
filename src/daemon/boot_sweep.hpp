#pragma once
// Two one-shot maintenance steps of the daemon start: the router's default connector, and the
// closing of every turn that an earlier run left streaming.

#include "audit/audit_manager.hpp"
#include "events/emitter.hpp"
#include "rpc/vendor_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::daemon {

inline constexpr std::string_view kSweepReason = "daemon restart";
inline constexpr std::string_view kServerLogTarget = "velkor_server";

// Writes the connector "rookwell" (name "Rookwell", kind "rookwell", the loopback base URL) when
// no stored row has that id. A stored row is never replaced: when the list cannot be read the
// seed is skipped (and logged), since the row it cannot see may hold the user's settings.
void seed_default_connectors(const audit::AuditManager& store);

// Ends every turn still marked streaming as "aborted" with reason "daemon restart". The turn's
// checkpointed text (and reasoning) becomes its content and the event's partial text, so what was
// streamed before the process ended is kept. Each turn that this call ended gets one durable
// `TurnAborted`; a turn another writer ended first gets nothing. Failures are logged; the turns
// whose end could not be written (a full disk) are answered, for sweep_again.
std::vector<std::string> sweep_open_turns(const events::EventState& state);

// Tries the ends of `turns` (left by sweep_open_turns) again, with growing pauses, until every
// one is written or ended otherwise: their conversations stop answering busy as soon as the disk
// takes writes again. Runs until then, or until stopped.
boost::asio::awaitable<void> sweep_again(std::shared_ptr<const events::EventState> state,
                                         std::vector<std::string> turns);

}  // namespace velkor::daemon
