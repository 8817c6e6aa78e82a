/*
 * Seals and opens wire capsules and converts them to and from text records and JSON. Sealing and
 * opening both derive the two keys through derive_wire_keys and rebuild the same authenticated
 * data with build_aad_v2_wire, so a change to either function has to suit both directions. On the
 * way in, a capsule passes serialized_v2_wire_from_json (types and ranges), then
 * deserialize_capsule_v2_wire (format, version, base64, sizes), then decrypt_capsule_v2_wire
 * (keys, tag, replay). The functions keep no state of their own; the replay record lives in the
 * caller's NonceTracker.
 */
#include "crypto/v2_wire.hpp"

#include "crypto/v2_keys.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velkor::crypto {
namespace {

// Both strings are inputs to key derivation, so changing one makes capsules sealed earlier
// impossible to open.
constexpr std::string_view kWireProfileLabel = "velkor-okp-v2-wire-prof";
// Used twice: it starts the session key's HKDF info and also the authenticated data.
constexpr std::string_view kWireCapsulePrefix = "velkor-okp-v2-wire-caps";
// The prefix length of 23 is part of the 66 fixed bytes reserved in build_aad_v2_wire.
static_assert(kWireProfileLabel.size() == 23 && kWireCapsulePrefix.size() == 23);

// Second HKDF step: the profile key is the salt and the session material the input key. The
// network values go into the info, so a capsule with another rtt_bucket or path_hint gets another
// key.
CompatResult<void> derive_session_key(const std::array<std::uint8_t, 32>& profile_key, ByteView session_material,
                                      std::uint8_t rtt_bucket, std::uint16_t path_hint,
                                      std::array<std::uint8_t, 32>& out) {
    Bytes info(kWireCapsulePrefix.begin(), kWireCapsulePrefix.end());
    // Each value takes four bytes, low byte first, whatever its C++ type: rtt_bucket 3 and
    // path_hint 258 add 03 00 00 00 02 01 00 00, making 31 bytes of info.
    put_le(info, rtt_bucket, 4);
    put_le(info, path_hint, 4);
    if (!hkdf_sha256(profile_key, session_material, info, out))
        return std::unexpected(OkpCompatError::schema("hkdf v2_wire session expand failed"));
    return {};
}

// Fails with MasterKeyLen unless the master key has 32 bytes. The lambda captures by reference,
// which works because derive_keys calls it before returning.
CompatResult<void> derive_wire_keys(v2::CapsuleKeys& keys, ByteView master_key,
                                    const std::array<std::uint8_t, 32>& env_hash, ByteView session_material,
                                    std::uint8_t rtt_bucket, std::uint16_t path_hint) {
    return v2::derive_keys(keys, master_key, env_hash, kWireProfileLabel, "hkdf v2_wire profile expand failed",
                           [&](const std::array<std::uint8_t, 32>& profile, std::array<std::uint8_t, 32>& session) {
                               return derive_session_key(profile, session_material, rtt_bucket, path_hint, session);
                           });
}

}  // namespace

// Parsed non-negative integers are stored as unsigned, but a json value built from a signed C++
// integer is stored as signed, hence the second branch. Floating-point numbers match neither, so
// 3.0 is refused. With max 255, 255 is accepted and 256 is not.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& j, std::uint64_t max) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v <= max) return v;
        return std::nullopt;
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        // The sign is tested before the cast: -1 would otherwise become 2^64-1 and pass when max
        // is UINT64_MAX, as it is for header_id.
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Doesn't check the master key's length; v2::derive_keys does so before calling. The label keeps
// keys for different uses apart even when master key and env_hash are the same.
CompatResult<std::array<std::uint8_t, 32>> derive_profile_key_v2(ByteView master_key,
                                                                 const std::array<std::uint8_t, 32>& env_hash,
                                                                 std::string_view label, std::string_view failure_text) {
    std::array<std::uint8_t, 32> out{};
    if (!hkdf_sha256(env_hash, master_key, as_bytes(label), out))
        return std::unexpected(OkpCompatError::schema(std::string(failure_text)));
    return out;
}

// The nonce and tag lengths are fixed by their array types, so they are plain text here; only the
// ciphertext's length is read.
std::string OkpCapsuleV2Wire::debug() const {
    return fmt::format(
        "OkpCapsuleV2Wire {{ wire_version: {}, ciphertext: [{} bytes redacted], nonce: [12 bytes redacted], "
        "tag: [16 bytes redacted], header_id: {}, server_profile_id: \"{}\", rtt_bucket: {}, path_hint: {} }}",
        wire_version, ciphertext.size(), header_id, server_profile_id, rtt_bucket, path_hint);
}

