#pragma once
// Sealing of Data-frame payloads: XChaCha20-Poly1305 under the 32-byte session key, the frame's
// sequence number (8 bytes little-endian) as associated data, a fresh random 24-byte nonce per
// seal. A sealed payload is the nonce followed by the ciphertext and its 16-byte tag.

#include "okp/session_key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::okp {

inline constexpr std::size_t kFrameNonceLen = 24;
inline constexpr std::size_t kFrameTagLen = 16;
inline constexpr std::size_t kSealOverhead = kFrameNonceLen + kFrameTagLen;

struct EncryptedFrame {
    std::vector<std::uint8_t> ciphertext;  // encrypted bytes then the tag
    std::array<std::uint8_t, kFrameNonceLen> nonce{};
};

enum class CryptoError { InvalidKey, EncryptionFailed, AuthenticationFailed, InvalidNonce, InvalidCiphertext };
std::string to_string(CryptoError error);

std::expected<EncryptedFrame, CryptoError> encrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                         std::span<const std::uint8_t> plaintext);
std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_frame(const SessionKey& key, std::uint64_t sequence,
                                                                    std::span<const std::uint8_t> ciphertext,
                                                                    std::span<const std::uint8_t, kFrameNonceLen> nonce);

// The sealed payload form: nonce || ciphertext || tag.
std::expected<std::vector<std::uint8_t>, CryptoError> seal_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> plaintext);
// The same with a nonce the caller chose; it must never repeat under one key (the remote session
// draws most of it at random and marks the rest, to know its own frames again).
std::expected<std::vector<std::uint8_t>, CryptoError> seal_payload_with_nonce(
    const SessionKey& key, std::uint64_t sequence, std::span<const std::uint8_t, kFrameNonceLen> nonce,
    std::span<const std::uint8_t> plaintext);
std::expected<std::vector<std::uint8_t>, CryptoError> open_payload(const SessionKey& key, std::uint64_t sequence,
                                                                   std::span<const std::uint8_t> sealed);

std::array<std::uint8_t, 12> generate_server_nonce();
// 24 fresh bytes from the system random source: the nonce of one seal.
std::array<std::uint8_t, kFrameNonceLen> generate_nonce();

// HKDF-SHA256: salt = client nonce || server nonce, input = the shared (profile or paired) key,
// info = the 17-byte session label shared with the remote sessions. Empty only when OpenSSL cannot
// run HKDF at all.
std::optional<SessionKey> derive_session_key(std::span<const std::uint8_t> shared_key, std::span<const std::uint8_t, 12> client_nonce,
                              std::span<const std::uint8_t, 12> server_nonce);

// A key for one purpose within a session: HKDF-SHA256 with the given salt (may be empty) over the
// session key, info = the session label, ":", then the purpose bytes. Stops the program when
// OpenSSL cannot run HKDF at all (a 32-byte expansion never fails otherwise).
SessionKey derive_purpose_key(const SessionKey& session_key, std::span<const std::uint8_t> purpose,
                              std::span<const std::uint8_t> salt);

struct FrameToSeal {
    std::uint64_t sequence = 0;
    std::span<const std::uint8_t> plaintext;
};
struct FrameToOpen {
    std::span<const std::uint8_t> ciphertext;  // encrypted bytes then the tag
    std::uint64_t sequence = 0;
    std::array<std::uint8_t, kFrameNonceLen> nonce{};
};

// Seal or open every item in order, each seal with its own fresh nonce. The first refusal ends the
// batch with its error and nothing else: the results so far are dropped (opened plaintexts wiped).
std::expected<std::vector<EncryptedFrame>, CryptoError> batch_encrypt_frames(const SessionKey& key,
                                                                            std::span<const FrameToSeal> items);
std::expected<std::vector<std::vector<std::uint8_t>>, CryptoError> batch_decrypt_frames(
    const SessionKey& key, std::span<const FrameToOpen> items);

}  // namespace velkor::okp
