/*
 * Computes a keyed 64-bit hash by mixing the input into a four-word state, eight little-endian
 * bytes at a time. Each word is followed by the compression rounds. A closing word is mixed in
 * even for empty input, then the finalisation rounds run and the state is folded into one value.
 */
#include "crypto/siphash.hpp"

#include <bit>

namespace velkor::crypto {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data, int c_rounds,
                      int d_rounds) {
    State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
            0x7465646279746573ULL ^ k1};
    const std::size_t n = data.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte is the length modulo 256 and the tail bytes fill the low end: 11 input bytes
    // give 0x0b on top and three bytes below.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; b < n % 8; ++b) last |= static_cast<std::uint64_t>(data[whole + b]) << (8 * b);
    s.v3 ^= last;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace velkor::crypto
