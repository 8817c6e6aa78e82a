#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include "term/char_width.hpp"
#include "term/grid.hpp"
#include "term/tests/helpers.hpp"

namespace velkor::term {
namespace {

using testing::cells_text;
using testing::edit_pen;
using testing::print_text;
using testing::raw_cells;
using namespace std::literals;

std::vector<std::uint64_t> stops_of(const Grid& g) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < g.tab_stops().size(); ++i) {
        if (g.tab_stops()[i]) out.push_back(i);
    }
    return out;
}

TEST(Grid, DefaultGrid) {
    Grid g;
    EXPECT_EQ(g.cols(), 80u);
    EXPECT_EQ(g.rows(), 24u);
    EXPECT_EQ(g.scrollback_limit(), 5000u);
    EXPECT_EQ(g.tab_stops().size(), 80u);
    EXPECT_EQ(stops_of(g), (std::vector<std::uint64_t>{8, 16, 24, 32, 40, 48, 56, 64, 72}));
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    EXPECT_TRUE(g.cursor_visible());
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_TRUE(g.current().empty());
    EXPECT_FALSE(g.pending_wrap());
    EXPECT_FALSE(g.alt_screen_active());
    EXPECT_FALSE(g.application_cursor());
    EXPECT_EQ(g.next_generation(), 0u);
}

TEST(CharWidth, Table) {
    struct Case {
        char32_t ch;
        int width;
    };
    for (const Case c : std::initializer_list<Case>{
             {U'a', 1}, {0x0301, 0}, {0x0300, 0}, {0x036F, 0}, {0x0370, 1}, {0x200B, 0}, {0x200D, 0},
             {0x200E, 1}, {0xFE0F, 0}, {0xFEFF, 0}, {0xE0041, 0}, {0x4E2D, 2}, {0x24FF, 1}, {0x2500, 1},
             {0x2502, 1}, {0x2588, 1}, {0x25BD, 1}, {0x25FD, 2}, {0x2614, 2}, {0x27BF, 2}, {0x27FF, 1}, {0x2800, 1}, {0xFF71, 2}, {0xFF9D, 2}, {0xFF9E, 1}, {0xFFDC, 2}, {0xFFDD, 1}, {0x1F600, 2},
             {0x1F650, 1}, {0x1FA70, 1}, {0x0483, 1}, {0x20D0, 1}, {0x1100, 1}, {0x303F, 1}, {0x2A6DF, 2},
             {0x2A6E0, 1}, {0xAC00, 2}, {0xD7B0, 1}, {0x7F, 1}, {0xFFFD, 1},
             // Both ends of every range in the supplementary planes, and the planes' edges.
             {0xFFFF, 1}, {0x10000, 1}, {0x1F2FF, 1}, {0x1F300, 2}, {0x1F67F, 1}, {0x1F680, 2}, {0x1F77F, 2},
             {0x1F780, 1}, {0x1F8FF, 1}, {0x1F900, 2}, {0x1F9FF, 2}, {0x1FA00, 1}, {0x1FFFF, 1}, {0x20000, 2},
             {0x2A6FF, 1}, {0x2A700, 2}, {0x2EBEF, 2}, {0x2EBF0, 1}, {0xDFFFF, 1}, {0xE0000, 0}, {0xE007F, 0},
             {0xE0080, 1}, {0x10FFFF, 1},
             // Past the last character: narrow.
             {0x110000, 1}, {0xFFFFFFFF, 1}}) {
        EXPECT_EQ(char_width(c.ch), c.width) << std::hex << static_cast<std::uint32_t>(c.ch);
    }
}

// The lookup table built at compile time holds what the ranges say, for every code point it covers.
TEST(CharWidth, TableMatchesTheRanges) {
    for (char32_t ch = 0; ch < detail::kWidthTableEnd; ++ch) {
        ASSERT_EQ(detail::char_width_in_table(ch), detail::char_width_beyond(ch)) << std::hex << static_cast<std::uint32_t>(ch);
    }
}

// Programs lay their screens out with the C library's wcwidth: box drawing, blocks, geometric
// shapes, dingbats and arrows take one cell, the emoji among them that are East Asian Wide two.
TEST(CharWidth, SymbolsAsWcwidthGivesThem) {
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{}) << "the C.UTF-8 locale is missing";
    const locale_t previous = ::uselocale(utf8);
    for (char32_t ch = 0x2500; ch <= 0x27FF; ++ch) {
        EXPECT_EQ(char_width(ch), ::wcwidth(static_cast<wchar_t>(ch))) << std::hex << static_cast<std::uint32_t>(ch);
    }
    ::uselocale(previous);
    ::freelocale(utf8);
}

