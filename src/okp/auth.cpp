/*
 * Builds the JSON replies to a client's authentication message and recognises that message by
 * parsing it as a capsule. Recognition goes no further than the capsule reader: nothing is
 * decrypted here, so a parsed capsule is not yet an authenticated client.
 */
#include "okp/auth.hpp"

#include "util/json.hpp"

#include <chrono>

namespace velkor::okp::auth {

std::string create_auth_failure_frame(std::string_view reason, bool retry_allowed) {
    util::Json j = util::Json::object();
    j["status"] = "auth_failed";
    j["reason"] = std::string(reason);
    j["retry_allowed"] = retry_allowed;
    return util::dump(j);
}

std::string create_auth_success_frame(std::string_view session_id, std::uint8_t rtt_bucket,
                                      const std::vector<std::string>& capabilities) {
    util::Json j = util::Json::object();
    j["status"] = "authenticated";
    j["session_id"] = std::string(session_id);
    j["rtt_bucket"] = rtt_bucket;
    j["capabilities"] = capabilities;
    j["version"] = 1;
    return util::dump(j);
}

std::expected<handshake::OkpCapsule, std::string> parse_auth_capsule(std::span<const std::uint8_t> input) {
    auto capsule = handshake::read_okp_capsule(input);
    if (!capsule) return std::unexpected("failed to parse auth capsule: " + capsule.error() + " (expected JSON format)");
    return capsule;
}

// Runs the full parse and drops the result; a caller that needs the capsule should call
// parse_auth_capsule once instead.
bool is_auth_frame(std::span<const std::uint8_t> input) { return parse_auth_capsule(input).has_value(); }

std::uint64_t get_capsule_timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count would turn into a huge number in the unsigned cast.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velkor::okp::auth
