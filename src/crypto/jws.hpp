#pragma once
// HMAC-SHA256 tags and compact HS256 tokens (header.payload.signature, URL-safe Base64).

#include "crypto/primitives.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::crypto {

enum class JwsError { InvalidFormat, VerificationFailed };
[[nodiscard]] std::string_view jws_error_text(JwsError e);

[[nodiscard]] std::array<std::uint8_t, 32> sign_hmac(ByteView data, ByteView key);
// Constant-time comparison; a tag of any length but 32 is false.
[[nodiscard]] bool verify_hmac(ByteView data, ByteView key, ByteView tag);
// The payload bytes of a token whose tag verifies under the key. The header is never read: the
// algorithm is always HMAC-SHA256.
[[nodiscard]] std::expected<Bytes, JwsError> verify_jws_envelope(std::string_view token, ByteView key);

}  // namespace velkor::crypto
