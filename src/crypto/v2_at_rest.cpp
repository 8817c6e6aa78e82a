/*
 * Encrypts payloads into capsules meant for storage and opens them again. Each capsule gets a
 * random salt, which together with the master key, the environment hash and the security context
 * leads to a session key for AES-256-GCM. The context, the profile id and the salt are also
 * authenticated as associated data. Decryption rebuilds both from the capsule's own fields, so any
 * change to them makes opening fail. For storage a capsule passes through a Base64 record and then
 * JSON, and the way back checks structure first and values second.
 */
#include "crypto/v2_at_rest.hpp"

#include "crypto/v2_keys.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace velkor::crypto {
namespace {

constexpr std::string_view kAtRestProfileLabel = "velkor-okp-v2-at-rest-prof";
constexpr std::string_view kAtRestCapsulePrefix = "velkor-okp-v2-at-rest-caps";
// Both labels are part of the derived keys or the associated data, so editing one makes existing
// capsules unreadable. The prefix length is also counted in the reserve size used for the
// associated data.
static_assert(kAtRestProfileLabel.size() == 26 && kAtRestCapsulePrefix.size() == 26);

// Writes a two-byte little-endian length and then the text, so ab becomes 02 00 61 62. The length
// keeps neighbouring fields apart: without it, ab followed by c and a followed by bc would give
// the same bytes. Text over 65535 bytes does not fit the length field and is refused with nothing
// written.
bool put_text(Bytes& out, std::string_view s) {
    if (s.size() > 65535) return false;
    put_le(out, s.size(), 2);
    out.insert(out.end(), s.begin(), s.end());
    return true;
}

// The spelling used in stored records. It must match the strings that security_context_from_parts
// accepts, or a written capsule could not be read back.
std::string_view tier_text(ClassificationTier t) {
    switch (t) {
        case ClassificationTier::Local: return "LOCAL";
        case ClassificationTier::Lan: return "LAN";
        case ClassificationTier::Cloud: return "CLOUD";
    }
    return "LOCAL";
}

// Mixed-case names that go only into debug text, so they need not match the stored spelling.
std::string_view tier_name(ClassificationTier t) {
    switch (t) {
        case ClassificationTier::Local: return "Local";
        case ClassificationTier::Lan: return "Lan";
        case ClassificationTier::Cloud: return "Cloud";
    }
    return "Local";
}

// Second derivation stage. The profile key takes the salt position of HKDF, and the input key
// material is 24 bytes: the timestamp in 8 and the capsule salt in 16. The info holds the prefix,
// the tier byte and the three context texts, so a capsule made for one user, provider or session
// gets a different key from another.
CompatResult<void> derive_session_key(const std::array<std::uint8_t, 32>& profile_key, const SecurityContext& ctx,
                                      const std::array<std::uint8_t, 16>& salt, std::array<std::uint8_t, 32>& out) {
    Bytes ikm;
    // The cast to unsigned is defined for every value and keeps the bit pattern, so both
    // directions write the same eight bytes.
    put_le(ikm, static_cast<std::uint64_t>(ctx.timestamp), 8);
    ikm.insert(ikm.end(), salt.begin(), salt.end());
    Bytes info(kAtRestCapsulePrefix.begin(), kAtRestCapsulePrefix.end());
    info.push_back(static_cast<std::uint8_t>(ctx.classification));
    // The order of provider, user and session is part of the format, and the associated data uses
    // the same one. Swapping two fields would change every derived key.
    if (!put_text(info, ctx.provider) || !put_text(info, ctx.user_id) || !put_text(info, ctx.session_id)) {
        wipe(ikm);
        return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    }
    const bool ok = hkdf_sha256(profile_key, ikm, info, out);
    // Wiped before the result is looked at, so the key material is cleared on failure as well as
    // on success.
    wipe(ikm);
    if (!ok) return std::unexpected(OkpCompatError::schema("hkdf v2_at_rest session expand failed"));
    return {};
}

CompatResult<void> derive_at_rest_keys(v2::CapsuleKeys& keys, ByteView master_key,
                                       const std::array<std::uint8_t, 32>& env_hash, const SecurityContext& ctx,
                                       const std::array<std::uint8_t, 16>& salt) {
    // The first stage is left to v2::derive_keys, which gets the profile label and this callback
    // for the second. The callback holds references to the arguments here, so it is valid only
    // while this call runs.
    return v2::derive_keys(keys, master_key, env_hash, kAtRestProfileLabel, "hkdf v2_at_rest profile expand failed",
                           [&](const std::array<std::uint8_t, 32>& profile, std::array<std::uint8_t, 32>& session) {
                               return derive_session_key(profile, ctx, salt, session);
                           });
}

}  // namespace

