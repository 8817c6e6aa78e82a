/*
 * Makes and checks HMAC-SHA256 tags and opens compact three-part tokens. A token is split at its
 * two dots, its tag is checked over the text before the second dot, and only then is the payload
 * decoded.
 */
#include "crypto/jws.hpp"

namespace velkor::crypto {

std::string_view jws_error_text(JwsError e) {
    return e == JwsError::InvalidFormat ? "Invalid signature format" : "Signature verification failed";
}

std::array<std::uint8_t, 32> sign_hmac(ByteView data, ByteView key) { return hmac_sha256(key, data); }

bool verify_hmac(ByteView data, ByteView key, ByteView tag) {
    if (tag.size() != 32) return false;
    auto expected = hmac_sha256(key, data);
    const bool ok = equal_ct(expected, tag);
    wipe(expected);
    return ok;
}

std::expected<Bytes, JwsError> verify_jws_envelope(std::string_view token, ByteView key) {
    const std::size_t d1 = token.find('.');
    if (d1 == std::string_view::npos) return std::unexpected(JwsError::InvalidFormat);
    const std::size_t d2 = token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return std::unexpected(JwsError::InvalidFormat);
    // The tag covers the encoded text with its inner dot, not the decoded bytes: for aa.bb.cc the
    // input is aa.bb.
    const std::string_view signing_input = token.substr(0, d2);
    auto tag = base64_decode(token.substr(d2 + 1), Base64Variant::UrlNoPadding);
    if (!tag) return std::unexpected(JwsError::InvalidFormat);
    // A tag that decodes to the wrong length fails here as VerificationFailed, not as
    // InvalidFormat.
    if (!verify_hmac(as_bytes(signing_input), key, *tag)) return std::unexpected(JwsError::VerificationFailed);
    auto payload = base64_decode(token.substr(d1 + 1, d2 - d1 - 1), Base64Variant::UrlNoPadding);
    if (!payload) return std::unexpected(JwsError::InvalidFormat);
    return std::move(*payload);
}

}  // namespace velkor::crypto
