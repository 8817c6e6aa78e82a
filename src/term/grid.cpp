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
    for (std::uint64_t i = 7; i < entries; i += 8) stops[i] = true;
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

Grid::Grid() : tab_stops_(default_tab_stops(kDefaultCols)) {}

Grid::Grid(std::uint64_t cols, std::uint64_t scrollback_limit)
    : tab_stops_(default_tab_stops(std::max<std::uint64_t>(cols, kDefaultCols))),
      scrollback_limit_(scrollback_limit),
      cols_(cols),
      row_capacity_(row_capacity(cols)) {}

void Grid::set_pen(const Pen& pen) noexcept {
    pen_ = pen;
    for (std::uint8_t width = 0; width < 3; ++width) pen_cells_[width] = Cell::with_pen(0, pen, width);
}

void Grid::print_at_margin(char32_t ch, std::uint8_t w) {
    if (w == 2 && cursor_col_ + 2 > cols_) {
        // A wide character that fits on no line at all stays at column 0 of this one.
        if (cursor_col_ != 0 || pending_wrap_) commit_line(true);
    } else if (pending_wrap_ && cursor_col_ >= cols_) {
        commit_line(true);
    }
    put_cell(cursor_col_, ch, w);
    if (w == 2) put_cell(cursor_col_ + 1, ch, 0);
    cursor_col_ += w;
    pending_wrap_ = cursor_col_ >= cols_;
}

void Grid::print_ascii_run(const unsigned char* bytes, std::size_t count) {
    // Each cell is a copy of the pen's cell with its character set: two stores per cell.
    const Cell blank = pen_cells_[1];
    while (count > 0) {
        if (pending_wrap_ && cursor_col_ >= cols_) commit_line(true);
        // Cells that fit before the margin are written as one run.
        const std::uint64_t run = cursor_col_ < cols_ ? std::min<std::uint64_t>(count, cols_ - cursor_col_) : 1;
        const std::size_t size = current_.size();
        std::uint64_t i = 0;
        if (cursor_col_ < size) {
            const std::uint64_t overwrite = std::min<std::uint64_t>(run, size - cursor_col_);
            Cell* dst = current_.data() + cursor_col_;
            for (; i < overwrite; ++i) {
                dst[i] = blank;
                dst[i].ch = bytes[i];
            }
        }
        if (i < run) {
            const std::size_t needed = size + (run - i);
            if (current_.capacity() < needed) current_.reserve(std::max<std::size_t>(needed, current_.capacity() * 2));
            for (; i < run; ++i) {
                Cell& dst = current_.emplace_back(blank);
                dst.ch = bytes[i];
            }
        }
        cursor_col_ += run;
        pending_wrap_ = cursor_col_ >= cols_;
        bytes += run;
        count -= run;
    }
}