TEST(GridPrint, CombiningMarkChangesNothing) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    ASSERT_TRUE(g.pending_wrap());
    g.print(0x0301);
    EXPECT_TRUE(g.pending_wrap());
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_EQ(g.cursor_col(), 79u);
    EXPECT_TRUE(g.scrollback().empty());
}

TEST(GridPrint, WrapAfterFullLine) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_EQ(g.cursor_col(), 79u);  // on the last column, the wrap pending
    EXPECT_TRUE(g.pending_wrap());
    EXPECT_TRUE(g.scrollback().empty());
    g.print(U'y');
    ASSERT_EQ(g.scrollback().size(), 1u);
    EXPECT_TRUE(g.scrollback()[0].wrapped);
    EXPECT_EQ(g.scrollback()[0].generation, 0u);
    EXPECT_EQ(g.scrollback()[0].cells.size(), 80u);
    EXPECT_EQ(cells_text(g.current()), "y");
    EXPECT_EQ(g.cursor_col(), 1u);
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_FALSE(g.pending_wrap());
}

// The printed state of two grids: current line, cursor, wrap flag and committed lines.
void expect_same_grids(const Grid& a, const Grid& b) {
    ASSERT_EQ(a.current(), b.current());
    ASSERT_EQ(a.cursor_col(), b.cursor_col());
    ASSERT_EQ(a.pending_wrap(), b.pending_wrap());
    ASSERT_EQ(a.next_generation(), b.next_generation());
    ASSERT_EQ(a.scrollback().size(), b.scrollback().size());
    for (std::size_t i = 0; i < a.scrollback().size(); ++i) {
        ASSERT_EQ(a.scrollback()[i].cells, b.scrollback()[i].cells);
        ASSERT_EQ(a.scrollback()[i].wrapped, b.scrollback()[i].wrapped);
    }
}

TEST(GridPrint, AsciiRunMatchesCharByChar) {
    // The run path must give the same grid as single prints, across margins, overwrites and a
    // cursor beyond the line.
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789 !@#$%^&*()_+-=[]{}";
    for (std::uint64_t cols : {1u, 7u, 80u}) {
        Grid a(cols, 3);
        Grid b(cols, 3);
        for (int round = 0; round < 5; ++round) {
            for (Grid* g : {&a, &b}) {
                g->cursor_to_column(static_cast<std::uint64_t>(round * 3) % (cols + 2));
                edit_pen(g, [&](Pen& p) { p.bold = round % 2 == 1; });
            }
            for (char c : text) a.print(static_cast<char32_t>(c));
            b.print_ascii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
            ASSERT_NO_FATAL_FAILURE(expect_same_grids(a, b)) << cols << " columns, round " << round;
        }
    }
}

// Prints UTF-8 through print_text, ASCII bytes one by one.
void print_utf8(Grid& g, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char* const after = g.print_text(p, end);
        if (after == p) {
            g.print(*p++);
        } else {
            p = after;
        }
    }
}

TEST(GridPrint, TextMatchesCharByChar) {
    // Narrow, wide and zero-width characters of every length mixed, longer than one block of the
    // fast path, across margins (a wide character at the last column), overwrites and a cursor
    // beyond the line; the last bytes of a piece go through the slow part.
    std::u32string text = U"a\u00e9\u4e2d\u0301\U0001F600\uFF71\u200Bb\u4e2d\u4e2dx\u2500\uAC00\u0416\U00020000";
    while (text.size() < 300) text += text;
    text += U"\u0301\u0301";
    for (std::uint64_t cols : {1u, 2u, 3u, 7u, 80u, 200u}) {
        Grid a(cols, 4);
        Grid b(cols, 4);
        for (int round = 0; round < 6; ++round) {
            for (Grid* g : {&a, &b}) {
                g->cursor_to_column(static_cast<std::uint64_t>(round * 5) % (cols + 3));
                edit_pen(g, [&](Pen& p) { p.underline = round % 2 == 1; });
            }
            const std::u32string_view part = std::u32string_view(text).substr(static_cast<std::size_t>(round) * 7);
            std::string bytes;
            for (char32_t c : part) {
                a.print(c);
                append_utf8(bytes, c);
            }
            print_utf8(b, bytes);
            ASSERT_NO_FATAL_FAILURE(expect_same_grids(a, b)) << cols << " columns, round " << round;
        }
    }
}

