/*
 * Checks that password material sealed into a capsule opens again with matching inputs, and that a
 * changed bound field, another environment hash or too much clock drift is refused. The capsule
 * tests start from seal, which encrypts with fixed inputs, then alter a field or a time and
 * compare the error from decrypt_capsule. The others cover configuration limits, error texts, key
 * copies, key derivation and the environment hash. An OkpError has a general text and a separate
 * detail, and the tests read whichever tells the failures apart.
 */
#include "okp/capsule_v1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace velkor::okp {
namespace {

// The constants are built in order of definition, so this one has to stay above kKey, which reads
// it. The largest byte is 31 * 7 = 217, so none wraps.
const std::array<std::uint8_t, 32> kKeyBytes = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
    return k;
}();
const V1SessionKey kKey(kKeyBytes);
const EnvHashV1 kEnv = *compute_server_env_hash(ServerEnvironmentProfile{"c", "n", "o", "b", std::nullopt});
const std::array<std::uint8_t, 12> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::int64_t kNow = 1'800'000'000;

// Header id 42, profile 7 and network context {3, 9} are fixed here, and the tests that alter a
// field count on these values. A failed seal is recorded with EXPECT and yields an empty capsule,
// since ASSERT works only in functions that return void.
handshake::OkpCapsule seal(std::span<const std::uint8_t> material, std::int64_t ts = kNow,
                           const OkpConfig& config = OkpConfig{}) {
    auto c = encrypt_capsule(config, 42, kNonce, 7, {3, 9}, kEnv, kKey, material, ts);
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return c ? *c : handshake::OkpCapsule{};
}

TEST(OkpConfig, ValidationOrderAndBuilder) {
    EXPECT_TRUE(OkpConfig{}.validate());
    const auto detail = [](const OkpConfig& c) { return c.validate() ? std::string("ok") : c.validate().error().detail(); };
    OkpConfig c;
    c.max_timestamp_drift = 86400;
    EXPECT_EQ(detail(c), "ok");
    c.max_timestamp_drift = 86401;
    EXPECT_EQ(detail(c), "timestamp drift out of bounds");
    // The drift is still 86401 at this point, so the new error shows that the version list is
    // checked before the drift.
    c.allowed_versions.clear();
    EXPECT_EQ(detail(c), "no protocol versions allowed");
    for (std::size_t bad : {std::size_t{0}, std::size_t{65537}}) {
        OkpConfig p;
        p.max_payload_len = bad;
        EXPECT_EQ(detail(p), "payload length out of bounds");
    }
    for (std::size_t bad : {std::size_t{0}, std::size_t{1025}}) {
        OkpConfig f;
        f.max_fingerprint_len = bad;
        EXPECT_EQ(detail(f), "fingerprint length out of bounds");
    }
    EXPECT_EQ(OkpConfigBuilder().build(), OkpConfig{});
    // This setter checks its value at once and returns a result, so a bad drift is refused before
    // build is reached.
    EXPECT_TRUE(OkpConfigBuilder().max_timestamp_drift(86400));
    auto refused = OkpConfigBuilder().max_timestamp_drift(86401);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "timestamp out of range");
}

TEST(OkpError, TextsAndFrameLayerReading) {
    EXPECT_EQ(OkpError::config("t").to_ws_error().to_string(), "protocol error: t");
    EXPECT_EQ(OkpError(OkpError::Kind::NonceReuse).to_ws_error().to_string(), "protocol error: okp error");
    EXPECT_EQ(OkpError(OkpError::Kind::InvalidAeadTag).to_ws_error().kind(), WsError::Kind::InvalidFrameFormat);
    EXPECT_EQ(OkpError(OkpError::Kind::StaleTimestamp).to_ws_error().kind(), WsError::Kind::SessionExpired);
    // The detail x stays out of the general text.
    EXPECT_EQ(OkpError::codec("x").to_string(), "encoding or decoding failure");
    EXPECT_EQ(ClientNonce::try_from_slice(std::vector<std::uint8_t>(11)).error().to_string(), "nonce length mismatch");
    EXPECT_TRUE(ClientNonce::try_from_slice(std::vector<std::uint8_t>(12)));
    EXPECT_EQ(MasterKey(kKeyBytes).debug(), "MasterKey(\"[REDACTED]\")");
    EXPECT_EQ(SecretKey(kKeyBytes).debug(), "SecretKey { bytes: \"[REDACTED]\" }");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Zero is allowed in the first field and refused in the second.
    EXPECT_TRUE((NetworkContextV1{0, 1}.validate()));
    EXPECT_EQ((NetworkContextV1{0, 0}.validate().error().to_string()), "encoding or decoding failure");
}

