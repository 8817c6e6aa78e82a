/*
 * Declares a fingerprint value and a store that holds at most one per session id. A caller makes a
 * fingerprint, stores it under the session, and later verifies a fresh one against it. The store
 * has no lock, so calls from several threads must be serialised outside.
 */
#pragma once
// What one connection looked like (user agent, peer address, a digest of handshake material) and
// how closely a new connection matches the stored one.

#include "okp/session_store.hpp"

#include <map>

namespace velkor::okp::fingerprint {

using session_store::SessionId;
using Endpoint = session::Endpoint;

// NoFingerprint comes from the store when the session id is unknown, never from comparing two
// fingerprints.
enum class FingerprintMatch { Match, Partial, Mismatch, NoFingerprint };

struct ConnectionFingerprint {
    std::optional<std::string> user_agent;
    MonoTime created_at;
    Endpoint remote_addr;
    std::array<std::uint8_t, 32> digest{};

    static ConnectionFingerprint make(std::optional<std::string> user_agent, Endpoint remote_addr,
                                      std::span<const std::uint8_t> material,
                                      MonoTime now = std::chrono::steady_clock::now());
    [[nodiscard]] std::chrono::nanoseconds age(MonoTime now = std::chrono::steady_clock::now()) const;
    [[nodiscard]] FingerprintMatch verify(const ConnectionFingerprint& other) const;
};

class FingerprintStore {
public:
    explicit FingerprintStore(MonoClock clock = system_mono_clock()) : clock_(std::move(clock)) {}
    void store(const SessionId& id, ConnectionFingerprint fp) { map_.insert_or_assign(id, std::move(fp)); }
    // Returns null for an unknown id. The pointer refers into the map, so it dangles once that
    // entry is removed or cleaned up.
    [[nodiscard]] const ConnectionFingerprint* get(const SessionId& id) const;
    std::optional<ConnectionFingerprint> remove(const SessionId& id);
    [[nodiscard]] FingerprintMatch verify(const SessionId& id, const ConnectionFingerprint& fp) const;
    std::size_t cleanup(std::chrono::nanoseconds max_age);
    [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

private:
    MonoClock clock_;
    std::map<SessionId, ConnectionFingerprint> map_;
};

}  // namespace velkor::okp::fingerprint