TEST(GridPrint, TextStopsWhereNoWholeCharacterStarts) {
    struct Case {
        std::string_view bytes;
        std::size_t stop;  // bytes taken
        std::string printed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"\xc3\xa9\xe4\xb8\xad" "a\xc3\xa9", 5, "\u00e9\u4e2d"},  // ASCII
             {"\xe4\xb8\xad\xe4\xb8\xad", 6, "\u4e2d\u4e2d"},
             {"\xc3\xa9\xe4\xb8", 2, "\u00e9"},                  // cut by the end
             {"\xc3\xa9\xc3" "A", 2, "\u00e9"},                   // broken sequence
             {"\xc3\xa9\xc0\x80", 2, "\u00e9"},                  // overlong
             {"\xe0\x80\x80\xc3\xa9", 0, ""},                   // overlong
             {"\xed\xa0\x80\xc3\xa9", 0, ""},                   // surrogate
             {"\xf4\x90\x80\x80\xc3\xa9", 0, ""},               // past U+10FFFF
             {"\xf0\x9f\x98\x80\x80\xc3\xa9", 4, "\U0001F600"},   // stray continuation
             {"\x80\xc3\xa9", 0, ""},
         }) {
        // At the end of the bytes (read one by one) and followed by ASCII (read word by word).
        for (const std::string& padding : {std::string(), std::string("abcdefgh")}) {
            const std::string bytes = std::string(c.bytes) + padding;
            Grid g;
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            const unsigned char* const stop = g.print_text(p, p + bytes.size());
            EXPECT_EQ(static_cast<std::size_t>(stop - p), c.stop) << ::testing::PrintToString(bytes);
            EXPECT_EQ(cells_text(g.current()), c.printed) << ::testing::PrintToString(bytes);
        }
    }
}

TEST(GridPrint, WideCharacterAtLastColumnWraps) {
    Grid g;
    print_text(g, std::u32string(79, U'x'));
    g.print(0x4E2D);
    ASSERT_EQ(g.scrollback().size(), 1u);
    EXPECT_TRUE(g.scrollback()[0].wrapped);
    EXPECT_EQ(g.scrollback()[0].cells.size(), 79u);
    ASSERT_EQ(g.current().size(), 2u);
    EXPECT_EQ(g.current()[0].ch, 0x4E2Du);
    EXPECT_EQ(g.current()[0].width, 2);
    EXPECT_EQ(g.current()[1].ch, 0x4E2Du);
    EXPECT_EQ(g.current()[1].width, 0);
    EXPECT_EQ(g.cursor_col(), 2u);

    // At the second last column it fits, and the wrap waits for the next character.
    Grid h;
    print_text(h, std::u32string(78, U'x'));
    h.print(0x4E2D);
    EXPECT_TRUE(h.scrollback().empty());
    EXPECT_EQ(h.cursor_col(), 79u);
    EXPECT_TRUE(h.pending_wrap());
}

TEST(GridPrint, WideCharacterOnOneColumnGrid) {
    Grid g(1, 10);
    g.print(0x4E2D);
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_EQ(g.current().size(), 2u);
    EXPECT_EQ(g.cursor_col(), 0u);
    EXPECT_TRUE(g.pending_wrap());
    g.print(0x4E2D);  // now it wraps
    EXPECT_EQ(g.scrollback().size(), 1u);
}

TEST(GridPrint, CarriageReturnFromFullLineOverwrites) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    g.carriage_return();  // the pending wrap is dropped
    g.print(U'A');
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_EQ(g.current()[0].ch, U'A');
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_FALSE(g.pending_wrap());
}

TEST(GridPrint, CursorPastEndLeavesBlanksBetween) {
    Grid g;
    print_text(g, U"ab");
    g.cursor_to_column(5);
    g.print(U'c');
    EXPECT_EQ(raw_cells(g.current()), "ab\0\0\0c"s);
    EXPECT_EQ(g.current()[3], Cell::blank());
    EXPECT_EQ(g.cursor_col(), 6u);
    EXPECT_EQ(g.current_line(), "ab   c");
}

