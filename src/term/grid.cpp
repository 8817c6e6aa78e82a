#include "term/grid.hpp"

#include <algorithm>

#include "term/char_width.hpp"

namespace velkor::term {
namespace {

std::vector<bool> default_tab_stops(std::uint64_t entries) {
    std::vector<bool> stops(entries, false);
    for (std::uint64_t i = 7; i < entries; i += 8) stops[i] = true;
    return stops;
}

// A line's storage may be handed on to the next committed line when it is not much larger
// than what that line needs.
bool reusable(const std::vector<Cell>& storage, std::size_t needed) {
    return storage.capacity() >= needed && storage.capacity() <= needed * 2 + 64;
}

}  // namespace

std::string Color::to_string() const {
    switch (tag) {
        case Tag::Default: return "default";
        case Tag::Ansi16: return "ansi16:" + std::to_string(c0);
        case Tag::Ansi256: return "ansi256:" + std::to_string(c0);
        case Tag::Rgb:
            return "rgb(" + std::to_string(c0) + "," + std::to_string(c1) + "," + std::to_string(c2) + ")";
    }
    return "default";
}

Grid::Grid() : tab_stops(default_tab_stops(kDefaultCols)) {}

Grid::Grid(std::uint64_t cols_, std::uint64_t scrollback_limit_)
    : tab_stops(default_tab_stops(std::max<std::uint64_t>(cols_, kDefaultCols))),
      scrollback_limit(scrollback_limit_),
      cols(cols_) {}

void Grid::put_cell(std::uint64_t index, char32_t ch, std::uint8_t width) {
    // No filler cells: a cursor beyond the end of the line appends right after the last cell.
    Cell& dst = index < current.size() ? current[index] : current.emplace_back();
    // Field by field: building the cell elsewhere and copying it costs a stalled load.
    dst.ch = ch;
    dst.fg = pen.fg;
    dst.bg = pen.bg;
    dst.bold = pen.bold;
    dst.dim = pen.dim;
    dst.italic = pen.italic;
    dst.underline = pen.underline;
    dst.reverse = pen.reverse;
    dst.width = width;
}

void Grid::print(char32_t ch) {
    const std::uint8_t w = char_width(ch);
    if (w == 0) return;
    if (w == 2 && cursor_col + 2 > cols) {
        // A wide character that fits on no line at all stays at column 0 of this one.
        if (cursor_col != 0 || pending_wrap) commit_line(true);
    } else if (pending_wrap && cursor_col >= cols) {
        commit_line(true);
    }
    put_cell(cursor_col, ch, w);
    if (w == 2) put_cell(cursor_col + 1, ch, 0);
    cursor_col += w;
    pending_wrap = cursor_col >= cols;
}

void Grid::print_ascii(const unsigned char* bytes, std::size_t count) {
    // The pen's cell is built once; each cell is a copy of it with its character set, which
    // keeps the loop down to two stores per cell.
    const Cell blank = Cell::with_pen(U' ', pen, 1);
    while (count > 0) {
        if (pending_wrap && cursor_col >= cols) commit_line(true);
        // Cells that fit before the margin are written as one run.
        const std::uint64_t run = cursor_col < cols ? std::min<std::uint64_t>(count, cols - cursor_col) : 1;
        const std::size_t size = current.size();
        std::uint64_t i = 0;
        if (cursor_col < size) {
            const std::uint64_t overwrite = std::min<std::uint64_t>(run, size - cursor_col);
            Cell* dst = current.data() + cursor_col;
            for (; i < overwrite; ++i) {
                dst[i] = blank;
                dst[i].ch = bytes[i];
            }
        }
        if (i < run) {
            const std::size_t base = current.size();
            current.resize(base + (run - i), blank);
            Cell* dst = current.data() + base;
            for (std::uint64_t k = 0; i < run; ++i, ++k) dst[k].ch = bytes[i];
        }
        cursor_col += run;
        pending_wrap = cursor_col >= cols;
        bytes += run;
        count -= run;
    }
}

void Grid::commit_line(bool wrapped) {
    const std::uint64_t generation = next_generation++;
    if (scrollback_limit == 0) {
        // The new line would be evicted at once.
        scrollback.clear();
    } else {
        Line line;
        line.wrapped = wrapped;
        line.generation = generation;
        while (scrollback.size() >= scrollback_limit) {
            if (line.cells.capacity() == 0 && reusable(scrollback.front().cells, current.size())) {
                line.cells = std::move(scrollback.front().cells);
            }
            scrollback.pop_front();
        }
        line.cells.assign(current.begin(), current.end());
        scrollback.push_back(std::move(line));
    }
    current.clear();
    pending_wrap = false;
    cursor_col = 0;
    cursor_row = scrollback.size();
}

void Grid::cursor_horizontal_absolute(std::uint64_t col) {
    if (col != 0 && col < current.size() && current[col - 1].width == 2) ++col;
    cursor_col = col;
}

void Grid::erase_display() {
    scrollback.clear();
    current.clear();
    cursor_row = 0;
    cursor_col = 0;
}

void Grid::erase_line_forward() {
    std::uint64_t end = cursor_col;
    if (cursor_col < current.size() && current[cursor_col].width == 2) end = cursor_col + 2;
    if (end <= current.size()) current.resize(end);
}

void Grid::erase_line_backward() {
    std::uint64_t end = cursor_col;
    if (cursor_col < current.size() && current[cursor_col].width == 2) end = cursor_col + 2;
    end = std::min<std::uint64_t>(end, current.size());
    std::fill(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(end), Cell{});
}

const Line* Grid::line_by_generation(std::uint64_t generation) const {
    if (generation >= next_generation) return nullptr;
    const std::uint64_t held = scrollback.size();
    const std::uint64_t lowest = next_generation > held ? next_generation - held : 0;
    if (generation < lowest) return nullptr;
    // Lines are normally consecutive: try the direct position first.
    const std::uint64_t guess = generation - lowest;
    if (guess < held && scrollback[guess].generation == generation) return &scrollback[guess];
    for (const Line& line : scrollback) {
        if (line.generation == generation) return &line;
    }
    return nullptr;
}

void Grid::resize(std::uint64_t rows, std::uint64_t new_cols) {
    const std::uint64_t old_cols = cols;
    cols = new_cols;
    if (new_cols != old_cols) {
        tab_stops = default_tab_stops(new_cols);
        const bool log_empty = scrollback.empty() && current.empty();
        // A width of 0 cannot cut the log into lines; the log is then kept as it is.
        if (!log_empty && new_cols != 0) {
            if (new_cols < old_cols) {
                reflow_narrow();
            } else {
                reflow_widen();
            }
        }
    }
    if (cursor_row > rows) cursor_row = rows == 0 ? 0 : rows - 1;
}

void Grid::reflow_narrow() {
    std::vector<Cell> all;
    std::size_t total = current.size();
    for (const Line& line : scrollback) total += line.cells.size();
    all.reserve(total);
    for (const Line& line : scrollback) all.insert(all.end(), line.cells.begin(), line.cells.end());
    all.insert(all.end(), current.begin(), current.end());

    std::deque<Line> rebuilt;
    for (std::size_t start = 0; start < all.size(); start += cols) {
        const std::size_t end = std::min<std::size_t>(all.size(), start + cols);
        Line line;
        line.cells.assign(all.begin() + static_cast<std::ptrdiff_t>(start),
                          all.begin() + static_cast<std::ptrdiff_t>(end));
        line.wrapped = end - start == cols;
        line.generation = next_generation++;
        rebuilt.push_back(std::move(line));
    }
    scrollback = std::move(rebuilt);
    current.clear();
    cursor_row = scrollback.size();
}

void Grid::reflow_widen() {
    std::deque<Line> rebuilt;
    std::vector<Cell> carry;
    for (const Line& line : scrollback) {
        carry.insert(carry.end(), line.cells.begin(), line.cells.end());
        Line out;
        if (line.wrapped) {
            if (carry.size() < cols) continue;
            out.cells.assign(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(cols));
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(cols));
            out.wrapped = true;
        } else {
            out.cells.assign(carry.begin(), carry.end());
            carry.clear();
            out.wrapped = false;
        }
        out.generation = next_generation++;
        rebuilt.push_back(std::move(out));
    }
    carry.insert(carry.end(), current.begin(), current.end());
    current = std::move(carry);
    scrollback = std::move(rebuilt);
    cursor_row = scrollback.size();
}

