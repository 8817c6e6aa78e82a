/*
 * Declares the data passed through a resumption and the functions that act on it. A ResumeRequest
 * goes from client to server as bytes, and the reply is a variant of ResumeGrant or Rejected with
 * its own encoding. A grant can then be turned into a session. The attempt tracker stands apart
 * from these calls: callers have to record, query and reset it themselves.
 */
#pragma once
// Resuming an earlier session: the 48-byte request, the 3- or 9-byte answer, the same-network
// check, the session rebuilt from an accepted resumption and a counter of attempts per session.

#include "okp/fingerprint.hpp"
#include "okp/session_store.hpp"

#include <map>
#include <optional>
#include <variant>

namespace velkor::okp::resume {

using session_store::SessionId;

struct ResumeRequest {
    SessionId session_id;
    std::array<std::uint8_t, 16> nonce{};
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ms = 0;

    static ResumeRequest make(SessionId id, std::uint64_t sequence);
    [[nodiscard]] std::array<std::uint8_t, 48> encode() const;
    static std::optional<ResumeRequest> decode(std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool is_timestamp_valid(std::uint64_t max_age_secs) const;
};

// These values are sent as the second byte of a rejection, so they must stay stable. The decoder
// accepts the run 0x01 to 0x07; a new reason outside it would arrive as InternalError until that
// range is widened.
enum class ResumeRejectionReason : std::uint8_t {
    SessionNotFound = 0x01,
    FingerprintMismatch = 0x02,
    InvalidSessionState = 0x03,
    TimestampTooOld = 0x04,
    ServerDraining = 0x05,
    TooManyAttempts = 0x06,
    VersionMismatch = 0x07,
    InternalError = 0xFF,
};
[[nodiscard]] std::string_view to_string(ResumeRejectionReason r);

struct ResumeGrant {
    session_store::WsSessionRecord record;
    fingerprint::ConnectionFingerprint fingerprint;
    MonoTime resumed_at;
    session::Endpoint peer;
    SessionId new_session_id;
    // The one field of the grant that survives encoding.
    std::uint64_t sequence = 0;
};

struct Rejected {
    ResumeRejectionReason reason;
    // Sent as a single byte of 0 or 1; on reading, any nonzero byte counts as true.
    bool retry_allowed;
};

using ResumeResponse = std::variant<ResumeGrant, Rejected>;

[[nodiscard]] std::vector<std::uint8_t> encode_resume_response(const ResumeResponse& response);
[[nodiscard]] std::optional<ResumeResponse> decode_resume_response(std::span<const std::uint8_t> bytes);

// True when the two addresses lie in different networks (IPv4: first two octets; IPv6: first six).
[[nodiscard]] bool verify_fingerprint(const session_store::WsSessionRecord& record,
                                      const fingerprint::ConnectionFingerprint& fp);

[[nodiscard]] session::AuthenticatedSession create_session_from_resume(const ResumeGrant& grant, const WsConfig& config,
                                                                       MonoClock clock = system_mono_clock());

// Holds no lock, so concurrent use needs outside synchronisation. Entries stay until reset or
// cleanup is called, so something has to call cleanup regularly to bound memory.
class ResumeAttemptTracker {
public:
    explicit ResumeAttemptTracker(MonoClock clock = system_mono_clock()) : clock_(std::move(clock)) {}
    [[nodiscard]] std::uint32_t attempt_count(const SessionId& id) const;
    void record_attempt(const SessionId& id);
    [[nodiscard]] bool is_rate_limited(const SessionId& id, std::uint32_t max_attempts) const;
    void reset(const SessionId& id);
    std::size_t cleanup(std::chrono::nanoseconds max_age);

private:
    MonoClock clock_;
    std::map<SessionId, std::uint32_t> attempts_;
    // Has the same keys as attempts_; cleanup walks this map alone and would miss a count without
    // a time here.
    std::map<SessionId, MonoTime> last_attempt_;
};

}  // namespace velkor::okp::resume