// Without autowrap every character past the margin lands on the last column.
TEST(GridPrint, NoAutowrapOverwritesTheLastColumn) {
    Grid g(5, 10);
    g.set_autowrap(false);
    const std::string text = "abcdefgh";
    g.print_ascii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(g.current_line(), "abcdh");
    EXPECT_FALSE(g.pending_wrap());
    g.print(U'i');
    EXPECT_EQ(g.current_line(), "abcdi");
    EXPECT_TRUE(g.scrollback().empty());
}

TEST(GridPrint, PenIsCopiedIntoCells) {
    Grid g;
    edit_pen(g, [&](Pen& p) { p.fg = Color::rgb(1, 2, 3); });
    edit_pen(g, [&](Pen& p) { p.bg = Color::ansi256(200); });
    edit_pen(g, [&](Pen& p) { p.italic = true; });
    g.print(0x4E2D);
    for (const Cell& c : g.current()) {
        EXPECT_EQ(c.fg, Color::rgb(1, 2, 3));
        EXPECT_EQ(c.bg, Color::ansi256(200));
        EXPECT_TRUE(c.italic);
        EXPECT_FALSE(c.bold);
    }
}

// The ring keeps 5000 lines of scrollback above the screen's 24 rows.
TEST(GridScrollback, LimitAndGenerationLookup) {
    Grid g;
    for (int i = 0; i < 5024; ++i) g.commit_line(false);
    EXPECT_EQ(g.scrollback().size(), 5023u);
    EXPECT_EQ(g.scrollback().front().generation, 1u);
    EXPECT_EQ(g.scrollback().back().generation, 5023u);
    EXPECT_EQ(g.next_generation(), 5024u);
    EXPECT_EQ(g.cursor_row(), 5023u);
    EXPECT_EQ(g.top_row(), 5000u);
    EXPECT_EQ(g.line_by_generation(0), nullptr);
    EXPECT_EQ(g.line_by_generation(5024), nullptr);
    ASSERT_NE(g.line_by_generation(1), nullptr);
    EXPECT_EQ(g.line_by_generation(1)->generation, 1u);
    ASSERT_NE(g.line_by_generation(5023), nullptr);
    EXPECT_EQ(g.line_by_generation(5023)->generation, 5023u);
}

TEST(GridScrollback, CommittedLinesKeepTheirCells) {
    // Storage of evicted lines is reused: lines still in the ring must be unaffected.
    Grid g(80, 3);
    g.resize(1, 80);
    for (int i = 0; i < 10; ++i) {
        const std::string s = "line " + std::to_string(i);
        g.print_ascii(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        g.commit_line(false);
    }
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"line 7", "line 8", "line 9"}));
    EXPECT_EQ(g.line_by_generation(8)->cells.size(), 6u);
}

TEST(GridScrollback, ZeroLimitKeepsOnlyTheScreen) {
    Grid g(80, 0);
    g.resize(1, 80);
    for (int i = 0; i < 3; ++i) {
        g.print(U'x');
        g.commit_line(false);
        EXPECT_TRUE(g.scrollback().empty());
        EXPECT_EQ(g.cursor_row(), 0u);
    }
    EXPECT_EQ(g.next_generation(), 3u);
    EXPECT_TRUE(g.current().empty());
}

TEST(GridErase, InLine) {
    struct Case {
        std::uint64_t col;
        std::uint64_t mode;
        std::string left;
    };
    for (const Case& c : std::initializer_list<Case>{
             {3, 0, "abc"}, {6, 0, "abcdef"}, {0, 0, ""}, {3, 1, "\0\0\0\0ef"s}, {5, 1, ""}, {2, 2, ""}}) {
        Grid g;
        print_text(g, U"abcdef");
        g.cursor_to_column(c.col);
        g.erase_in_line(c.mode);
        EXPECT_EQ(raw_cells(g.current()), c.left) << c.col << " " << c.mode;
        EXPECT_EQ(g.cursor_col(), c.col);
    }
    // In a colour, the erased cells take it to the margin.
    Grid g(10, 10);
    print_text(g, U"abcdef");
    g.cursor_to_column(4);
    edit_pen(g, [](Pen& p) { p.bg = Color::ansi16(4); });
    g.erase_in_line(0);
    ASSERT_EQ(g.current().size(), 10u);
    EXPECT_EQ(g.current()[4], Cell::blank(Color::ansi16(4)));
    EXPECT_EQ(g.current()[9], Cell::blank(Color::ansi16(4)));
    EXPECT_EQ(g.current()[3].ch, U'd');
}

