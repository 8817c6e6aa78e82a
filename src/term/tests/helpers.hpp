/*
 * Turns cells and scrollback lines into UTF-8 strings that tests can compare, and wraps the steps
 * for printing text and editing the pen.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/grid.hpp"

namespace velkor::term::testing {

inline std::string cells_text(const std::vector<Cell>& cells) {
    std::string out;
    for (const Cell& c : cells) {
        // Width 0 marks a cell with no character of its own, so a wide character and its second
        // half give one character here.
        if (c.width != 0) append_utf8(out, c.ch);
    }
    return out;
}

// Every cell's character, second halves and erased cells shown as '.'.
inline std::string raw_cells(const std::vector<Cell>& cells) {
    std::string out;
    for (const Cell& c : cells) {
        if (c.width == 0) {
            out.push_back('.');
        } else {
            append_utf8(out, c.ch);
        }
    }
    return out;
}

// Changes the grid's pen through its one setter.
template <typename F>
void edit_pen(Grid& g, F&& edit) {
    Pen pen = g.pen();
    edit(pen);
    g.set_pen(pen);
}
template <typename F>
void edit_pen(Grid* g, F&& edit) {
    edit_pen(*g, std::forward<F>(edit));
}

inline void print_text(Grid& g, std::u32string_view text) {
    // A newline is handed to print like any other character; committing a line is up to the
    // caller.
    for (char32_t ch : text) g.print(ch);
}

inline std::vector<std::string> scrollback_texts(const Grid& g) {
    std::vector<std::string> out;
    for (const Line& l : g.scrollback()) out.push_back(cells_text(l.cells));
    return out;
}

}  // namespace velkor::term::testing
