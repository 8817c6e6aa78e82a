/*
 * Exercises wire and at-rest capsules end to end: seal, optionally serialise or alter, then open
 * against a nonce tracker. The tests share one master key, key material and environment hash, so a
 * refusal can be traced to what the test changed. Opening a capsule records its nonce, so trackers
 * are local and a test that reuses one expects the second opening of the same capsule to fail. The
 * closing tests cover the wrappers that take their key from a MasterKeySource, and the environment
 * hash.
 */
#include "crypto/capsule.hpp"
#include "crypto/env_hash.hpp"
#include "crypto/v2_at_rest.hpp"
#include "crypto/v2_wire.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::crypto {
namespace {

using namespace std::chrono_literals;

const Bytes kMaster(32, 0x42);
const Bytes kMaterial = {1, 2, 3, 4, 5};
const std::array<std::uint8_t, 32> kEnv = ServerEnvHash::from_encryption_key(as_bytes("env")).bytes;

// Seals with header id 99 and bucket 3 under a fresh nonce. The default hint is non-zero because
// encryption refuses zero. A failure is recorded and an empty capsule returned, so the calling
// test carries on.
OkpCapsuleV2Wire seal_wire(ByteView plaintext, std::uint16_t path_hint = 7) {
    auto c = encrypt_capsule_v2_wire(kMaster, kMaterial, "profile-1", kEnv, generate_nonce(), 99, 3, path_hint,
                                     plaintext);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : OkpCapsuleV2Wire{};
}

TEST(WireCapsule, RoundTripAndSizeLimit) {
    NonceTracker tracker(100);
    // The limit is inclusive: 65536 bytes seal and open, and one byte more is refused before any
    // capsule exists.
    const Bytes max(kMaxCapsulePayload, 0xaa);
    auto c = seal_wire(max);
    EXPECT_EQ(c.ciphertext.size(), max.size());
    auto back = decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, tracker, 60);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, max);

    const Bytes over(kMaxCapsulePayload + 1, 0);
    auto r = encrypt_capsule_v2_wire(kMaster, kMaterial, "p", kEnv, generate_nonce(), 0, 0, 1, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Payload exceeds maximum 65536 bytes");

    // An empty payload is valid. The ciphertext is empty too, and the capsule still has a tag to
    // verify.
    auto empty = seal_wire({});
    EXPECT_TRUE(empty.ciphertext.empty());
    EXPECT_TRUE(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, empty, tracker, 60));
}

TEST(WireCapsule, CheckOrderOfRefusals) {
    NonceTracker tracker(100);
    // The zero just before the payload is the path hint, which is refused as an invalid network
    // context.
    auto r = encrypt_capsule_v2_wire(kMaster, kMaterial, "p", kEnv, generate_nonce(), 0, 0, 0, as_bytes("x"));
    EXPECT_EQ(r.error().kind, OkpCompatError::Kind::InvalidNetworkContext);
    // One byte either side of the required 32, so both a short and a long key are refused.
    for (std::size_t len : {31u, 33u}) {
        r = encrypt_capsule_v2_wire(Bytes(len), kMaterial, "p", kEnv, generate_nonce(), 0, 0, 1, as_bytes("x"));
        EXPECT_EQ(r.error().message(), "Master key must be 32 bytes");
    }
    auto c = seal_wire(as_bytes("x"));
    EXPECT_EQ(decrypt_capsule_v2_wire(Bytes(31), kMaterial, kEnv, c, tracker, 60).error().message(),
              "Master key must be 32 bytes");
    // The capsule now has two faults, a zero hint and version 3. The version error is the one
    // expected, which fixes the order of the checks.
    c.path_hint = 0;
    c.wire_version = 3;
    EXPECT_EQ(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, tracker, 60).error().message(),
              "Unsupported capsule version: 3");
    // A profile id may be 65535 bytes long, the largest length 16 bits can hold; at 65536 it is
    // refused as a structure error.
    EXPECT_EQ(encrypt_capsule_v2_wire(kMaster, kMaterial, std::string(65535, 'p'), kEnv, generate_nonce(), 0, 0, 1, {})
                  .has_value(),
              true);
    EXPECT_EQ(encrypt_capsule_v2_wire(kMaster, kMaterial, std::string(65536, 'p'), kEnv, generate_nonce(), 0, 0, 1, {})
                  .error()
                  .kind,
              OkpCompatError::Kind::InvalidStructure);
}

