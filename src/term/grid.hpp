#pragma once
// The terminal's screen model: a line log made of a bounded ring of committed lines (the
// scrollback) and one current line that printing writes into. Every committed line carries a
// generation number that is never handed out twice, so callers can name lines stably while
// older ones fall out of the ring.

#include "term/char_width.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velkor::term {

// A colour of a cell: the terminal default, a 16- or 256-colour palette index, or RGB.
struct Color {
    enum class Tag : std::uint8_t { Default = 0, Ansi16 = 1, Ansi256 = 2, Rgb = 3 };

    Tag tag = Tag::Default;
    std::uint8_t c0 = 0;  // palette index, or red
    std::uint8_t c1 = 0;  // green
    std::uint8_t c2 = 0;  // blue

    static constexpr Color default_color() noexcept { return {}; }
    static constexpr Color ansi16(std::uint8_t index) noexcept { return {Tag::Ansi16, index, 0, 0}; }
    static constexpr Color ansi256(std::uint8_t index) noexcept { return {Tag::Ansi256, index, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
        return {Tag::Rgb, r, g, b};
    }

    [[nodiscard]] constexpr bool is_default() const noexcept { return tag == Tag::Default; }
    [[nodiscard]] constexpr std::uint8_t index() const noexcept { return c0; }
    [[nodiscard]] constexpr std::uint8_t red() const noexcept { return c0; }
    [[nodiscard]] constexpr std::uint8_t green() const noexcept { return c1; }
    [[nodiscard]] constexpr std::uint8_t blue() const noexcept { return c2; }

    // "default", "ansi16:<n>", "ansi256:<n>" or "rgb(<r>,<g>,<b>)".
    [[nodiscard]] std::string to_string() const;

    constexpr bool operator==(const Color&) const noexcept = default;
};

// The rendition given to newly printed cells.
struct Pen {
    Color fg;
    Color bg;
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;

    constexpr bool operator==(const Pen&) const noexcept = default;
};

// One cell. Width 1 is a normal character, 2 the first half of a wide one, 0 the second half of
// a wide character or an erased cell (an erased cell has every field zero).
struct Cell {
    char32_t ch = 0;
    Color fg;
    Color bg;
    bool bold : 1 = false;
    bool dim : 1 = false;
    bool italic : 1 = false;
    bool underline : 1 = false;
    bool reverse : 1 = false;
    std::uint8_t width = 0;

    static constexpr Cell with_pen(char32_t ch, const Pen& pen, std::uint8_t width) noexcept {
        Cell c;
        c.ch = ch;
        c.fg = pen.fg;
        c.bg = pen.bg;
        c.bold = pen.bold;
        c.dim = pen.dim;
        c.italic = pen.italic;
        c.underline = pen.underline;
        c.reverse = pen.reverse;
        c.width = width;
        return c;
    }

    constexpr bool operator==(const Cell&) const noexcept = default;
};

// A committed line.
struct Line {
    std::vector<Cell> cells;
    bool wrapped = false;  // committed because printing ran past the right margin
    std::uint64_t generation = 0;
};

// The committed lines, oldest first: a ring whose slots keep their cell storage when lines fall
// out at the front, so steady scrolling reuses it instead of allocating. Read-only to everyone
// but the grid.
class LineRing {
public:
    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Line;
        using difference_type = std::ptrdiff_t;
        using pointer = const Line*;
        using reference = const Line&;

        const_iterator() = default;
        reference operator*() const noexcept { return (*ring_)[index_]; }
        pointer operator->() const noexcept { return &(*ring_)[index_]; }
        const_iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++index_;
            return old;
        }
        const_iterator& operator--() noexcept {
            --index_;
            return *this;
        }
        const_iterator operator--(int) noexcept {
            const_iterator old = *this;
            --index_;
            return old;
        }
        bool operator==(const const_iterator& other) const noexcept { return index_ == other.index_; }