std::string SecurityContext::debug() const {
    return fmt::format("SecurityContext {{ user_id: {}, provider: {}, classification: {}, session_id: {}, timestamp: {} }}",
                       quoted(user_id), quoted(provider), tier_name(classification), quoted(session_id), timestamp);
}

// Shows the ciphertext by its length alone and the nonce, tag and salt as fixed text. The profile
// id and the context, user id included, are printed in full.
std::string OkpCapsuleV2AtRest::debug() const {
    return fmt::format(
        "OkpCapsuleV2AtRest {{ wire_version: {}, ciphertext: [{} bytes redacted], nonce: [12 bytes redacted], "
        "tag: [16 bytes redacted], session_salt: [16 bytes redacted], server_profile_id: {}, context: {} }}",
        wire_version, ciphertext.size(), quoted(server_profile_id), context.debug());
}

// The gate through which outside values become a context. Each text must have 1 to 256 bytes,
// counted in bytes and not characters, which also keeps them well within the two-byte length
// fields. Every failure gives the same error without saying which field was at fault.
CompatResult<SecurityContext> security_context_from_parts(std::string user_id, std::string provider,
                                                          std::string_view classification, std::string session_id,
                                                          double timestamp) {
    const auto bad = std::unexpected(OkpCompatError(OkpCompatError::Kind::InvalidCtxField));
    auto len_ok = [](const std::string& s) { return !s.empty() && s.size() <= 256; };
    if (!len_ok(user_id) || !len_ok(provider) || !len_ok(session_id)) return bad;
    // Left without a value on purpose: each branch below either sets it or returns.
    ClassificationTier tier;
    if (classification == "LOCAL") tier = ClassificationTier::Local;
    else if (classification == "LAN") tier = ClassificationTier::Lan;
    else if (classification == "CLOUD") tier = ClassificationTier::Cloud;
    else return bad;
    // Has to come before the range check, because NaN compares false with everything and would
    // slip past the test for less than one.
    if (!std::isfinite(timestamp)) return bad;
    // Drops the fraction before the range check: 1.9 becomes 1 and is accepted, 0.9 becomes 0 and
    // is refused, and negative values fail too.
    const double whole = std::trunc(timestamp);
    if (whole < 1.0) return bad;
    // 2^63 and above store the largest signed value; the conversion below is then never out of range.
    const std::int64_t ts = whole >= 9223372036854775808.0 ? INT64_MAX : static_cast<std::int64_t>(whole);
    return SecurityContext{std::move(user_id), std::move(provider), tier, std::move(session_id), ts};
}

CompatResult<SecurityContext> to_context(SecurityContextDto dto) {
    return security_context_from_parts(std::move(dto.user_id), std::move(dto.provider), dto.classification,
                                       std::move(dto.session_id), dto.timestamp);
}

// Whole timestamps up to 2^53 pass through double unchanged. That matters because the timestamp
// feeds both the key and the associated data, so a restored capsule needs exactly the same number.
SecurityContextDto to_dto(const SecurityContext& c) {
    return SecurityContextDto{c.user_id, c.provider, std::string(tier_text(c.classification)), c.session_id,
                              static_cast<double>(c.timestamp)};
}

