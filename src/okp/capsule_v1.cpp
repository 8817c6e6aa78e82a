/*
 * Derives capsule keys in two levels with HKDF-SHA256 and uses the lower one to seal or open a
 * capsule with AES-256-GCM. The environment hash salts the profile key, and the profile key in
 * turn salts the session key. The hash also enters the additional data next to the profile id and
 * network context, so both ends must agree on all of these before the tag verifies. Sealing and
 * opening share one plaintext layout, which has to be changed in both functions together.
 */
#include "okp/capsule_v1.hpp"

#include "crypto/primitives.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

namespace velkor::okp {
namespace {

constexpr std::string_view kAadLabel = "velkor-okp-v1-caps";
constexpr std::string_view kProfileLabel = "velkor-okp-v1-prof";
constexpr std::string_view kSessionLabel = "velkor-okp-v1-sess";
// Labels are written without a length prefix, so their fixed size determines where the following
// field starts.
static_assert(kAadLabel.size() == 18 && kProfileLabel.size() == 18 && kSessionLabel.size() == 18);

using crypto::put_le;

// Layout: label 18, version 1, profile id 8, bucket 1, path hint 2, environment hash 32, together
// 62 bytes. Sealing and opening both call this, and a change of order or width makes capsules
// sealed earlier fail to open. The header id is not included; it travels inside the plaintext
// instead.
std::vector<std::uint8_t> build_aad(std::uint64_t server_profile_id, const handshake::OkpNetworkContext& nc,
                                    const EnvHashV1& env_hash) {
    std::vector<std::uint8_t> aad(kAadLabel.begin(), kAadLabel.end());
    aad.reserve(62);
    aad.push_back(1);
    put_le(aad, server_profile_id, 8);
    aad.push_back(nc.rtt_bucket);
    put_le(aad, nc.path_hint, 2);
    aad.insert(aad.end(), env_hash.begin(), env_hash.end());
    return aad;
}

OkpResult<std::array<std::uint8_t, 32>> kdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> info) {
    std::array<std::uint8_t, 32> out{};
    if (!crypto::hkdf_sha256(salt, ikm, info, out)) return std::unexpected(OkpError::Kind::KeyDerivation);
    return out;
}

}  // namespace

DerivationLabels DerivationLabels::standard() {
    return DerivationLabels{{kProfileLabel.begin(), kProfileLabel.end()}, {kSessionLabel.begin(), kSessionLabel.end()}};
}

// The master key is the input keying material, the environment hash the salt and the profile label
// the info, so one master key gives each environment its own profile key.
OkpResult<ProfileKey> derive_profile_key_inner(const MasterKey& master, const EnvHashV1& env_hash,
                                               const DerivationLabels& labels) {
    auto k = kdf(env_hash, master.bytes(), labels.profile_label);
    if (!k) return std::unexpected(k.error());
    ProfileKey key(*k);
    // The derived bytes would otherwise stay behind in k after the return.
    crypto::wipe(*k);
    return key;
}

OkpResult<ProfileKey> derive_profile_key(const MasterKeyProvider& provider, const EnvHashV1& env_hash,
                                         const DerivationLabels& labels) {
    auto master = provider.master_key();
    if (!master) return std::unexpected(master.error());
    return derive_profile_key_inner(*master, env_hash, labels);
}

// The info is the session label, nonce 12, bucket 1, path hint 2 and profile id 8, which is 41
// bytes with the standard label. A change in any of them, even just the bucket, gives a different
// key.
OkpResult<V1SessionKey> derive_session_key_inner(const ProfileKey& profile, const SessionDerivation& d,
                                                 const DerivationLabels& labels) {
    if (auto v = d.validate(); !v) return std::unexpected(v.error());
    std::vector<std::uint8_t> info = labels.session_label;
    info.insert(info.end(), d.client_nonce.begin(), d.client_nonce.end());
    info.push_back(d.rtt_bucket);
    put_le(info, d.path_hint, 2);
    put_le(info, d.server_profile_id, 8);
    auto k = kdf(profile.bytes(), d.key_material, info);
    if (!k) return std::unexpected(k.error());
    V1SessionKey key(*k);
    crypto::wipe(*k);
    return key;
}