    private:
        friend class LineRing;
        const_iterator(const LineRing* ring, std::size_t index) : ring_(ring), index_(index) {}
        const LineRing* ring_ = nullptr;
        std::size_t index_ = 0;
    };

    LineRing() = default;
    LineRing(LineRing&& other) noexcept;
    LineRing& operator=(LineRing&& other) noexcept;
    LineRing(const LineRing&) = default;
    LineRing& operator=(const LineRing&) = default;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const Line& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
    [[nodiscard]] const Line& front() const noexcept { return (*this)[0]; }
    [[nodiscard]] const Line& back() const noexcept { return (*this)[size_ - 1]; }
    [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] const_iterator end() const noexcept { return {this, size_}; }

private:
    friend class Grid;

    [[nodiscard]] std::size_t slot(std::size_t i) const noexcept {
        const std::size_t at = head_ + i;
        return at >= slot_count_ ? at - slot_count_ : at;
    }
    Line& at(std::size_t i) noexcept { return slots_[slot(i)]; }
    // A slot at the back for a new line; its cells hold whatever storage the slot had. The ring
    // grows past `bound` only when it already holds that many lines.
    Line& push_back(std::size_t bound);
    void pop_front() noexcept;
    // Empties the ring; the slots keep their storage.
    void clear() noexcept;
    // Keeps the lines in `slots` slots (at least as many as there are lines), giving back the rest.
    void shrink(std::size_t slots);

    std::vector<Line> slots_;
    std::size_t slot_count_ = 0;  // slots_.size(), kept at hand for the steady commit
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The primary screen, parked while the alternate screen is on.
struct SavedScreen {
    LineRing scrollback;
    std::vector<Cell> current;
    std::uint64_t cursor_row = 0;
    std::uint64_t cursor_col = 0;
};

// The grid's state is its own: callers read it through the accessors and change it only through
// the operations, which keep the cursor and the log consistent.
class Grid {
public:
    static constexpr std::uint64_t kDefaultCols = 80;
    static constexpr std::uint64_t kDefaultScrollbackLimit = 5000;
    // How many commits ahead steady scrolling fetches a slot's storage.
    static constexpr std::size_t kPrefetchLines = 16;
    // Lines of at most this many cells (one cache line) do not fetch ahead.
    static constexpr std::size_t kShortLineCells = 4;

    // 80 columns, a limit of 5000 committed lines, tab stops at 7, 15, ..., 79.
    Grid();
    // A grid of the given width and limit, taken as they are; tab stops over max(cols, 80)
    // entries.
    Grid(std::uint64_t cols, std::uint64_t scrollback_limit);

    // The committed lines, oldest first.
    [[nodiscard]] const LineRing& scrollback() const noexcept { return scrollback_; }
    // The current, uncommitted line.
    [[nodiscard]] const std::vector<Cell>& current() const noexcept { return current_; }
    [[nodiscard]] const std::vector<bool>& tab_stops() const noexcept { return tab_stops_; }
    [[nodiscard]] const std::optional<SavedScreen>& saved_primary() const noexcept { return saved_primary_; }
    [[nodiscard]] std::uint64_t scrollback_limit() const noexcept { return scrollback_limit_; }
    [[nodiscard]] std::uint64_t next_generation() const noexcept { return next_generation_; }
    [[nodiscard]] std::uint64_t cursor_col() const noexcept { return cursor_col_; }
    [[nodiscard]] std::uint64_t cursor_row() const noexcept { return cursor_row_; }
    [[nodiscard]] std::uint64_t cols() const noexcept { return cols_; }
    [[nodiscard]] bool cursor_visible() const noexcept { return cursor_visible_; }
    [[nodiscard]] const Pen& pen() const noexcept { return pen_; }
    [[nodiscard]] bool alt_screen_active() const noexcept { return alt_screen_active_; }
    [[nodiscard]] bool pending_wrap() const noexcept { return pending_wrap_; }
    [[nodiscard]] bool application_cursor() const noexcept { return application_cursor_; }

