/*
 * Exercises verification of three-segment signed tokens against both a published example and
 * tokens built on the spot. The signed text is the first two segments with the dot between them,
 * and the third segment is its HMAC in unpadded URL Base64. A successful check hands back the
 * decoded middle segment, while a failure carries one of two error codes. The helpers build
 * correct tags for odd input, so a refusal can be pinned on the one part that was spoiled.
 */
#include "crypto/jws.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace velkor::crypto {
namespace {

std::string b64u(std::string_view s) { return base64_encode(as_bytes(s), Base64Variant::UrlNoPadding); }
// Signs the text exactly as given, dots included, so callers pass the first two segments already
// joined.
std::string tag_of(std::string_view input, ByteView key) {
    return base64_encode(sign_hmac(as_bytes(input), key), Base64Variant::UrlNoPadding);
}

// RFC 7515 appendix A.1: the HS256 example token and its JWK key.
TEST(Jws, Rfc7515AppendixA1Verifies) {
    const auto key = base64_decode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
        Base64Variant::UrlNoPadding);
    ASSERT_TRUE(key);
    const std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    auto payload = verify_jws_envelope(token, *key);
    ASSERT_TRUE(payload);
    EXPECT_EQ(test::str(*payload), "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
    // One changed payload character breaks the tag.
    std::string tampered = token;
    // The header takes indexes 0 to 39 and the dot index 40, so 45 is the fifth payload character.
    // The conditional guarantees a real change whichever letter stands there.
    tampered[45] = tampered[45] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify_jws_envelope(tampered, *key).error(), JwsError::VerificationFailed);
}

TEST(Jws, FormatAndVerificationFailures) {
    const Bytes key(32, 9);
    const std::string input = "hdr." + b64u("payload");
    const std::string good = input + "." + tag_of(input, key);
    ASSERT_TRUE(verify_jws_envelope(good, key));

    struct Case {
        std::string token;
        JwsError expected;
    };
    // The last case carries a correct tag over its own text, so only the undecodable payload can
    // cause its InvalidFormat. The case before it is well formed but signed with a different key.
    const Case cases[] = {
        {"a.b", JwsError::InvalidFormat},
        {good + ".x", JwsError::InvalidFormat},
        {good + "=", JwsError::InvalidFormat},
        {input + "." + tag_of(input, Bytes(32, 8)), JwsError::VerificationFailed},
        {"hdr.***." + tag_of("hdr.***", key), JwsError::InvalidFormat},
    };
    for (const auto& c : cases) {
        auto r = verify_jws_envelope(c.token, key);
        ASSERT_FALSE(r) << c.token;
        EXPECT_EQ(r.error(), c.expected) << c.token;
    }
    EXPECT_EQ(jws_error_text(JwsError::InvalidFormat), "Invalid signature format");
    EXPECT_EQ(jws_error_text(JwsError::VerificationFailed), "Signature verification failed");
}

TEST(Jws, HeaderIsNeverReadAndEmptySegmentsCount) {
    const Bytes key(16, 3);
    const std::string odd = "%%not-base64%%." + b64u("p");
    auto r = verify_jws_envelope(odd + "." + tag_of(odd, key), key);
    ASSERT_TRUE(r);
    EXPECT_EQ(test::str(*r), "p");
    // The signed text is a single dot, which means an empty header and an empty payload, and the
    // result is a present but empty value.
    auto empty = verify_jws_envelope(".." + tag_of(".", key), key);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Jws, HmacTagsAndLengthRule) {
    const auto tag = sign_hmac(as_bytes("data"), as_bytes("key"));
    EXPECT_TRUE(verify_hmac(as_bytes("data"), as_bytes("key"), tag));
    // The first 31 bytes of a correct 32-byte tag are refused, so a matching prefix is not enough.
    EXPECT_FALSE(verify_hmac(as_bytes("data"), as_bytes("key"), ByteView(tag.data(), 31)));
    EXPECT_FALSE(verify_hmac(as_bytes("datb"), as_bytes("key"), tag));
}

}  // namespace
}  // namespace velkor::crypto
