/*
 * Seals and opens payloads with XChaCha20-Poly1305 and derives the keys for it. The two helpers
 * seal_into and open_into hold the cipher calls; the public functions size a buffer and pass
 * through them, so the plain, nonce-prefixed and batch forms all bind the sequence number in the
 * same way. Nothing is remembered between calls except libsodium's own state, so opening needs the
 * same key, sequence and nonce that sealed. Failures come back as CryptoError, but a failed
 * libsodium start or purpose-key derivation stops the program.
 */
#include "okp/frame_seal.hpp"

#include "vault/session_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velkor::okp {
namespace {

// Lays the sequence out low byte first whatever the machine's byte order, so both ends
// authenticate the same eight bytes: 0x0102 becomes 02 01 followed by six zeros. These bytes are
// not part of the sealed output; the opener must know the sequence itself.
std::array<std::uint8_t, 8> sequence_ad(std::uint64_t sequence) {
    std::array<std::uint8_t, 8> ad{};
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return ad;
}

// Can be called before each use: sodium_init returns 0 the first time, 1 when already initialised,
// and a negative value only on failure.
void ensure_sodium() {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be sealed safely
}

// Zeroes a buffer over its whole capacity, bytes past its length included.
void wipe_buffer(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() != 0) sodium_memzero(buffer.data(), buffer.capacity());
}

// The one seal: XChaCha20-Poly1305 of `plaintext` under `key` and `nonce`, bound to `sequence`,
// written as ciphertext and tag to `out` (room for the plaintext and the tag). Answers the
// length written.
std::expected<std::size_t, CryptoError> seal_into(std::uint8_t* out, const SessionKey& key, std::uint64_t sequence,
                                                  std::span<const std::uint8_t, kFrameNonceLen> nonce,
                                                  std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(CryptoError::EncryptionFailed);
    const auto ad = sequence_ad(sequence);
    unsigned long long written = 0;
    // The null pointer fills libsodium's secret-nonce parameter, which this cipher does not use.
    // In the decrypt call the same unused parameter comes third, ahead of the ciphertext.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(), ad.data(),
                                                   ad.size(), nullptr, nonce.data(), key.bytes().data()) != 0)
        return std::unexpected(CryptoError::EncryptionFailed);
    return static_cast<std::size_t>(written);
}

// The one open: the plaintext of `ciphertext` (ciphertext and tag) written to `out` (room for
// the ciphertext less the tag). Answers the length written; anything that does not open,
// a ciphertext shorter than its tag included, is AuthenticationFailed.
std::expected<std::size_t, CryptoError> open_into(std::uint8_t* out, const SessionKey& key, std::uint64_t sequence,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t, kFrameNonceLen> nonce) {
    ensure_sodium();
    if (ciphertext.size() < kFrameTagLen) return std::unexpected(CryptoError::AuthenticationFailed);
    const auto ad = sequence_ad(sequence);
    unsigned long long written = 0;
    // The tag covers the ciphertext and the associated data, so a wrong key, nonce or sequence and
    // a changed byte all end in the same error; the caller cannot tell them apart.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ad.data(), ad.size(), nonce.data(), key.bytes().data()) != 0)
        return std::unexpected(CryptoError::AuthenticationFailed);
    return static_cast<std::size_t>(written);
}

// Room for the plaintext of `ciphertext`.
std::size_t plaintext_room(std::span<const std::uint8_t> ciphertext) {
    // A 116-byte ciphertext leaves room for 100 bytes. Anything shorter than the tag gives 0
    // instead of wrapping around to a huge unsigned size.
    return ciphertext.size() >= kFrameTagLen ? ciphertext.size() - kFrameTagLen : 0;
}

}  // namespace

std::string to_string(CryptoError error) {
    switch (error) {
        case CryptoError::InvalidKey: return "invalid encryption key";
        case CryptoError::EncryptionFailed: return "encryption failed";
        case CryptoError::AuthenticationFailed: return "authentication failed (wrong key, tampered data, or replay)";
        case CryptoError::InvalidNonce: return "invalid nonce size";
        case CryptoError::InvalidCiphertext: return "invalid ciphertext format";
    }
    // Reached only by a value outside the enumerators, since each of them returns from the switch.
    return "encryption failed";
}

