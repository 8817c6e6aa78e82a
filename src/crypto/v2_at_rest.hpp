/*
 * Declares the at-rest capsule in two shapes and the functions between them. Encrypting yields the
 * binary OkpCapsuleV2AtRest, serializing turns that into a record of text fields, and
 * to_json_value turns the record into JSON. Reading runs the same path backwards and ends in
 * decrypt, where each step can fail and so returns a CompatResult. The context has the same two
 * shapes: SecurityContext with checked types and SecurityContextDto as it travels.
 */
#pragma once
// Version-2 at-rest capsule: one payload of at most 64 KiB sealed for storage under the master
// key, with a fresh salt and nonce per capsule and a security context (whose data, which
// producer, which tier, which session, when) bound into the key and the authenticated data.

#include "crypto/v2_wire.hpp"

#include <optional>

namespace velkor::crypto {

// The numbers are written out, so adding or reordering names leaves the existing values alone.
enum class ClassificationTier : std::uint8_t { Local = 0, Lan = 1, Cloud = 2 };

struct SecurityContext {
    std::string user_id;
    std::string provider;
    ClassificationTier classification = ClassificationTier::Local;
    std::string session_id;
    // A default context holds 1 here, while a default DTO holds 0, so the two defaults don't match
    // each other.
    std::int64_t timestamp = 1;
    bool operator==(const SecurityContext&) const = default;
    [[nodiscard]] std::string debug() const;
};

// Classification is free text and the timestamp a double, so this can hold values that
// SecurityContext can't; that is why to_context may fail and to_dto may not. A double is exact for
// whole numbers only up to 2^53, so a larger timestamp may change on the way through.
struct SecurityContextDto {
    std::string user_id;
    std::string provider;
    std::string classification;
    std::string session_id;
    double timestamp = 0;
    bool operator==(const SecurityContextDto&) const = default;
};

[[nodiscard]] CompatResult<SecurityContext> security_context_from_parts(std::string user_id, std::string provider,
                                                                       std::string_view classification,
                                                                       std::string session_id, double timestamp);
[[nodiscard]] CompatResult<SecurityContext> to_context(SecurityContextDto dto);
[[nodiscard]] SecurityContextDto to_dto(const SecurityContext& ctx);

struct OkpCapsuleV2AtRest {
    std::uint8_t wire_version = 2;
    Bytes ciphertext;
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag{};
    // Travels with the capsule because decrypt has no parameter for it. The same holds for the
    // context below.
    std::array<std::uint8_t, 16> session_salt{};
    std::string server_profile_id;
    SecurityContext context;
    bool operator==(const OkpCapsuleV2AtRest&) const = default;
    [[nodiscard]] std::string debug() const;
};

struct CapsuleSerializedV2AtRest {
    std::string format;
    // Starts at 0, not 2, so a record nobody filled in doesn't pass for version 2.
    std::uint8_t wire_version = 0;
    std::string ciphertext;
    std::string nonce;
    std::string tag;
    std::string session_salt;
    std::string server_profile_id;
    SecurityContextDto context;
    bool operator==(const CapsuleSerializedV2AtRest&) const = default;
};

[[nodiscard]] CompatResult<Bytes> build_aad_v2_at_rest(const std::array<std::uint8_t, 32>& env_hash,
                                                      std::string_view server_profile_id, const SecurityContext& ctx,
                                                      const std::array<std::uint8_t, 16>& session_salt);

[[nodiscard]] CompatResult<OkpCapsuleV2AtRest> encrypt_capsule_v2_at_rest(ByteView master_key,
                                                                         const SecurityContext& ctx,
                                                                         std::string_view server_profile_id,
                                                                         const std::array<std::uint8_t, 32>& env_hash,
                                                                         ByteView plaintext);
// env_hash isn't stored in the capsule, so the caller must supply the value used for sealing. The
// tracker is changed by the call and must be kept between calls for a replay to be noticed.
[[nodiscard]] CompatResult<Bytes> decrypt_capsule_v2_at_rest(ByteView master_key, const OkpCapsuleV2AtRest& capsule,
                                                            const std::array<std::uint8_t, 32>& env_hash,
                                                            NonceTracker& tracker, std::uint64_t max_age_secs);
// The library-level entry points; the same operations.
[[nodiscard]] CompatResult<OkpCapsuleV2AtRest> encrypt_with_master_v2_at_rest(
    ByteView master_key, const SecurityContext& ctx, std::string_view server_profile_id,
    const std::array<std::uint8_t, 32>& env_hash, ByteView plaintext);
[[nodiscard]] CompatResult<Bytes> decrypt_with_master_v2_at_rest(ByteView master_key, const OkpCapsuleV2AtRest& capsule,
                                                                const std::array<std::uint8_t, 32>& env_hash,
                                                                NonceTracker& tracker, std::uint64_t max_age_secs);

[[nodiscard]] CapsuleSerializedV2AtRest serialize_capsule_v2_at_rest(const OkpCapsuleV2AtRest& capsule);
[[nodiscard]] CompatResult<OkpCapsuleV2AtRest> deserialize_capsule_v2_at_rest(CapsuleSerializedV2AtRest serialized);

[[nodiscard]] nlohmann::json to_json_value(const CapsuleSerializedV2AtRest& s);
[[nodiscard]] CompatResult<CapsuleSerializedV2AtRest> serialized_v2_at_rest_from_json(const nlohmann::json& j);

// First 8 bytes of SHA-256 as 16 lower-case hex digits.
[[nodiscard]] std::string compute_fingerprint(ByteView data);

// Three packed bytes, unlike the wire capsule's key info and authenticated data, which give each
// of these two values four bytes. The layouts can't stand in for each other.
struct NetworkContext {
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;
    [[nodiscard]] std::array<std::uint8_t, 3> to_bytes() const {
        // Low byte of path_hint first: rtt_bucket 5 with path_hint 0x1234 gives 05 34 12.
        return {rtt_bucket, static_cast<std::uint8_t>(path_hint & 0xff), static_cast<std::uint8_t>(path_hint >> 8)};
    }
};

}  // namespace velkor::crypto
