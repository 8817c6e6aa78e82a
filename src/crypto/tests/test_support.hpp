/*
 * Turns hex text into bytes and bytes into strings, so that vectors and expected values can be
 * written as plain literals.
 */
#pragma once
// Small helpers shared by the crypto tests.

#include "crypto/primitives.hpp"

#include <string>
#include <string_view>

namespace velkor::crypto::test {

// Does no validation, so pass hex digits only. A trailing odd digit is dropped: abc gives the
// single byte 0xab.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    auto nib = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    return out;
}

// Fits the bytes to N: longer input is cut off and shorter input is padded with zeros, without an
// error.
template <std::size_t N>
std::array<std::uint8_t, N> arr_from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> a{};
    const Bytes b = from_hex(hex);
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(N, b.size())), a.begin());
    return a;
}

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace velkor::crypto::test
