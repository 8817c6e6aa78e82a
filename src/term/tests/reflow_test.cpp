#include <gtest/gtest.h>

#include "term/grid.hpp"
#include "term/tests/helpers.hpp"

namespace velkor::term {
namespace {

using testing::cells_text;
using testing::raw_cells;

// Builds a grid whose scrollback holds the given lines (text, wrapped) and whose current line
// holds `current`.
Grid grid_of(std::uint64_t cols, const std::vector<std::pair<std::u32string, bool>>& lines,
             std::u32string_view current = U"") {
    // Every line fits the width: printing reaches the margin at most, and the commit is explicit.
    Grid g(cols, 5000);
    for (const auto& [text, wrapped] : lines) {
        for (char32_t c : text) g.print(c);
        g.commit_line(wrapped);
    }
    for (char32_t c : current) g.print(c);
    return g;
}

struct Shape {
    std::size_t cells;
    bool wrapped;
    bool operator==(const Shape&) const = default;
};

std::vector<Shape> shapes(const Grid& g) {
    std::vector<Shape> out;
    for (const Line& l : g.scrollback()) out.push_back({l.cells.size(), l.wrapped});
    return out;
}

std::u32string n_chars(std::size_t n, char32_t c = U'x') { return std::u32string(n, c); }

// Uses up `n` generation numbers and leaves the log empty.
void advance_generations(Grid& g, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) g.commit_line(false);
    g.erase_display();
}

TEST(GridResize, HeightKeepsTheLogAndTabStops) {
    Grid g = grid_of(80, {{U"ab", false}}, U"cd");
    g.cursor_to_column(3);
    g.set_tab_stop();
    for (std::uint64_t rows : {24u, 30u, 1u, 0u}) {
        g.resize(rows, 80);
        EXPECT_EQ(g.cursor_row(), 1u) << rows;
        EXPECT_EQ(g.cursor_col(), 3u) << rows;
    }
    EXPECT_TRUE(g.tab_stops()[3]);
    EXPECT_EQ(g.next_generation(), 1u);
    EXPECT_EQ(g.scrollback().size(), 1u);
    EXPECT_EQ(cells_text(g.current()), "cd");
}

// A full-screen program left the cursor on the screen's first rows with empty rows below: a
// shorter screen drops those before it moves the cursor's line off the screen.
TEST(GridResize, ShorterScreenDropsEmptyRowsBelowTheCursor) {
    Grid g;
    g.resize(10, 80);
    testing::print_text(g, U"$ ");
    g.cursor_position(9, 0);
    g.cursor_position(0, 2);
    ASSERT_EQ(g.scrollback().size(), 9u);
    g.resize(4, 80);
    EXPECT_EQ(g.scrollback().size(), 3u);
    EXPECT_EQ(g.cursor_screen_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 2u);
}

TEST(GridResize, HeightChangeKeepsTheCursorOnThePrompt) {
    // Three hundred lines of output and a prompt; a shorter and a taller view.
    Grid g;
    for (int i = 1; i <= 300; ++i) {
        testing::print_text(g, std::u32string(U"line ") + static_cast<char32_t>(U'0' + i % 10));
        g.commit_line(false);
    }
    testing::print_text(g, U"$ ");
    for (std::uint64_t rows : {37u, 12u, 60u}) {
        g.resize(rows, 80);
        EXPECT_EQ(g.cursor_row(), 300u) << rows;
        EXPECT_EQ(g.cursor_col(), 2u);
    }
}

TEST(GridResize, EmptyLogChangesOnlyWidthAndTabs) {
    Grid g;
    g.resize(24, 20);
    EXPECT_EQ(g.cols(), 20u);
    EXPECT_EQ(g.tab_stops().size(), 20u);
    EXPECT_TRUE(g.tab_stops()[8]);
    EXPECT_TRUE(g.tab_stops()[16]);
    EXPECT_EQ(g.next_generation(), 0u);
    g.resize(0, 0);  // at least one row and one column
    EXPECT_EQ(g.cols(), 1u);
    EXPECT_EQ(g.rows(), 1u);
}

TEST(GridResize, NarrowingKeepsLineEnds) {
    Grid g = grid_of(80, {{U"ab", false}, {U"", false}, {U"cd", false}}, U"$");
    g.resize(24, 3);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"ab", "", "cd"}));
    EXPECT_EQ(shapes(g), (std::vector<Shape>{{2, false}, {0, false}, {2, false}}));
    EXPECT_EQ(cells_text(g.current()), "$");
    EXPECT_EQ(g.cursor_row(), 3u);
    EXPECT_EQ(g.cursor_col(), 1u);

    Grid six = grid_of(80, {{U"abcdef", false}});
    six.resize(24, 3);
    EXPECT_EQ(shapes(six), (std::vector<Shape>{{3, true}, {3, false}}));

    // Lines without cells stay lines; a wrapped one joins the next.
    Grid blanks = grid_of(80, {{U"", false}, {U"", true}, {U"", false}});
    blanks.resize(24, 3);
    EXPECT_EQ(shapes(blanks), (std::vector<Shape>{{0, false}, {0, false}}));
    EXPECT_EQ(blanks.cursor_row(), 2u);
}