TEST(OkpKeys, HsmHandlesHoldTheirOwnCopy) {
    auto source = kKeyBytes;
    const MasterKey master = MasterKey::from_hsm(source);
    const SecretKey secret = SecretKey::from_hsm(source);
    const InMemoryKeyProvider provider = InMemoryKeyProvider::from_hsm_wrapped(source);
    // A handle that merely viewed source would now read zeros.
    source.fill(0);
    EXPECT_TRUE(std::ranges::equal(master.bytes(), kKeyBytes));
    EXPECT_TRUE(std::ranges::equal(secret.bytes(), kKeyBytes));
    EXPECT_TRUE(std::ranges::equal(provider.master_key()->bytes(), kKeyBytes));
    EXPECT_EQ(master.debug(), "MasterKey(\"[REDACTED]\")");
}

TEST(CapsuleV1, RoundTripAndBoundaries) {
    const std::vector<std::uint8_t> material = {'p', 'w'};
    auto plain = decrypt_capsule(seal(material), kEnv, kKey, kNow, OkpConfig{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->password_material.bytes(), material);
    EXPECT_EQ(plain->timestamp, kNow);
    EXPECT_EQ(plain->header_id, 42u);

    // The limit is inclusive and counts the password material alone: 65536 bytes must open again
    // even though the sealed payload is longer.
    const std::vector<std::uint8_t> max(65536, 1), over(65537, 1);
    EXPECT_TRUE(decrypt_capsule(seal(max), kEnv, kKey, kNow, OkpConfig{}));
    auto too_big = encrypt_capsule(OkpConfig{}, 1, kNonce, 7, {3, 9}, kEnv, kKey, over, kNow);
    EXPECT_EQ(too_big.error().detail(), "password material too large");
    auto empty = decrypt_capsule(seal({}), kEnv, kKey, kNow, OkpConfig{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->password_material.bytes().empty());
}

TEST(CapsuleV1, BoundFieldsAndHeaderId) {
    const auto sealed = seal(std::vector<std::uint8_t>{1});
    auto kind = [&](handshake::OkpCapsule c, const EnvHashV1& env = kEnv) {
        auto r = decrypt_capsule(c, env, kKey, kNow, OkpConfig{});
        return r ? std::string("ok") : r.error().to_string();
    };
    // Each change starts again from the sealed original, so a single wrong field explains the
    // error.
    auto c = sealed;
    c.network_context.rtt_bucket = 4;
    EXPECT_EQ(kind(c), "AEAD authentication failed");
    c = sealed;
    c.server_profile_id = 8;
    EXPECT_EQ(kind(c), "AEAD authentication failed");
    c = sealed;
    c.network_context.path_hint = 10;
    EXPECT_EQ(kind(c), "AEAD authentication failed");
    EnvHashV1 other = kEnv;
    other[0] ^= 1;
    // The hash comes from the caller that opens the capsule and has to match the one used when
    // sealing.
    EXPECT_EQ(kind(sealed, other), "AEAD authentication failed");
    c = sealed;
    c.header_id = 43;
    // The tag still verifies with a changed header id; the refusal comes from comparing it with
    // the copy inside the decrypted plaintext.
    EXPECT_EQ(kind(c), "plaintext header_id mismatch");
    c = sealed;
    c.version = 2;
    EXPECT_EQ(kind(c), "capsule version not supported");
    c = sealed;
    c.payload.resize(3);
    // Three bytes are too few for a tag, and this is reported as failed authentication, not as a
    // length error.
    EXPECT_EQ(kind(c), "AEAD authentication failed");
}

TEST(CapsuleV1, PathHintZeroOrderRelativeToConfiguration) {
    OkpConfig bad;
    bad.allowed_versions.clear();
    auto e = encrypt_capsule(bad, 1, kNonce, 7, {3, 0}, kEnv, kKey, {}, kNow);
    EXPECT_EQ(e.error().detail(), "path_hint must be non-zero");  // before the configuration check
    auto c = seal({});
    c.network_context.path_hint = 0;
    // The path_hint is zero and the configuration is bad too, so the error shows which check runs
    // first; sealing takes them in the opposite order.
    auto d = decrypt_capsule(c, kEnv, kKey, kNow, bad);
    EXPECT_EQ(d.error().detail(), "no protocol versions allowed");  // after it
}

TEST(CapsuleV1, TimestampDriftIsExactAtTheExtremes) {
    for (std::int64_t ts : {kNow - 300, kNow + 300}) EXPECT_TRUE(decrypt_capsule(seal({}, ts), kEnv, kKey, kNow, OkpConfig{}));
    for (std::int64_t ts : {kNow - 301, kNow + 301})
        EXPECT_EQ(decrypt_capsule(seal({}, ts), kEnv, kKey, kNow, OkpConfig{}).error().to_string(),
                  "capsule timestamp outside allowed drift");
    // INT64_MIN gets an error of its own, unlike the other far-off timestamps below.
    EXPECT_EQ(decrypt_capsule(seal({}, INT64_MIN), kEnv, kKey, kNow, OkpConfig{}).error().to_string(),
              "timestamp out of range");
    // Far-apart 64-bit values must not wrap into acceptance.
    for (std::int64_t ts : {INT64_MIN + 1, INT64_MAX})
        EXPECT_EQ(decrypt_capsule(seal({}, ts), kEnv, kKey, kNow, OkpConfig{}).error().to_string(),
                  "capsule timestamp outside allowed drift");
    // The true distance is 2^64 - 2, which wraps to -2 in 64 bits and would then pass a drift
    // limit of 300.
    EXPECT_EQ(decrypt_capsule(seal({}, INT64_MAX), kEnv, kKey, INT64_MIN + 1, OkpConfig{}).error().to_string(),
              "capsule timestamp outside allowed drift");
}

TEST(CapsuleV1, KeyDerivationAndEnvironmentHash) {
    const MasterKey master(kKeyBytes);
    const auto labels = DerivationLabels::standard();
    const InMemoryKeyProvider provider(kKeyBytes);
    auto pk = derive_profile_key(provider, kEnv, labels);
    ASSERT_TRUE(pk);
    EXPECT_TRUE(std::ranges::equal(pk->bytes(), derive_profile_key_inner(master, kEnv, labels)->bytes()));
    const std::vector<std::uint8_t> material = {9, 9};
    auto key = [&](std::array<std::uint8_t, 12> nonce, handshake::OkpNetworkContext nc, std::uint64_t id) {
        auto k = derive_session_key(*pk, material, nonce, nc, id, labels);
        return k ? std::vector<std::uint8_t>(k->bytes().begin(), k->bytes().end()) : std::vector<std::uint8_t>{};
    };
    const auto base = key(kNonce, {1, 1}, 5);
    EXPECT_EQ(base, key(kNonce, {1, 1}, 5));
    // From here on one input changes at a time: the nonce, both network fields and the id must all
    // feed the derived key.
    auto other_nonce = kNonce;
    other_nonce[0] ^= 1;
    EXPECT_NE(base, key(other_nonce, {1, 1}, 5));
    EXPECT_NE(base, key(kNonce, {2, 1}, 5));
    EXPECT_NE(base, key(kNonce, {1, 2}, 5));
    EXPECT_NE(base, key(kNonce, {1, 1}, 6));
    EXPECT_EQ(derive_session_key(*pk, material, kNonce, {1, 0}, 5, labels).error().kind(), OkpError::Kind::Codec);

    ServerEnvironmentProfile p{std::string(1024, 'c'), "n", "o", "b", std::nullopt};
    EXPECT_TRUE(compute_server_env_hash(p));
    EXPECT_EQ(*compute_server_env_hash(p), *compute_server_env_hash(p));
    // An absent quote and an empty one must hash differently, so the hashed form has to mark
    // presence and not just append the bytes.
    auto empty_quote = p;
    empty_quote.tpm_quote = std::vector<std::uint8_t>{};
    EXPECT_NE(*compute_server_env_hash(p), *compute_server_env_hash(empty_quote));
    // Adds the 1025th character, one past the default limit.
    p.cpu_descriptor.push_back('c');
    EXPECT_EQ(compute_server_env_hash(p).error().detail(), "server fingerprint too long");
    ServerEnvironmentProfile q{"c", "n", "o", "b", std::vector<std::uint8_t>(1025)};
    EXPECT_EQ(compute_server_env_hash(q).error().detail(), "tpm quote too long");
}

TEST(CapsuleV1, EnvHashUnderTheConfiguredLimit) {
    const OkpConfig config = OkpConfigBuilder().max_fingerprint_len(4).build();
    using Hash = OkpResult<EnvHashV1> (*)(const ServerEnvironmentProfile&, const OkpConfig&);
    struct Case { ServerEnvironmentProfile profile; const char* refusal; };
    const Case cases[] = {
        {{"cccc", "n", "o", "b", std::vector<std::uint8_t>(4)}, nullptr},
        {{"ccccc", "n", "o", "b", std::nullopt}, "server fingerprint too long"},
        {{"c", "n", "o", "b", std::vector<std::uint8_t>(5)}, "tpm quote too long"},
    };
    for (const Hash hash : {Hash{&compute_server_env_hash_checked}, Hash{&compute_server_env_hash_for_config}}) {
        for (const auto& c : cases) {
            const auto got = hash(c.profile, config);
            if (c.refusal == nullptr) {
                ASSERT_TRUE(got);
                // The limit decides only whether a profile is accepted; the hash equals the one
                // computed under the default limit.
                EXPECT_EQ(*got, *compute_server_env_hash(c.profile));
            } else {
                ASSERT_FALSE(got) << c.refusal;
                EXPECT_EQ(got.error().detail(), c.refusal);
            }
        }
    }
}

}  // namespace
}  // namespace velkor::okp
