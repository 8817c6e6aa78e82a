#include "term/grid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "term/utf8_decode.hpp"


namespace velkor::term {
namespace {

std::vector<bool> default_tab_stops(std::uint64_t entries) {
    std::vector<bool> stops(entries, false);
    for (std::uint64_t i = 8; i < entries; i += 8) stops[i] = true;
    return stops;
}

// Storage may hold a line when it is large enough and not much larger than that line or a full
// row needs: memory stays within what a scrollback of full rows takes.
bool reusable(const std::vector<Cell>& storage, std::size_t needed, std::uint64_t cols) {
    return storage.capacity() >= needed && storage.capacity() <= std::max<std::uint64_t>(needed * 2, cols) + 64;
}

constexpr std::size_t kMinSlots = 16;

std::uint64_t row_capacity(std::uint64_t cols) { return cols > UINT64_MAX - 64 ? cols : cols + 64; }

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

LineRing::LineRing(LineRing&& other) noexcept
    : slots_(std::move(other.slots_)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      head_(std::exchange(other.head_, 0)),
      size_(std::exchange(other.size_, 0)) {
    other.slots_.clear();
}

LineRing& LineRing::operator=(LineRing&& other) noexcept {
    if (this != &other) {
        slots_ = std::move(other.slots_);
        other.slots_.clear();
        slot_count_ = std::exchange(other.slot_count_, 0);
        head_ = std::exchange(other.head_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Line& LineRing::push_back(std::size_t bound) {
    if (size_ == slots_.size()) {
        // Full: grow, oldest line first at slot 0, keeping every slot's storage.
        std::size_t grown = std::max(kMinSlots, slots_.size() * 2);
        if (size_ < bound) grown = std::min(grown, bound);
        std::vector<Line> next;
        next.reserve(grown);
        for (std::size_t i = 0; i < slots_.size(); ++i) next.push_back(std::move(slots_[slot(i)]));
        next.resize(grown);
        slots_ = std::move(next);
        slot_count_ = slots_.size();
        head_ = 0;
    }
    Line& line = slots_[slot(size_)];
    ++size_;
    return line;
}

void LineRing::pop_front() noexcept {
    head_ = slot(1);
    --size_;
    if (size_ == 0) head_ = 0;
}

void LineRing::clear() noexcept {
    head_ = 0;
    size_ = 0;
}

void LineRing::shrink(std::size_t slots) {
    std::vector<Line> next;
    next.reserve(std::max(slots, size_));
    for (std::size_t i = 0; i < size_; ++i) next.push_back(std::move(at(i)));
    next.resize(std::max(slots, size_));
    slots_ = std::move(next);
    slot_count_ = slots_.size();
    head_ = 0;
}

namespace {

// DEC special graphics: the line-drawing characters for 0x5F..0x7E while G0 holds that set.
constexpr std::array<char32_t, 32> kLineDrawing{
    U'\u00A0', U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
    U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
    U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
    U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7'};

}  // namespace

Grid::Grid() : tab_stops_(default_tab_stops(kDefaultCols)) {}

Grid::Grid(std::uint64_t cols, std::uint64_t scrollback_limit)
    : tab_stops_(default_tab_stops(std::max<std::uint64_t>(cols, 1))),
      scrollback_limit_(scrollback_limit),
      cols_(std::max<std::uint64_t>(cols, 1)),
      row_capacity_(row_capacity(std::max<std::uint64_t>(cols, 1))) {
    update_bound();
}

void Grid::update_bound() noexcept {
    ring_bound_ = alt_screen_active_ ? rows_ - 1
                                     : (scrollback_limit_ > UINT64_MAX - rows_ ? UINT64_MAX : scrollback_limit_ + rows_ - 1);
}

void Grid::set_pen(const Pen& pen) noexcept {
    pen_ = pen;
    for (std::uint8_t width = 0; width < 3; ++width) pen_cells_[width] = Cell::with_pen(0, pen, width);
}

// --- printing -----------------------------------------------------------------------------------

void Grid::wrap() {
    wrapped_at(cursor_row_) = true;
    pending_wrap_ = false;
    line_feed();
    cursor_col_ = 0;
}

void Grid::print_slow(char32_t ch, std::uint8_t w) {
    if (graphics_ && ch >= 0x5F && ch <= 0x7E) {
        // Line-drawing characters fill one cell, as the set defines them.
        ch = kLineDrawing[ch - 0x5F];
        w = 1;
    }
    if (pending_wrap_) wrap();
    if (w == 2 && cursor_col_ + 2 > cols_) {
        // A wide character that does not fit before the margin starts the next row; one that fits
        // on no row stays at column 0.
        if (cols_ >= 2) {
            if (autowrap_) {
                wrap();
            } else {
                cursor_col_ = cols_ - 2;
            }
        }
    }
    std::vector<Cell>& cells = cells_at(cursor_row_);
    if (insert_) {
        // The cells from the cursor on move right; those pushed past the margin are lost.
        if (cells.size() > cursor_col_) {
            cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(cursor_col_), w, Cell::blank());
            if (cells.size() > cols_) cells.resize(cols_);
        }
    }
    pad(cells, cursor_col_);
    const auto place = [&](std::uint64_t index, std::uint8_t width) {
        if (index < cells.size()) {
            write_cell(cells[index], pen_cells_[width], ch);
        } else {
            cells.push_back(pen_cells_[width]);
            cells.back().ch = ch;
        }
    };
    place(cursor_col_, w);
    if (w == 2) place(cursor_col_ + 1, 0);
    last_char_ = ch;
    advance(w);
}

void Grid::print_ascii_run(const unsigned char* bytes, std::size_t count) {
    if (!plain_) {
        for (std::size_t i = 0; i < count; ++i) print(bytes[i]);
        return;
    }
    // Each cell is a copy of the pen's cell with its character set: two stores per cell.
    const Cell blank = pen_cells_[1];
    last_char_ = bytes[count - 1];
    while (count > 0) {
        if (pending_wrap_) wrap();
        std::vector<Cell>& cells = cells_at(cursor_row_);
        pad(cells, cursor_col_);
        // Cells that fit before the margin are written as one run.
        const std::uint64_t run = std::min<std::uint64_t>(count, cols_ - cursor_col_);
        const std::size_t size = cells.size();
        std::uint64_t i = 0;
        if (cursor_col_ < size) {
            const std::uint64_t overwrite = std::min<std::uint64_t>(run, size - cursor_col_);
            Cell* dst = cells.data() + cursor_col_;
            for (; i < overwrite; ++i) {
                dst[i] = blank;
                dst[i].ch = bytes[i];
            }
        }
        if (i < run) {
            const std::size_t needed = size + (run - i);
            if (cells.capacity() < needed) cells.reserve(std::max<std::size_t>(needed, cells.capacity() * 2));
            for (; i < run; ++i) {
                Cell& dst = cells.emplace_back(blank);
                dst.ch = bytes[i];
            }
        }
        bytes += run;
        count -= run;
        advance(run);
        // Without autowrap the rest lands on the last column, each over the one before.
        if (count > 0 && !autowrap_) {
            cells[cursor_col_] = blank;
            cells[cursor_col_].ch = bytes[count - 1];
            return;
        }
    }
}

const unsigned char* Grid::print_text(const unsigned char* p, const unsigned char* const end) {
    // The fast part needs four readable bytes at each character it reads.
    const unsigned char* const last = end - p >= 4 ? end - 4 : nullptr;
    while (p < end) {
        if (last != nullptr && p <= last && plain_at_cursor()) p = write_text(p, last);
        // Where the fast part stopped: the margin, a full block, the last bytes, or no character.
        if (p == end) break;
        char32_t ch = 0;
        const std::size_t length = detail::decode_utf8_whole(p, end, ch);
        if (length == 0) break;
        print(ch);
        p += length;
    }
    return p;
}

const unsigned char* Grid::write_text(const unsigned char* p, const unsigned char* const last) {
    // Cells are built in a block on the stack, then copied into the line: every character stores
    // its cell and a second-half cell after it and moves on by its width, with no branch on the
    // width (a narrow or zero-width character's stray second cell is overwritten by the next one,
    // or falls outside the block's used part). The block is raw storage, as an array of cells
    // would be zeroed on every call; write_cell's memcpy creates each cell in it.
    alignas(Cell) unsigned char storage[sizeof(Cell) * (kTextBlock + 2)];
    Cell* const block = reinterpret_cast<Cell*>(storage);
    const std::array<Cell, 3> pens = pen_cells_;
    const std::uint64_t limit = std::min<std::uint64_t>(cols_ - cursor_col_, kTextBlock);
    std::uint64_t total = 0;
    char32_t last_ch = 0;
    while (p <= last) {
        char32_t ch = 0;
        const std::size_t length = detail::decode_utf8_word(p, ch);
        if (length == 0) break;
        const std::uint8_t w = char_width(ch);
        if (total + w > limit) break;
        write_cell(block[total], pens[w], ch);
        write_cell(block[total + 1], pens[0], ch);
        if (w != 0) last_ch = ch;
        total += w;
        p += length;
    }
    if (total == 0) return p;  // zero-width characters alone change nothing
    // The cells go over the line from the cursor on, and are appended past its end.
    pad(current_, cursor_col_);
    const std::size_t size = current_.size();
    const std::size_t start = cursor_col_;
    const std::size_t over = std::min<std::size_t>(size - start, total);
    std::copy_n(block, over, current_.data() + start);
    if (over < total) {
        const std::size_t needed = start + total;
        if (needed > current_.capacity()) {
            current_.reserve(std::max<std::size_t>(needed, std::min<std::size_t>(2 * current_.capacity(), cols_ + 2)));
        }
        current_.insert(current_.end(), block + over, block + total);
    }
    last_char_ = last_ch;
    advance(total);
    return p;
}

void Grid::repeat_last(std::uint64_t n) {
    if (last_char_ == 0) return;
    const char32_t ch = last_char_;
    // At most a screenful: more repeats draw nothing new.
    n = std::min<std::uint64_t>(n, rows_ * cols_);
    for (std::uint64_t i = 0; i < n; ++i) print(ch);
}

// --- the log ------------------------------------------------------------------------------------

void Grid::append_line_slow() {
    const std::uint64_t generation = next_generation_++;
    if (ring_bound_ == 0) {
        // The new line would be evicted at once.
        scrollback_.clear();
    } else {
        // One line at a time from the front: more than one only after a narrowing reflow.
        while (scrollback_.size() >= ring_bound_) scrollback_.pop_front();
        // More slots than the bound only after a narrowing reflow: back to exactly the bound,
        // where steady scrolling recycles slots.
        if (scrollback_.slots_.size() > ring_bound_) scrollback_.shrink(ring_bound_);
        Line& line = scrollback_.push_back(ring_bound_);
        line.wrapped = current_wrapped_;
        line.generation = generation;
        const std::size_t n = current_.size();
        if (reusable(current_, n, cols_)) {
            // The current line's storage goes to the ring as it is, and the current line goes on
            // in the storage of the slot (the line that fell out, or none yet), made as large as
            // its own was so that steady printing does not reallocate.
            const std::size_t room = current_.capacity();
            line.cells.swap(current_);
            current_.clear();
            if (current_.capacity() < room) current_.reserve(room);
        } else if (reusable(line.cells, n, cols_)) {
            // A short line in large storage: copied, so that the ring holds no more than it needs.
            line.cells.assign(current_.begin(), current_.end());
        } else {
            line.cells = std::vector<Cell>(current_.begin(), current_.end());
        }
    }
    current_.clear();
    current_wrapped_ = false;
}

void Grid::drop_last_line() {
    Line& last = scrollback_.at(scrollback_.size() - 1);
    current_.swap(last.cells);
    current_wrapped_ = last.wrapped;
    scrollback_.pop_back();
}

void Grid::ensure_screen_row(std::uint64_t row) {
    // Only while the log is shorter than the screen: appending then leaves the screen's top.
    while (held() < top_row() + row) append_line();
}

void Grid::swap_rows(std::uint64_t a, std::uint64_t b) noexcept {
    std::swap(cells_at(a), cells_at(b));
    std::swap(wrapped_at(a), wrapped_at(b));
}

void Grid::rotate_rows(std::uint64_t first, std::uint64_t last, std::uint64_t n) {
    const auto reverse = [this](std::uint64_t a, std::uint64_t b) {
        while (a < b) swap_rows(a++, b--);
    };
    if (n == 0 || first >= last) return;
    reverse(first, first + n - 1);
    reverse(first + n, last);
    reverse(first, last);
}

void Grid::blank_cells(std::vector<Cell>& cells, std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    if (pen_.bg.is_default() && to >= cells.size()) {
        if (from < cells.size()) cells.resize(from);
        return;
    }
    pad(cells, to);
    std::fill(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.begin() + static_cast<std::ptrdiff_t>(to),
              Cell::blank(pen_.bg));
}

void Grid::blank_row(std::uint64_t row) {
    std::vector<Cell>& cells = cells_at(row);
    cells.clear();
    wrapped_at(row) = false;
    if (!pen_.bg.is_default()) cells.assign(cols_, Cell::blank(pen_.bg));
}

void Grid::scroll_region_up(std::uint64_t first, std::uint64_t last, std::uint64_t n) {
    n = std::min(n, last - first + 1);
    if (n == 0) return;
    const std::uint64_t y = cursor_screen_row();
    if (first == 0 && !alt_screen_active_) {
        // The rows leaving the top go to the scrollback: new lines are added at the log's end and
        // the rows below the region turned past them.
        ensure_screen_row(rows_ - 1);
        for (std::uint64_t i = 0; i < n; ++i) append_line();
        const std::uint64_t top = top_row();
        if (last + 1 < rows_) rotate_rows(top + last + 1 - n, top + rows_ - 1, rows_ - 1 - last);
        for (std::uint64_t i = 0; i < n; ++i) blank_row(top + last - i);
    } else if (first == 0 && last + 1 == rows_) {
        // The whole alternate screen: its top rows fall out of the ring.
        for (std::uint64_t i = 0; i < n; ++i) append_line();
        const std::uint64_t top = top_row();
        for (std::uint64_t i = 0; i < n; ++i) blank_row(top + last - i);
    } else {
        ensure_screen_row(last);
        const std::uint64_t top = top_row();
        rotate_rows(top + first, top + last, n);
        for (std::uint64_t i = 0; i < n; ++i) blank_row(top + last - i);
    }
    cursor_row_ = top_row() + y;
}

void Grid::scroll_region_down(std::uint64_t first, std::uint64_t last, std::uint64_t n) {
    n = std::min(n, last - first + 1);
    if (n == 0) return;
    const std::uint64_t y = cursor_screen_row();
    ensure_screen_row(last);
    const std::uint64_t top = top_row();
    rotate_rows(top + first, top + last, last - first + 1 - n);
    for (std::uint64_t i = 0; i < n; ++i) blank_row(top + first + i);
    cursor_row_ = top + y;
}

void Grid::line_feed_slow() {
    pending_wrap_ = false;
    const std::uint64_t y = cursor_screen_row();
    if (y == scroll_bottom_) {
        scroll_region_up(scroll_top_, scroll_bottom_, 1);
    } else if (y + 1 < rows_) {
        const std::uint64_t col = cursor_col_;
        move_to_screen_row(y + 1);
        cursor_col_ = col;
    }
}

void Grid::reverse_index() {
    pending_wrap_ = false;
    const std::uint64_t y = cursor_screen_row();
    if (y == scroll_top_) {
        scroll_region_down(scroll_top_, scroll_bottom_, 1);
    } else if (y > 0) {
        cursor_row_ -= 1;
    }
}

// --- tabs ---------------------------------------------------------------------------------------

void Grid::tab_forward(std::uint64_t n) {
    pending_wrap_ = false;
    for (; n > 0 && cursor_col_ + 1 < cols_; --n) {
        std::uint64_t col = cursor_col_ + 1;
        while (col + 1 < cols_ && !(col < tab_stops_.size() && tab_stops_[col])) ++col;
        cursor_col_ = col;
    }
}

void Grid::tab_backward(std::uint64_t n) {
    pending_wrap_ = false;
    for (; n > 0 && cursor_col_ > 0; --n) {
        std::uint64_t col = cursor_col_ - 1;
        while (col > 0 && !(col < tab_stops_.size() && tab_stops_[col])) --col;
        cursor_col_ = col;
    }
}

void Grid::set_tab_stop() {
    if (cursor_col_ < tab_stops_.size()) tab_stops_[cursor_col_] = true;
}

void Grid::clear_tab_stop(std::uint64_t mode) {
    if (mode == 0) {
        if (cursor_col_ < tab_stops_.size()) tab_stops_[cursor_col_] = false;
    } else if (mode == 3) {
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
    }
}

// --- cursor -------------------------------------------------------------------------------------

void Grid::cursor_up(std::uint64_t n) {
    const std::uint64_t y = cursor_screen_row();
    const std::uint64_t stop = y >= scroll_top_ ? scroll_top_ : 0;
    move_to_screen_row(y > stop + n ? y - n : stop);
}

void Grid::cursor_down(std::uint64_t n) {
    const std::uint64_t y = cursor_screen_row();
    const std::uint64_t stop = y <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1;
    move_to_screen_row(stop - y > n ? y + n : stop);
}

void Grid::cursor_forward(std::uint64_t n) {
    pending_wrap_ = false;
    cursor_col_ = cols_ - 1 - cursor_col_ > n ? cursor_col_ + n : cols_ - 1;
}

void Grid::cursor_backward(std::uint64_t n) {
    pending_wrap_ = false;
    cursor_col_ = cursor_col_ > n ? cursor_col_ - n : 0;
}

void Grid::cursor_to_column(std::uint64_t col) {
    pending_wrap_ = false;
    cursor_col_ = std::min(col, cols_ - 1);
}

void Grid::cursor_to_row(std::uint64_t row) {
    if (origin_) {
        move_to_screen_row(std::min(scroll_top_ + std::min(row, rows_), scroll_bottom_));
    } else {
        move_to_screen_row(std::min(row, rows_ - 1));
    }
}

void Grid::cursor_position(std::uint64_t row, std::uint64_t col) {
    cursor_to_row(row);
    cursor_to_column(col);
}

void Grid::save_cursor() {
    saved_cursor_ = SavedCursor{cursor_screen_row(), cursor_col_, pen_, pending_wrap_, origin_, graphics_};
}

void Grid::restore_cursor() {
    const SavedCursor saved = saved_cursor_.value_or(SavedCursor{});
    set_pen(saved.pen);
    origin_ = saved.origin;
    graphics_ = saved.graphics;
    update_plain();
    move_to_screen_row(std::min(saved.row, rows_ - 1));
    cursor_col_ = std::min(saved.col, cols_ - 1);
    pending_wrap_ = saved.pending_wrap && autowrap_;
}

void Grid::set_origin_mode(bool on) {
    origin_ = on;
    cursor_position(0, 0);
}

void Grid::set_scroll_region(std::uint64_t top, std::uint64_t bottom) {
    bottom = std::min(bottom, rows_ - 1);
    if (top >= bottom) return;
    scroll_top_ = top;
    scroll_bottom_ = bottom;
    update_region();
    cursor_position(0, 0);
}

// --- editing ------------------------------------------------------------------------------------

void Grid::insert_chars(std::uint64_t n) {
    pending_wrap_ = false;
    std::vector<Cell>& cells = cells_at(cursor_row_);
    n = std::min(n, cols_ - cursor_col_);
    if (cells.size() > cursor_col_) {
        cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(cursor_col_), n, Cell::blank(pen_.bg));
        if (cells.size() > cols_) cells.resize(cols_);
    } else if (!pen_.bg.is_default()) {
        blank_cells(cells, cursor_col_, cursor_col_ + n);
    }
}

void Grid::delete_chars(std::uint64_t n) {
    pending_wrap_ = false;
    std::vector<Cell>& cells = cells_at(cursor_row_);
    n = std::min(n, cols_ - cursor_col_);
    if (cells.size() > cursor_col_) {
        const std::uint64_t gone = std::min<std::uint64_t>(n, cells.size() - cursor_col_);
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(cursor_col_),
                    cells.begin() + static_cast<std::ptrdiff_t>(cursor_col_ + gone));
    }
    // The columns that come free at the margin take the erase colour.
    if (!pen_.bg.is_default()) blank_cells(cells, cols_ - n, cols_);
}

void Grid::erase_chars(std::uint64_t n) {
    pending_wrap_ = false;
    blank_cells(cells_at(cursor_row_), cursor_col_, cursor_col_ + std::min(n, cols_ - cursor_col_));
}

void Grid::erase_in_line(std::uint64_t mode) {
    std::vector<Cell>& cells = cells_at(cursor_row_);
    switch (mode) {
        case 0:
            blank_cells(cells, cursor_col_, cols_);
            wrapped_at(cursor_row_) = false;
            break;
        case 1: blank_cells(cells, 0, cursor_col_ + 1); break;
        case 2: blank_row(cursor_row_); break;
        default: return;
    }
    pending_wrap_ = false;
}

void Grid::erase_in_display(std::uint64_t mode) {
    const std::uint64_t top = top_row();
    // With a colour to erase in, every row of the screen takes it.
    if (!pen_.bg.is_default() && mode <= 2) ensure_screen_row(rows_ - 1);
    const std::uint64_t last = std::min(held(), top + rows_ - 1);
    switch (mode) {
        case 0:
            erase_in_line(0);
            for (std::uint64_t row = cursor_row_ + 1; row <= last; ++row) blank_row(row);
            break;
        case 1:
            for (std::uint64_t row = top; row < cursor_row_; ++row) blank_row(row);
            erase_in_line(1);
            break;
        case 2:
            for (std::uint64_t row = top; row <= last; ++row) blank_row(row);
            break;
        case 3:
            // The scrollback above the screen.
            for (std::uint64_t i = 0; i < top; ++i) scrollback_.pop_front();
            cursor_row_ -= top;
            break;
        default: break;
    }
    pending_wrap_ = false;
}

void Grid::erase_display() {
    scrollback_.clear();
    current_.clear();
    current_wrapped_ = false;
    cursor_row_ = 0;
    cursor_col_ = 0;
    pending_wrap_ = false;
}

void Grid::insert_lines(std::uint64_t n) {
    const std::uint64_t y = cursor_screen_row();
    if (y < scroll_top_ || y > scroll_bottom_) return;
    scroll_region_down(y, scroll_bottom_, n);
    cursor_col_ = 0;
    pending_wrap_ = false;
}

void Grid::delete_lines(std::uint64_t n) {
    const std::uint64_t y = cursor_screen_row();
    if (y < scroll_top_ || y > scroll_bottom_) return;
    scroll_region_up(y, scroll_bottom_, n);
    cursor_col_ = 0;
    pending_wrap_ = false;
}

void Grid::scroll_up(std::uint64_t n) { scroll_region_up(scroll_top_, scroll_bottom_, n); }

void Grid::scroll_down(std::uint64_t n) { scroll_region_down(scroll_top_, scroll_bottom_, n); }

std::string Grid::current_line() const {
    std::string out;
    out.reserve(current_.size());
    for (const Cell& cell : current_) {
        if (cell.width != 0) append_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
    }
    return out;
}

const Line* Grid::line_by_generation(std::uint64_t generation) const {
    if (generation >= next_generation_) return nullptr;
    const std::uint64_t held = scrollback_.size();
    const std::uint64_t lowest = next_generation_ > held ? next_generation_ - held : 0;
    if (generation < lowest) return nullptr;
    // Lines are normally consecutive: try the direct position first.
    const std::uint64_t guess = generation - lowest;
    if (guess < held && scrollback_[guess].generation == generation) return &scrollback_[guess];
    for (const Line& line : scrollback_) {
        if (line.generation == generation) return &line;
    }
    return nullptr;
}

// --- screens and resets -------------------------------------------------------------------------

void Grid::swap_parked() noexcept {
    SavedScreen& parked = *saved_primary_;
    std::swap(scrollback_, parked.scrollback);
    std::swap(current_, parked.current);
    std::swap(current_wrapped_, parked.current_wrapped);
    std::swap(cursor_row_, parked.cursor_row);
    std::swap(cursor_col_, parked.cursor_col);
    std::swap(saved_cursor_, parked.saved_cursor);
}

void Grid::enter_alt_screen() {
    if (alt_screen_active_) return;
    const std::uint64_t y = cursor_screen_row();
    const std::uint64_t col = cursor_col_;
    // The primary screen is parked whole; what takes its place is the parking's empty screen.
    saved_primary_.emplace();
    swap_parked();
    alt_screen_active_ = true;
    update_bound();
    // A fixed grid: every row is there from the start, blank in the erase colour.
    for (std::uint64_t row = 1; row < rows_; ++row) append_line();
    for (std::uint64_t row = 0; row < rows_; ++row) blank_row(row);
    cursor_row_ = y;
    cursor_col_ = col;
}

void Grid::exit_alt_screen(bool place_cursor) {
    if (!alt_screen_active_) return;
    const std::uint64_t y = cursor_screen_row();
    const std::uint64_t col = cursor_col_;
    // The alternate screen is only ever entered with the primary one parked.
    swap_parked();
    saved_primary_.reset();
    alt_screen_active_ = false;
    update_bound();
    if (place_cursor) {
        move_to_screen_row(std::min(y, rows_ - 1));
        cursor_col_ = std::min(col, cols_ - 1);
    }
}

void Grid::soft_reset() {
    cursor_visible_ = true;
    insert_ = false;
    origin_ = false;
    autowrap_ = true;
    application_cursor_ = false;
    application_keypad_ = false;
    graphics_ = false;
    update_plain();
    scroll_top_ = 0;
    scroll_bottom_ = rows_ - 1;
    update_region();
    set_pen(Pen{});
    saved_cursor_.reset();
    pending_wrap_ = false;
}

void Grid::reset() {
    exit_alt_screen();
    soft_reset();
    tab_stops_ = default_tab_stops(cols_);
    last_char_ = 0;
    erase_in_display(2);
    cursor_position(0, 0);
}

// --- resize -------------------------------------------------------------------------------------

void Grid::resize(std::uint64_t rows, std::uint64_t new_cols) {
    rows = std::max<std::uint64_t>(rows, 1);
    new_cols = std::max<std::uint64_t>(new_cols, 1);
    const std::uint64_t old_cols = cols_;
    if (alt_screen_active_) {
        resize_fixed(rows, new_cols);
        // The parked primary screen follows, reflowed, so that it is right when it comes back.
        // The pending wrap is the alternate screen's.
        const bool pending = std::exchange(pending_wrap_, false);
        swap_parked();
        alt_screen_active_ = false;
        resize_log(rows, old_cols, new_cols);
        alt_screen_active_ = true;
        swap_parked();
        pending_wrap_ = pending;
    } else {
        resize_log(rows, old_cols, new_cols);
    }
    cols_ = new_cols;
    rows_ = rows;
    row_capacity_ = row_capacity(new_cols);
    if (new_cols != old_cols) tab_stops_ = default_tab_stops(new_cols);
    scroll_top_ = 0;
    scroll_bottom_ = rows - 1;
    update_region();
    update_bound();
}

void Grid::resize_fixed(std::uint64_t rows, std::uint64_t new_cols) {
    for (std::uint64_t row = 0; row <= held(); ++row) {
        std::vector<Cell>& cells = cells_at(row);
        if (cells.size() > new_cols) cells.resize(new_cols);
    }
    if (rows < rows_) {
        // Rows go from the bottom, or from the top as far as needed to keep the cursor's row.
        const std::uint64_t y = cursor_screen_row();
        const std::uint64_t from_top = y >= rows ? y - rows + 1 : 0;
        for (std::uint64_t i = 0; i < from_top; ++i) scrollback_.pop_front();
        cursor_row_ -= from_top;
        while (held() + 1 > rows) drop_last_line();
    } else {
        ring_bound_ = rows - 1;
        while (held() + 1 < rows) append_line();
    }
    if (cursor_col_ >= new_cols) cursor_col_ = new_cols - 1;
}

void Grid::resize_log(std::uint64_t rows, std::uint64_t old_cols, std::uint64_t new_cols) {
    // Found on the screen the program drew on, before the new size changes where it starts.
    const std::uint64_t kept_from = program_rows_start();
    cols_ = new_cols;
    rows_ = rows;
    row_capacity_ = row_capacity(new_cols);
    update_bound();
    const bool log_empty = scrollback_.empty() && current_.empty();
    if (new_cols != old_cols && !log_empty) reflow(kept_from, new_cols > old_cols);
    // The cursor stays on the screen: empty lines below it go first, then the screen starts at
    // the cursor's line.
    while (cursor_row_ < top_row() && cursor_row_ < held() && current_.empty()) drop_last_line();
    if (cursor_row_ < top_row()) cursor_row_ = top_row();
    if (cursor_col_ >= cols_) cursor_col_ = cols_ - 1;
}

std::uint64_t Grid::program_rows_start() const noexcept {
    const std::uint64_t top = top_row();
    std::uint64_t row = std::min<std::uint64_t>(cursor_row_, held());
    while (row > top && scrollback_[row - 1].wrapped) --row;
    return row;
}

namespace {

// Where the next row of a logical line ends when it starts at `start`: after `cols` cells, one
// earlier when that would part the halves of a wide character, one later when the row holds only
// the first half of one (a wide character in a single column stays whole, as printing places it).
std::size_t row_end(const std::vector<Cell>& cells, std::size_t start, std::uint64_t cols) {
    const std::size_t n = cells.size();
    std::size_t end = n - start > cols ? start + static_cast<std::size_t>(cols) : n;
    if (end < n && cells[end - 1].width == 2 && cells[end].width == 0) {
        end = end - 1 > start ? end - 1 : end + 1;
    }
    return end;
}

// A row cut off at the margin, without the first half of a wide character whose second half is
// cut away (a row holding just one wide character keeps it, as printing places it).
void clip_row(std::vector<Cell>& cells, std::uint64_t cols) {
    if (cells.size() > cols) cells.resize(row_end(cells, 0, cols));
}

}  // namespace

void Grid::reflow(std::uint64_t kept_from, bool wider) {
    // The lines above `kept_from` are read as logical lines: runs of wrapped rows closed by a row
    // that a line feed ended. Each is cut anew at the new width, so hard line ends stay where
    // they were and widening joins back what narrowing split. A run still open at `kept_from`
    // (its start scrolled off the screen) is cut the same and goes on into the kept rows.
    //
    // The rows from `kept_from` on (the cursor's line and what follows it) keep their rows: cut
    // off at the margin when narrower, as they were when wider. The program that drew them
    // (a shell's line editor, a progress display) redraws them for the new width by moving the
    // cursor over the rows it drew; a re-cut line would have it land on other rows than its
    // own, erasing lines above it or leaving parts of the old line behind.
    const std::size_t held = scrollback_.size();
    LineRing rebuilt;
    std::vector<Cell> logical;
    const auto cut = [&](bool hard_end) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = row_end(logical, start, cols_);
            const bool last = end >= logical.size();
            Line& line = rebuilt.push_back(SIZE_MAX);
            line.cells.assign(logical.begin() + static_cast<std::ptrdiff_t>(start),
                              logical.begin() + static_cast<std::ptrdiff_t>(end));
            line.wrapped = !last || !hard_end;
            line.generation = next_generation_++;
            if (last) break;
            start = end;
        }
        logical.clear();
    };
    for (std::size_t i = 0; i < kept_from; ++i) {
        const Line& line = scrollback_[i];
        logical.insert(logical.end(), line.cells.begin(), line.cells.end());
        if (!line.wrapped) cut(true);
    }
    if (!logical.empty()) cut(false);

    const std::uint64_t cursor_offset = cursor_row_ - kept_from;
    for (std::size_t i = kept_from; i < held; ++i) {
        Line& line = scrollback_.at(i);
        Line& kept = rebuilt.push_back(SIZE_MAX);
        kept.cells.swap(line.cells);
        clip_row(kept.cells, cols_);
        kept.wrapped = line.wrapped;
        kept.generation = next_generation_++;
    }
    clip_row(current_, cols_);
    scrollback_ = std::move(rebuilt);
    cursor_row_ = scrollback_.size() - (held - kept_from) + cursor_offset;
    if (wider && pending_wrap_) {
        // At the margin after the row's last character: there is room after it now.
        ++cursor_col_;
        pending_wrap_ = false;
    } else if (cursor_col_ >= cols_) {
        cursor_col_ = cols_ - 1;
        pending_wrap_ = false;
    }
}

}  // namespace velkor::term