    // Writes one character at the cursor.
    void print(char32_t ch) {
        const std::uint8_t w = char_width(ch);
        if (w == 0) return;
        // Inline: the character fits before the margin, so no line is committed first.
        if (cursor_col_ < cols_ && w <= cols_ - cursor_col_) [[likely]] {
            put_cell(cursor_col_, ch, w);
            if (w == 2) put_cell(cursor_col_ + 1, ch, 0);
            cursor_col_ += w;
            pending_wrap_ = cursor_col_ >= cols_;
            return;
        }
        print_at_margin(ch, w);
    }
    // Writes a run of printable ASCII bytes (0x20 to 0x7F); the same as printing them one by one.
    void print_ascii(const unsigned char* bytes, std::size_t count) {
        // Inline: a run appended at the end of the line, before the margin, in storage at hand.
        // Members are read once into locals: every cell store may alias them.
        const std::size_t size = current_.size();
        const std::uint64_t col = cursor_col_;
        const std::uint64_t cols = cols_;
        if (col == size && col < cols && count <= cols - col && count <= current_.capacity() - size) {
            if (count == 1) {
                current_.push_back(pen_cells_[1]);  // short lines: no loop to set up
                current_.back().ch = bytes[0];
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    current_.push_back(pen_cells_[1]);
                    current_.back().ch = bytes[i];
                }
            }
            cursor_col_ = col + count;
            pending_wrap_ = col + count >= cols;
            return;
        }
        print_ascii_run(bytes, count);
    }
    // Writes the whole well-formed multi-byte UTF-8 characters from p on, the same as printing
    // them one by one; returns the first byte that does not start one (ASCII, a control, a
    // malformed sequence or one cut by end).
    const unsigned char* print_text(const unsigned char* p, const unsigned char* end);
    // Moves the current line into the scrollback.
    void commit_line(bool wrapped) {
        // Inline: steady scrolling, where the slot of the oldest line, which falls out, takes the
        // new line and the current line's storage is handed over whole; the current line goes on
        // in the slot's storage, kept as large as its own was (see commit_line_slow).
        const std::size_t held = scrollback_.size_;
        const std::size_t n = current_.size();
        if (held == scrollback_limit_ && held == scrollback_.slot_count_ && held != 0 &&
            (current_.capacity() <= row_capacity_ || current_.capacity() <= std::max<std::uint64_t>(n * 2, cols_) + 64))
            [[likely]] {
            const std::size_t head = scrollback_.head_;
            Line& line = scrollback_.slots_[head];
            scrollback_.head_ = head + 1 == held ? 0 : head + 1;
            // The storage this line's slot hands over is that of the oldest line, long out of the
            // caches when lines are long: ask for the one a few commits ahead now, so it is at
            // hand when printed into. Lines of a few cells keep the ring's storage they touch small
            // enough for the caches, and the extra load would only cost them.
            if (n > kShortLineCells) {
                std::size_t ahead = head + kPrefetchLines;
                if (ahead >= held) ahead -= held;
                if (ahead < held) __builtin_prefetch(scrollback_.slots_[ahead].cells.data(), 1, 3);
            }
            line.wrapped = wrapped;
            line.generation = next_generation_++;
            const std::size_t room = current_.capacity();
            line.cells.swap(current_);
            current_.clear();
            if (current_.capacity() < room) current_.reserve(room);
            pending_wrap_ = false;
            cursor_col_ = 0;
            cursor_row_ = held;
            return;
        }
        commit_line_slow(wrapped);
    }
    void newline() { commit_line(false); }

    // The cursor never rests on the second half of a wide character; no clamp.
    void cursor_horizontal_absolute(std::uint64_t col);
    void erase_display();
    void erase_line_forward();
    void erase_line_backward();
    // Empties the current line; the cursor stays.
    void clear_current_line() noexcept { current_.clear(); }
    [[nodiscard]] const Line* line_by_generation(std::uint64_t generation) const;

    // Fits the grid to a new size. A new width re-cuts the log: only rows that printing wrapped
    // are joined and cut anew, lines ended by a line feed keep their ends, and the cursor stays on
    // the character it was on. Rows beyond the scrollback limit go at the next commit, as they
    // would had the output been printed at the new width. The height changes nothing: the cursor
    // row counts from the oldest line.
    void resize(std::uint64_t rows, std::uint64_t cols);

    // Cursor moves. Row bounds count the current line as the last row (its index is the number of
    // committed lines); `rows` and `cols` arguments bound the move as given.
    void carriage_return() noexcept { cursor_col_ = 0; }
    // The cursor row becomes the current line's.
    void cursor_to_current_line() noexcept { cursor_row_ = scrollback_.size_; }
    void cursor_up(std::uint64_t n) noexcept;
    void cursor_backward(std::uint64_t n) noexcept;
    void cursor_previous_line(std::uint64_t n) noexcept;
    void cursor_down(std::uint64_t n, std::uint64_t rows);
    void cursor_forward(std::uint64_t n, std::uint64_t cols);
    void cursor_next_line(std::uint64_t n, std::uint64_t rows);
    void cursor_position(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols);
    void set_tab_stop();
    void clear_tab_stop(std::uint64_t mode);
    void horizontal_tab();
    // The text of the current line, leaving out cells of width 0.
    [[nodiscard]] std::string current_line() const;
    void enter_alt_screen();
    void exit_alt_screen();

    // Modes and rendition switched by the escape handling.
    void set_cursor_visible(bool on) noexcept { cursor_visible_ = on; }
    void set_application_cursor(bool on) noexcept { application_cursor_ = on; }
    void set_pen(const Pen& pen) noexcept;

