// Published test vectors for the primitives of the pairing (RFC 7748 X25519, RFC 5869
// HKDF-SHA256), and the Base64, trimming and secret-buffer helpers.

#include "vault/base64.hpp"
#include "vault/pairing.hpp"
#include "vault/secret_bytes.hpp"
#include "vault/session_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace velkor::vault {
namespace {

// Sizes the output at one byte per two digits, then trims it to the count that sodium reports.
// With no ignored characters and no end pointer given, sodium fails on text it cannot parse
// completely, so a mistyped vector shows up here.
std::vector<unsigned char> hex(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 2);
    size_t len = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr), 0);
    out.resize(len);
    return out;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    // sodium_bin2hex also writes a closing NUL, so 32 bytes need 65 characters; the NUL is then
    // dropped to leave 64.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::vector<unsigned char> range(unsigned first, unsigned last) {
    std::vector<unsigned char> out;
    // Both ends are included, so 0x00 to 0x0c gives 13 bytes. The counter is wider than a byte,
    // which lets a range ending at 0xff stop instead of wrapping round.
    for (unsigned i = first; i <= last; ++i) out.push_back(static_cast<unsigned char>(i));
    return out;
}

TEST(CryptoVectors, X25519Rfc7748Section6_1) {
    const auto alice_private = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob_private = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // first<32>() turns the vector into a fixed-size span and requires at least 32 bytes to be
    // there.
    const auto alice_public = x25519_public_key(std::span(alice_private).first<32>());
    const auto bob_public = x25519_public_key(std::span(bob_private).first<32>());
    EXPECT_EQ(to_hex(alice_public.span()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_public.span()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

    auto alice_shared = x25519(std::span(alice_private).first<32>(), bob_public.span().first<32>());
    auto bob_shared = x25519(std::span(bob_private).first<32>(), alice_public.span().first<32>());
    // The results are dereferenced below, so the test has to stop here if either agreement failed.
    ASSERT_TRUE(alice_shared && bob_shared);
    EXPECT_EQ(to_hex(alice_shared->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*alice_shared, *bob_shared);
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
    struct Case {
        const char* name;
        std::vector<unsigned char> ikm, salt, info;
        std::size_t length;
        const char* okm;
    };
    // The output lengths do not fall on the 32-byte hash size: 42 bytes take two expand rounds (32
    // + 10) and 82 take three (32 + 32 + 18). The second case has 80-byte inputs, longer than the
    // 64-byte SHA-256 block, and the third has an empty salt and info.
    const std::vector<Case> cases = {
        {"test case 1", std::vector<unsigned char>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"test case 3", std::vector<unsigned char>(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
        ASSERT_TRUE(okm) << okm.error().message();
        EXPECT_EQ(to_hex(okm->span()), c.okm);
    }
    // The limit is 255 * 32 = 8160 bytes, so 8161 is the first length refused at the top and 0 the
    // one at the bottom.
    EXPECT_FALSE(hkdf_sha256({}, std::vector<unsigned char>(32, 1), {}, 255 * 32 + 1));
    EXPECT_FALSE(hkdf_sha256({}, std::vector<unsigned char>(32, 1), {}, 0));
}

TEST(Base64, CanonicalTextOnly) {
    EXPECT_EQ(base64_encode(std::vector<unsigned char>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_EQ(base64_encode(std::vector<unsigned char>{}), "");
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    // Besides wrong padding, spaces and the URL alphabet, this refuses unused bits that are not
    // zero. In "Zh==" the h is 33 (100001), whose last four bits belong to no byte and must be 0;
    // g is 32 (100000) and passes.
    const std::vector<Case> cases = {
        {"", ""},          {"Zg==", "f"},     {"Zm8=", "fo"},   {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
        {"Zg", nullptr},   {"Zg=", nullptr},  {"Zh==", nullptr}, {"Zm9=", nullptr}, {"Zm9vYg===", nullptr},
        {"Zm 9v", nullptr}, {"Zm9v\n", nullptr}, {"-_==", nullptr}, {"Z===", nullptr}, {"=Zg=", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = base64_decode(c.text);
        if (c.decoded == nullptr) {
            ASSERT_FALSE(decoded);
            EXPECT_FALSE(decoded.error().message().empty());
        } else {
            ASSERT_TRUE(decoded) << decoded.error().message();
            EXPECT_EQ(decoded->view(), c.decoded);
        }
    }
}

TEST(SecretBytes, CopiesMovesAndCompares) {
    SecretBytes a(std::string_view("key material"));
    SecretBytes b = a;
    EXPECT_EQ(a, b);
    // Different addresses show that the copy has its own block, so wiping one value cannot blank
    // the other.
    EXPECT_NE(a.data(), b.data());
    SecretBytes c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(c.view(), "key material");
    // Going from 12 to 5012 bytes forces a new block, so this runs the copy and wipe in reserve.
    c.append(std::string_view(std::string(5000, 'x')));
    EXPECT_EQ(c.size(), 12u + 5000u);
    EXPECT_NE(a, c);
    c.clear();
    EXPECT_TRUE(c.empty());
    // The length 3 is given because a plain literal would end at its first NUL and compare as
    // empty.
    EXPECT_EQ(SecretBytes(3).view(), std::string_view("\0\0\0", 3));
}

}  // namespace
}  // namespace velkor::vault