TEST(GridResize, NarrowingToOneColumnExceedsLimitUntilNextCommit) {
    Grid g(80, 10);
    g.resize(1, 80);
    for (int i = 0; i < 10; ++i) {
        for (int c = 0; c < 80; ++c) g.print(U'a');
    }
    g.commit_line(false);
    ASSERT_EQ(g.scrollback().size(), 10u);
    g.resize(1, 1);  // one row: the ring keeps the ten lines of scrollback alone
    EXPECT_EQ(g.scrollback().size(), 800u);
    for (std::size_t i = 0; i < 799; ++i) ASSERT_TRUE(g.scrollback()[i].wrapped);
    EXPECT_FALSE(g.scrollback().back().wrapped);
    g.commit_line(false);
    EXPECT_EQ(g.scrollback().size(), 10u);
    // Scrolling goes on over the shrunk ring: the newest ten lines, in order, found by number.
    for (int i = 0; i < 25; ++i) {
        g.print(static_cast<char32_t>(U'A' + i));
        g.commit_line(false);
    }
    ASSERT_EQ(g.scrollback().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const Line& line = g.scrollback()[i];
        EXPECT_EQ(line.generation, g.next_generation() - 10 + i);
        EXPECT_EQ(g.line_by_generation(line.generation), &line);
        ASSERT_EQ(line.cells.size(), 1u);
        EXPECT_EQ(line.cells[0].ch, static_cast<char32_t>(U'A' + 15 + i));
    }
}

TEST(GridResize, ReflowKeepsWideCharactersWhole) {
    // Narrowing to 2 columns: "a" and the first half would share a row, the second half would
    // start the next one; the wide character moves to the next row whole, as printing puts it.
    Grid g;
    g.print(U'a');
    g.print(0x4E2D);
    g.commit_line(false);
    g.resize(24, 2);
    ASSERT_EQ(g.scrollback().size(), 2u);
    EXPECT_EQ(raw_cells(g.scrollback()[0].cells), "a");
    EXPECT_TRUE(g.scrollback()[0].wrapped);
    EXPECT_EQ(raw_cells(g.scrollback()[1].cells), "\u4E2D.");
    EXPECT_FALSE(g.scrollback()[1].wrapped);
    // One column: the wide character stays whole on a row of its own.
    g.resize(24, 1);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"a", "\u4E2D"}));
    g.resize(24, 80);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"a\u4E2D"}));
}

// The cursor's line keeps its rows through a new width: the program that drew it redraws it
// over those rows (see shell_resize_test.cpp for bash doing so).
TEST(GridResize, CursorsLineKeepsItsRows) {
    constexpr std::uint64_t kStay = UINT64_MAX;  // the cursor stays where printing left it
    struct Case {
        const char* name;
        std::uint64_t from;
        std::vector<std::pair<std::u32string, bool>> lines;
        std::u32string current;
        std::uint64_t cursor_col;  // on the current line
        std::uint64_t to;
        std::vector<Shape> expected;
        std::string expected_current;
        std::uint64_t expected_col;
        bool expected_pending;
    };
    const std::vector<Case> cases{
        {"prompt fits", 80, {{U"out", false}}, U"$ ls", 4, 40, {{3, false}}, "$ ls", 4, false},
        {"prompt cut off", 80, {{U"out", false}}, U"abcdefgh", 8, 3, {{3, false}}, "abc", 2, false},
        {"at the margin", 80, {}, U"abcdef", kStay, 3, {}, "abc", 2, false},
        {"past the end", 80, {}, U"ab", 70, 10, {}, "ab", 9, false},
        {"wrapped rows not re-joined", 4, {{U"out", false}, {U"abcd", true}, {U"efgh", true}}, U"ij", 2, 80,
         {{3, false}, {4, true}, {4, true}}, "ij", 2, false},
        {"wrapped rows cut off", 10, {{U"abcdefghij", true}}, U"kl", 0, 4, {{4, true}}, "kl", 0, false},
        {"wide character cut in two", 80, {}, U"a中b", kStay, 2, {}, "a", 1, false},
        {"pending wrap, then room", 3, {}, U"abc", kStay, 10, {}, "abc", 3, false},
    };
    for (const Case& c : cases) {
        Grid g = grid_of(c.from, c.lines, c.current);
        if (c.cursor_col != kStay) g.cursor_to_column(c.cursor_col);
        g.resize(24, c.to);
        EXPECT_EQ(shapes(g), c.expected) << c.name;
        EXPECT_EQ(cells_text(g.current()), c.expected_current) << c.name;
        EXPECT_EQ(g.cursor_row(), g.scrollback().size()) << c.name;
        EXPECT_EQ(g.cursor_col(), c.expected_col) << c.name;
        EXPECT_EQ(g.pending_wrap(), c.expected_pending) << c.name;
    }
}

