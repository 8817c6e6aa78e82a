#include "okp/frame_seal.hpp"

#include "vault/session_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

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
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ad.data(), ad.size(), nonce.data(), key.bytes().data()) != 0)
        return std::unexpected(CryptoError::AuthenticationFailed);
    return static_cast<std::size_t>(written);
}

// Room for the plaintext of `ciphertext`.
std::size_t plaintext_room(std::span<const std::uint8_t> ciphertext) {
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
    return "encryption failed";
}

std::expected<EncryptedFrame, CryptoError> encrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                         std::span<const std::uint8_t> plaintext) {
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
    const auto written = seal_into(out.data() + kFrameNonceLen, key, sequence, nonce, plaintext);
    if (!written) return std::unexpected(written.error());
    out.resize(kFrameNonceLen + *written);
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

std::array<std::uint8_t, kFrameNonceLen> generate_nonce() {
    ensure_sodium();
    std::array<std::uint8_t, kFrameNonceLen> nonce{};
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

SessionKey derive_purpose_key(const SessionKey& session_key, std::span<const std::uint8_t> purpose,
                              std::span<const std::uint8_t> salt) {
    std::vector<std::uint8_t> info(vault::kSessionKeyLabel.begin(), vault::kSessionKeyLabel.end());
    info.push_back(':');
    info.insert(info.end(), purpose.begin(), purpose.end());
    const auto derived = vault::hkdf_sha256(salt, session_key.bytes(), info, SessionKey::kSize);
    if (!derived || derived->size() != SessionKey::kSize) {
        std::fputs("HKDF expansion failed\n", stderr);
        std::abort();
    }
    return SessionKey(std::span<const std::uint8_t, SessionKey::kSize>(derived->data(), SessionKey::kSize));
}

PlaintextBufferPool::PlaintextBufferPool(std::size_t buffer_capacity, std::size_t max_buffers)
    : buffer_capacity_(buffer_capacity), max_buffers_(max_buffers) {
    buffers_.reserve(max_buffers);
}

PlaintextBufferPool& PlaintextBufferPool::operator=(PlaintextBufferPool&& other) noexcept {
    if (this != &other) {
        clear();
        buffers_ = std::move(other.buffers_);
        buffer_capacity_ = other.buffer_capacity_;
        max_buffers_ = other.max_buffers_;
    }
    return *this;
}

std::vector<std::uint8_t> PlaintextBufferPool::acquire() {
    if (buffers_.empty()) {
        std::vector<std::uint8_t> fresh;
        fresh.reserve(buffer_capacity_);
        return fresh;
    }
    auto top = std::move(buffers_.back());
    buffers_.pop_back();
    return top;
}

void PlaintextBufferPool::release(std::vector<std::uint8_t> buffer) {
    wipe_buffer(buffer);
    buffer.clear();
    if (buffers_.size() >= max_buffers_ || buffer.capacity() > 2 * buffer_capacity_) return;
    buffers_.push_back(std::move(buffer));
}

void PlaintextBufferPool::clear() {
    for (auto& buffer : buffers_) wipe_buffer(buffer);
    buffers_.clear();
}

std::expected<std::vector<std::uint8_t>, CryptoError> CryptoBatchContext::decrypt_with_pool(
    const SessionKey& key, std::uint64_t sequence, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t, kFrameNonceLen> nonce) {
    auto buffer = plaintext_pool.acquire();
    buffer.resize(plaintext_room(ciphertext));
    const auto written = open_into(buffer.data(), key, sequence, ciphertext, nonce);
    if (!written) {
        plaintext_pool.release(std::move(buffer));
        ++decrypt_failures;
        return std::unexpected(written.error());
    }
    buffer.resize(*written);
    ++decrypt_count;
    bytes_decrypted += *written;
    return buffer;
}

std::expected<EncryptedFrame, CryptoError> CryptoBatchContext::encrypt_with_pool(
    const SessionKey& key, std::uint64_t sequence, std::span<const std::uint8_t> plaintext) {
    ++encrypt_count;
    bytes_encrypted += plaintext.size();
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(CryptoError::EncryptionFailed);
    // Sealed in a pooled buffer, copied out at its exact length, and the buffer given back.
    auto buffer = ciphertext_pool.acquire();
    buffer.resize(plaintext.size() + kFrameTagLen);
    EncryptedFrame out;
    out.nonce = generate_nonce();
    const auto written = seal_into(buffer.data(), key, sequence, out.nonce, plaintext);
    if (written) out.ciphertext.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
    ciphertext_pool.release(std::move(buffer));
    if (!written) return std::unexpected(written.error());
    return out;
}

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
            for (auto& plain : plaintexts) wipe_buffer(plain);
            return std::unexpected(opened.error());
        }
        plaintexts.push_back(std::move(*opened));
    }
    return plaintexts;
}

}  // namespace velkor::okp
