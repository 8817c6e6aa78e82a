#pragma once
// Key derivation shared by the pairing handshake and the remote sessions: HKDF-SHA256 (OpenSSL)
// and the session key of a paired client.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <span>
#include <string_view>

namespace velkor::vault {

// The 17-byte label of the session-key derivation; client and daemon use the same bytes.
inline constexpr std::string_view kSessionKeyLabel = "velkor-session-v1";
static_assert(kSessionKeyLabel.size() == 17);

// HKDF-SHA256 (extract, then expand) of `length` bytes into a wiped-on-release buffer (the
// system's one HKDF, util::hkdf_sha256). Fails only for lengths HKDF cannot give (none, or more
// than 255 * 32 bytes) or when OpenSSL has no HKDF.
util::Result<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                                      std::span<const unsigned char> info, std::size_t length);

// The 32-byte session key: HKDF-SHA256 with salt = client nonce followed by server nonce, input
// key material = the pairing key, info = the session label. Fails only when OpenSSL cannot run
// HKDF at all.
util::Result<SecretBytes> derive_session_key(std::span<const unsigned char> paired_key,
                                             std::span<const unsigned char, 12> client_nonce,
                                             std::span<const unsigned char, 12> server_nonce);

}  // namespace velkor::vault