// Lays out the bytes that GCM authenticates but does not encrypt. Sealing and opening both call
// this function, so the two sides cannot drift apart, but any change in order or width breaks
// stored capsules. It fails only when a text is too long for its length field.
CompatResult<Bytes> build_aad_v2_at_rest(const std::array<std::uint8_t, 32>& env_hash, std::string_view server_profile_id,
                                        const SecurityContext& ctx, const std::array<std::uint8_t, 16>& salt) {
    Bytes aad;
    // The fixed part adds up to 92: prefix 26, version 1, environment hash 32, four length fields
    // 8, tier 1, timestamp 8 and salt 16. It only avoids reallocation, so a wrong sum would cost
    // time and not correctness.
    aad.reserve(92 + server_profile_id.size() + ctx.provider.size() + ctx.user_id.size() + ctx.session_id.size());
    aad.insert(aad.end(), kAtRestCapsulePrefix.begin(), kAtRestCapsulePrefix.end());
    aad.push_back(2);
    aad.insert(aad.end(), env_hash.begin(), env_hash.end());
    // The profile id enters here and not into the key derivation, so it is this associated data
    // that ties it to the capsule.
    if (!put_text(aad, server_profile_id)) return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    aad.push_back(static_cast<std::uint8_t>(ctx.classification));
    if (!put_text(aad, ctx.provider) || !put_text(aad, ctx.user_id) || !put_text(aad, ctx.session_id))
        return std::unexpected(OkpCompatError::Kind::InvalidStructure);
    put_le(aad, static_cast<std::uint64_t>(ctx.timestamp), 8);
    aad.insert(aad.end(), salt.begin(), salt.end());
    return aad;
}

CompatResult<OkpCapsuleV2AtRest> encrypt_capsule_v2_at_rest(ByteView master_key, const SecurityContext& ctx,
                                                            std::string_view server_profile_id,
                                                            const std::array<std::uint8_t, 32>& env_hash,
                                                            ByteView plaintext) {
    // A payload of exactly the limit is still accepted. The same bound is applied when a stored
    // capsule is read, so whatever is written here can be read back.
    if (plaintext.size() > kMaxCapsulePayload) return std::unexpected(OkpCompatError::payload_too_large(kMaxCapsulePayload));
    OkpCapsuleV2AtRest c;
    // The salt must be drawn before the keys, since it is one of their inputs. With a fresh salt,
    // encrypting the same payload in the same context twice leads to different session keys.
    c.session_salt = random_array<16>();
    v2::CapsuleKeys keys;
    if (auto r = derive_at_rest_keys(keys, master_key, env_hash, ctx, c.session_salt); !r)
        return std::unexpected(r.error());
    c.nonce = random_array<12>();
    auto aad = build_aad_v2_at_rest(env_hash, server_profile_id, ctx, c.session_salt);
    if (!aad) return std::unexpected(aad.error());
    // GCM ciphertext is exactly as long as the plaintext. The buffer must have its full size now,
    // because sealing writes through a raw pointer and cannot grow it.
    c.ciphertext.resize(plaintext.size());
    if (!aes256gcm_seal(keys.session, c.nonce, *aad, plaintext, c.ciphertext.data(), c.tag.data()))
        return std::unexpected(OkpCompatError::schema("v2_at_rest encrypt failed"));
    c.wire_version = 2;
    c.server_profile_id = std::string(server_profile_id);
    c.context = ctx;
    return c;
}

