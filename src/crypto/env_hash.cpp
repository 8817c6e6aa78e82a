/*
 * Hashes key material or a five-part environment profile to 32 bytes with BLAKE3, and draws random
 * 12-byte nonces.
 */
#include "crypto/env_hash.hpp"

#include "crypto/blake3.hpp"

namespace velkor::crypto {

std::array<std::uint8_t, 32> compute_env_hash(ByteView data) { return blake3(data); }

ServerEnvHash ServerEnvHash::from_encryption_key(ByteView key) { return ServerEnvHash{blake3(key)}; }

ServerEnvHash ServerEnvHash::from_environment_profile(ByteView a, ByteView b, ByteView c, ByteView d, ByteView e) {
    Blake3Hasher h;
    // The order of the updates is part of the result; changing it changes existing hashes.
    h.update(a).update(b).update(c).update(d).update(e);
    return ServerEnvHash{h.finalize()};
}

std::array<std::uint8_t, 12> generate_nonce() { return random_array<12>(); }

}  // namespace velkor::crypto
