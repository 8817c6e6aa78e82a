#pragma once
// Display width of a character on the terminal grid, decided from the code point alone.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkor::term {

namespace detail {
// Widths of planes 0 and 1, built at compile time from the width tables and looked up without
// branching on the ranges (terminal output is often a random mix of scripts). Every block of 128
// code points names its row of widths, a byte per code point; the blocks of one width throughout
// share one row each, so the rows stay small enough to stay in the cache.
inline constexpr char32_t kWidthTableEnd = 0x20000;
inline constexpr unsigned kWidthBlockBits = 7;
inline constexpr std::size_t kWidthRowBytes = 1u << kWidthBlockBits;
extern const std::array<std::uint8_t, (kWidthTableEnd >> kWidthBlockBits)> kWidthRowOfBlock;
extern const std::uint8_t* const kWidthRows;
std::uint8_t char_width_beyond(char32_t ch) noexcept;

inline std::uint8_t char_width_in_table(char32_t ch) noexcept {
    return kWidthRows[kWidthRowOfBlock[ch >> kWidthBlockBits] * kWidthRowBytes + (ch & (kWidthRowBytes - 1))];
}
}  // namespace detail

// 0 for zero-width characters (combining diacritics, joiners, variation selectors, tags),
// 2 for wide East Asian characters and the emoji blocks, 1 for everything else (box drawing,
// blocks, shapes and arrows among it, as wcwidth gives them, but for the wide emoji among them).
inline std::uint8_t char_width(char32_t ch) noexcept {
    if (ch < detail::kWidthTableEnd) [[likely]] return detail::char_width_in_table(ch);
    return detail::char_width_beyond(ch);
}

}  // namespace velkor::term