TEST(GridErase, Display) {
    Grid g;
    print_text(g, U"abc");
    g.commit_line(false);
    print_text(g, U"de");
    g.erase_display();
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    g.commit_line(false);
    EXPECT_EQ(g.scrollback().back().generation, 1u);
}

TEST(GridCursor, ColumnIsClampedToTheScreen) {
    Grid g;
    print_text(g, U"a\u4E2Db");
    g.cursor_to_column(2);  // the second half of the wide character, as in xterm
    EXPECT_EQ(g.cursor_col(), 2u);
    g.cursor_to_column(500);
    EXPECT_EQ(g.cursor_col(), 79u);
}

TEST(GridTabs, StopsForwardAndBack) {
    Grid g(40, 100);
    EXPECT_EQ(g.cols(), 40u);
    EXPECT_EQ(g.scrollback_limit(), 100u);
    EXPECT_EQ(stops_of(g), (std::vector<std::uint64_t>{8, 16, 24, 32}));
    g.tab_forward(1);
    EXPECT_EQ(g.cursor_col(), 8u);
    g.tab_forward(2);
    EXPECT_EQ(g.cursor_col(), 24u);
    g.tab_forward(5);  // no stop left: the last column
    EXPECT_EQ(g.cursor_col(), 39u);
    g.tab_backward(1);
    EXPECT_EQ(g.cursor_col(), 32u);
    g.tab_backward(9);
    EXPECT_EQ(g.cursor_col(), 0u);

    g.cursor_to_column(8);
    g.clear_tab_stop(1);
    EXPECT_TRUE(g.tab_stops()[8]);
    g.clear_tab_stop(0);
    EXPECT_FALSE(g.tab_stops()[8]);
    g.cursor_to_column(3);
    g.set_tab_stop();
    EXPECT_TRUE(g.tab_stops()[3]);
    g.cursor_to_column(0);
    g.tab_forward(1);
    EXPECT_EQ(g.cursor_col(), 3u);
    g.clear_tab_stop(3);
    EXPECT_TRUE(stops_of(g).empty());
    g.tab_forward(1);
    EXPECT_EQ(g.cursor_col(), 39u);
}

TEST(GridFurther, CurrentLineText) {
    Grid g;
    print_text(g, U"a\u4E2Db");
    EXPECT_EQ(g.current_line(), "a\u4E2Db");
}

TEST(GridAltScreen, EnterAndExit) {
    Grid g;
    g.resize(4, 10);
    print_text(g, U"one");
    g.commit_line(false);
    print_text(g, U"two");
    g.exit_alt_screen();  // not on: nothing
    EXPECT_EQ(g.current_line(), "two");

    g.enter_alt_screen();
    EXPECT_TRUE(g.alt_screen_active());
    // A fixed grid of the screen's rows, blank, the cursor where it was on the screen.
    EXPECT_EQ(g.scrollback().size(), 3u);
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_EQ(g.cursor_col(), 3u);
    print_text(g, U"alt");
    g.enter_alt_screen();  // second enter: nothing
    EXPECT_EQ(testing::cells_text(g.scrollback()[1].cells), "\0\0\0alt"s);
    // Scrolling keeps no line: the screen stays four rows.
    for (int i = 0; i < 6; ++i) g.line_feed();
    EXPECT_EQ(g.scrollback().size(), 3u);
    edit_pen(g, [&](Pen& p) { p.bold = true; });

    g.exit_alt_screen();
    EXPECT_FALSE(g.alt_screen_active());
    EXPECT_FALSE(g.saved_primary().has_value());
    // The primary screen's lines are back; the cursor keeps its row on the screen (the last), as
    // in xterm: leaving by 1049 restores the saved cursor instead.
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(g.current_line(), "");
    EXPECT_EQ(g.cursor_screen_row(), 3u);
    EXPECT_TRUE(g.pen().bold);  // shared by both screens
    const std::uint64_t next = g.next_generation();
    g.commit_line(false);
    EXPECT_EQ(g.scrollback().back().generation, next);  // the alternate screen's lines used theirs
}

TEST(Color, SnapshotStrings) {
    EXPECT_EQ(Color{}.to_string(), "default");
    EXPECT_EQ(Color::ansi16(9).to_string(), "ansi16:9");
    EXPECT_EQ(Color::ansi256(196).to_string(), "ansi256:196");
    EXPECT_EQ(Color::rgb(10, 20, 255).to_string(), "rgb(10,20,255)");
}

}  // namespace
}  // namespace velkor::term
