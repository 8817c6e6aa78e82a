#pragma once
// HKDF-SHA256 (RFC 5869) over OpenSSL's HMAC: the one key derivation of the system, behind the
// key vault's pairing and session keys, the remote frame keys and the capsule keys.

#include "util/error.hpp"

#include <cstddef>
#include <span>

namespace velkor::util {

// The longest output HKDF-SHA256 gives: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// Extracts with `salt` (an empty salt is HKDF's string of zero bytes) over `ikm` and expands with
// `info` into the whole of `out` (1 to kHkdfSha256MaxLength bytes). On failure `out` is zeroed
// and the error says why: an invalid length, or OpenSSL refusing. `out` may share bytes with
// `salt` or `ikm` (they are read before the first byte is written), not with `info`.
// Thread-safe. No key material stays behind in OpenSSL's memory once it returns.
Status hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                   std::span<const unsigned char> info, std::span<unsigned char> out);

}  // namespace velkor::util
