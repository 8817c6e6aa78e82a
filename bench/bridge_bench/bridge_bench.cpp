// bridge_bench: one grid snapshot of a 200x50 screen with 5,000 lines of scrollback, taken
// (a) through the C interface (the core encodes, the wrappers decode into their records) and
// (b) directly: the same cells copied from the terminal core into the same records in process.
// Last line: grid_snapshot ratio=<bridge/direct>.

#include "bridge/terminal_handle.hpp"
#include "term/terminal.hpp"
#include "ui/bridge/velkor_gui_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace ui = velkor::ui::bridge;

std::string screen_output() {
    std::string out;
    for (int line = 0; line < 5050; ++line) {
        out += "\x1b[3" + std::to_string(line % 8) + "m";
        for (int c = 0; c < 200; ++c) out += static_cast<char>('a' + (line + c) % 26);
        out += "\x1b[0m\r\n";
    }
    return out;
}

// Appends one code point as one to four UTF-8 bytes, the lead byte carrying the high bits and each
// later byte six more. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void copy_row(std::vector<ui::CellSnapshot>& out, const std::vector<velkor::term::Cell>& cells) {
    out.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& c = cells[i];
        auto& s = out[i];
        // append_utf8 only appends, so the text has to be emptied first in case the record already
        // holds some.
        s.ch.clear();
        append_utf8(s.ch, c.ch);
        s.fgColor = velkor::bridge::color_text(c.fg);
        s.bgColor = velkor::bridge::color_text(c.bg);
        s.bold = c.bold;
        s.dim = c.dim;
        s.italic = c.italic;
        s.underline = c.underline;
        s.reverse = c.reverse;
        s.width = c.width;
    }
}

ui::GridSnapshot direct(const velkor::term::Terminal& terminal) {
    const auto& grid = terminal.grid();
    ui::GridSnapshot snap;
    snap.schemaVersion = 1;
    // One row more than the scrollback, for the current row. The loop leaves i at the scrollback's
    // size, so rows[i] below is that last row even when the scrollback is empty.
    snap.rows.resize(grid.scrollback().size() + 1);
    std::size_t i = 0;
    for (const auto& line : grid.scrollback()) {
        auto& row = snap.rows[i++];
        copy_row(row.cells, line.cells);
        row.wrapped = line.wrapped;
        row.generationId = line.generation;
    }
    copy_row(snap.rows[i].cells, grid.current());
    // The current row is given the largest 64-bit value instead of a line's generation. The
    // comparison in main covers this record, so the value must agree with what the handle's
    // snapshot reports.
    snap.rows[i].generationId = UINT64_MAX;
    snap.cursorRow = static_cast<std::uint32_t>(grid.cursor_row());
    snap.cursorCol = static_cast<std::uint32_t>(grid.cursor_col());
    snap.cursorVisible = grid.cursor_visible();
    return snap;
}

template <typename F>
double best_ms(int runs, F&& f) {
    // Starts above any real duration, so the first run replaces it. Keeping the minimum discards
    // runs slowed by other activity on the machine.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string output = screen_output();

    ui::TerminalHandle handle;
    // Both terminals need the same size and the same bytes, otherwise the comparison below fails.
    handle.resize(50, 200);
    handle.feed(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());

    velkor::term::Terminal terminal;
    terminal.grid().resize(50, 200);
    (void)terminal.feed(output);

    std::size_t cells = 0;
    for (const auto& row : handle.snapshot().rows) cells += row.cells.size();
    const ui::GridSnapshot check = direct(terminal);
    // The ratio means something only if both paths produce equal records, so a difference ends the
    // program before anything is timed.
    if (check != handle.snapshot()) {
        std::fprintf(stderr, "the two snapshots differ\n");
        return 1;
    }

    constexpr int kRuns = 7;
    // Adding up the row counts and printing the sum keeps the snapshots' results in use, so the
    // timed work is not dropped as dead code.
    std::size_t sink = 0;
    const double through = best_ms(kRuns, [&] { sink += handle.snapshot().rows.size(); });
    const double copied = best_ms(kRuns, [&] { sink += direct(terminal).rows.size(); });
    std::printf("rows=%zu cells=%zu (sink %zu)\n", check.rows.size(), cells, sink);
    std::printf("grid_snapshot bridge_ms=%.2f direct_ms=%.2f\n", through, copied);
    std::printf("grid_snapshot ratio=%.2f\n", through / copied);
    return 0;
}
