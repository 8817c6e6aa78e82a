#include <gtest/gtest.h>

#include "term/char_width.hpp"
#include "term/grid.hpp"
#include "term/tests/helpers.hpp"

namespace velkor::term {
namespace {

using testing::cells_text;
using testing::edit_pen;
using testing::print_text;
using testing::raw_cells;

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
    EXPECT_EQ(g.scrollback_limit(), 5000u);
    EXPECT_EQ(g.tab_stops().size(), 80u);
    EXPECT_EQ(stops_of(g), (std::vector<std::uint64_t>{7, 15, 23, 31, 39, 47, 55, 63, 71, 79}));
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
             {0x200E, 1}, {0xFE0F, 0}, {0xFEFF, 0}, {0xE0041, 0}, {0x4E2D, 2}, {0x2500, 2}, {0x27FF, 2},
             {0x2800, 1}, {0xFF71, 2}, {0xFF9D, 2}, {0xFF9E, 1}, {0xFFDC, 2}, {0xFFDD, 1}, {0x1F600, 2},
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

TEST(GridPrint, CombiningMarkChangesNothing) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    ASSERT_TRUE(g.pending_wrap());
    g.print(0x0301);
    EXPECT_TRUE(g.pending_wrap());
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_EQ(g.cursor_col(), 80u);
    EXPECT_TRUE(g.scrollback().empty());
}

TEST(GridPrint, WrapAfterFullLine) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_EQ(g.cursor_col(), 80u);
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
                g->cursor_horizontal_absolute(static_cast<std::uint64_t>(round * 3) % (cols + 2));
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
                g->cursor_horizontal_absolute(static_cast<std::uint64_t>(round * 5) % (cols + 3));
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
}

TEST(GridPrint, WideCharacterOnOneColumnGrid) {
    Grid g(1, 10);
    g.print(0x4E2D);
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_EQ(g.current().size(), 2u);
    EXPECT_EQ(g.cursor_col(), 2u);
    EXPECT_TRUE(g.pending_wrap());
    g.print(0x4E2D);  // now it wraps
    EXPECT_EQ(g.scrollback().size(), 1u);
}

TEST(GridPrint, CarriageReturnFromFullLineOverwrites) {
    Grid g;
    print_text(g, std::u32string(80, U'x'));
    g.cursor_horizontal_absolute(0);  // carriage return keeps pending_wrap
    g.print(U'A');
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_EQ(g.current()[0].ch, U'A');
    EXPECT_EQ(g.current().size(), 80u);
    EXPECT_FALSE(g.pending_wrap());
}

TEST(GridPrint, CursorPastEndAppendsWithoutFiller) {
    Grid g;
    print_text(g, U"ab");
    g.cursor_horizontal_absolute(10);
    g.print(U'c');
    EXPECT_EQ(raw_cells(g.current()), "abc");
    EXPECT_EQ(g.cursor_col(), 11u);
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

TEST(GridScrollback, LimitAndGenerationLookup) {
    Grid g;
    for (int i = 0; i < 5001; ++i) g.commit_line(false);
    EXPECT_EQ(g.scrollback().size(), 5000u);
    EXPECT_EQ(g.scrollback().front().generation, 1u);
    EXPECT_EQ(g.scrollback().back().generation, 5000u);
    EXPECT_EQ(g.next_generation(), 5001u);
    EXPECT_EQ(g.cursor_row(), 5000u);
    EXPECT_EQ(g.line_by_generation(0), nullptr);
    EXPECT_EQ(g.line_by_generation(5001), nullptr);
    ASSERT_NE(g.line_by_generation(1), nullptr);
    EXPECT_EQ(g.line_by_generation(1)->generation, 1u);
    ASSERT_NE(g.line_by_generation(5000), nullptr);
    EXPECT_EQ(g.line_by_generation(5000)->generation, 5000u);
}

TEST(GridScrollback, CommittedLinesKeepTheirCells) {
    // Storage of evicted lines is reused: lines still in the ring must be unaffected.
    Grid g(80, 3);
    for (int i = 0; i < 10; ++i) {
        const std::string s = "line " + std::to_string(i);
        g.print_ascii(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        g.commit_line(false);
    }
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"line 7", "line 8", "line 9"}));
    EXPECT_EQ(g.line_by_generation(8)->cells.size(), 6u);
}

TEST(GridScrollback, ZeroLimitKeepsNothing) {
    Grid g(80, 0);
    for (int i = 0; i < 3; ++i) {
        g.print(U'x');
        g.commit_line(false);
        EXPECT_TRUE(g.scrollback().empty());
        EXPECT_EQ(g.cursor_row(), 0u);
    }
    EXPECT_EQ(g.next_generation(), 3u);
    EXPECT_TRUE(g.current().empty());
}

TEST(GridErase, Backward) {
    Grid g;
    print_text(g, U"abcdef");
    g.cursor_horizontal_absolute(3);
    g.erase_line_backward();
    EXPECT_EQ(raw_cells(g.current()), "...def");
    EXPECT_EQ(g.current()[0], Cell{});
    EXPECT_EQ(g.cursor_col(), 3u);

    Grid w;
    print_text(w, U"ab\u4E2Dcd");
    w.cursor_horizontal_absolute(2);  // first half of the wide character
    w.erase_line_backward();
    EXPECT_EQ(raw_cells(w.current()), "....cd");
    EXPECT_EQ(w.current().size(), 6u);
}

