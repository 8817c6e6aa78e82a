/*
 * Checks sealing under a session key in three forms: a ciphertext with a separate nonce, a single
 * payload that carries its nonce in front, and batches. The sequence number is bound into the
 * seal, so whoever opens a frame must supply the same key, nonce and sequence. Further tests cover
 * deriving a session key from a shared secret and two nonces, and deriving keys for a single
 * purpose from a session key.
 */
#include "okp/frame_seal.hpp"

#include "vault/session_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace velkor::okp {
namespace {

// Fixed fills keep the tests repeatable, and two different fills give keys that differ in every
// byte.
SessionKey key_of(std::uint8_t fill) {
    SessionKey key;
    for (auto& b : key.mutable_bytes()) b = fill;
    return key;
}

TEST(FrameSeal, SealsBoundToKeySequenceAndBytes) {
    const SessionKey key = key_of(1);
    const std::vector<std::uint8_t> plain{'h', 'i'};
    // The same text is sealed twice under the same key and sequence. The fresh nonce in each call
    // is what makes the two ciphertexts differ, and each opens only with its own nonce.
    auto a = encrypt_frame(key, 7, plain);
    auto b = encrypt_frame(key, 7, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext.size(), plain.size() + kFrameTagLen);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(*decrypt_frame(key, 7, a->ciphertext, a->nonce), plain);
    EXPECT_EQ(*decrypt_frame(key, 7, b->ciphertext, b->nonce), plain);

    // One message covers a wrong key, altered data and a wrong sequence, so a caller cannot tell
    // these causes apart. Sequences 8 and 6 show that a mismatch is refused in either direction.
    const std::string refused = "authentication failed (wrong key, tampered data, or replay)";
    EXPECT_EQ(to_string(decrypt_frame(key, 8, a->ciphertext, a->nonce).error()), refused);
    EXPECT_EQ(to_string(decrypt_frame(key, 6, a->ciphertext, a->nonce).error()), refused);
    EXPECT_FALSE(decrypt_frame(key_of(2), 7, a->ciphertext, a->nonce));
    // Flips one bit at each position in turn, which covers the encrypted text as well as the tag.
    for (std::size_t i = 0; i < a->ciphertext.size(); ++i) {
        auto tampered = a->ciphertext;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(decrypt_frame(key, 7, tampered, a->nonce)) << i;
    }
    auto nonce = a->nonce;
    // Index 23 is the last byte of the nonce, so this shows that the nonce counts right to its
    // end.
    nonce[23] ^= 0x80;
    EXPECT_FALSE(decrypt_frame(key, 7, a->ciphertext, nonce));
    // Input shorter than a tag, the empty one included, must be turned away before the tag length
    // is subtracted from its size, as the unsigned result would wrap to a huge number.
    for (std::size_t n = 0; n < kFrameTagLen; ++n)
        EXPECT_EQ(decrypt_frame(key, 7, std::vector<std::uint8_t>(n), a->nonce).error(), CryptoError::AuthenticationFailed);
}

TEST(FrameSeal, SealedPayloadForm) {
    const SessionKey key = key_of(3);
    // Sealing no text gives the smallest payload that can be opened: the overhead and nothing
    // else. One byte less, as tried below, is refused on opening.
    auto sealed = seal_payload(key, 0, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kSealOverhead);
    auto opened = open_payload(key, 0, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(open_payload(key, 0, std::vector<std::uint8_t>(kSealOverhead - 1)));
    EXPECT_FALSE(open_payload(key, UINT64_MAX, *sealed));

    // A nonce the caller chose leads the payload, which opens as any other.
    std::array<std::uint8_t, kFrameNonceLen> chosen{};
    chosen.fill(0x5c);
    const std::vector<std::uint8_t> text{'h', 'i'};
    // open_payload takes no nonce argument and reads it from the front of the payload, so the
    // position checked here is part of the format.
    auto marked = seal_payload_with_nonce(key, 9, chosen, text);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(std::equal(chosen.begin(), chosen.end(), marked->begin()));
    EXPECT_EQ(marked->size(), kSealOverhead + text.size());
    EXPECT_EQ(open_payload(key, 9, *marked), text);
}

TEST(FrameSeal, SessionKeyDerivation) {
    const std::array<std::uint8_t, 12> client{1, 2, 3}, server{9, 8, 7};
    const std::vector<std::uint8_t> shared(32, 0x42);
    const auto k1 = derive_session_key(shared, client, server);
    EXPECT_EQ(k1, derive_session_key(shared, client, server));
    // The two nonces are not interchangeable: both sides must pass the client's first, or they end
    // up with different keys.
    EXPECT_FALSE(k1 == derive_session_key(shared, server, client));
    // An empty shared secret is not refused; it simply leads to a different key.
    EXPECT_FALSE(k1 == derive_session_key({}, client, server));
    EXPECT_NE(generate_server_nonce(), generate_server_nonce());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FrameSeal, FrameNoncesAreFresh) {
    const auto a = generate_nonce();
    // The flip of nonce[23] in the first test depends on this width.
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, generate_nonce());
}

TEST(FrameSeal, PurposeKeys) {
    const SessionKey key = key_of(5);
    const auto purpose = bytes_of("resume");
    const auto salt = bytes_of("salt");
    const SessionKey k = derive_purpose_key(key, purpose, salt);
    EXPECT_EQ(k, derive_purpose_key(key, purpose, salt));
    // From here each input is changed alone, so every refusal of equality shows that this one
    // input reaches the derived key.
    EXPECT_FALSE(k == derive_purpose_key(key, bytes_of("rekey"), salt));
    EXPECT_FALSE(k == derive_purpose_key(key, purpose, {}));
    EXPECT_FALSE(k == derive_purpose_key(key_of(6), purpose, salt));
    EXPECT_FALSE(k == key);
    // With an empty purpose the info is the session label and ":" alone.
    const auto info = std::string(vault::kSessionKeyLabel) + ":";
    // Recomputes the key straight from HKDF, with the session key as input key material and 32
    // bytes of output. A change to the label, the separator or the argument order would show up
    // here.
    const auto expected = vault::hkdf_sha256(salt, key.bytes(), bytes_of(info), 32);
    ASSERT_TRUE(expected);
    const auto empty = derive_purpose_key(key, {}, salt);
    EXPECT_TRUE(std::ranges::equal(empty.bytes(), expected->span()));
}

TEST(FrameSeal, BatchesSealAndOpenInOrder) {
    const SessionKey key = key_of(7);
    // The third text is empty on purpose, to show that a batch keeps such an item and does not
    // skip it.
    const auto one = bytes_of("one"), two = bytes_of("two"), three = bytes_of("");
    const std::vector<FrameToSeal> items{{1, one}, {2, two}, {3, three}};
    auto sealed = batch_encrypt_frames(key, items);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 3u);
    EXPECT_NE((*sealed)[0].nonce, (*sealed)[1].nonce);

