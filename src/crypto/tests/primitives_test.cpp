/*
 * Checks the basic cryptographic building blocks against published vectors, against OpenSSL and
 * against their own refusal rules. AES-256-GCM is sealed, compared and opened again, and HKDF and
 * SipHash-2-4 are compared with known outputs. SipHash-1-3 is instead matched with a second
 * implementation over a range of lengths. The Base64 and equality tests fix the edge cases on
 * which callers that parse tokens and keys depend.
 */
#include "crypto/primitives.hpp"
#include "crypto/siphash.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace velkor::crypto {
namespace {

using test::from_hex;

// Every field is hex text. The expected ciphertext and tag must be in lower case, because they are
// compared as strings with the output of hex_encode.
struct GcmCase {
    const char *key, *iv, *plaintext, *aad, *ciphertext, *tag;
};

// The AES-256 cases (13 to 16) of the published AES-GCM test vectors (McGrew and Viega).
constexpr GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, PublishedVectorsSealAndOpen) {
    for (const auto& c : kGcmCases) {
        const Bytes key = from_hex(c.key), iv = from_hex(c.iv), pt = from_hex(c.plaintext), aad = from_hex(c.aad);
        // The spare byte keeps data() pointing at real storage when the plaintext is empty, as in
        // the first case, since an empty vector may return a null pointer. The resize after
        // sealing drops it again before the comparison.
        Bytes ct(pt.size() + 1), tag(16);
        ASSERT_TRUE(aes256gcm_seal(key, iv, aad, pt, ct.data(), tag.data()));
        ct.resize(pt.size());
        EXPECT_EQ(hex_encode(ct), c.ciphertext);
        EXPECT_EQ(hex_encode(tag), c.tag);
        // Sized with a spare byte for the same reason as the ciphertext buffer.
        Bytes back(ct.size() + 1);
        ASSERT_TRUE(aes256gcm_open(key, iv, aad, ct, tag, back.data()));
        back.resize(ct.size());
        EXPECT_EQ(back, pt);
        // Any flipped tag bit is refused.
        tag[15] ^= 1;
        EXPECT_FALSE(aes256gcm_open(key, iv, aad, ct, tag, back.data()));
    }
}

TEST(Aes256Gcm, RefusesWrongKeyAndNonceSizes) {
    Bytes out(16), tag(16);
    const Bytes data(16, 1);
    // Each call spoils exactly one size: a 31-byte key, then a 16-byte nonce, then a 15-byte tag.
    // GCM itself can work with other nonce and tag lengths, so these refusals are a rule of the
    // wrappers.
    EXPECT_FALSE(aes256gcm_seal(Bytes(31), Bytes(12), {}, data, out.data(), tag.data()));
    EXPECT_FALSE(aes256gcm_seal(Bytes(32), Bytes(16), {}, data, out.data(), tag.data()));
    EXPECT_FALSE(aes256gcm_open(Bytes(32), Bytes(12), {}, data, Bytes(15), out.data()));
}

TEST(Hkdf, Rfc5869FirstCase) {
    // The output length comes from the array. 42 bytes is more than one 32-byte SHA-256 block, so
    // the expand step has to run twice and cut the second block short.
    std::array<std::uint8_t, 42> okm{};
    // The argument order is salt, input key material, info and output. Salt and key material have
    // the same kind of type, so swapping them would compile and quietly give other bytes.
    ASSERT_TRUE(hkdf_sha256(from_hex("000102030405060708090a0b0c"), Bytes(22, 0x0b),
                            from_hex("f0f1f2f3f4f5f6f7f8f9"), okm));
    EXPECT_EQ(hex_encode(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, EmptySaltAndInputAreAccepted) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(hkdf_sha256({}, {}, {}, a));
    ASSERT_TRUE(hkdf_sha256(Bytes(32, 0), {}, {}, b));
    // RFC 5869: an absent salt is a string of hash-length zeros.
    EXPECT_EQ(a, b);
}

TEST(SipHash, ReferenceVectorOfTheSipHashPaper) {
    // Fifteen bytes make one whole 8-byte word and a 7-byte tail, the longest tail there can be.
    Bytes key(16), msg(15);
    for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
    // The 16-byte key is read as two little-endian 64-bit halves, the first eight bytes giving k0.
    const std::uint64_t k0 = get_le(key.data(), 8), k1 = get_le(key.data() + 8, 8);
    EXPECT_EQ(siphash24(k0, k1, msg), 0xa129ca6149be45e5ULL);
    // With no message bytes only the final block, which carries the length, is processed.
    EXPECT_EQ(siphash24(k0, k1, {}), 0x726fdb47dd0e0e31ULL);
}

// SipHash-1-3 checked against OpenSSL's SipHash with one compression and three finalisation
// rounds, over every length from 0 to 64 (all tail sizes, several whole words).
TEST(SipHash, OneThreeAgreesWithOpenSsl) {
    // The algorithm is fetched once and shared by all rounds of the loop, while each length gets a
    // context of its own.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    ASSERT_NE(mac, nullptr);
    Bytes key(16);
    for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    Bytes msg(64);
    for (std::size_t i = 0; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);
    for (std::size_t n = 0; n <= 64; ++n) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        unsigned int c = 1, d = 3;
        // OpenSSL's SipHash gives 16 bytes unless told otherwise, so the size has to be set to 8
        // to match the 64-bit result. The parameter array stores pointers to these locals, which
        // therefore must stay alive until EVP_MAC_init has read them.
        std::size_t size = 8;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), n), 1);
        std::uint8_t out[8];
        std::size_t outl = 0;
        ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
        EVP_MAC_CTX_free(ctx);
        // OpenSSL writes the 64-bit result in little-endian order, so it is read back that way
        // before comparing.
        EXPECT_EQ(siphash13(get_le(key.data(), 8), get_le(key.data() + 8, 8), ByteView(msg.data(), n)), get_le(out, 8))
            << n;
    }
    EVP_MAC_free(mac);
}

TEST(Base64, DecodingAcceptsOnlyTheCanonicalForm) {
    EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
    EXPECT_EQ(base64_encode(as_bytes("ab"), Base64Variant::UrlNoPadding), "YWI");
    EXPECT_TRUE(base64_decode("YWI=").has_value());
    EXPECT_FALSE(base64_decode("YWI").has_value());                                // padding missing
    EXPECT_FALSE(base64_decode("YWJ=").has_value());                               // stray low bits
    EXPECT_FALSE(base64_decode("YWI=", Base64Variant::UrlNoPadding).has_value());  // '=' in the URL form
    EXPECT_FALSE(base64_decode("YW I=").has_value());
    // Empty text is a valid encoding of zero bytes, so callers must check the decoded size
    // themselves when they need content.
    EXPECT_TRUE(base64_decode("").has_value());
}

TEST(Primitives, ConstantTimeEqualityComparesLengthsToo) {
    EXPECT_TRUE(equal_ct(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(equal_ct(as_bytes("abc"), as_bytes("abd")));
    // The shorter text is a prefix of the longer one, so comparing only the common part would
    // wrongly report equality.
    EXPECT_FALSE(equal_ct(as_bytes("abc"), as_bytes("ab")));
    EXPECT_TRUE(equal_ct({}, {}));
}

}  // namespace
}  // namespace velkor::crypto