TEST(GridResize, RowsFromTheCursorsLineOnKeepTheirRows) {
    // The cursor moved up onto "cdefgh" at its "g": that row and every one below it are cut off
    // at 4 columns, the line above is cut anew.
    Grid g = grid_of(80, {{U"abcdefgh", false}, {U"cdefgh", false}, {U"ij", false}}, U"$");
    g.cursor_position(1, 6);
    g.resize(24, 4);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"abcd", "efgh", "cdef", "ij"}));
    EXPECT_EQ(g.cursor_row(), 2u);
    EXPECT_EQ(g.cursor_col(), 3u);
    g.resize(24, 80);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"abcdefgh", "cdef", "ij"}));
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_EQ(g.cursor_col(), 3u);
}

TEST(GridResize, LineBegunAboveTheScreenIsCutAnewAboveIt) {
    // Four wrapped rows and the current line on a screen of three rows: the two rows above the
    // screen are re-cut and go on into the rows the screen keeps.
    const std::vector<std::pair<std::u32string, bool>> rows(4, {n_chars(10), true});
    Grid narrow = grid_of(10, rows, U"bb");
    narrow.resize(3, 10);
    narrow.resize(3, 5);
    EXPECT_EQ(shapes(narrow), (std::vector<Shape>{{5, true}, {5, true}, {5, true}, {5, true}, {5, true}, {5, true}}));
    EXPECT_EQ(cells_text(narrow.current()), "bb");
    EXPECT_EQ(narrow.cursor_row(), 6u);

    Grid wide = grid_of(10, rows, U"bb");
    wide.resize(3, 10);
    wide.resize(3, 20);
    EXPECT_EQ(shapes(wide), (std::vector<Shape>{{20, true}, {10, true}, {10, true}}));
    EXPECT_EQ(cells_text(wide.current()), "bb");
    EXPECT_EQ(wide.cursor_row(), 3u);
}

TEST(GridResize, ParkedPrimaryScreenKeepsItsCursorWhenTheAlternateOneWaitsToWrap) {
    Grid g = grid_of(10, {{U"out", false}}, U"$ ");
    g.enter_alt_screen();
    g.cursor_position(0, 0);
    testing::print_text(g, n_chars(10));
    ASSERT_TRUE(g.pending_wrap());
    g.resize(24, 20);
    EXPECT_TRUE(g.pending_wrap());
    g.exit_alt_screen(false);
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_EQ(g.cursor_col(), 2u);
}