// Layout: prefix (23), version (1), env_hash (32), id length (2), id, rtt_bucket (4), path_hint
// (4), which is 66 bytes plus the id. An id of "abc" gives 69 bytes, with 03 00 before it. Any
// change of order or width breaks opening of existing capsules.
CompatResult<Bytes> build_aad_v2_wire(const std::array<std::uint8_t, 32>& env_hash, std::string_view server_profile_id,
                                     std::uint8_t rtt_bucket, std::uint16_t path_hint) {
    // The length is written in two bytes, so 65535 is the largest that fits.
    if (server_profile_id.size() > 65535) return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    Bytes aad;
    aad.reserve(66 + server_profile_id.size());
    aad.insert(aad.end(), kWireCapsulePrefix.begin(), kWireCapsulePrefix.end());
    aad.push_back(2);
    aad.insert(aad.end(), env_hash.begin(), env_hash.end());
    put_le(aad, server_profile_id.size(), 2);
    aad.insert(aad.end(), server_profile_id.begin(), server_profile_id.end());
    put_le(aad, rtt_bucket, 4);
    put_le(aad, path_hint, 4);
    return aad;
}

// The same master key, env_hash, session material and network values always give the same session
// key, so the caller must never repeat a nonce among them: AES-GCM loses its protection when a key
// and nonce are used twice.
CompatResult<OkpCapsuleV2Wire> encrypt_capsule_v2_wire(ByteView master_key, ByteView session_material,
                                                       std::string_view server_profile_id,
                                                       const std::array<std::uint8_t, 32>& env_hash,
                                                       const std::array<std::uint8_t, 12>& nonce,
                                                       std::uint64_t header_id, std::uint8_t rtt_bucket,
                                                       std::uint16_t path_hint, ByteView plaintext) {
    // Exactly 65536 bytes is still accepted.
    if (plaintext.size() > kMaxCapsulePayload) return std::unexpected(OkpCompatError::payload_too_large(kMaxCapsulePayload));
    // Zero is refused for path_hint on both sides, while rtt_bucket may be zero.
    if (path_hint == 0) return std::unexpected(OkpCompatError::Kind::InvalidNetworkContext);
    // The destructor wipes the keys on each return below, the failing ones included.
    v2::CapsuleKeys keys;
    if (auto r = derive_wire_keys(keys, master_key, env_hash, session_material, rtt_bucket, path_hint); !r)
        return std::unexpected(r.error());
    auto aad = build_aad_v2_wire(env_hash, server_profile_id, rtt_bucket, path_hint);
    if (!aad) return std::unexpected(aad.error());
    OkpCapsuleV2Wire c;
    // GCM output is as long as its input, and the tag is kept apart, so no extra room is needed.
    c.ciphertext.resize(plaintext.size());
    if (!aes256gcm_seal(keys.session, nonce, *aad, plaintext, c.ciphertext.data(), c.tag.data()))
        return std::unexpected(OkpCompatError::schema("v2_wire encrypt failed"));
    c.wire_version = 2;
    c.nonce = nonce;
    c.header_id = header_id;
    c.server_profile_id = std::string(server_profile_id);
    c.rtt_bucket = rtt_bucket;
    c.path_hint = path_hint;
    return c;
}

// The network values and profile id come from the capsule itself. If one was altered, the derived
// key or the authenticated data differs and opening fails with CapsuleAuth. env_hash and session
// material must be the ones used for sealing.
CompatResult<Bytes> decrypt_capsule_v2_wire(ByteView master_key, ByteView session_material,
                                           const std::array<std::uint8_t, 32>& env_hash, const OkpCapsuleV2Wire& capsule,
                                           NonceTracker& tracker, std::uint64_t max_age_secs) {
    if (capsule.wire_version != 2) return std::unexpected(OkpCompatError::unsupported_version(capsule.wire_version));
    if (capsule.path_hint == 0) return std::unexpected(OkpCompatError::Kind::InvalidNetworkContext);
    v2::CapsuleKeys keys;
    if (auto r = derive_wire_keys(keys, master_key, env_hash, session_material, capsule.rtt_bucket, capsule.path_hint); !r)
        return std::unexpected(r.error());
    auto aad = build_aad_v2_wire(env_hash, capsule.server_profile_id, capsule.rtt_bucket, capsule.path_hint);
    if (!aad) return std::unexpected(aad.error());
    // The nonce is recorded only after the tag has checked out, so a damaged capsule doesn't use
    // up the nonce of the good one. Opening the same capsule again within the window gives
    // NonceReuse.
    return v2::open_payload(keys, capsule.nonce, *aad, capsule.ciphertext, capsule.tag, tracker, max_age_secs);
}