// The environment hash is not stored in the capsule, so the caller must supply the one used for
// encryption. A different hash, master key or context leads to another key and opening fails. The
// tracker and the age limit are passed on for the replay check, so reading one capsule again
// depends on the state of the tracker given.
CompatResult<Bytes> decrypt_capsule_v2_at_rest(ByteView master_key, const OkpCapsuleV2AtRest& capsule,
                                               const std::array<std::uint8_t, 32>& env_hash, NonceTracker& tracker,
                                               std::uint64_t max_age_secs) {
    // Checked before any key is derived, so a capsule of another version gets a clear error
    // instead of failing as if it had been altered.
    if (capsule.wire_version != 2) return std::unexpected(OkpCompatError::unsupported_version(capsule.wire_version));
    v2::CapsuleKeys keys;
    if (auto r = derive_at_rest_keys(keys, master_key, env_hash, capsule.context, capsule.session_salt); !r)
        return std::unexpected(r.error());
    auto aad = build_aad_v2_at_rest(env_hash, capsule.server_profile_id, capsule.context, capsule.session_salt);
    if (!aad) return std::unexpected(aad.error());
    return v2::open_payload(keys, capsule.nonce, *aad, capsule.ciphertext, capsule.tag, tracker, max_age_secs);
}

CompatResult<OkpCapsuleV2AtRest> encrypt_with_master_v2_at_rest(ByteView master_key, const SecurityContext& ctx,
                                                                std::string_view server_profile_id,
                                                                const std::array<std::uint8_t, 32>& env_hash,
                                                                ByteView plaintext) {
    // Forwards everything unchanged, so both names produce the same kind of capsule.
    return encrypt_capsule_v2_at_rest(master_key, ctx, server_profile_id, env_hash, plaintext);
}

CompatResult<Bytes> decrypt_with_master_v2_at_rest(ByteView master_key, const OkpCapsuleV2AtRest& capsule,
                                                   const std::array<std::uint8_t, 32>& env_hash, NonceTracker& tracker,
                                                   std::uint64_t max_age_secs) {
    return decrypt_capsule_v2_at_rest(master_key, capsule, env_hash, tracker, max_age_secs);
}

// Uses the default padded Base64 for the binary fields, which is the form the reader below insists
// on. The result is made of plain values and does not refer back to the capsule.
CapsuleSerializedV2AtRest serialize_capsule_v2_at_rest(const OkpCapsuleV2AtRest& c) {
    return CapsuleSerializedV2AtRest{"v2_at_rest",
                                     c.wire_version,
                                     base64_encode(c.ciphertext),
                                     base64_encode(c.nonce),
                                     base64_encode(c.tag),
                                     base64_encode(c.session_salt),
                                     c.server_profile_id,
                                     to_dto(c.context)};
}

// Turns a stored record into a capsule whose sizes and context are valid, without any key and so
// without proving that it is genuine; that happens on decryption. Format and version come first,
// so that a foreign record is turned away before its fields are interpreted.
CompatResult<OkpCapsuleV2AtRest> deserialize_capsule_v2_at_rest(CapsuleSerializedV2AtRest s) {
    const auto bad = std::unexpected(OkpCompatError(OkpCompatError::Kind::InvalidStructure));
    if (s.format != "v2_at_rest") return bad;
    if (s.wire_version != 2) return std::unexpected(OkpCompatError::unsupported_version(s.wire_version));
    // A ciphertext can only be longer than its Base64 text's three quarters; refuse oversized text
    // before decoding it.
    if (s.ciphertext.size() > (kMaxCapsulePayload + 2) / 3 * 4) return bad;
    auto ct = base64_decode(s.ciphertext);
    if (!ct || ct->size() > kMaxCapsulePayload) return bad;
    auto nonce = base64_decode(s.nonce);
    auto tag = base64_decode(s.tag);
    auto salt = base64_decode(s.session_salt);
    if (!nonce || !tag || !salt) return bad;
    // The copies below move a fixed 12 or 16 bytes, so any other length would read past the
    // decoded data or drop part of it.
    if (nonce->size() != 12 || tag->size() != 16 || salt->size() != 16) return bad;
    // The stored context goes through the same validation as a new one, so an unknown tier or an
    // empty user id is refused here and its own error is passed on.
    auto ctx = to_context(std::move(s.context));
    if (!ctx) return std::unexpected(ctx.error());
    OkpCapsuleV2AtRest c;
    c.wire_version = 2;
    c.ciphertext = std::move(*ct);
    std::memcpy(c.nonce.data(), nonce->data(), 12);
    std::memcpy(c.tag.data(), tag->data(), 16);
    std::memcpy(c.session_salt.data(), salt->data(), 16);
    c.server_profile_id = std::move(s.server_profile_id);
    c.context = std::move(*ctx);
    return c;
}

