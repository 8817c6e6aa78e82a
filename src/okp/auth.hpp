#pragma once
// The authentication frames a server sends after a client's first message (a refusal and an
// acceptance), the recognition of that first message, and the wall-clock reading of capsule
// timestamps.

#include "okp/handshake.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::okp::auth {

// {"reason":...,"retry_allowed":...,"status":"auth_failed"}
std::string create_auth_failure_frame(std::string_view reason, bool retry_allowed);
// {"capabilities":[...],"rtt_bucket":n,"session_id":...,"status":"authenticated","version":1}
std::string create_auth_success_frame(std::string_view session_id, std::uint8_t rtt_bucket,
                                      const std::vector<std::string>& capabilities);

// The capsule, or "failed to parse auth capsule: <reader's message> (expected JSON format)".
std::expected<handshake::OkpCapsule, std::string> parse_auth_capsule(std::span<const std::uint8_t> input);
bool is_auth_frame(std::span<const std::uint8_t> input);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t get_capsule_timestamp();

}  // namespace velkor::okp::auth
