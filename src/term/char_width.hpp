#pragma once
// Display width of a character on the terminal grid, decided from the code point alone.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkor::term {

namespace detail {
// Widths of planes 0 and 1, built at compile time from the width tables and looked up without
// branching on the ranges (terminal output is often a random mix of scripts). Per block of 128
// code points: 0, 1 or 2 when the whole block has that width, else 3 plus the index of the
// block's own widths, two bits per code point. The block table stays small enough to stay in
// the cache.
inline constexpr char32_t kWidthTableEnd = 0x20000;
inline constexpr unsigned kWidthBlockBits = 7;
inline constexpr std::size_t kMixedBlockBytes = (1u << kWidthBlockBits) / 4;
extern const std::array<std::uint8_t, (kWidthTableEnd >> kWidthBlockBits)> kBlockWidths;
extern const std::uint8_t* const kMixedBlockWidths;
std::uint8_t char_width_beyond(char32_t ch) noexcept;
}  // namespace detail

// 0 for zero-width characters (combining diacritics, joiners, variation selectors, tags),
// 2 for wide East Asian characters and the wide symbol blocks, 1 for everything else.
inline std::uint8_t char_width(char32_t ch) noexcept {
    if (ch < 0x0300) return 1;
    if (ch < detail::kWidthTableEnd) {
        const unsigned kind = detail::kBlockWidths[ch >> detail::kWidthBlockBits];
        if (kind < 3) return static_cast<std::uint8_t>(kind);
        const std::uint8_t packed =
            detail::kMixedBlockWidths[(kind - 3) * detail::kMixedBlockBytes + ((ch & 127) >> 2)];
        return static_cast<std::uint8_t>((packed >> ((ch & 3) * 2)) & 3);
    }
    return detail::char_width_beyond(ch);
}

}  // namespace velkor::term
