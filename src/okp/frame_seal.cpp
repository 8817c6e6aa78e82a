#include "okp/frame_seal.hpp"

#include "vault/session_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace velkor::okp {
namespace {

std::array<std::uint8_t, 8> sequence_ad(std::uint64_t sequence) {
    std::array<std::uint8_t, 8> ad{};
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return ad;
}

void ensure_sodium() {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be sealed safely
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
    return "encryption failed";
}

std::expected<EncryptedFrame, CryptoError> encrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                         std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(CryptoError::EncryptionFailed);
    EncryptedFrame out;
    randombytes_buf(out.nonce.data(), out.nonce.size());
    out.ciphertext.resize(plaintext.size() + kFrameTagLen);
    const auto ad = sequence_ad(sequence);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.ciphertext.data(), &written, plaintext.data(), plaintext.size(),
                                                   ad.data(), ad.size(), nullptr, out.nonce.data(),
                                                   key.bytes().data()) != 0)
        return std::unexpected(CryptoError::EncryptionFailed);
    out.ciphertext.resize(written);
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                                    std::span<const std::uint8_t> ciphertext,
                                                                    std::span<const std::uint8_t, kFrameNonceLen> nonce) {
    ensure_sodium();
    if (ciphertext.size() < kFrameTagLen) return std::unexpected(CryptoError::AuthenticationFailed);
    std::vector<std::uint8_t> plain(ciphertext.size() - kFrameTagLen);
    const auto ad = sequence_ad(sequence);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ad.data(), ad.size(), nonce.data(), key.bytes().data()) != 0)
        return std::unexpected(CryptoError::AuthenticationFailed);
    plain.resize(written);
    return plain;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> plaintext) {
    auto sealed = encrypt_frame(key, sequence, plaintext);
    if (!sealed) return std::unexpected(sealed.error());
    std::vector<std::uint8_t> out;
    out.reserve(kFrameNonceLen + sealed->ciphertext.size());
    out.insert(out.end(), sealed->nonce.begin(), sealed->nonce.end());
    out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::AuthenticationFailed);
    return decrypt_frame(key, sequence, sealed.subspan(kFrameNonceLen), sealed.first<kFrameNonceLen>());
}

std::array<std::uint8_t, 12> generate_server_nonce() {
    ensure_sodium();
    std::array<std::uint8_t, 12> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

std::optional<SessionKey> derive_session_key(std::span<const std::uint8_t> shared_key, std::span<const std::uint8_t, 12> client_nonce,
                              std::span<const std::uint8_t, 12> server_nonce) {
    const auto derived = vault::derive_session_key(
        std::span<const unsigned char>(shared_key.data(), shared_key.size()),
        std::span<const unsigned char, 12>(client_nonce.data(), 12), std::span<const unsigned char, 12>(server_nonce.data(), 12));
    if (!derived) return std::nullopt;
    SessionKey key;
    std::copy_n(derived->data(), std::min<std::size_t>(derived->size(), SessionKey::kSize), key.mutable_bytes().begin());
    return key;
}

}  // namespace velkor::okp