const unsigned char* Grid::print_text(const unsigned char* p, const unsigned char* const end) {
    // The fast part needs four readable bytes at each character it reads.
    const unsigned char* const last = end - p >= 4 ? end - 4 : nullptr;
    while (p < end) {
        if (last != nullptr && p <= last && cursor_col_ < cols_) p = write_text(p, last);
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
    while (p <= last) {
        char32_t ch = 0;
        const std::size_t length = detail::decode_utf8_word(p, ch);
        if (length == 0) break;
        const std::uint8_t w = char_width(ch);
        if (total + w > limit) break;
        write_cell(block[total], pens[w], ch);
        write_cell(block[total + 1], pens[0], ch);
        total += w;
        p += length;
    }
    if (total == 0) return p;  // zero-width characters alone change nothing
    // The cells go where printing them one by one would put them: over the line from the cursor
    // on, and appended past its end (a cursor beyond the end appends right after the last cell).
    const std::size_t size = current_.size();
    const std::size_t start = std::min<std::uint64_t>(cursor_col_, size);
    const std::size_t over = std::min<std::size_t>(size - start, total);
    std::copy_n(block, over, current_.data() + start);
    if (over < total) {
        const std::size_t needed = start + total;
        if (needed > current_.capacity()) {
            current_.reserve(std::max<std::size_t>(needed, std::min<std::size_t>(2 * current_.capacity(), cols_ + 2)));
        }
        current_.insert(current_.end(), block + over, block + total);
    }
    cursor_col_ += total;
    pending_wrap_ = cursor_col_ >= cols_;
    return p;
}

void Grid::commit_line_slow(bool wrapped) {
    const std::uint64_t generation = next_generation_++;
    if (scrollback_limit_ == 0) {
        // The new line would be evicted at once.
        scrollback_.clear();
    } else {
        // One line at a time from the front: more than one only after a narrowing reflow.
        while (scrollback_.size() >= scrollback_limit_) scrollback_.pop_front();
        // More slots than the limit only after a narrowing reflow: back to exactly the limit, where
        // steady scrolling recycles slots.
        if (scrollback_.slots_.size() > scrollback_limit_) scrollback_.shrink(scrollback_limit_);
        Line& line = scrollback_.push_back(scrollback_limit_);
        line.wrapped = wrapped;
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
    pending_wrap_ = false;
    cursor_col_ = 0;
    cursor_row_ = scrollback_.size();
}

void Grid::cursor_horizontal_absolute(std::uint64_t col) {
    if (col != 0 && col < current_.size() && current_[col - 1].width == 2) ++col;
    cursor_col_ = col;
}

void Grid::erase_display() {
    scrollback_.clear();
    current_.clear();
    cursor_row_ = 0;
    cursor_col_ = 0;
}

void Grid::erase_line_forward() {
    std::uint64_t end = cursor_col_;
    if (cursor_col_ < current_.size() && current_[cursor_col_].width == 2) end = cursor_col_ + 2;
    if (end <= current_.size()) current_.resize(end);
}

void Grid::erase_line_backward() {
    std::uint64_t end = cursor_col_;
    if (cursor_col_ < current_.size() && current_[cursor_col_].width == 2) end = cursor_col_ + 2;
    end = std::min<std::uint64_t>(end, current_.size());
    std::fill(current_.begin(), current_.begin() + static_cast<std::ptrdiff_t>(end), Cell{});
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

void Grid::resize(std::uint64_t /*rows*/, std::uint64_t new_cols) {
    const std::uint64_t old_cols = cols_;
    cols_ = new_cols;
    row_capacity_ = row_capacity(new_cols);
    if (new_cols == old_cols) return;
    tab_stops_ = default_tab_stops(new_cols);
    const bool log_empty = scrollback_.empty() && current_.empty();
    // A width of 0 cannot cut the log into lines; the log is then kept as it is.
    if (!log_empty && new_cols != 0) reflow();
    // The cursor row counts from the oldest line, not from the top of the view: a new height
    // leaves it on the line it is on.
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

}  // namespace

void Grid::reflow() {
    // The log is read as logical lines: runs of wrapped rows closed by a row that a line feed
    // ended; the last run goes on in the current line. Each logical line is cut anew at the new
    // width, so hard line ends stay where they were and widening joins back what narrowing split.
    // The cursor keeps its place in its logical line.
    const std::size_t held = scrollback_.size();
    const std::uint64_t cursor_at = std::min<std::uint64_t>(cursor_row_, held);
    const std::uint64_t old_col = cursor_col_;
    LineRing rebuilt;
    std::vector<Cell> logical;
    bool cursor_in_run = false;
    std::uint64_t cursor_offset = 0;
    std::uint64_t new_row = 0;
    std::uint64_t new_col = 0;

    // Cuts `logical` into rows; every row but the last is wrapped. The last row goes to the ring
    // as a hard end, or becomes the current line for the final run.
    const auto cut = [&](bool final_run) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = row_end(logical, start, cols_);
            const bool last = end >= logical.size();
            const bool cursor_here =
                cursor_in_run && cursor_offset >= start && (last || cursor_offset < end);
            if (cursor_here) {
                new_row = rebuilt.size();
                new_col = cursor_offset - start;
            }
            const auto first = logical.begin() + static_cast<std::ptrdiff_t>(start);
            const auto past = logical.begin() + static_cast<std::ptrdiff_t>(end);
            if (last && final_run) {
                current_.assign(first, past);
                break;
            }
            Line& line = rebuilt.push_back(SIZE_MAX);
            line.cells.assign(first, past);
            line.wrapped = !last;
            line.generation = next_generation_++;
            if (last) break;
            start = end;
        }
        cursor_in_run = false;
        logical.clear();
    };

    for (std::size_t i = 0; i < held; ++i) {
        const Line& line = scrollback_[i];
        if (i == cursor_at) {
            cursor_in_run = true;
            // On a wrapped row the cursor cannot stand past the row's end: that is the next row.
            cursor_offset = logical.size() + (line.wrapped ? std::min<std::uint64_t>(old_col, line.cells.size()) : old_col);
        }
        logical.insert(logical.end(), line.cells.begin(), line.cells.end());
        if (!line.wrapped) cut(false);
    }
    if (cursor_at == held) {
        cursor_in_run = true;
        cursor_offset = logical.size() + old_col;
    }
    const std::uint64_t final_length = logical.size() + current_.size();
    const bool was_pending = pending_wrap_;
    logical.insert(logical.end(), current_.begin(), current_.end());
    cut(true);

    scrollback_ = std::move(rebuilt);
    cursor_row_ = new_row;
    cursor_col_ = new_col;
    if (cursor_row_ == scrollback_.size()) {
        // At the right margin after the last character, the next one starts a new row.
        pending_wrap_ = cursor_col_ >= cols_ && (was_pending || cursor_offset == final_length);
    }
}

void Grid::cursor_up(std::uint64_t n) noexcept { cursor_row_ = cursor_row_ > n ? cursor_row_ - n : 0; }

void Grid::cursor_backward(std::uint64_t n) noexcept { cursor_col_ = cursor_col_ > n ? cursor_col_ - n : 0; }

void Grid::cursor_previous_line(std::uint64_t n) noexcept {
    cursor_up(n);
    cursor_col_ = 0;
}

void Grid::cursor_down(std::uint64_t n, std::uint64_t rows) {
    const std::uint64_t last = rows == 0 ? 0 : rows - 1;
    const std::uint64_t target = cursor_row_ + n < cursor_row_ ? UINT64_MAX : cursor_row_ + n;
    cursor_row_ = std::min(target, last);
}

void Grid::cursor_forward(std::uint64_t n, std::uint64_t cols_bound) {
    const std::uint64_t last = cols_bound == 0 ? 0 : cols_bound - 1;
    const std::uint64_t target = cursor_col_ + n < cursor_col_ ? UINT64_MAX : cursor_col_ + n;
    cursor_col_ = std::min(target, last);
}

void Grid::cursor_next_line(std::uint64_t n, std::uint64_t rows) {
    cursor_col_ = 0;
    cursor_down(n, rows);
}

void Grid::cursor_position(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols_bound) {
    const auto dec = [](std::uint64_t v) { return v == 0 ? 0 : v - 1; };
    cursor_row_ = std::min(dec(row), dec(rows));
    cursor_col_ = std::min(dec(col), dec(cols_bound));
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

void Grid::horizontal_tab() {
    for (std::uint64_t i = cursor_col_ + 1; i < tab_stops_.size(); ++i) {
        if (tab_stops_[i]) {
            cursor_col_ = i;
            return;
        }
    }
    cursor_col_ = cols_ == 0 ? 0 : cols_ - 1;
}

std::string Grid::current_line() const {
    std::string out;
    out.reserve(current_.size());
    for (const Cell& cell : current_) {
        if (cell.width != 0) append_utf8(out, cell.ch);
    }
    return out;
}

void Grid::enter_alt_screen() {
    if (alt_screen_active_) return;
    SavedScreen saved;
    saved.scrollback = std::move(scrollback_);
    saved.current = std::move(current_);
    saved.cursor_row = cursor_row_;
    saved.cursor_col = cursor_col_;
    saved_primary_ = std::move(saved);
    scrollback_ = LineRing{};
    current_.clear();
    cursor_row_ = 0;
    cursor_col_ = 0;
    alt_screen_active_ = true;
}

void Grid::exit_alt_screen() {
    if (!alt_screen_active_) return;
    if (saved_primary_) {
        SavedScreen saved = std::move(*saved_primary_);
        saved_primary_.reset();
        scrollback_ = std::move(saved.scrollback);
        current_ = std::move(saved.current);
        cursor_row_ = saved.cursor_row;
        cursor_col_ = saved.cursor_col;
    }
    alt_screen_active_ = false;
}

}  // namespace velkor::term