OkpResult<V1SessionKey> derive_session_key(const ProfileKey& profile, std::span<const std::uint8_t> key_material,
                                           const std::array<std::uint8_t, 12>& client_nonce,
                                           const handshake::OkpNetworkContext& nc, std::uint64_t server_profile_id,
                                           const DerivationLabels& labels) {
    SessionDerivation d{{key_material.begin(), key_material.end()}, server_profile_id, client_nonce, nc.path_hint,
                        nc.rtt_bucket};
    auto r = derive_session_key_inner(profile, d, labels);
    // d holds its own copy of the key material. Keeping the result in r lets the copy be wiped on
    // failure as well as on success.
    crypto::wipe(d.key_material);
    return r;
}

OkpResult<EnvHashV1> compute_server_env_hash_with_limit(const ServerEnvironmentProfile& p, std::size_t limit) {
    if (auto v = p.validate(limit); !v) return std::unexpected(v.error());
    crypto_hash_sha256_state st;
    crypto::ensure_sodium();
    crypto_hash_sha256_init(&st);
    const std::uint8_t zero = 0, one = 1;
    // The zero byte after each descriptor marks where it ends; without it "ab" followed by "c"
    // would hash like "a" followed by "bc".
    for (const auto* d : {&p.cpu_descriptor, &p.nic_descriptor, &p.os_descriptor, &p.build_descriptor}) {
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(d->data()), d->size());
        crypto_hash_sha256_update(&st, &zero, 1);
    }
    // The leading 1 or 0 records whether a quote is present, so an empty quote and a missing one
    // hash differently.
    if (p.tpm_quote) {
        crypto_hash_sha256_update(&st, &one, 1);
        crypto_hash_sha256_update(&st, p.tpm_quote->data(), p.tpm_quote->size());
    } else {
        crypto_hash_sha256_update(&st, &zero, 1);
    }
    EnvHashV1 h{};
    crypto_hash_sha256_final(&st, h.data());
    return h;
}

OkpResult<EnvHashV1> compute_server_env_hash(const ServerEnvironmentProfile& p) {
    return compute_server_env_hash_with_limit(p, 1024);
}

OkpResult<EnvHashV1> compute_server_env_hash_checked(const ServerEnvironmentProfile& p, const OkpConfig& config) {
    return compute_server_env_hash_with_limit(p, config.max_fingerprint_len);
}

OkpResult<EnvHashV1> compute_server_env_hash_for_config(const ServerEnvironmentProfile& p, const OkpConfig& config) {
    return compute_server_env_hash_with_limit(p, config.max_fingerprint_len);
}

OkpResult<handshake::OkpCapsule> encrypt_capsule(const OkpConfig& config, std::uint64_t header_id,
                                                 const std::array<std::uint8_t, 12>& client_nonce,
                                                 std::uint64_t server_profile_id,
                                                 const handshake::OkpNetworkContext& nc, const EnvHashV1& env_hash,
                                                 const V1SessionKey& session_key,
                                                 std::span<const std::uint8_t> material, std::int64_t timestamp) {
    // All refusals come before the secret material is copied into plain.
    if (nc.path_hint == 0) return std::unexpected(OkpError::codec("path_hint must be non-zero"));
    if (auto v = config.validate(); !v) return std::unexpected(v.error());
    if (!config.is_version_allowed(ProtocolVersion::V1)) return std::unexpected(OkpError::Kind::InvalidVersion);
    if (material.size() > config.max_payload_len) return std::unexpected(OkpError::codec("password material too large"));
    std::vector<std::uint8_t> plain;
    plain.reserve(material.size() + 20);
    // Plaintext is length 4, material, timestamp 8, header id 8. Material of 32 bytes gives 52
    // bytes of plaintext and, with the tag, a payload of 68.
    put_le(plain, material.size(), 4);
    plain.insert(plain.end(), material.begin(), material.end());
    put_le(plain, static_cast<std::uint64_t>(timestamp), 8);
    put_le(plain, header_id, 8);
    const auto aad = build_aad(server_profile_id, nc, env_hash);
    handshake::OkpCapsule c;
    c.payload.resize(plain.size() + 16);
    // GCM requires that a nonce never repeats under one key for different data, so the caller must
    // supply a fresh client_nonce for each capsule.
    std::array<std::uint8_t, 12> nonce = client_nonce;
    const bool ok = crypto::aes256gcm_seal(session_key.bytes(), nonce, aad, plain, c.payload.data(),
                                           c.payload.data() + plain.size());
    // Both wipes precede the test of ok, so a failed seal leaves no plaintext behind either.
    crypto::wipe(nonce);
    crypto::wipe(plain);
    if (!ok) return std::unexpected(OkpError::Kind::InvalidAeadTag);
    c.version = 1;
    c.header_id = header_id;
    c.client_nonce = client_nonce;
    c.server_profile_id = server_profile_id;
    c.network_context = nc;
    return c;
}