TEST(GridResize, WideningRejoinsWrappedRuns) {
    struct Case {
        std::uint64_t from;
        std::uint64_t to;
        std::vector<std::pair<std::size_t, bool>> lines;
        std::size_t current;
        std::vector<Shape> expected;
        std::size_t expected_current;
    };
    const std::vector<Case> cases{
        {10, 15, {{10, true}, {10, true}, {5, false}}, 0, {{15, true}, {10, false}}, 0},
        {10, 12, {{10, true}, {10, true}, {10, false}}, 0, {{12, true}, {12, true}, {6, false}}, 0},
        {10, 20, {{10, false}, {10, true}, {10, true}, {1, false}}, 3, {{10, false}, {20, true}, {1, false}}, 3},
        {10, 20, {}, 4, {}, 4},
        {10, 20, {{3, false}, {0, false}, {0, false}, {4, true}, {2, false}}, 1,
         {{3, false}, {0, false}, {0, false}, {6, false}}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::u32string, bool>> lines;
        for (const auto& [n, wrapped] : c.lines) lines.emplace_back(n_chars(n), wrapped);
        Grid g = grid_of(c.from, lines, n_chars(c.current, U'c'));
        g.resize(100, c.to);
        EXPECT_EQ(shapes(g), c.expected) << c.from << "->" << c.to;
        EXPECT_EQ(g.current().size(), c.expected_current);
        EXPECT_EQ(g.cursor_row(), c.expected.size());
        for (const Line& l : g.scrollback()) EXPECT_LE(l.cells.size(), c.to) << "no row wider than the grid";
    }
}

// Prints text as a shell's output arrives: line feeds commit, long lines wrap at the margin.
void print_output(Grid& g, std::u32string_view text) {
    for (char32_t c : text) {
        if (c == U'\n') {
            g.carriage_return();
            g.line_feed();
        } else {
            g.print(c);
        }
    }
}

struct Picture {
    std::vector<std::string> rows;
    std::vector<bool> wrapped;
    std::string current;
    std::uint64_t cursor_row, cursor_col;
    bool operator==(const Picture&) const = default;
};

Picture picture(const Grid& g) {
    Picture p{testing::scrollback_texts(g), {}, cells_text(g.current()), g.cursor_row(), g.cursor_col()};
    for (const Line& l : g.scrollback()) p.wrapped.push_back(l.wrapped);
    return p;
}

TEST(GridResize, NarrowThenWidenRestoresEveryLine) {
    // A listing, blank lines, a line longer than the width, wide characters, and a prompt.
    std::u32string out = U"total 12\ndrwxr-xr-x  2 root root 4096 .\n\n\n";
    out += std::u32string(130, U'=') + U"\n";
    out += U"\u4E2D\u6587 text \u4E2D\u6587\nroot@vm:~# ls";
    for (std::uint64_t narrow : {1u, 3u, 7u, 40u, 79u}) {
        Grid g(80, 5000);
        print_output(g, out);
        Picture expected = picture(g);
        // The prompt's line is the shell's to redraw: it keeps what fits the narrow width.
        expected.current = expected.current.substr(0, narrow);
        expected.cursor_col = std::min<std::uint64_t>(expected.cursor_col, narrow - 1);
        g.resize(24, narrow);
        g.resize(24, 80);
        EXPECT_EQ(picture(g), expected) << "80 -> " << narrow << " -> 80";
    }
}

TEST(GridResize, NarrowingEvictsOnlyWhatTheNewWidthWouldHave) {
    // 5000 lines of 147 characters fill a scrollback of 5000 rows at 150 columns.
    auto line = [](int i) {
        std::u32string text(147, static_cast<char32_t>(U'a' + i % 26));
        text[0] = static_cast<char32_t>(U'0' + i % 10);
        return text + U"\n";
    };
    std::u32string all;
    for (int i = 0; i < 5000; ++i) all += line(i);
    Grid wide(150, 5000);
    print_output(wide, all);
    const Picture before = picture(wide);

    // Narrowed and widened back with no output in between: every line is back.
    wide.resize(40, 80);
    EXPECT_EQ(wide.scrollback().size(), 10000u);
    wide.resize(40, 150);
    EXPECT_EQ(picture(wide), before);

    // Narrowed, then output arrives: what stays is what printing at 80 columns keeps.
    wide.resize(40, 80);
    print_output(wide, U"$ \n");
    Grid narrow(80, 5000);
    narrow.resize(40, 80);
    print_output(narrow, all + U"$ \n");
    EXPECT_EQ(testing::scrollback_texts(wide), testing::scrollback_texts(narrow));
    wide.resize(40, 150);
    narrow.resize(40, 150);
    EXPECT_EQ(testing::scrollback_texts(wide), testing::scrollback_texts(narrow));
    // 5000 lines of scrollback and 39 rows of the screen at 80 columns: 2519 lines and the prompt.
    EXPECT_EQ(wide.scrollback().size(), 2520u);
}

TEST(GridResize, ReflowedLinesTakeFreshGenerations) {
    Grid g(10, 5000);
    advance_generations(g, 100);
    for (int i = 0; i < 7; ++i) {
        testing::print_text(g, std::u32string(10, U'x'));
        g.commit_line(i < 6);
    }
    // Generations 100..106 before: one line of 70 cells.
    g.resize(24, 5);  // narrowing: 14 rows
    ASSERT_EQ(g.scrollback().size(), 14u);
    EXPECT_EQ(g.scrollback().front().generation, 107u);
    EXPECT_EQ(g.scrollback().back().generation, 120u);
    EXPECT_EQ(g.next_generation(), 121u);
    for (std::uint64_t old = 100; old < 107; ++old) EXPECT_EQ(g.line_by_generation(old), nullptr);
    EXPECT_EQ(g.line_by_generation(99), nullptr);
    for (std::uint64_t gen = 107; gen < 121; ++gen) ASSERT_NE(g.line_by_generation(gen), nullptr);
}

TEST(GridResize, SevenRebuiltLinesFromHundred) {
    Grid g(10, 5000);
    advance_generations(g, 93);
    for (int i = 0; i < 7; ++i) {
        testing::print_text(g, U"xxx");
        g.commit_line(false);
    }
    ASSERT_EQ(g.next_generation(), 100u);
    g.resize(24, 20);
    ASSERT_EQ(g.scrollback().size(), 7u);
    for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(g.scrollback()[i].generation, 100 + i);
    EXPECT_EQ(g.next_generation(), 107u);
}

}  // namespace
}  // namespace velkor::term