TEST(WireCapsule, EveryBoundFieldIsAuthenticated) {
    // Sealed once and copied for each case, so a case differs from a valid capsule in one input
    // only.
    const auto sealed = seal_wire(as_bytes("secret"));
    using Mutate = std::function<void(OkpCapsuleV2Wire&, Bytes&, std::array<std::uint8_t, 32>&)>;
    // A mutation can also reach the key material and the environment hash, which are passed to
    // decryption separately. The hint case turns 7 into 5, still non-zero, so the refusal has to
    // come from authentication and not from the zero check.
    const std::vector<std::pair<const char*, Mutate>> cases = {
        {"profile", [](auto& c, auto&, auto&) { c.server_profile_id += "x"; }},
        {"bucket", [](auto& c, auto&, auto&) { c.rtt_bucket ^= 1; }},
        {"hint", [](auto& c, auto&, auto&) { c.path_hint ^= 2; }},
        {"env", [](auto&, auto&, auto& e) { e[0] ^= 1; }},
        {"material", [](auto&, auto& m, auto&) { m.push_back(0); }},
        {"ciphertext", [](auto& c, auto&, auto&) { c.ciphertext[0] ^= 1; }},
        {"nonce", [](auto& c, auto&, auto&) { c.nonce[11] ^= 1; }},
        {"tag", [](auto& c, auto&, auto&) { c.tag[0] ^= 0x80; }},
    };
    for (const auto& [name, mutate] : cases) {
        NonceTracker tracker(10);
        auto c = sealed;
        Bytes material = kMaterial;
        auto env = kEnv;
        mutate(c, material, env);
        auto r = decrypt_capsule_v2_wire(kMaster, material, env, c, tracker, 60);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, OkpCompatError::Kind::CapsuleAuth) << name;
        EXPECT_EQ(tracker.size(), 0u) << name;  // a forged capsule is never recorded
    }
    NonceTracker tracker(10);
    auto c = sealed;
    // The header id was 99 when sealed. Changing it must not stop the capsule from opening, so
    // nothing may rely on its value being genuine.
    c.header_id = 12345;  // not authenticated
    EXPECT_TRUE(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, tracker, 60));
}

TEST(WireCapsule, ReplayRefusedUntilTheWindowPasses) {
    NonceTracker tracker(10);
    const auto c = seal_wire(as_bytes("once"));
    // The first opening succeeds and records the nonce; the second presents identical bytes and is
    // refused for that alone.
    EXPECT_TRUE(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, tracker, 60));
    auto again = decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, tracker, 60);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "nonce reuse detected");

    // A forged copy first does not block the genuine one.
    NonceTracker fresh(10);
    // Only the tag differs, so both copies carry the same nonce. If the nonce were recorded before
    // the tag was verified, the genuine copy would then be refused as a replay.
    auto forged = c;
    forged.tag[3] ^= 4;
    EXPECT_FALSE(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, forged, fresh, 60));
    EXPECT_TRUE(decrypt_capsule_v2_wire(kMaster, kMaterial, kEnv, c, fresh, 60));
}

