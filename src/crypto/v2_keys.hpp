#pragma once
// Steps shared by the two version-2 capsules (wire and at rest): the pair of keys derived for each
// capsule, wiped when it goes out of scope, and the opening of a sealed payload with its replay
// check. Internal to the crypto library.

#include "crypto/nonce_tracker.hpp"
#include "crypto/primitives.hpp"
#include "crypto/v2_wire.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace velkor::crypto::v2 {

// The profile key and the session key of one capsule, overwritten with zeros on scope exit.
struct CapsuleKeys {
    std::array<std::uint8_t, 32> profile{};
    std::array<std::uint8_t, 32> session{};
    CapsuleKeys() = default;
    CapsuleKeys(const CapsuleKeys&) = delete;
    CapsuleKeys& operator=(const CapsuleKeys&) = delete;
    ~CapsuleKeys() {
        wipe(profile);
        wipe(session);
    }
};

// Checks the master key's length, derives the profile key under `label`, then the session key by
// the capsule kind's own step, `derive_session(profile, session)`.
template <typename DeriveSession>
CompatResult<void> derive_keys(CapsuleKeys& keys, ByteView master_key, const std::array<std::uint8_t, 32>& env_hash,
                               std::string_view label, std::string_view failure_text, DeriveSession&& derive_session) {
    if (master_key.size() != 32) return std::unexpected(OkpCompatError::Kind::MasterKeyLen);
    auto pk = derive_profile_key_v2(master_key, env_hash, label, failure_text);
    if (!pk) return std::unexpected(pk.error());
    keys.profile = *pk;
    wipe(*pk);
    return derive_session(keys.profile, keys.session);
}

// Opens the payload under the session key, then commits its nonce to the tracker for the replay
// window (the maximum age, at least one second and capped): a replay is refused and the opened
// text wiped.
inline CompatResult<Bytes> open_payload(const CapsuleKeys& keys, const std::array<std::uint8_t, 12>& nonce,
                                        ByteView aad, ByteView ciphertext, const std::array<std::uint8_t, 16>& tag,
                                        NonceTracker& tracker, std::uint64_t max_age_secs) {
    Bytes plain(ciphertext.size());
    if (!aes256gcm_open(keys.session, nonce, aad, ciphertext, tag, plain.data()))
        return std::unexpected(OkpCompatError::Kind::CapsuleAuth);
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(max_age_secs, 1), kMaxReplayWindowSecs)));
    if (tracker.commit_nonce(nonce, window)) {
        wipe(plain);
        return std::unexpected(OkpCompatError::Kind::NonceReuse);
    }
    return plain;
}

}  // namespace velkor::crypto::v2