CapsuleSerializedV2Wire serialize_capsule_v2_wire(const OkpCapsuleV2Wire& c) {
    // Filled by position, so the order must follow the struct's fields; two swapped strings would
    // still compile.
    return CapsuleSerializedV2Wire{"v2_wire", c.wire_version, base64_encode(c.ciphertext), base64_encode(c.nonce),
                                   base64_encode(c.tag), c.header_id, c.server_profile_id, c.rtt_bucket, c.path_hint};
}

// Checks form only. A path_hint of 0 passes here and is refused by decrypt_capsule_v2_wire.
CompatResult<OkpCapsuleV2Wire> deserialize_capsule_v2_wire(CapsuleSerializedV2Wire s) {
    if (s.format != "v2_wire") return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    if (s.wire_version != 2) return std::unexpected(OkpCompatError::unsupported_version(s.wire_version));
    auto ct = base64_decode(s.ciphertext);
    auto nonce = base64_decode(s.nonce);
    auto tag = base64_decode(s.tag);
    if (!ct || !nonce || !tag) return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    // Must come before the memcpy calls, which read exactly 12 and 16 bytes.
    if (nonce->size() != 12 || tag->size() != 16) return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    OkpCapsuleV2Wire c;
    c.wire_version = 2;
    c.ciphertext = std::move(*ct);
    std::memcpy(c.nonce.data(), nonce->data(), 12);
    std::memcpy(c.tag.data(), tag->data(), 16);
    c.header_id = s.header_id;
    c.server_profile_id = std::move(s.server_profile_id);
    c.rtt_bucket = s.rtt_bucket;
    c.path_hint = s.path_hint;
    return c;
}

nlohmann::json to_json_value(const CapsuleSerializedV2Wire& s) {
    return nlohmann::json{{"format", s.format},
                          {"wire_version", s.wire_version},
                          {"ciphertext", s.ciphertext},
                          {"nonce", s.nonce},
                          {"tag", s.tag},
                          {"header_id", s.header_id},
                          {"server_profile_id", s.server_profile_id},
                          {"rtt_bucket", s.rtt_bucket},
                          {"path_hint", s.path_hint}};
}

// All nine members are required, and unknown ones are ignored. The format's value isn't compared
// here; deserialize_capsule_v2_wire does that.
CompatResult<CapsuleSerializedV2Wire> serialized_v2_wire_from_json(const nlohmann::json& j) {
    const auto bad = std::unexpected(OkpCompatError(OkpCompatError::Kind::InvalidStructure));
    if (!j.is_object()) return bad;
    // Returns a pointer into j rather than a copy, null when the member is absent or not a string.
    // The strings are copied only in the final return.
    auto text = [&](const char* k) -> const std::string* {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto num = [&](const char* k, std::uint64_t max) -> std::optional<std::uint64_t> {
        auto it = j.find(k);
        return it == j.end() ? std::nullopt : json_unsigned(*it, max);
    };
    const auto* format = text("format");
    const auto* ct = text("ciphertext");
    const auto* nonce = text("nonce");
    const auto* tag = text("tag");
    const auto* spid = text("server_profile_id");
    const auto version = num("wire_version", 255);
    const auto header = num("header_id", UINT64_MAX);
    const auto rtt = num("rtt_bucket", 255);
    const auto hint = num("path_hint", 65535);
    if (!format || !ct || !nonce || !tag || !spid || !version || !header || !rtt || !hint) return bad;
    // num has already held each value to its field's range, so the narrowing casts lose nothing.
    return CapsuleSerializedV2Wire{*format, static_cast<std::uint8_t>(*version), *ct, *nonce, *tag, *header, *spid,
                                   static_cast<std::uint8_t>(*rtt), static_cast<std::uint16_t>(*hint)};
}

}  // namespace velkor::crypto
