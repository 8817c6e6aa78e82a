/*
 * Converts resume requests and answers to and from bytes, rebuilds a session from a grant and
 * counts attempts per session id. A request is made with a new nonce and the current time,
 * encoded, and decoded on the other side, where its age is a separate question for
 * is_timestamp_valid. An answer is either a grant or a rejection, told apart by its first byte.
 * The attempt tracker keeps two maps that are changed together, so its methods must preserve
 * matching keys.
 */
#include "okp/resume.hpp"

#include "crypto/primitives.hpp"

namespace velkor::okp::resume {
namespace {

std::uint64_t wall_millis() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Clamped because a time before 1970 would otherwise wrap to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

ResumeRequest ResumeRequest::make(SessionId id, std::uint64_t sequence) {
    return ResumeRequest{id, crypto::random_array<16>(), sequence, wall_millis()};
}

// Layout: session id at 0, sequence at 16, nonce at 24, timestamp in milliseconds at 40. Both
// integers go out low byte first, and decode relies on the same offsets.
std::array<std::uint8_t, 48> ResumeRequest::encode() const {
    std::array<std::uint8_t, 48> out{};
    const auto id = session_id.bytes();
    std::copy(id.begin(), id.end(), out.begin());
    for (std::size_t i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
    for (std::size_t i = 0; i < 8; ++i) out[40 + i] = static_cast<std::uint8_t>(timestamp_ms >> (8 * i));
    return out;
}

// Needs 48 bytes and ignores any beyond them. Only the length is checked here; the contents,
// including the timestamp, are taken as they come.
std::optional<ResumeRequest> ResumeRequest::decode(std::span<const std::uint8_t> b) {
    if (b.size() < 48) return std::nullopt;
    ResumeRequest r;
    std::array<std::uint8_t, 16> id{};
    std::copy(b.begin(), b.begin() + 16, id.begin());
    r.session_id = SessionId::from_bytes(id);
    r.sequence = crypto::get_le(b.data() + 16, 8);
    std::copy(b.begin() + 24, b.begin() + 40, r.nonce.begin());
    r.timestamp_ms = crypto::get_le(b.data() + 40, 8);
    return r;
}

bool ResumeRequest::is_timestamp_valid(std::uint64_t max_age_secs) const {
    const std::uint64_t now = wall_millis();
    const std::uint64_t age = now > timestamp_ms ? now - timestamp_ms : 0;
    // max_age_secs * 1000 without wrapping.
    if (max_age_secs > UINT64_MAX / 1000) return true;
    // Strictly less: with a limit of 30 seconds an age of 29999 ms passes and 30000 ms does not,
    // and a limit of 0 refuses every request.
    return age < max_age_secs * 1000;
}

std::string_view to_string(ResumeRejectionReason r) {
    switch (r) {
        case ResumeRejectionReason::SessionNotFound: return "session not found";
        case ResumeRejectionReason::FingerprintMismatch: return "fingerprint mismatch - re-authentication required";
        case ResumeRejectionReason::InvalidSessionState: return "session in invalid state";
        case ResumeRejectionReason::TimestampTooOld: return "request timestamp too old";
        case ResumeRejectionReason::ServerDraining: return "server is draining connections";
        case ResumeRejectionReason::TooManyAttempts: return "too many resume attempts";
        case ResumeRejectionReason::VersionMismatch: return "protocol version mismatch";
        case ResumeRejectionReason::InternalError: return "internal error";
    }
    // Reached only when the value matches no enumerator, which a cast from a raw byte could
    // produce.
    return "internal error";
}

// Of a grant only the sequence is sent, as eight bytes after the 0x01 marker. A rejection is the
// marker 0x00, the reason code and a retry flag.
std::vector<std::uint8_t> encode_resume_response(const ResumeResponse& response) {
    if (const auto* g = std::get_if<ResumeGrant>(&response)) {
        std::vector<std::uint8_t> out{0x01};
        crypto::put_le(out, g->sequence, 8);
        return out;
    }
    const auto& r = std::get<Rejected>(response);
    return {0x00, static_cast<std::uint8_t>(r.reason), static_cast<std::uint8_t>(r.retry_allowed ? 1 : 0)};
}

std::optional<ResumeResponse> decode_resume_response(std::span<const std::uint8_t> b) {
    if (b.empty()) return std::nullopt;
    if (b[0] == 0x00 && b.size() >= 3) {
        const std::uint8_t code = b[1];
        // The range is checked before the cast so that the enum holds a known value. Code 0x09
        // becomes InternalError, and so does 0xFF, which is that reason's own code.
        const auto reason = code >= 0x01 && code <= 0x07 ? static_cast<ResumeRejectionReason>(code)
                                                         : ResumeRejectionReason::InternalError;
        return ResumeResponse{Rejected{reason, b[2] != 0}};
    }
    if (b[0] == 0x01 && b.size() >= 9) {
        // The wire carries nothing but the sequence, so the other grant fields are filled in
        // locally: the current time, the unspecified IPv4 address with port 0 and default session
        // ids. After decoding, only the sequence says anything about the peer's answer.
        const auto now = std::chrono::steady_clock::now();
        const session::Endpoint nowhere(boost::asio::ip::address_v4::any(), 0);
        session_store::WsSessionRecord record{{}, WsConfig{}, now, now, nowhere, session::SessionState::handshaking(now),
                                              SessionId(), std::nullopt};
        auto fp = fingerprint::ConnectionFingerprint::make(std::nullopt, nowhere, {}, now);
        return ResumeResponse{ResumeGrant{std::move(record), std::move(fp), now, nowhere, SessionId(),
                                          crypto::get_le(b.data() + 1, 8)}};
    }
    // Either the marker is unknown or the body is too short for it.
    return std::nullopt;
}

bool verify_fingerprint(const session_store::WsSessionRecord& record, const fingerprint::ConnectionFingerprint& fp) {
    const auto a = record.peer.address(), b = fp.remote_addr.address();
    if (a.is_v4() && b.is_v4()) {
        const auto x = a.to_v4().to_bytes(), y = b.to_v4().to_bytes();
        return !(x[0] == y[0] && x[1] == y[1]);
    }
    if (a.is_v6() && b.is_v6()) {
        const auto x = a.to_v6().to_bytes(), y = b.to_v6().to_bytes();
        return !std::equal(x.begin(), x.begin() + 6, y.begin());
    }
    return true;
}

// Reads only the peer and the record's state from the grant; applying the sequence or the new
// session id is left to the caller. The stored state replaces the one the constructor set.
session::AuthenticatedSession create_session_from_resume(const ResumeGrant& grant, const WsConfig& config,
                                                         MonoClock clock) {
    session::AuthenticatedSession s(grant.peer, config, std::move(clock));
    s.set_state(grant.record.state);
    s.touch();
    return s;
}

// Uses find, not operator[], so asking about an unknown id does not add an entry.
std::uint32_t ResumeAttemptTracker::attempt_count(const SessionId& id) const {
    auto it = attempts_.find(id);
    return it == attempts_.end() ? 0 : it->second;
}

void ResumeAttemptTracker::record_attempt(const SessionId& id) {
    auto& n = attempts_[id];
    // The index operator starts a new id at 0. The count stops at its maximum, since wrapping to 0
    // would lift the limit.
    if (n < UINT32_MAX) ++n;
    last_attempt_[id] = clock_();
}

bool ResumeAttemptTracker::is_rate_limited(const SessionId& id, std::uint32_t max_attempts) const {
    auto it = attempts_.find(id);
    // With a maximum of 3, the id is limited once three attempts are recorded. An id with no
    // record is not limited, whatever the maximum.
    return it != attempts_.end() && it->second >= max_attempts;
}

void ResumeAttemptTracker::reset(const SessionId& id) {
    attempts_.erase(id);
    last_attempt_.erase(id);
}

// Age counts from the latest attempt, so an id that keeps trying keeps its count. An entry exactly
// max_age old stays.
std::size_t ResumeAttemptTracker::cleanup(std::chrono::nanoseconds max_age) {
    const MonoTime now = clock_();
    std::size_t removed = 0;
    for (auto it = last_attempt_.begin(); it != last_attempt_.end();) {
        if (now - it->second > max_age) {
            // The count goes first because the key is read through the iterator, which the next
            // line invalidates; erase then returns the next valid position.
            attempts_.erase(it->first);
            it = last_attempt_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace velkor::okp::resume