private:
    void print_ascii_run(const unsigned char* bytes, std::size_t count);
    // The most cells print_text writes in one go.
    static constexpr std::size_t kTextBlock = 128;
    // Writes the characters from p on that fit before the margin, up to kTextBlock cells, each
    // starting at or before `last` (four bytes are readable there); returns where it stopped.
    const unsigned char* write_text(const unsigned char* p, const unsigned char* last);
    void commit_line_slow(bool wrapped);
    void print_at_margin(char32_t ch, std::uint8_t width);
    // Writes a cell in the pen's rendition: the pen's cell of that width copied whole (16 bytes),
    // then the character (building it field by field costs more, with the bit-fields).
    static void write_cell(Cell& dst, const Cell& pen_cell, char32_t ch) noexcept {
        std::memcpy(&dst, &pen_cell, sizeof dst);
        dst.ch = ch;
    }
    void put_cell(std::uint64_t index, char32_t ch, std::uint8_t width) {
        // No filler cells: a cursor beyond the end of the line appends right after the last cell.
        if (index < current_.size()) {
            write_cell(current_[index], pen_cells_[width], ch);
        } else {
            current_.push_back(pen_cells_[width]);
            current_.back().ch = ch;
        }
    }
    // Re-cuts the log at the current width (see resize).
    void reflow();

    LineRing scrollback_;
    std::vector<Cell> current_;
    std::vector<bool> tab_stops_;
    std::optional<SavedScreen> saved_primary_;
    std::uint64_t scrollback_limit_ = kDefaultScrollbackLimit;
    std::uint64_t next_generation_ = 0;
    std::uint64_t cursor_col_ = 0;
    std::uint64_t cursor_row_ = 0;
    std::uint64_t cols_ = kDefaultCols;
    // Storage of at most this many cells may go to the ring with any line: cols_ + 64, the bound
    // of commit_line for a line of any length (computed once per width).
    std::uint64_t row_capacity_ = kDefaultCols + 64;
    Pen pen_;
    // Cells in the pen's rendition, by width (0, 1, 2), their character to be set.
    std::array<Cell, 3> pen_cells_{Cell::with_pen(0, Pen{}, 0), Cell::with_pen(0, Pen{}, 1),
                                   Cell::with_pen(0, Pen{}, 2)};
    bool cursor_visible_ = true;
    bool alt_screen_active_ = false;
    bool pending_wrap_ = false;
    bool application_cursor_ = false;
};

// Appends the UTF-8 form of a scalar value.
using util::append_utf8;

}  // namespace velkor::term