// The key names must stay equal to those that serialized_v2_at_rest_from_json looks up, since a
// renamed one would count as missing there.
nlohmann::json to_json_value(const CapsuleSerializedV2AtRest& s) {
    return nlohmann::json{{"format", s.format},
                          {"wire_version", s.wire_version},
                          {"ciphertext", s.ciphertext},
                          {"nonce", s.nonce},
                          {"tag", s.tag},
                          {"session_salt", s.session_salt},
                          {"server_profile_id", s.server_profile_id},
                          {"context",
                           {{"user_id", s.context.user_id},
                            {"provider", s.context.provider},
                            {"classification", s.context.classification},
                            {"session_id", s.context.session_id},
                            {"timestamp", s.context.timestamp}}}};
}

// Checks only that each field is present and has the right type. Base64, sizes and the context's
// values are left to deserialize_capsule_v2_at_rest. Unknown extra members are ignored.
CompatResult<CapsuleSerializedV2AtRest> serialized_v2_at_rest_from_json(const nlohmann::json& j) {
    const auto bad = std::unexpected(OkpCompatError(OkpCompatError::Kind::InvalidStructure));
    if (!j.is_object()) return bad;
    // Returns a pointer into the JSON value instead of a copy, or null when the member is missing
    // or not a string. The pointers stay valid while j is alive and unchanged, and the strings are
    // copied only in the final return.
    auto text = [](const nlohmann::json& o, const char* k) -> const std::string* {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* format = text(j, "format");
    const auto* ct = text(j, "ciphertext");
    const auto* nonce = text(j, "nonce");
    const auto* tag = text(j, "tag");
    const auto* salt = text(j, "session_salt");
    const auto* spid = text(j, "server_profile_id");
    auto vit = j.find("wire_version");
    // The limit of 255 is what lets the later cast to an 8-bit version keep its value.
    const auto version = vit == j.end() ? std::nullopt : json_unsigned(*vit, 255);
    auto cit = j.find("context");
    // The test for a missing context has to stand before the one that dereferences the iterator.
    // Only after this line may the members of the context be looked up.
    if (!format || !ct || !nonce || !tag || !salt || !spid || !version || cit == j.end() || !cit->is_object())
        return bad;
    const auto* uid = text(*cit, "user_id");
    const auto* prov = text(*cit, "provider");
    const auto* cls = text(*cit, "classification");
    const auto* sid = text(*cit, "session_id");
    auto tit = cit->find("timestamp");
    // Integers and fractions both count as numbers here. Range and rounding are settled later,
    // when the context is built.
    if (!uid || !prov || !cls || !sid || tit == cit->end() || !tit->is_number()) return bad;
    return CapsuleSerializedV2AtRest{*format, static_cast<std::uint8_t>(*version), *ct, *nonce, *tag, *salt, *spid,
                                     SecurityContextDto{*uid, *prov, *cls, *sid, tit->get<double>()}};
}

// Keeps the first 8 of the 32 digest bytes, giving 16 hex characters. That is enough to tell
// values apart in output, but at 64 bits too short to serve as proof that two inputs are equal.
std::string compute_fingerprint(ByteView data) {
    const auto d = sha256(data);
    return hex_encode(ByteView(d.data(), 8));
}

}  // namespace velkor::crypto
