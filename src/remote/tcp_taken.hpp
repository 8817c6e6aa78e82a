#pragma once
// How much of what a TCP connection sent its peer has taken (acknowledged), so that a wait on a
// write can tell a client that still reads, however slowly, from one whose connection stays full.

#include <cstdint>
#include <optional>

namespace velkor::remote {

// The bytes the peer of the TCP socket `fd` has acknowledged so far; nothing when the socket
// does not say (not TCP, or a kernel without the count).
[[nodiscard]] std::optional<std::uint64_t> bytes_taken_by_peer(int fd);
// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet (sent or not);
// nothing when the socket does not say.
[[nodiscard]] std::optional<std::uint64_t> bytes_not_taken_by_peer(int fd);

}  // namespace velkor::remote
