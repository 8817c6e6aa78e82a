/*
 * Builds, compares and stores connection fingerprints. Handshake material is hashed at creation,
 * so only its SHA-256 digest is kept and compared. The store looks up the fingerprint saved for a
 * session and lets it score the new one.
 */
#include "okp/fingerprint.hpp"

#include "crypto/primitives.hpp"

namespace velkor::okp::fingerprint {

ConnectionFingerprint ConnectionFingerprint::make(std::optional<std::string> user_agent, Endpoint remote_addr,
                                                  std::span<const std::uint8_t> material, MonoTime now) {
    return ConnectionFingerprint{std::move(user_agent), now, std::move(remote_addr), crypto::sha256(material)};
}

std::chrono::nanoseconds ConnectionFingerprint::age(MonoTime now) const {
    // A creation time later than now gives age zero rather than a negative duration.
    return now > created_at ? now - created_at : std::chrono::nanoseconds::zero();
}

// The user agent weighs 3, the digest 2 and the IP address 1; ports are ignored. If either side
// lacks a user agent, the maximum falls from 6 to 3. With differing agents but equal digest and
// address, 3 of 6 is Partial; a matching digest alone, 2 of 6, is Mismatch. Without agents, 3 / 2
// rounds to 1, so only a score of 0 is Mismatch.
FingerprintMatch ConnectionFingerprint::verify(const ConnectionFingerprint& other) const {
    int full = 3, score = 0;
    if (user_agent && other.user_agent) {
        full = 6;
        if (*user_agent == *other.user_agent) score += 3;
    }
    if (digest == other.digest) score += 2;
    const auto a = remote_addr.address(), b = other.remote_addr.address();
    const bool same_ip = (a.is_v4() && b.is_v4() && a.to_v4() == b.to_v4()) ||
                         (a.is_v6() && b.is_v6() && a.to_v6().to_bytes() == b.to_v6().to_bytes());
    if (same_ip) score += 1;
    if (score == full) return FingerprintMatch::Match;
    if (score < full / 2) return FingerprintMatch::Mismatch;
    return FingerprintMatch::Partial;
}

const ConnectionFingerprint* FingerprintStore::get(const SessionId& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<ConnectionFingerprint> FingerprintStore::remove(const SessionId& id) {
    auto node = map_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

FingerprintMatch FingerprintStore::verify(const SessionId& id, const ConnectionFingerprint& fp) const {
    const auto* stored = get(id);
    return stored == nullptr ? FingerprintMatch::NoFingerprint : stored->verify(fp);
}

std::size_t FingerprintStore::cleanup(std::chrono::nanoseconds max_age) {
    const MonoTime now = clock_();
    // An entry exactly max_age old goes too, so a max_age of zero empties the store.
    return std::erase_if(map_, [&](const auto& kv) { return kv.second.age(now) >= max_age; });
}

}  // namespace velkor::okp::fingerprint
