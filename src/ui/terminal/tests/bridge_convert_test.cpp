// The bridge engine's conversion of the core's grid into the picture.
#include "ui/terminal/bridge_engine.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

TEST(BridgeConvertTest, CellsColoursWidthsAndSelectionCarryOverUnchanged) {
    bridge::GridSnapshot g;
    g.schemaVersion = 7;  // not refused
    bridge::RowSnapshot row;
    row.cells.push_back({"\xe4\xb8\xad", "ansi256:196", "default", true, false, false, true, false, 2});
    row.cells.push_back({"", "default", "default", false, false, false, false, false, 0});
    row.cells.push_back({"a", "bogus", "rgb(1,2,3)", false, true, true, false, true, 1});
    row.wrapped = true;
    row.generationId = 42;
    g.rows = {row};
    g.cursorRow = 4000000000u;
    g.cursorCol = 3;
    g.cursorVisible = false;
    g.cwd = "/home/u";
    g.selection = bridge::SelectionRange{4, 10, 2, 0};
    const TerminalSnapshot s = BridgeTerminalEngine::convert(g);
    ASSERT_EQ(s.rows.size(), 1u);
    const auto& cells = s.rows[0].cells;
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0].fg, TerminalColor::ansi256(196));
    EXPECT_EQ(cells[0].bg, TerminalColor::defaultColor());
    EXPECT_EQ(cells[0].width, 2);
    EXPECT_TRUE(cells[0].bold && cells[0].underline);
    EXPECT_EQ(cells[1].width, 0);
    EXPECT_EQ(cells[2].fg, TerminalColor::defaultColor());
    EXPECT_EQ(cells[2].bg, TerminalColor::rgb(1, 2, 3));
    EXPECT_TRUE(cells[2].dim && cells[2].italic && cells[2].reverse);
    EXPECT_TRUE(s.rows[0].wrapped);
    EXPECT_EQ(s.rows[0].generationId, 42u);
    EXPECT_EQ(s.cursorRow, 4000000000LL);
    EXPECT_FALSE(s.cursorVisible);
    EXPECT_EQ(s.cwd, "/home/u");
    EXPECT_FALSE(s.backgroundPath);
    EXPECT_EQ(s.selection, (TerminalSelectionRange{4, 10, 2, 0}));
}

}  // namespace
}  // namespace velkor::ui::terminal
