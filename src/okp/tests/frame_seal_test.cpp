#include "okp/frame_seal.hpp"

#include <gtest/gtest.h>

namespace velkor::okp {
namespace {

SessionKey key_of(std::uint8_t fill) {
    SessionKey key;
    for (auto& b : key.mutable_bytes()) b = fill;
    return key;
}

TEST(FrameSeal, SealsBoundToKeySequenceAndBytes) {
    const SessionKey key = key_of(1);
    const std::vector<std::uint8_t> plain{'h', 'i'};
    auto a = encrypt_frame(key, 7, plain);
    auto b = encrypt_frame(key, 7, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext.size(), plain.size() + kFrameTagLen);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(*decrypt_frame(key, 7, a->ciphertext, a->nonce), plain);
    EXPECT_EQ(*decrypt_frame(key, 7, b->ciphertext, b->nonce), plain);

    const std::string refused = "authentication failed (wrong key, tampered data, or replay)";
    EXPECT_EQ(to_string(decrypt_frame(key, 8, a->ciphertext, a->nonce).error()), refused);
    EXPECT_EQ(to_string(decrypt_frame(key, 6, a->ciphertext, a->nonce).error()), refused);
    EXPECT_FALSE(decrypt_frame(key_of(2), 7, a->ciphertext, a->nonce));
    for (std::size_t i = 0; i < a->ciphertext.size(); ++i) {
        auto tampered = a->ciphertext;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(decrypt_frame(key, 7, tampered, a->nonce)) << i;
    }
    auto nonce = a->nonce;
    nonce[23] ^= 0x80;
    EXPECT_FALSE(decrypt_frame(key, 7, a->ciphertext, nonce));
    for (std::size_t n = 0; n < kFrameTagLen; ++n)
        EXPECT_EQ(decrypt_frame(key, 7, std::vector<std::uint8_t>(n), a->nonce).error(), CryptoError::AuthenticationFailed);
}

TEST(FrameSeal, SealedPayloadForm) {
    const SessionKey key = key_of(3);
    auto sealed = seal_payload(key, 0, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kSealOverhead);
    auto opened = open_payload(key, 0, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(open_payload(key, 0, std::vector<std::uint8_t>(kSealOverhead - 1)));
    EXPECT_FALSE(open_payload(key, UINT64_MAX, *sealed));
}

TEST(FrameSeal, SessionKeyDerivation) {
    const std::array<std::uint8_t, 12> client{1, 2, 3}, server{9, 8, 7};
    const std::vector<std::uint8_t> shared(32, 0x42);
    const auto k1 = derive_session_key(shared, client, server);
    EXPECT_EQ(k1, derive_session_key(shared, client, server));
    EXPECT_FALSE(k1 == derive_session_key(shared, server, client));
    EXPECT_FALSE(k1 == derive_session_key({}, client, server));
    EXPECT_NE(generate_server_nonce(), generate_server_nonce());
}

}  // namespace
}  // namespace velkor::okp
