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

TEST(GridResize, SameWidthOnlyBoundsTheCursorRow) {
    Grid g = grid_of(80, {{U"ab", false}}, U"cd");
    g.cursor_horizontal_absolute(3);
    g.set_tab_stop();
    g.cursor_position(31, 1, 1000, g.cols());  // row 30
    g.resize(24, 80);
    EXPECT_EQ(g.cursor_row(), 23u);
    EXPECT_TRUE(g.tab_stops()[3]);
    EXPECT_EQ(g.next_generation(), 1u);
    EXPECT_EQ(g.scrollback().size(), 1u);
    EXPECT_EQ(cells_text(g.current()), "cd");
    g.cursor_position(25, 1, 1000, g.cols());  // row 24
    g.resize(24, 80);
    EXPECT_EQ(g.cursor_row(), 24u);
    g.cursor_position(6, 1, 1000, g.cols());  // row 5
    g.resize(0, 80);
    EXPECT_EQ(g.cursor_row(), 0u);
}

TEST(GridResize, EmptyLogChangesOnlyWidthAndTabs) {
    Grid g;
    g.cursor_position(6, 1, 1000, g.cols());  // row 5
    g.resize(24, 20);
    EXPECT_EQ(g.cols(), 20u);
    EXPECT_EQ(g.tab_stops().size(), 20u);
    EXPECT_TRUE(g.tab_stops()[7]);
    EXPECT_TRUE(g.tab_stops()[15]);
    EXPECT_EQ(g.cursor_row(), 5u);
    EXPECT_EQ(g.next_generation(), 0u);
    g.resize(24, 0);
    EXPECT_TRUE(g.tab_stops().empty());
}

TEST(GridResize, NarrowingJoinsTheWholeLog) {
    Grid g = grid_of(80, {{U"ab", false}, {U"", false}, {U"cd", false}}, U"$");
    g.resize(24, 3);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"abc", "d$"}));
    EXPECT_EQ(shapes(g), (std::vector<Shape>{{3, true}, {2, false}}));
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_row(), 2u);

    Grid six = grid_of(80, {{U"abcdef", false}});
    six.resize(24, 3);
    EXPECT_EQ(shapes(six), (std::vector<Shape>{{3, true}, {3, true}}));

    Grid blanks = grid_of(80, {{U"", false}, {U"", true}, {U"", false}});
    blanks.resize(24, 3);
    EXPECT_TRUE(blanks.scrollback().empty());
    EXPECT_EQ(blanks.cursor_row(), 0u);
}

TEST(GridResize, NarrowingToOneColumnExceedsLimitUntilNextCommit) {
    Grid g(80, 10);
    for (int i = 0; i < 10; ++i) {
        for (int c = 0; c < 80; ++c) g.print(U'a');
    }
    g.commit_line(false);
    ASSERT_EQ(g.scrollback().size(), 10u);
    g.resize(1000, 1);
    EXPECT_EQ(g.scrollback().size(), 800u);
    for (const Line& l : g.scrollback()) ASSERT_TRUE(l.wrapped);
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

TEST(GridResize, NarrowingSplitsWideCharacters) {
    Grid g;
    g.print(U'a');
    g.print(0x4E2D);
    g.commit_line(false);
    g.resize(24, 2);
    ASSERT_EQ(g.scrollback().size(), 2u);
    EXPECT_EQ(raw_cells(g.scrollback()[0].cells), "a\u4E2D");
    EXPECT_TRUE(g.scrollback()[0].wrapped);
    EXPECT_EQ(g.scrollback()[1].cells.size(), 1u);
    EXPECT_EQ(g.scrollback()[1].cells[0].width, 0);
    EXPECT_FALSE(g.scrollback()[1].wrapped);
}

TEST(GridResize, NarrowingKeepsCursorColumnAndPendingWrap) {
    for (bool pending : {true, false}) {
        Grid g = grid_of(80, {{U"abc", false}}, U"xyz");
        if (pending) testing::print_text(g, std::u32string(77, U'w'));  // up to the margin
        g.cursor_horizontal_absolute(70);
        ASSERT_EQ(g.pending_wrap(), pending);
        g.resize(24, 10);
        EXPECT_EQ(g.cursor_col(), 70u);
        EXPECT_EQ(g.pending_wrap(), pending);
        const std::size_t lines = g.scrollback().size();
        g.print(U'q');
        // 70 >= 10: a pending wrap commits first; without it the cell is appended. The
        // narrowing left the current line empty either way.
        EXPECT_EQ(g.current().size(), 1u);
        EXPECT_EQ(g.scrollback().size(), pending ? lines + 1 : lines);
    }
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
        {10, 12, {{10, true}, {10, true}, {10, false}}, 0, {{12, true}, {18, false}}, 0},
        {10, 20, {{10, false}, {10, true}}, 3, {{10, false}}, 13},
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
    }
}

TEST(GridResize, WideningPutsCarryInFrontOfCurrent) {
    Grid g = grid_of(10, {{U"0123456789", false}, {U"abcdefghij", true}}, U"XYZ");
    g.resize(24, 20);
    EXPECT_EQ(cells_text(g.current()), "abcdefghijXYZ");
    EXPECT_EQ(g.cursor_row(), 1u);
}

TEST(GridResize, NarrowThenWidenKeepsDroppedLineEnds) {
    Grid g = grid_of(10, {{U"ab", false}, {U"cd", false}}, U"");
    g.resize(24, 3);
    g.resize(24, 10);
    EXPECT_EQ(testing::scrollback_texts(g), (std::vector<std::string>{"abcd"}));
}

TEST(GridResize, ReflowedLinesTakeFreshGenerations) {
    Grid g(10, 5000);
    advance_generations(g, 100);
    for (int i = 0; i < 7; ++i) {
        testing::print_text(g, std::u32string(10, U'x'));
        g.commit_line(true);
    }
    // Generations 100..106 before; a widening to 20 yields 3 full lines of 20 and the carry.
    g.resize(24, 5);  // narrowing: 14 lines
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
