// The conversion of the core's grid into the terminal's picture (apart from the handle, so that
// it is tested without the core).
#include "ui/terminal/bridge_engine.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

namespace velkor::ui::terminal {

// Leaves the key modes at their defaults, since the grid does not carry them;
// BridgeTerminalEngine::snapshot() fills them in afterwards.
TerminalSnapshot BridgeTerminalEngine::convert(const bridge::GridSnapshot& grid) {
    TerminalSnapshot out;
    out.rows.reserve(grid.rows.size());
    for (const auto& row : grid.rows) {
        TerminalRowModel r;
        r.cells.reserve(row.cells.size());
        // The cell is initialised by position, so the values must follow the member order of
        // TerminalCellModel. Colours are parsed anew for each cell.
        for (const auto& c : row.cells)
            r.cells.push_back(TerminalCellModel{c.ch, TerminalColor::parsing(c.fgColor), TerminalColor::parsing(c.bgColor),
                                                c.bold, c.dim, c.italic, c.underline, c.reverse, c.width});
        r.wrapped = row.wrapped;
        r.generationId = row.generationId;
        // Moved, so the row's cells are not copied a second time; `r` is not used after this.
        out.rows.push_back(std::move(r));
    }
    out.cursorRow = grid.cursorRow;
    out.cursorCol = grid.cursorCol;
    out.cursorVisible = grid.cursorVisible;
    out.cwd = grid.cwd;
    out.backgroundPath = grid.backgroundPath;
    // Without a selection in the grid, `out.selection` keeps its default value.
    if (grid.selection)
        out.selection = TerminalSelectionRange{grid.selection->anchorRow, grid.selection->anchorCol,
                                               grid.selection->headRow, grid.selection->headCol};
    return out;
}

}  // namespace velkor::ui::terminal
