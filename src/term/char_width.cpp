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

// The symbols from U+2500 to U+27FF (box drawing, blocks, geometric shapes, dingbats, arrows)
// are narrow but for the emoji among them that are East Asian Wide, as wcwidth gives them to the
// programs that lay out their screens with them.
constexpr std::array<Range, 46> kDoubleWidth{{
    {0x25FD, 0x25FE},
    {0x2614, 0x2615},
    {0x2648, 0x2653},
    {0x267F, 0x267F},
    {0x2693, 0x2693},
    {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},
    {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},
    {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},
    {0x2705, 0x2705},
    {0x270A, 0x270B},
    {0x2728, 0x2728},
    {0x274C, 0x274C},
    {0x274E, 0x274E},
    {0x2753, 0x2755},
    {0x2757, 0x2757},
    {0x2795, 0x2797},
    {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},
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
constexpr bool in_table(const std::array<Range, N>& table, char32_t ch) noexcept {
    // Tables are sorted and disjoint: find the first range whose end is not below ch.
    auto it = std::lower_bound(table.begin(), table.end(), ch,
                               [](const Range& r, char32_t c) { return r.last < c; });
    return it != table.end() && it->first <= ch;
}

constexpr std::uint8_t width_from_tables(char32_t ch) noexcept {
    if (in_table(kZeroWidth, ch)) return 0;
    if (in_table(kDoubleWidth, ch)) return 2;
    return 1;
}

constexpr std::size_t kBlocks = detail::kWidthTableEnd >> detail::kWidthBlockBits;
constexpr char32_t kBlockSize = 1u << detail::kWidthBlockBits;

template <std::size_t N>
constexpr bool boundary_inside(const std::array<Range, N>& table, char32_t first, char32_t end) noexcept {
    // Only the first range that does not end before the block can start or end inside it: every
    // later one starts after that one's end.
    auto it = std::lower_bound(table.begin(), table.end(), first,
                               [](const Range& r, char32_t c) { return r.last < c; });
    return it != table.end() && ((it->first > first && it->first < end) || it->last + 1 < end);
}

// A block has one width throughout unless a range of either table starts or ends inside it.
constexpr bool uniform_block(std::size_t block) noexcept {
    const char32_t first = static_cast<char32_t>(block) * kBlockSize;
    return !boundary_inside(kZeroWidth, first, first + kBlockSize) &&
           !boundary_inside(kDoubleWidth, first, first + kBlockSize);
}

constexpr std::size_t mixed_block_count() noexcept {
    std::size_t count = 0;
    for (std::size_t block = 0; block < kBlocks; ++block) count += uniform_block(block) ? 0 : 1;
    return count;
}

// Rows 0, 1 and 2 hold one width throughout; the blocks with mixed widths follow.
constexpr std::size_t kRows = 3 + mixed_block_count();
static_assert(kRows <= 256, "row numbers must fit a byte");

struct WidthTables {
    std::array<std::uint8_t, kBlocks> row_of_block{};
    std::array<std::uint8_t, kRows * detail::kWidthRowBytes> rows{};
};

// Gives the code points of a table's ranges that fall in the row starting at `first` the width.
template <std::size_t N>
constexpr void paint(std::uint8_t* row, char32_t first, const std::array<Range, N>& table, std::uint8_t width) noexcept {
    const char32_t end = first + kBlockSize;
    for (const Range& r : table) {
        for (char32_t c = std::max(r.first, first); c <= r.last && c < end; ++c) row[c - first] = width;
    }
}

constexpr WidthTables width_tables() noexcept {
    WidthTables tables;
    for (std::uint8_t width = 0; width < 3; ++width) {
        for (std::size_t i = 0; i < detail::kWidthRowBytes; ++i) tables.rows[width * detail::kWidthRowBytes + i] = width;
    }
    std::size_t next = 3;
    for (std::size_t block = 0; block < kBlocks; ++block) {
        const char32_t first = static_cast<char32_t>(block) * kBlockSize;
        if (uniform_block(block)) {
            tables.row_of_block[block] = width_from_tables(first);
            continue;
        }
        // Painted range by range (the zero widths last: they win), as a search per code point
        // would take the compiler more steps than it allows.
        tables.row_of_block[block] = static_cast<std::uint8_t>(next);
        std::uint8_t* row = tables.rows.data() + next * detail::kWidthRowBytes;
        for (std::size_t i = 0; i < detail::kWidthRowBytes; ++i) row[i] = 1;
        paint(row, first, kDoubleWidth, 2);
        paint(row, first, kZeroWidth, 0);
        ++next;
    }
    return tables;
}

constexpr WidthTables kTables = width_tables();
constexpr auto kRowsData = kTables.rows;

}  // namespace

namespace detail {

constinit const std::array<std::uint8_t, (kWidthTableEnd >> kWidthBlockBits)> kWidthRowOfBlock = kTables.row_of_block;
constinit const std::uint8_t* const kWidthRows = kRowsData.data();

std::uint8_t char_width_beyond(char32_t ch) noexcept { return width_from_tables(ch); }

}  // namespace detail

}  // namespace velkor::term
