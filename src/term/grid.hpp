#pragma once
// The terminal's screen model. The primary screen is a line log: a bounded ring of committed
// lines and one current line, the last line of the log. The screen is the log's last `rows`
// lines (all of it while the log is shorter); what scrolled off its top is the scrollback, and
// programs draw anywhere on the screen, as they do in xterm. The alternate screen is a fixed grid
// of `rows` lines of its own, with no scrollback. Every committed line carries a generation number
// that is never handed out twice, so callers can name lines stably while older ones fall out of
// the ring.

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
// a wide character (its character is the wide one's). A blank cell (erased, or left between
// characters) holds the character 0, width 1, and the background it was erased with.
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

    static constexpr Cell blank(const Color& bg = {}) noexcept {
        Cell c;
        c.bg = bg;
        c.width = 1;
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
    void pop_back() noexcept { --size_; }
    // Empties the ring; the slots keep their storage.
    void clear() noexcept;
    // Keeps the lines in `slots` slots (at least as many as there are lines), giving back the rest.
    void shrink(std::size_t slots);

    std::vector<Line> slots_;
    std::size_t slot_count_ = 0;  // slots_.size(), kept at hand for the steady commit
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Where DECSC (and the alternate screen's switch) saves the cursor: its place on the screen and
// what printing there would use.
struct SavedCursor {
    std::uint64_t row = 0;  // screen row
    std::uint64_t col = 0;
    Pen pen;
    bool pending_wrap = false;
    bool origin = false;
    bool graphics = false;
};

// The primary screen, parked while the alternate screen is on.
struct SavedScreen {
    LineRing scrollback;
    std::vector<Cell> current;
    bool current_wrapped = false;
    std::uint64_t cursor_row = 0;
    std::uint64_t cursor_col = 0;
    std::optional<SavedCursor> saved_cursor;
};

// The grid's state is its own: callers read it through the accessors and change it only through
// the operations, which keep the cursor and the log consistent. Rows and columns given to the
// operations are 0-based screen positions; `cursor_row` is an index into the log (the committed
// lines, oldest first, then the current line), and the screen's first row is `top_row`.
class Grid {
public:
    static constexpr std::uint64_t kDefaultCols = 80;
    static constexpr std::uint64_t kDefaultRows = 24;
    static constexpr std::uint64_t kDefaultScrollbackLimit = 5000;
    // How many commits ahead steady scrolling fetches a slot's storage.
    static constexpr std::size_t kPrefetchLines = 16;
    // Lines of at most this many cells (one cache line) do not fetch ahead.
    static constexpr std::size_t kShortLineCells = 4;

    // 80 columns, 24 rows, 5000 lines of scrollback, tab stops every 8 columns.
    Grid();
    // A grid of the given width (at least 1) and scrollback limit.
    Grid(std::uint64_t cols, std::uint64_t scrollback_limit);

    // The committed lines, oldest first.
    [[nodiscard]] const LineRing& scrollback() const noexcept { return scrollback_; }
    // The current line: the log's last line.
    [[nodiscard]] const std::vector<Cell>& current() const noexcept { return current_; }
    [[nodiscard]] const std::vector<bool>& tab_stops() const noexcept { return tab_stops_; }
    [[nodiscard]] const std::optional<SavedScreen>& saved_primary() const noexcept { return saved_primary_; }
    // Lines of scrollback kept above the primary screen.
    [[nodiscard]] std::uint64_t scrollback_limit() const noexcept { return scrollback_limit_; }
    [[nodiscard]] std::uint64_t next_generation() const noexcept { return next_generation_; }
    [[nodiscard]] std::uint64_t cursor_col() const noexcept { return cursor_col_; }
    [[nodiscard]] std::uint64_t cursor_row() const noexcept { return cursor_row_; }
    [[nodiscard]] std::uint64_t cols() const noexcept { return cols_; }
    [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
    // The log index of the screen's first row.
    [[nodiscard]] std::uint64_t top_row() const noexcept {
        const std::uint64_t lines = scrollback_.size_ + 1;
        return lines > rows_ ? lines - rows_ : 0;
    }
    // The cursor's row on the screen.
    [[nodiscard]] std::uint64_t cursor_screen_row() const noexcept { return cursor_row_ - top_row(); }
    [[nodiscard]] std::uint64_t scroll_top() const noexcept { return scroll_top_; }
    [[nodiscard]] std::uint64_t scroll_bottom() const noexcept { return scroll_bottom_; }
    [[nodiscard]] bool cursor_visible() const noexcept { return cursor_visible_; }
    [[nodiscard]] const Pen& pen() const noexcept { return pen_; }
    [[nodiscard]] bool alt_screen_active() const noexcept { return alt_screen_active_; }
    // The last character reached the right margin: the next one starts the next row.
    [[nodiscard]] bool pending_wrap() const noexcept { return pending_wrap_; }
    [[nodiscard]] bool application_cursor() const noexcept { return application_cursor_; }
    [[nodiscard]] bool application_keypad() const noexcept { return application_keypad_; }
    [[nodiscard]] bool autowrap() const noexcept { return autowrap_; }
    [[nodiscard]] bool origin_mode() const noexcept { return origin_; }
    [[nodiscard]] bool insert_mode() const noexcept { return insert_; }

    // Writes one character at the cursor.
    void print(char32_t ch) {
        const std::uint8_t w = char_width(ch);
        if (w == 0) return;
        // Inline: on the current line, without a gap before the cursor, before the margin.
        if (plain_at_cursor() && cursor_col_ <= current_.size() && w <= cols_ - cursor_col_) [[likely]] {
            put_cell(cursor_col_, ch, w);
            if (w == 2) put_cell(cursor_col_ + 1, ch, 0);
            last_char_ = ch;
            advance(w);
            return;
        }
        print_slow(ch, w);
    }
    // Writes a run of printable ASCII bytes (0x20 to 0x7F); the same as printing them one by one.
    void print_ascii(const unsigned char* bytes, std::size_t count) {
        // Inline: a run appended at the end of the current line, before the margin, in storage at
        // hand. Members are read once into locals: every cell store may alias them.
        const std::size_t size = current_.size();
        const std::uint64_t col = cursor_col_;
        const std::uint64_t cols = cols_;
        if (col == size && plain_at_cursor() && count <= cols - col && count <= current_.capacity() - size) {
            if (count == 1) {
                current_.push_back(pen_cells_[1]);  // short lines: no loop to set up
                current_.back().ch = bytes[0];
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    current_.push_back(pen_cells_[1]);
                    current_.back().ch = bytes[i];
                }
            }
            last_char_ = bytes[count - 1];
            const std::uint64_t end = col + count;
            if (end >= cols) {
                cursor_col_ = cols - 1;
                pending_wrap_ = autowrap_;
            } else {
                cursor_col_ = end;
            }
            return;
        }
        print_ascii_run(bytes, count);
    }
    // Writes the whole well-formed multi-byte UTF-8 characters from p on, the same as printing
    // them one by one; returns the first byte that does not start one (ASCII, a control, a
    // malformed sequence or one cut by end).
    const unsigned char* print_text(const unsigned char* p, const unsigned char* end);
    // Prints the last printed character n more times (REP).
    void repeat_last(std::uint64_t n);

    // Line feed (also VT, FF and IND): the next row, scrolling the region at its bottom margin;
    // the column stays.
    void line_feed() {
        // Inline: the cursor on the last line with the whole screen for region: the line is
        // committed and a new one starts (the screen's top line goes to the scrollback, or out of
        // the alternate screen).
        if (cursor_row_ == scrollback_.size_ && full_region_ && pen_.bg.is_default()) [[likely]] {
            const std::uint64_t col = cursor_col_;
            append_line();
            cursor_row_ = scrollback_.size_;
            cursor_col_ = col;
            pending_wrap_ = false;
            return;
        }
        line_feed_slow();
    }
    // Moves the current line into the scrollback with its wrapped flag; the cursor goes to column
    // 0 of the new current line.
    void commit_line(bool wrapped) {
        current_wrapped_ = wrapped;
        append_line();
        cursor_col_ = 0;
        cursor_row_ = scrollback_.size_;
        pending_wrap_ = false;
    }
    void reverse_index();
    void carriage_return() noexcept {
        cursor_col_ = 0;
        pending_wrap_ = false;
    }
    void backspace() noexcept {
        if (cursor_col_ > 0) --cursor_col_;
        pending_wrap_ = false;
    }
    // To the n-th next tab stop (the last column when there is none); back to the n-th previous
    // one (column 0 when there is none).
    void tab_forward(std::uint64_t n);
    void tab_backward(std::uint64_t n);
    void set_tab_stop();
    // Mode 0 clears the stop at the cursor, mode 3 every stop; other modes do nothing.
    void clear_tab_stop(std::uint64_t mode);

    // Cursor moves, bounded by the screen (and by the scroll region when the cursor is inside it).
    void cursor_up(std::uint64_t n);
    void cursor_down(std::uint64_t n);
    void cursor_forward(std::uint64_t n);
    void cursor_backward(std::uint64_t n);
    // To a column; to a row counted from the screen's top (or the region's top in origin mode).
    void cursor_to_column(std::uint64_t col);
    void cursor_to_row(std::uint64_t row);
    void cursor_position(std::uint64_t row, std::uint64_t col);
    // The cursor's row as DSR reports it (from the region's top in origin mode).
    [[nodiscard]] std::uint64_t cursor_report_row() const noexcept {
        const std::uint64_t row = cursor_screen_row();
        return origin_ && row >= scroll_top_ ? row - scroll_top_ : row;
    }
    void save_cursor();
    void restore_cursor();

    // Editing at the cursor.
    void insert_chars(std::uint64_t n);
    void delete_chars(std::uint64_t n);
    void erase_chars(std::uint64_t n);
    // 0: cursor to the end, 1: start to the cursor, 2: the whole line or screen; 3 (display):
    // the scrollback. A row erased to its end no longer goes on into the next one.
    void erase_in_line(std::uint64_t mode);
    void erase_in_display(std::uint64_t mode);
    void insert_lines(std::uint64_t n);
    void delete_lines(std::uint64_t n);
    // The scroll region's content up or down by n rows.
    void scroll_up(std::uint64_t n);
    void scroll_down(std::uint64_t n);
    // The scroll region from row `top` to row `bottom` (0-based, inclusive); an empty or reversed
    // range is refused. The cursor goes home.
    void set_scroll_region(std::uint64_t top, std::uint64_t bottom);

    // Modes.
    void set_cursor_visible(bool on) noexcept { cursor_visible_ = on; }
    void set_application_cursor(bool on) noexcept { application_cursor_ = on; }
    void set_application_keypad(bool on) noexcept { application_keypad_ = on; }
    void set_autowrap(bool on) noexcept {
        autowrap_ = on;
        if (!on) pending_wrap_ = false;
    }
    void set_origin_mode(bool on);
    void set_insert_mode(bool on) noexcept {
        insert_ = on;
        update_plain();
    }
    // G0 as the DEC line-drawing set (true) or ASCII.
    void set_graphics_charset(bool on) noexcept {
        graphics_ = on;
        update_plain();
    }
    void set_pen(const Pen& pen) noexcept;
    // The alternate screen: a fixed grid of its own, blank on entry; leaving it brings the primary
    // screen back as it was. The cursor keeps its place on the screen.
    void enter_alt_screen();
    // `place_cursor` false leaves the cursor where the primary screen had it, for a restore that
    // follows.
    void exit_alt_screen(bool place_cursor = true);
    // Full reset (RIS): a blank screen and every mode as at start; the scrollback stays.
    void reset();
    // Soft reset (DECSTR): modes, margins, pen and saved cursor as at start; the screen stays.
    void soft_reset();

    // The moves and erases of a plain line log, used by the tests of the log itself.
    void newline() { commit_line(false); }
    void erase_display();
    // The text of the current line, leaving out second halves; blanks as spaces.
    [[nodiscard]] std::string current_line() const;
    [[nodiscard]] const Line* line_by_generation(std::uint64_t generation) const;

    // Fits the grid to a new size (each at least 1). On the primary screen a new width re-cuts
    // the log above the cursor's line: only rows that printing wrapped are joined and cut anew,
    // and lines ended by a line feed keep their ends. The cursor's line and the rows below it
    // keep their rows, cut off at the margin when narrower, as xterm keeps them: the program
    // that drew them redraws them by moving over its own rows. The screen is the log's last
    // `rows` lines, and empty lines below the cursor go first when the screen gets shorter. The
    // alternate screen is cut or padded to the new size. The scroll region becomes the whole
    // screen.
    void resize(std::uint64_t rows, std::uint64_t cols);

private:
    [[nodiscard]] std::uint64_t held() const noexcept { return scrollback_.size_; }
    // Printing can take the inline paths: the cursor on the current line, no pending wrap, no
    // insert mode and no character set to translate.
    [[nodiscard]] bool plain_at_cursor() const noexcept {
        return cursor_row_ == scrollback_.size_ && !pending_wrap_ && plain_;
    }
    void update_plain() noexcept { plain_ = !insert_ && !graphics_; }
    void update_region() noexcept { full_region_ = scroll_top_ == 0 && scroll_bottom_ + 1 == rows_; }
    void advance(std::uint64_t w) noexcept {
        cursor_col_ += w;
        if (cursor_col_ >= cols_) {
            cursor_col_ = cols_ - 1;
            pending_wrap_ = autowrap_;
        }
    }
    std::vector<Cell>& cells_at(std::uint64_t row) noexcept {
        return row == scrollback_.size_ ? current_ : scrollback_.at(row).cells;
    }
    bool& wrapped_at(std::uint64_t row) noexcept {
        return row == scrollback_.size_ ? current_wrapped_ : scrollback_.at(row).wrapped;
    }
    void print_slow(char32_t ch, std::uint8_t width);
    void print_ascii_run(const unsigned char* bytes, std::size_t count);
    void line_feed_slow();
    // Ends the row at the margin and goes on at column 0 of the next one.
    void wrap();
    // The most cells print_text writes in one go.
    static constexpr std::size_t kTextBlock = 128;
    // Writes the characters from p on that fit before the margin, up to kTextBlock cells, each
    // starting at or before `last` (four bytes are readable there); returns where it stopped.
    const unsigned char* write_text(const unsigned char* p, const unsigned char* last);
    // Moves the current line (with its wrapped flag) into the ring; the new current line is
    // empty. The cursor row, an index, is not changed.
    void append_line() {
        // Inline: steady scrolling, where the slot of the oldest line, which falls out, takes the
        // new line and the current line's storage is handed over whole; the current line goes on
        // in the slot's storage, kept as large as its own was (see append_line_slow).
        const std::size_t held = scrollback_.size_;
        const std::size_t n = current_.size();
        if (held == ring_bound_ && held == scrollback_.slot_count_ && held != 0 &&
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
            line.wrapped = current_wrapped_;
            line.generation = next_generation_++;
            const std::size_t room = current_.capacity();
            line.cells.swap(current_);
            current_.clear();
            if (current_.capacity() < room) current_.reserve(room);
            current_wrapped_ = false;
            return;
        }
        append_line_slow();
    }
    void append_line_slow();
    // The log's last committed line becomes the current line again (the current line is dropped).
    void drop_last_line();
    // Makes sure the screen row exists in the log (rows below the log's end are blank).
    void ensure_screen_row(std::uint64_t row);
    void move_to_screen_row(std::uint64_t row) {
        ensure_screen_row(row);
        cursor_row_ = top_row() + row;
        pending_wrap_ = false;
    }
    // Screen rows [first, last] moved up (content toward `first`) or down by n; the rows that come
    // free are blanked. Rows that leave the top of a region starting at the screen's top go to
    // the scrollback on the primary screen. The cursor keeps its place on the screen.
    void scroll_region_up(std::uint64_t first, std::uint64_t last, std::uint64_t n);
    void scroll_region_down(std::uint64_t first, std::uint64_t last, std::uint64_t n);
    // Log rows [first, last] turned by n toward first (their cells and wrapped flags move, the
    // generations stay with their places).
    void rotate_rows(std::uint64_t first, std::uint64_t last, std::uint64_t n);
    void swap_rows(std::uint64_t a, std::uint64_t b) noexcept;
    // A log row made blank in the erase colour.
    void blank_row(std::uint64_t row);
    // Cells [from, to) of a row made blank in the erase colour (to is at most the width).
    void blank_cells(std::vector<Cell>& cells, std::uint64_t from, std::uint64_t to);
    // Makes the row at least `n` cells long with blanks of the default colour.
    static void pad(std::vector<Cell>& cells, std::uint64_t n) {
        if (cells.size() < n) cells.resize(n, Cell::blank());
    }
    // Writes a cell in the pen's rendition: the pen's cell of that width copied whole (16 bytes),
    // then the character (building it field by field costs more, with the bit-fields).
    static void write_cell(Cell& dst, const Cell& pen_cell, char32_t ch) noexcept {
        std::memcpy(&dst, &pen_cell, sizeof dst);
        dst.ch = ch;
    }
    void put_cell(std::uint64_t index, char32_t ch, std::uint8_t width) {
        // index is at most the line's length: the cell replaces one or is appended.
        if (index < current_.size()) {
            write_cell(current_[index], pen_cells_[width], ch);
        } else {
            current_.push_back(pen_cells_[width]);
            current_.back().ch = ch;
        }
    }
    // The first row a program may redraw after a resize: the first row of the cursor's logical
    // line, or the screen's first row when that line began above it.
    [[nodiscard]] std::uint64_t program_rows_start() const noexcept;
    // Re-cuts the log above `kept_from` at the current width; the rows from `kept_from` on keep
    // their rows (see resize).
    void reflow(std::uint64_t kept_from, bool wider);
    void resize_log(std::uint64_t rows, std::uint64_t old_cols, std::uint64_t new_cols);
    void resize_fixed(std::uint64_t rows, std::uint64_t cols);
    void update_bound() noexcept;
    void swap_parked() noexcept;
    std::optional<SavedCursor>& saved_cursor() noexcept { return saved_cursor_; }

    LineRing scrollback_;
    std::vector<Cell> current_;
    bool current_wrapped_ = false;
    std::vector<bool> tab_stops_;
    std::optional<SavedScreen> saved_primary_;
    std::optional<SavedCursor> saved_cursor_;
    std::uint64_t scrollback_limit_ = kDefaultScrollbackLimit;
    // The most lines the ring holds: the scrollback limit and the screen's rows above the current
    // line, or only those on the alternate screen.
    std::uint64_t ring_bound_ = kDefaultScrollbackLimit + kDefaultRows - 1;
    std::uint64_t next_generation_ = 0;
    std::uint64_t cursor_col_ = 0;
    std::uint64_t cursor_row_ = 0;
    std::uint64_t cols_ = kDefaultCols;
    std::uint64_t rows_ = kDefaultRows;
    std::uint64_t scroll_top_ = 0;
    std::uint64_t scroll_bottom_ = kDefaultRows - 1;
    // Storage of at most this many cells may go to the ring with any line: cols_ + 64, the bound
    // of append_line for a line of any length (computed once per width).
    std::uint64_t row_capacity_ = kDefaultCols + 64;
    Pen pen_;
    // Cells in the pen's rendition, by width (0, 1, 2), their character to be set.
    std::array<Cell, 3> pen_cells_{Cell::with_pen(0, Pen{}, 0), Cell::with_pen(0, Pen{}, 1),
                                   Cell::with_pen(0, Pen{}, 2)};
    char32_t last_char_ = 0;
    bool cursor_visible_ = true;
    bool alt_screen_active_ = false;
    bool pending_wrap_ = false;
    bool application_cursor_ = false;
    bool application_keypad_ = false;
    bool autowrap_ = true;
    bool origin_ = false;
    bool insert_ = false;
    bool graphics_ = false;
    bool plain_ = true;
    bool full_region_ = true;
};

// Appends the UTF-8 form of a scalar value.
using util::append_utf8;

}  // namespace velkor::term