TEST(WireCapsule, SerialisedFormRoundTripAndStrictReading) {
    const auto c = seal_wire(as_bytes("hello"));
    const auto s = serialize_capsule_v2_wire(c);
    EXPECT_EQ(s.format, "v2_wire");
    // Going through text and back tests the JSON writer and reader as well as the field
    // conversion.
    const auto text = to_json_value(s).dump();
    auto parsed = serialized_v2_wire_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(parsed);
    auto back = deserialize_capsule_v2_wire(*parsed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    auto short_nonce = s;
    // Valid Base64 of 11 bytes, so it is the decoded length, one short of 12, that is refused.
    short_nonce.nonce = base64_encode(Bytes(11, 1));
    EXPECT_EQ(deserialize_capsule_v2_wire(short_nonce).error().kind, OkpCompatError::Kind::InvalidStructure);
    auto unpadded_tag = s;
    // In padded Base64 a 16-byte tag takes 24 characters and ends in two '=' signs. Cutting those
    // leaves 22 characters that still spell out the tag, but not in the canonical form.
    unpadded_tag.tag = s.tag.substr(0, s.tag.size() - 2);
    EXPECT_EQ(deserialize_capsule_v2_wire(unpadded_tag).error().kind, OkpCompatError::Kind::InvalidStructure);
    auto other_format = s;
    // The label alone decides here: the remaining fields are still those of a valid wire capsule.
    other_format.format = "v2_at_rest";
    EXPECT_EQ(deserialize_capsule_v2_wire(other_format).error().kind, OkpCompatError::Kind::InvalidStructure);
    auto v1 = s;
    v1.wire_version = 1;
    EXPECT_EQ(deserialize_capsule_v2_wire(v1).error().message(), "Unsupported capsule version: 1");
    auto j = to_json_value(s);
    // Cut down to 16 bits, 65536 would become 0.
    j["path_hint"] = 65536;  // out of range: refused, never truncated
    EXPECT_FALSE(serialized_v2_wire_from_json(j));
}

TEST(WireCapsule, DebugTextHidesBytes) {
    OkpCapsuleV2Wire c;
    c.ciphertext = {0xde, 0xad, 0xbe, 0xef, 0x01};
    const auto d = c.debug();
    EXPECT_NE(d.find("ciphertext: [5 bytes redacted]"), std::string::npos) << d;
    // 222 is 0xde in decimal, the first ciphertext byte, so this catches bytes printed as a list
    // of numbers.
    EXPECT_EQ(d.find("222"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(d.rfind("OkpCapsuleV2Wire {", 0), 0u);
}

// The parts satisfy the rules tested in ContextRules, so the result is dereferenced without a
// check.
SecurityContext ctx() {
    return *security_context_from_parts("user", "provider", "LAN", "session", 1700000000.0);
}

TEST(AtRestCapsule, RoundTripThroughTheSerialisedForm) {
    NonceTracker tracker(10);
    // Two seals of identical input must differ in salt, nonce and ciphertext, so equal payloads
    // cannot be recognised from their capsules.
    auto a = encrypt_capsule_v2_at_rest(kMaster, ctx(), "profile", kEnv, as_bytes("stored"));
    auto b = encrypt_capsule_v2_at_rest(kMaster, ctx(), "profile", kEnv, as_bytes("stored"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->session_salt, b->session_salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    const auto json = to_json_value(serialize_capsule_v2_at_rest(*a));
    auto back = deserialize_capsule_v2_at_rest(*serialized_v2_at_rest_from_json(nlohmann::json::parse(json.dump())));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
    auto plain = decrypt_capsule_v2_at_rest(kMaster, *back, kEnv, tracker, 60);
    ASSERT_TRUE(plain);
    EXPECT_EQ(test::str(*plain), "stored");
    // The original shares its nonce with the deserialised copy just opened, so it counts as a
    // replay. The second capsule has its own nonce and opens with the same tracker.
    EXPECT_EQ(decrypt_capsule_v2_at_rest(kMaster, *a, kEnv, tracker, 60).error().message(), "nonce reuse detected");
    EXPECT_TRUE(decrypt_capsule_v2_at_rest(kMaster, *b, kEnv, tracker, 60));
}

TEST(AtRestCapsule, AlteredContextFailsAuthentication) {
    const auto sealed = *encrypt_capsule_v2_at_rest(kMaster, ctx(), "profile", kEnv, as_bytes("x"));
    // Each change keeps the field plausible, such as a profile id of equal length or a timestamp
    // one higher. The expected error is therefore an authentication failure and not a complaint
    // about the context.
    const std::vector<std::function<void(OkpCapsuleV2AtRest&)>> mutations = {
        [](auto& c) { c.context.provider = "other"; },
        [](auto& c) { c.context.user_id = "other"; },
        [](auto& c) { c.context.session_id = "other"; },
        [](auto& c) { c.context.classification = ClassificationTier::Cloud; },
        [](auto& c) { c.context.timestamp += 1; },
        [](auto& c) { c.server_profile_id = "profilf"; },
        [](auto& c) { c.session_salt[0] ^= 1; },
    };
    for (std::size_t i = 0; i < mutations.size(); ++i) {
        NonceTracker tracker(10);
        auto c = sealed;
        mutations[i](c);
        auto r = decrypt_capsule_v2_at_rest(kMaster, c, kEnv, tracker, 60);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().kind, OkpCompatError::Kind::CapsuleAuth) << i;
    }
}

TEST(AtRestCapsule, ContextRules) {
    // True only for a refusal with exactly this message; success or a different error makes the
    // expectation fail.
    const auto bad = [](std::string u, std::string p, std::string c, std::string s, double t) {
        auto r = security_context_from_parts(std::move(u), std::move(p), c, std::move(s), t);
        return !r && r.error().message() == "Invalid capsule context";
    };
    EXPECT_TRUE(bad(std::string(257, 'u'), "p", "LAN", "s", 5));
    EXPECT_TRUE(bad("u", "p", "LAN", "", 5));
    // Tier names are case-sensitive: "local" is refused, while "LOCAL" is accepted below.
    EXPECT_TRUE(bad("u", "p", "local", "s", 5));
    // 0.5 is refused although it is positive: fractions are dropped, as 1.9 becoming 1 shows,
    // which would leave 0.
    for (double t : {0.5, -3.0, 0.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(bad("u", "p", "LAN", "s", t)) << t;
    EXPECT_EQ(security_context_from_parts("u", "p", "CLOUD", "s", 1.9)->timestamp, 1);
    // A finite value too large for the integer type is clamped to its maximum, whereas infinity is
    // refused above.
    EXPECT_EQ(security_context_from_parts("u", "p", "CLOUD", "s", 1e300)->timestamp, INT64_MAX);
    EXPECT_EQ(security_context_from_parts(std::string(256, 'u'), "p", "LOCAL", "s", 2)->user_id.size(), 256u);
}

TEST(AtRestCapsule, SerialisedLimits) {
    auto s = serialize_capsule_v2_at_rest(*encrypt_capsule_v2_at_rest(kMaster, ctx(), "p", kEnv, {}));
    s.ciphertext = base64_encode(Bytes(65537, 0));
    EXPECT_EQ(deserialize_capsule_v2_at_rest(s).error().kind, OkpCompatError::Kind::InvalidStructure);
    // Deserialising checks sizes and form, not the tag, so 65536 zero bytes pass although they
    // were never sealed.
    s.ciphertext = base64_encode(Bytes(65536, 0));
    EXPECT_TRUE(deserialize_capsule_v2_at_rest(s));
    s.wire_version = 1;
    EXPECT_EQ(deserialize_capsule_v2_at_rest(s).error().message(), "Unsupported capsule version: 1");
    // The version is put back first, so that the wrong format is the only fault left.
    s.wire_version = 2;
    s.format = "v2_wire";
    EXPECT_EQ(deserialize_capsule_v2_at_rest(s).error().kind, OkpCompatError::Kind::InvalidStructure);
}

TEST(AtRestCapsule, FingerprintAndNetworkContext) {
    EXPECT_EQ(compute_fingerprint({}), "e3b0c44298fc1c14");
    // The bucket comes first, then the hint with its low byte leading: 258 is 1 * 256 + 2, giving
    // 2 and then 1.
    EXPECT_EQ((NetworkContext{7, 258}.to_bytes()), (std::array<std::uint8_t, 3>{7, 2, 1}));
}

// A key source with a switch. When unavailable it withholds only the master key; the environment
// hash and profile id still answer, so the missing key is what the wrappers report.
class FixedSource : public MasterKeySource {
public:
    explicit FixedSource(bool available) : available_(available) {}
    std::expected<std::array<std::uint8_t, 32>, OkpKeyError> master_key() const override {
        if (!available_) return std::unexpected(OkpKeyError::SourceUnavailable);
        std::array<std::uint8_t, 32> k{};
        k.fill(0x42);
        return k;
    }
    std::array<std::uint8_t, 32> env_hash() const override { return kEnv; }
    std::string server_profile_id() const override { return "profile-w"; }

private:
    bool available_;
};

TEST(CapsuleWrappers, RoundTripsAndGenericErrors) {
    const FixedSource source(true);
    NonceTracker tracker(10);
    auto wire = encrypt_payload(source, kMaterial, as_bytes("wire"));
    ASSERT_TRUE(wire);
    // The wrapper chooses the header id and network values itself, and its hint of 1 meets the
    // non-zero rule.
    EXPECT_EQ(wire->header_id, 0u);
    EXPECT_EQ(wire->rtt_bucket, 1);
    EXPECT_EQ(wire->path_hint, 1);
    EXPECT_EQ(test::str(*decrypt_payload(source, kMaterial, *wire, tracker, 60)), "wire");
    // Wrapper messages name the operation and the error kind, in place of the "nonce reuse
    // detected" text of the inner function.
    EXPECT_EQ(decrypt_payload(source, kMaterial, *wire, tracker, 60).error().message,
              "OKP V2 Wire decryption failed: NonceReuse");

    auto rest = encrypt_at_rest(source, ctx(), as_bytes("rest"));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->server_profile_id, "profile-w");
    EXPECT_EQ(test::str(*decrypt_at_rest(source, *rest, tracker, 60)), "rest");
    // The number in the message is the limit, not the 65537 bytes that were offered.
    EXPECT_EQ(encrypt_at_rest(source, ctx(), Bytes(65537, 0)).error().message,
              "OKP V2 at-rest encryption failed: PayloadTooLarge(65536)");

    const FixedSource down(false);
    // The tracker already holds the nonces of both capsules, yet the key source error is expected,
    // so it must take precedence over the replay refusal. It also appears without the operation
    // prefix.
    for (const auto& msg : {encrypt_payload(down, kMaterial, {}).error().message,
                            encrypt_at_rest(down, ctx(), {}).error().message,
                            decrypt_payload(down, kMaterial, *wire, tracker, 60).error().message,
                            decrypt_at_rest(down, *rest, tracker, 60).error().message})
        EXPECT_EQ(msg, "Master key source unavailable");
}

TEST(EnvHash, ConstructorsAgreeWithBlake3) {
    // The parts are hashed as one run of bytes, with no separators or lengths, and the empty third
    // part adds nothing. Moving a byte between neighbouring parts would therefore give the same
    // hash.
    EXPECT_EQ(ServerEnvHash::from_environment_profile(as_bytes("a"), as_bytes("bc"), {}, as_bytes("d"), as_bytes("e")),
              ServerEnvHash{compute_env_hash(as_bytes("abcde"))});
    EXPECT_NE(generate_nonce(), generate_nonce());
}

}  // namespace
}  // namespace velkor::crypto
