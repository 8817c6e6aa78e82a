#pragma once
// Version-2 wire capsule: one payload of at most 64 KiB sealed with AES-256-GCM under a key
// derived per capsule from the master key, the server environment hash and session material;
// the profile id and network context are authenticated, and a nonce tracker refuses replays.

#include "crypto/compat.hpp"
#include "crypto/nonce_tracker.hpp"
#include "crypto/primitives.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace velkor::crypto {

inline constexpr std::size_t kMaxCapsulePayload = 65536;

template <typename T>
using CompatResult = std::expected<T, OkpCompatError>;

struct OkpCapsuleV2Wire {
    std::uint8_t wire_version = 2;
    Bytes ciphertext;
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag{};
    std::uint64_t header_id = 0;
    std::string server_profile_id;
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;

    bool operator==(const OkpCapsuleV2Wire&) const = default;
    // Diagnostic text: byte fields show only their length.
    [[nodiscard]] std::string debug() const;
};

struct CapsuleSerializedV2Wire {
    std::string format;
    std::uint8_t wire_version = 0;
    std::string ciphertext;
    std::string nonce;
    std::string tag;
    std::uint64_t header_id = 0;
    std::string server_profile_id;
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;
    bool operator==(const CapsuleSerializedV2Wire&) const = default;
};

[[nodiscard]] CompatResult<Bytes> build_aad_v2_wire(const std::array<std::uint8_t, 32>& env_hash,
                                                   std::string_view server_profile_id, std::uint8_t rtt_bucket,
                                                   std::uint16_t path_hint);

[[nodiscard]] CompatResult<OkpCapsuleV2Wire> encrypt_capsule_v2_wire(
    ByteView master_key, ByteView session_material, std::string_view server_profile_id,
    const std::array<std::uint8_t, 32>& env_hash, const std::array<std::uint8_t, 12>& nonce, std::uint64_t header_id,
    std::uint8_t rtt_bucket, std::uint16_t path_hint, ByteView plaintext);

[[nodiscard]] CompatResult<Bytes> decrypt_capsule_v2_wire(ByteView master_key, ByteView session_material,
                                                         const std::array<std::uint8_t, 32>& env_hash,
                                                         const OkpCapsuleV2Wire& capsule, NonceTracker& tracker,
                                                         std::uint64_t max_age_secs);

[[nodiscard]] CapsuleSerializedV2Wire serialize_capsule_v2_wire(const OkpCapsuleV2Wire& capsule);
[[nodiscard]] CompatResult<OkpCapsuleV2Wire> deserialize_capsule_v2_wire(CapsuleSerializedV2Wire serialized);

// JSON text of the serialised record, members named after the fields. Reading refuses a value of
// the wrong type or out of its range with InvalidStructure.
[[nodiscard]] nlohmann::json to_json_value(const CapsuleSerializedV2Wire& s);
[[nodiscard]] CompatResult<CapsuleSerializedV2Wire> serialized_v2_wire_from_json(const nlohmann::json& j);

// Shared by both version-2 capsules: HKDF-SHA256(salt = env hash, ikm = master key, info = label).
[[nodiscard]] CompatResult<std::array<std::uint8_t, 32>> derive_profile_key_v2(
    ByteView master_key, const std::array<std::uint8_t, 32>& env_hash, std::string_view label,
    std::string_view failure_text);

// Reads an unsigned JSON integer no larger than max; nothing for any other value.
[[nodiscard]] std::optional<std::uint64_t> json_unsigned(const nlohmann::json& j, std::uint64_t max);

}  // namespace velkor::crypto
