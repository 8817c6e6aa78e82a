#pragma once
// The terminal's screen model: a line log made of a bounded ring of committed lines (the
// scrollback) and one current line that printing writes into. Every committed line carries a
// generation number that is never handed out twice, so callers can name lines stably while
// older ones fall out of the ring.

#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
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

// The primary screen, parked while the alternate screen is on.
struct SavedScreen {
    std::deque<Line> scrollback;
    std::vector<Cell> current;
    std::uint64_t cursor_row = 0;
    std::uint64_t cursor_col = 0;
};

class Grid {
public:
    static constexpr std::uint64_t kDefaultCols = 80;
    static constexpr std::uint64_t kDefaultScrollbackLimit = 5000;

    // 80 columns, a limit of 5000 committed lines, tab stops at 7, 15, ..., 79.
    Grid();
    // A grid of the given width and limit, taken as they are; tab stops over max(cols, 80)
    // entries.
    Grid(std::uint64_t cols, std::uint64_t scrollback_limit);

    // Writes one character at the cursor.
    void print(char32_t ch);
    // Writes a run of printable ASCII bytes (0x20 to 0x7F); the same as printing them one by one.
    void print_ascii(const unsigned char* bytes, std::size_t count);
    // Moves the current line into the scrollback.
    void commit_line(bool wrapped);
    void newline() { commit_line(false); }

    // The cursor never rests on the second half of a wide character; no clamp.
    void cursor_horizontal_absolute(std::uint64_t col);
    void erase_display();
    void erase_line_forward();
    void erase_line_backward();
    [[nodiscard]] const Line* line_by_generation(std::uint64_t generation) const;

    // Fits the grid to a new size, re-cutting the log when the width changes.
    void resize(std::uint64_t rows, std::uint64_t cols);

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

    std::deque<Line> scrollback;
    std::vector<Cell> current;
    std::vector<bool> tab_stops;
    std::optional<SavedScreen> saved_primary;
    std::uint64_t scrollback_limit = kDefaultScrollbackLimit;
    std::uint64_t next_generation = 0;
    std::uint64_t cursor_col = 0;
    std::uint64_t cursor_row = 0;
    std::uint64_t cols = kDefaultCols;
    bool cursor_visible = true;
    Pen pen;
    bool alt_screen_active = false;
    bool pending_wrap = false;
    bool application_cursor = false;

private:
    void put_cell(std::uint64_t index, char32_t ch, std::uint8_t width);
    void reflow_narrow();
    void reflow_widen();
};

// Appends the UTF-8 form of a scalar value.
using util::append_utf8;

}  // namespace velkor::term
