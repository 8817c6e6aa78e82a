/*
 * Offers the steps that lead to a sealed or opened capsule: hash the environment, derive the
 * profile key from it, derive the session key from that, then encrypt or decrypt. Each step takes
 * the earlier result as an argument and no state is kept between calls. Both ends must therefore
 * supply the same hash, labels and context to arrive at the same session key. Opened material
 * comes back in a move-only holder.
 */
#pragma once
// Version 1 of the capsule protocol: the client seals its password material into an OkpCapsule
// with AES-256-GCM under a session key; the key hierarchy is master key -> profile key (salted by
// the server environment hash) -> session key (the client's nonce and network context).

#include "okp/config.hpp"
#include "okp/handshake.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velkor::okp {

using EnvHashV1 = std::array<std::uint8_t, 32>;

// Secret bytes wiped (their whole capacity) when released.
class PasswordMaterial {
public:
    PasswordMaterial() = default;
    // Pass the vector with std::move; from an lvalue, the caller's own copy stays behind unwiped.
    explicit PasswordMaterial(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
    PasswordMaterial(PasswordMaterial&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    PasswordMaterial& operator=(PasswordMaterial&& o) noexcept {
        // The old bytes are wiped before the assignment, since the vector would give up its buffer
        // without clearing it. The self test keeps a self-move from erasing the material.
        if (this != &o) { clear(); bytes_ = std::move(o.bytes_); }
        return *this;
    }
    PasswordMaterial(const PasswordMaterial&) = delete;
    PasswordMaterial& operator=(const PasswordMaterial&) = delete;
    ~PasswordMaterial() { clear(); }
    void clear() {
        // Going by capacity also covers bytes left beyond size() by earlier, longer contents.
        wipe_bytes({bytes_.data(), bytes_.capacity()});
        bytes_.clear();
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// header_id is the copy from inside the encryption, already matched against the capsule's clear
// one.
struct OkpPlaintext {
    PasswordMaterial password_material;
    std::int64_t timestamp = 0;
    std::uint64_t header_id = 0;
};

// The profile label is the whole HKDF info for the profile key, while the session label is only
// the start of the session key's info.
struct DerivationLabels {
    std::vector<std::uint8_t> profile_label;
    std::vector<std::uint8_t> session_label;
    // The library's own labels (18 ASCII bytes each).
    static DerivationLabels standard();
};

// Needs a non-zero path_hint and material no longer than the configuration's max_payload_len. The
// timestamp is in seconds, as decrypt_capsule compares it with now_secs.
[[nodiscard]] OkpResult<handshake::OkpCapsule> encrypt_capsule(
    const OkpConfig& config, std::uint64_t header_id, const std::array<std::uint8_t, 12>& client_nonce,
    std::uint64_t server_profile_id, const handshake::OkpNetworkContext& network_context, const EnvHashV1& env_hash,
    const V1SessionKey& session_key, std::span<const std::uint8_t> password_material, std::int64_t timestamp);

[[nodiscard]] OkpResult<OkpPlaintext> decrypt_capsule(const handshake::OkpCapsule& capsule, const EnvHashV1& env_hash,
                                                      const V1SessionKey& session_key, std::int64_t now_secs,
                                                      const OkpConfig& config);

[[nodiscard]] OkpResult<ProfileKey> derive_profile_key(const MasterKeyProvider& provider, const EnvHashV1& env_hash,
                                                       const DerivationLabels& labels);
[[nodiscard]] OkpResult<ProfileKey> derive_profile_key_inner(const MasterKey& master, const EnvHashV1& env_hash,
                                                             const DerivationLabels& labels);
[[nodiscard]] OkpResult<V1SessionKey> derive_session_key(const ProfileKey& profile, std::span<const std::uint8_t> key_material,
                                                         const std::array<std::uint8_t, 12>& client_nonce,
                                                         const handshake::OkpNetworkContext& network_context,
                                                         std::uint64_t server_profile_id, const DerivationLabels& labels);
[[nodiscard]] OkpResult<V1SessionKey> derive_session_key_inner(const ProfileKey& profile, const SessionDerivation& d,
                                                               const DerivationLabels& labels);

// The limit serves validation only and is not hashed, so a profile accepted under two limits has
// the same hash under both.
[[nodiscard]] OkpResult<EnvHashV1> compute_server_env_hash_with_limit(const ServerEnvironmentProfile& profile,
                                                                     std::size_t limit);
[[nodiscard]] OkpResult<EnvHashV1> compute_server_env_hash(const ServerEnvironmentProfile& profile);
// Both under the configuration's max_fingerprint_len; the configuration itself is not validated.
[[nodiscard]] OkpResult<EnvHashV1> compute_server_env_hash_checked(const ServerEnvironmentProfile& profile,
                                                                   const OkpConfig& config);
[[nodiscard]] OkpResult<EnvHashV1> compute_server_env_hash_for_config(const ServerEnvironmentProfile& profile,
                                                                     const OkpConfig& config);

}  // namespace velkor::okp