TEST(GridErase, Forward) {
    Grid g;
    print_text(g, U"abcdef");
    g.cursor_horizontal_absolute(6);
    g.erase_line_forward();
    EXPECT_EQ(raw_cells(g.current()), "abcdef");
    g.cursor_horizontal_absolute(10);
    g.erase_line_forward();
    EXPECT_EQ(raw_cells(g.current()), "abcdef");
    g.cursor_horizontal_absolute(3);
    g.erase_line_forward();
    EXPECT_EQ(raw_cells(g.current()), "abc");

    Grid w;
    print_text(w, U"ab\u4E2Dcd");
    w.cursor_horizontal_absolute(2);
    w.erase_line_forward();
    EXPECT_EQ(raw_cells(w.current()), "ab\u4E2D.");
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

TEST(GridCursor, HorizontalAbsoluteSkipsSecondHalf) {
    Grid g;
    print_text(g, U"a\u4E2Db");
    g.cursor_horizontal_absolute(2);
    EXPECT_EQ(g.cursor_col(), 3u);
    g.cursor_horizontal_absolute(1);
    EXPECT_EQ(g.cursor_col(), 1u);
    g.cursor_horizontal_absolute(0);
    EXPECT_EQ(g.cursor_col(), 0u);
    g.cursor_horizontal_absolute(500);  // no clamp
    EXPECT_EQ(g.cursor_col(), 500u);
}

TEST(GridFurther, NewGridAndTabs) {
    Grid g(40, 100);
    EXPECT_EQ(g.cols(), 40u);
    EXPECT_EQ(g.scrollback_limit(), 100u);
    EXPECT_EQ(g.tab_stops().size(), 80u);
    EXPECT_EQ(stops_of(g).back(), 79u);

    g.cursor_horizontal_absolute(0);
    g.horizontal_tab();
    EXPECT_EQ(g.cursor_col(), 7u);
    g.cursor_horizontal_absolute(39);
    g.horizontal_tab();  // a stop beyond the last column is used as it is
    EXPECT_EQ(g.cursor_col(), 47u);

    g.cursor_horizontal_absolute(7);
    g.clear_tab_stop(1);
    EXPECT_TRUE(g.tab_stops()[7]);
    g.clear_tab_stop(0);
    EXPECT_FALSE(g.tab_stops()[7]);
    g.cursor_horizontal_absolute(3);
    g.set_tab_stop();
    EXPECT_TRUE(g.tab_stops()[3]);
    g.clear_tab_stop(3);
    EXPECT_TRUE(stops_of(g).empty());
    g.cursor_horizontal_absolute(5);
    g.horizontal_tab();
    EXPECT_EQ(g.cursor_col(), 39u);

    Grid d;
    d.cursor_horizontal_absolute(79);
    d.horizontal_tab();
    EXPECT_EQ(d.cursor_col(), 79u);
}

TEST(GridFurther, CursorOperations) {
    Grid g;
    g.cursor_position(0, 0, 24, 80);
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    g.cursor_position(100, 200, 24, 80);
    EXPECT_EQ(g.cursor_row(), 23u);
    EXPECT_EQ(g.cursor_col(), 79u);
    g.cursor_position(3, 4, 24, 80);
    EXPECT_EQ(g.cursor_row(), 2u);
    EXPECT_EQ(g.cursor_col(), 3u);
    g.cursor_down(50, 10);
    EXPECT_EQ(g.cursor_row(), 9u);
    g.cursor_down(1, 0);
    EXPECT_EQ(g.cursor_row(), 0u);
    g.cursor_forward(100, 20);  // the argument bounds it, not the field
    EXPECT_EQ(g.cursor_col(), 19u);
    g.cursor_next_line(2, 10);
    EXPECT_EQ(g.cursor_col(), 0u);
    EXPECT_EQ(g.cursor_row(), 2u);
    g.newline();
    EXPECT_EQ(g.scrollback().size(), 1u);
    EXPECT_FALSE(g.scrollback()[0].wrapped);
}

TEST(GridFurther, CurrentLineText) {
    Grid g;
    print_text(g, U"a\u4E2Db");
    EXPECT_EQ(g.current_line(), "a\u4E2Db");
}

TEST(GridAltScreen, EnterAndExit) {
    Grid g;
    print_text(g, U"one");
    g.commit_line(false);
    print_text(g, U"two");
    g.exit_alt_screen();  // not on: nothing
    EXPECT_EQ(g.current_line(), "two");

    g.enter_alt_screen();
    EXPECT_TRUE(g.alt_screen_active());
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    print_text(g, U"alt");
    g.enter_alt_screen();  // second enter: nothing
    EXPECT_EQ(g.current_line(), "alt");
    g.commit_line(false);
    edit_pen(g, [&](Pen& p) { p.bold = true; });
    print_text(g, std::u32string(80, U'x'));  // the cursor at the margin, a wrap pending

    g.exit_alt_screen();
    EXPECT_FALSE(g.alt_screen_active());
    EXPECT_FALSE(g.saved_primary().has_value());
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"one"}));
    EXPECT_EQ(g.current_line(), "two");
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_EQ(g.cursor_col(), 3u);
    EXPECT_TRUE(g.pen().bold);       // shared by both screens
    EXPECT_TRUE(g.pending_wrap());   // shared by both screens
    EXPECT_EQ(g.next_generation(), 2u);  // the alternate screen's line used generation 1
    g.commit_line(false);
    EXPECT_EQ(g.scrollback().back().generation, 2u);
}

TEST(Color, SnapshotStrings) {
    EXPECT_EQ(Color{}.to_string(), "default");
    EXPECT_EQ(Color::ansi16(9).to_string(), "ansi16:9");
    EXPECT_EQ(Color::ansi256(196).to_string(), "ansi256:196");
    EXPECT_EQ(Color::rgb(10, 20, 255).to_string(), "rgb(10,20,255)");
}

}  // namespace
}  // namespace velkor::term
