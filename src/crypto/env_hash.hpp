#pragma once
// The 32-byte hash of a server's key environment (BLAKE3), salt of the capsules' profile key.

#include "crypto/primitives.hpp"

#include <array>
#include <cstdint>

namespace velkor::crypto {

struct ServerEnvHash {
    std::array<std::uint8_t, 32> bytes{};

    static ServerEnvHash from_encryption_key(ByteView key);
    // The five strings concatenated without separators or lengths.
    static ServerEnvHash from_environment_profile(ByteView a, ByteView b, ByteView c, ByteView d, ByteView e);
    bool operator==(const ServerEnvHash&) const = default;
};

[[nodiscard]] std::array<std::uint8_t, 32> compute_env_hash(ByteView data);

// 12 fresh bytes from the system's secure generator.
[[nodiscard]] std::array<std::uint8_t, 12> generate_nonce();

}  // namespace velkor::crypto