OkpResult<OkpPlaintext> decrypt_capsule(const handshake::OkpCapsule& capsule, const EnvHashV1& env_hash,
                                        const V1SessionKey& session_key, std::int64_t now_secs,
                                        const OkpConfig& config) {
    if (auto v = config.validate(); !v) return std::unexpected(v.error());
    if (capsule.version != 1) return std::unexpected(OkpError::Kind::InvalidVersion);
    if (capsule.network_context.path_hint == 0) return std::unexpected(OkpError::codec("path_hint must be non-zero"));
    if (!config.is_version_allowed(ProtocolVersion::V1)) return std::unexpected(OkpError::Kind::InvalidVersion);
    // A shorter payload has no room for the tag, and the subtraction of 16 below would wrap
    // around.
    if (capsule.payload.size() < 16) return std::unexpected(OkpError::Kind::InvalidAeadTag);
    const auto aad = build_aad(capsule.server_profile_id, capsule.network_context, env_hash);
    const std::size_t n_ct = capsule.payload.size() - 16;
    std::vector<std::uint8_t> plain(n_ct);
    std::array<std::uint8_t, 12> nonce = capsule.client_nonce;
    const bool ok = crypto::aes256gcm_open(session_key.bytes(), nonce, aad,
                                           std::span(capsule.payload.data(), n_ct),
                                           std::span(capsule.payload.data() + n_ct, 16), plain.data());
    crypto::wipe(nonce);
    // Nothing in plain may be parsed before this test; until the tag verifies, its contents are
    // unauthenticated.
    if (!ok) return std::unexpected(OkpError::Kind::InvalidAeadTag);
    // Wipes plain on every return from here on, including the successful one. It is declared after
    // plain, so it is destroyed first and its reference is still valid.
    struct Wipe {
        std::vector<std::uint8_t>& v;
        ~Wipe() { crypto::wipe(v); }
    } wipe_plain{plain};
    // 20 bytes is the plaintext of empty material, the least that holds the length, timestamp and
    // header id.
    if (plain.size() < 20) return std::unexpected(OkpError::codec("buffer too short"));
    const std::uint64_t n = crypto::get_le(plain.data(), 4);
    // The size must match exactly, so trailing bytes are refused: 52 bytes of plaintext must carry
    // n = 32. As n comes from 4 bytes, n + 20 cannot wrap in 64 bits. The fixed offsets below rely
    // on this test.
    if (n > config.max_payload_len || plain.size() != n + 20) return std::unexpected(OkpError::codec("length mismatch"));
    PasswordMaterial material(std::vector<std::uint8_t>(plain.begin() + 4, plain.begin() + 4 + static_cast<std::ptrdiff_t>(n)));
    const auto ts = static_cast<std::int64_t>(crypto::get_le(plain.data() + 4 + n, 8));
    if (ts == std::numeric_limits<std::int64_t>::min()) return std::unexpected(OkpError::Kind::InvalidTimestamp);
    const std::uint64_t header = crypto::get_le(plain.data() + 12 + n, 8);
    // The clear header id is outside the additional data, so this comparison is what ties it to
    // the sealed one.
    if (header != capsule.header_id) return std::unexpected(OkpError::Kind::HeaderIdMismatch);
    // |now - ts| as an unsigned 64-bit value: the difference of two signed 64-bit times always fits
    // there, so no pair of times can wrap it.
    const std::uint64_t abs_drift = now_secs >= ts
                                        ? static_cast<std::uint64_t>(now_secs) - static_cast<std::uint64_t>(ts)
                                        : static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(now_secs);
    // The limit is inclusive and applies in both directions: with a drift of 300, a timestamp 300
    // seconds old or ahead passes and 301 fails.
    if (abs_drift > config.max_timestamp_drift)
        return std::unexpected(OkpError::Kind::StaleTimestamp);
    return OkpPlaintext{std::move(material), ts, header};
}

}  // namespace velkor::okp
