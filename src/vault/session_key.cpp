/*
 * Derives keys with HKDF-SHA256 into wiped buffers. The session key is built on the general
 * function here, with a salt made from the two nonces, and errors pass to the caller unchanged.
 */
#include "vault/session_key.hpp"

#include "util/hkdf.hpp"

#include <algorithm>
#include <array>

namespace velkor::vault {

util::Result<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                                      std::span<const unsigned char> info, std::size_t length) {
    // Checked before the buffer is made, so an impossible length allocates nothing.
    if (length == 0 || length > util::kHkdfSha256MaxLength) return util::fail("invalid HKDF output length");
    SecretBytes out(length);
    if (auto derived = util::hkdf_sha256(salt, ikm, info, out.span()); !derived) return std::unexpected(derived.error());
    return out;
}

util::Result<SecretBytes> derive_session_key(std::span<const unsigned char> paired_key,
                                             std::span<const unsigned char, 12> client_nonce,
                                             std::span<const unsigned char, 12> server_nonce) {
    // Bytes 0 to 11 hold the client nonce and 12 to 23 the server nonce; both ends must keep this
    // order.
    std::array<unsigned char, 24> salt{};
    std::copy(client_nonce.begin(), client_nonce.end(), salt.begin());
    std::copy(server_nonce.begin(), server_nonce.end(), salt.begin() + 12);
    const auto* label = reinterpret_cast<const unsigned char*>(kSessionKeyLabel.data());
    return hkdf_sha256(salt, paired_key, std::span(label, kSessionKeyLabel.size()), 32);
}

}  // namespace velkor::vault