void Grid::cursor_down(std::uint64_t n, std::uint64_t rows) {
    const std::uint64_t last = rows == 0 ? 0 : rows - 1;
    const std::uint64_t target = cursor_row + n < cursor_row ? UINT64_MAX : cursor_row + n;
    cursor_row = std::min(target, last);
}

void Grid::cursor_forward(std::uint64_t n, std::uint64_t cols_bound) {
    const std::uint64_t last = cols_bound == 0 ? 0 : cols_bound - 1;
    const std::uint64_t target = cursor_col + n < cursor_col ? UINT64_MAX : cursor_col + n;
    cursor_col = std::min(target, last);
}

void Grid::cursor_next_line(std::uint64_t n, std::uint64_t rows) {
    cursor_col = 0;
    cursor_down(n, rows);
}

void Grid::cursor_position(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols_bound) {
    const auto dec = [](std::uint64_t v) { return v == 0 ? 0 : v - 1; };
    cursor_row = std::min(dec(row), dec(rows));
    cursor_col = std::min(dec(col), dec(cols_bound));
}

void Grid::set_tab_stop() {
    if (cursor_col < tab_stops.size()) tab_stops[cursor_col] = true;
}

void Grid::clear_tab_stop(std::uint64_t mode) {
    if (mode == 0) {
        if (cursor_col < tab_stops.size()) tab_stops[cursor_col] = false;
    } else if (mode == 3) {
        std::fill(tab_stops.begin(), tab_stops.end(), false);
    }
}

void Grid::horizontal_tab() {
    for (std::uint64_t i = cursor_col + 1; i < tab_stops.size(); ++i) {
        if (tab_stops[i]) {
            cursor_col = i;
            return;
        }
    }
    cursor_col = cols == 0 ? 0 : cols - 1;
}

std::string Grid::current_line() const {
    std::string out;
    out.reserve(current.size());
    for (const Cell& cell : current) {
        if (cell.width != 0) append_utf8(out, cell.ch);
    }
    return out;
}

void Grid::enter_alt_screen() {
    if (alt_screen_active) return;
    SavedScreen saved;
    saved.scrollback = std::move(scrollback);
    saved.current = std::move(current);
    saved.cursor_row = cursor_row;
    saved.cursor_col = cursor_col;
    saved_primary = std::move(saved);
    scrollback.clear();
    current.clear();
    cursor_row = 0;
    cursor_col = 0;
    alt_screen_active = true;
}

void Grid::exit_alt_screen() {
    if (!alt_screen_active) return;
    if (saved_primary) {
        SavedScreen saved = std::move(*saved_primary);
        saved_primary.reset();
        scrollback = std::move(saved.scrollback);
        current = std::move(saved.current);
        cursor_row = saved.cursor_row;
        cursor_col = saved.cursor_col;
    }
    alt_screen_active = false;
}

}  // namespace velkor::term
