#pragma once
// The user interface's event connection to the in-process daemon: the connect that queues the
// stored events the caller has not seen and returns the state snapshot, and the event pull.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::bridge {

// "daemon not started" before the daemon has published its state, "daemon failed: <why>" when its
// start-up failed, else the state snapshot.
std::string bridge_connect(std::uint64_t last_event_seq);

// The next event text of the installed connection; waits as long as needed. A `BridgeDown`
// event reports "not connected", "daemon stopped" (also when the daemon was started again since:
// the connection follows the stopped one), "daemon failed: <why>" or "daemon connection closed".
std::string bridge_next_event();

// The stored payload with "event_seq" set (members in key order); text that is not JSON is
// returned unchanged.
std::string inject_event_seq(std::string_view payload, std::int64_t seq);

}  // namespace velkor::bridge
