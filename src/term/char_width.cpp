#include "term/char_width.hpp"

#include <algorithm>
#include <array>

namespace velkor::term {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr std::array<Range, 9> kZeroWidth{{
    {0x0300, 0x036F},
    {0x061C, 0x061C},
    {0x180E, 0x180E},
    {0x200B, 0x200D},
    {0x2060, 0x2063},
    {0x206A, 0x206F},
    {0xFE0E, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xE0000, 0xE007F},
}};

constexpr std::array<Range, 21> kDoubleWidth{{
    {0x2500, 0x27FF},
    {0x2E80, 0x2FDF},
    {0x3000, 0x303E},
    {0x3040, 0x318F},
    {0x31A0, 0x321E},
    {0x3220, 0x327E},
    {0x3280, 0x32FE},
    {0x3300, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xAC00, 0xD7AF},
    {0xFF00, 0xFF9D},
    {0xFFA0, 0xFFBE},
    {0xFFC2, 0xFFC7},
    {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},
    {0xFFDA, 0xFFDC},
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1F77F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x2A6DF},
    {0x2A700, 0x2EBEF},
}};

template <std::size_t N>
bool in_table(const std::array<Range, N>& table, char32_t ch) noexcept {
    // Tables are sorted and disjoint: find the first range whose end is not below ch.
    auto it = std::lower_bound(table.begin(), table.end(), ch,
                               [](const Range& r, char32_t c) { return r.last < c; });
    return it != table.end() && it->first <= ch;
}

std::uint8_t width_from_tables(char32_t ch) noexcept {
    if (in_table(kZeroWidth, ch)) return 0;
    if (in_table(kDoubleWidth, ch)) return 2;
    return 1;
}

// Widths of the Basic Multilingual Plane, two bits per code point, looked up without branching
// on the ranges (terminal output is often a random mix of scripts).
struct BmpWidths {
    std::array<std::uint8_t, 0x10000 / 4> packed{};
    BmpWidths() noexcept {
        for (char32_t c = 0; c < 0x10000; ++c) {
            packed[c >> 2] = static_cast<std::uint8_t>(packed[c >> 2] | (width_from_tables(c) << ((c & 3) * 2)));
        }
    }
};

const BmpWidths& bmp_widths() noexcept {
    static const BmpWidths widths;
    return widths;
}

}  // namespace

std::uint8_t char_width(char32_t ch) noexcept {
    if (ch < 0x0300) return 1;
    if (ch < 0x10000) {
        return static_cast<std::uint8_t>((bmp_widths().packed[ch >> 2] >> ((ch & 3) * 2)) & 3);
    }
    return width_from_tables(ch);
}

}  // namespace velkor::term
