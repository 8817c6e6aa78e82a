#pragma once
// Display width of a character on the terminal grid, decided from the code point alone.

#include <cstdint>

namespace velkor::term {

// 0 for zero-width characters (combining diacritics, joiners, variation selectors, tags),
// 2 for wide East Asian characters and the wide symbol blocks, 1 for everything else.
std::uint8_t char_width(char32_t ch) noexcept;

}  // namespace velkor::term
