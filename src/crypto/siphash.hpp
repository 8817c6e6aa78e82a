#pragma once
// SipHash with a chosen number of compression and finalisation rounds. SipHash-1-3 keys the
// session store's record hashes; SipHash-2-4 is the reference form the function is checked with.

#include <cstdint>
#include <span>

namespace velkor::crypto {

[[nodiscard]] std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data,
                                    int c_rounds, int d_rounds);

[[nodiscard]] inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    return siphash(k0, k1, data, 1, 3);
}
[[nodiscard]] inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    return siphash(k0, k1, data, 2, 4);
}

}  // namespace velkor::crypto