    std::vector<FrameToOpen> to_open;
    for (std::size_t i = 0; i < sealed->size(); ++i)
        to_open.push_back({(*sealed)[i].ciphertext, items[i].sequence, (*sealed)[i].nonce});
    // Results come back in the order of the input, and the comparison below relies on that to
    // match texts to items.
    auto opened = batch_decrypt_frames(key, to_open);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (std::vector<std::vector<std::uint8_t>>{one, two, three}));

    // An empty batch succeeds with an empty list and is not an error.
    EXPECT_TRUE(batch_encrypt_frames(key, {})->empty());
    EXPECT_TRUE(batch_decrypt_frames(key, {})->empty());

    // A tampered byte, a wrong sequence or a short ciphertext in the second item ends the batch.
    auto tampered = (*sealed)[1].ciphertext;
    tampered[0] ^= 0x01;
    const std::vector<std::uint8_t> short_ct(15);
    struct Case { const char* name; FrameToOpen second; };
    const Case cases[] = {
        {"tampered byte", {tampered, 2, (*sealed)[1].nonce}},
        {"wrong sequence", {(*sealed)[1].ciphertext, 3, (*sealed)[1].nonce}},
        {"short ciphertext", {short_ct, 2, (*sealed)[1].nonce}},
    };
    // Each case starts from an intact copy and spoils only the second item. Although the first and
    // third would open, the call returns just the error and no partial list.
    for (const auto& c : cases) {
        auto bad = to_open;
        bad[1] = c.second;
        auto refused = batch_decrypt_frames(key, bad);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), CryptoError::AuthenticationFailed) << c.name;
    }
}

}  // namespace
}  // namespace velkor::okp