std::expected<EncryptedFrame, CryptoError> encrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                         std::span<const std::uint8_t> plaintext) {
    // Checked before the buffer is sized, although seal_into tests it again: the limit keeps the
    // addition of the tag length below from wrapping and an impossible size from being allocated.
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(CryptoError::EncryptionFailed);
    EncryptedFrame out;
    out.nonce = generate_nonce();
    out.ciphertext.resize(plaintext.size() + kFrameTagLen);
    const auto written = seal_into(out.ciphertext.data(), key, sequence, out.nonce, plaintext);
    if (!written) return std::unexpected(written.error());
    out.ciphertext.resize(*written);
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                                    std::span<const std::uint8_t> ciphertext,
                                                                    std::span<const std::uint8_t, kFrameNonceLen> nonce) {
    // Refuses a ciphertext without a full tag before allocating. Exactly 16 bytes is accepted as
    // the form of an empty plaintext, provided the tag verifies.
    if (ciphertext.size() < kFrameTagLen) return std::unexpected(CryptoError::AuthenticationFailed);
    std::vector<std::uint8_t> plain(plaintext_room(ciphertext));
    const auto written = open_into(plain.data(), key, sequence, ciphertext, nonce);
    if (!written) return std::unexpected(written.error());
    plain.resize(*written);
    return plain;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> plaintext) {
    return seal_payload_with_nonce(key, sequence, generate_nonce(), plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_payload_with_nonce(
    const SessionKey& key, std::uint64_t sequence, std::span<const std::uint8_t, kFrameNonceLen> nonce,
    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(CryptoError::EncryptionFailed);
    // One buffer: the nonce, then the ciphertext and tag written in place after it.
    std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    // The ciphertext starts at offset 24, directly behind the nonce. A 100-byte plaintext gives a
    // 140-byte result: 24 nonce, 100 encrypted and 16 tag bytes.
    const auto written = seal_into(out.data() + kFrameNonceLen, key, sequence, nonce, plaintext);
    if (!written) return std::unexpected(written.error());
    out.resize(kFrameNonceLen + *written);
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> sealed) {
    // Must come before the split below, because first and subspan require at least 24 bytes to be
    // there. A payload of exactly 40 bytes holds an empty plaintext.
    if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::AuthenticationFailed);
    return decrypt_frame(key, sequence, sealed.subspan(kFrameNonceLen), sealed.first<kFrameNonceLen>());
}

// Twelve random bytes, the length derive_session_key takes for its server nonce; the 24-byte nonce
// of a seal comes from generate_nonce instead.
std::array<std::uint8_t, 12> generate_server_nonce() {
    ensure_sodium();
    std::array<std::uint8_t, 12> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

std::array<std::uint8_t, kFrameNonceLen> generate_nonce() {
    ensure_sodium();
    std::array<std::uint8_t, kFrameNonceLen> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

// Hands the derivation to the vault and copies the result into a SessionKey. The order of the two
// nonces matters: swapping them gives a different salt and so a different key.
std::optional<SessionKey> derive_session_key(std::span<const std::uint8_t> shared_key, std::span<const std::uint8_t, 12> client_nonce,
                              std::span<const std::uint8_t, 12> server_nonce) {
    const auto derived = vault::derive_session_key(
        std::span<const unsigned char>(shared_key.data(), shared_key.size()),
        std::span<const unsigned char, 12>(client_nonce.data(), 12), std::span<const unsigned char, 12>(server_nonce.data(), 12));
    if (!derived) return std::nullopt;
    SessionKey key;
    // The smaller of the two sizes bounds the copy, so it neither reads past the derived bytes nor
    // writes past the key.
    std::copy_n(derived->data(), std::min<std::size_t>(derived->size(), SessionKey::kSize), key.mutable_bytes().begin());
    return key;
}

SessionKey derive_purpose_key(const SessionKey& session_key, std::span<const std::uint8_t> purpose,
                              std::span<const std::uint8_t> salt) {
    std::vector<std::uint8_t> info(vault::kSessionKeyLabel.begin(), vault::kSessionKeyLabel.end());
    // The separator keeps a purpose key apart from the session label used alone: even an empty
    // purpose gives the label plus one byte as info.
    info.push_back(':');
    info.insert(info.end(), purpose.begin(), purpose.end());
    const auto derived = vault::hkdf_sha256(salt, session_key.bytes(), info, SessionKey::kSize);
    // The return type has no way to report failure, so the program stops here rather than hand out
    // a key that was not derived.
    if (!derived || derived->size() != SessionKey::kSize) {
        std::fputs("HKDF expansion failed\n", stderr);
        std::abort();
    }
    return SessionKey(std::span<const std::uint8_t, SessionKey::kSize>(derived->data(), SessionKey::kSize));
}

// Results keep the order of the items, so frame i belongs to item i. An empty batch succeeds with
// an empty vector.
std::expected<std::vector<EncryptedFrame>, CryptoError> batch_encrypt_frames(const SessionKey& key,
                                                                            std::span<const FrameToSeal> items) {
    std::vector<EncryptedFrame> frames;
    frames.reserve(items.size());
    for (const auto& item : items) {
        auto sealed = encrypt_frame(key, item.sequence, item.plaintext);
        if (!sealed) return std::unexpected(sealed.error());
        frames.push_back(std::move(*sealed));
    }
    return frames;
}

std::expected<std::vector<std::vector<std::uint8_t>>, CryptoError> batch_decrypt_frames(
    const SessionKey& key, std::span<const FrameToOpen> items) {
    std::vector<std::vector<std::uint8_t>> plaintexts;
    plaintexts.reserve(items.size());
    for (const auto& item : items) {
        auto opened = decrypt_frame(key, item.sequence, item.ciphertext, item.nonce);
        if (!opened) {
            // Freeing a vector does not clear its memory, so the plaintexts already opened are
            // zeroed before the early return destroys them. The failing item has added nothing to
            // the list.
            for (auto& plain : plaintexts) wipe_buffer(plain);
            return std::unexpected(opened.error());
        }
        // Moving hands over the buffer itself, so no second copy of the plaintext is left behind
        // that the wipe above would miss.
        plaintexts.push_back(std::move(*opened));
    }
    return plaintexts;
}

}  // namespace velkor::okp
