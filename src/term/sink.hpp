#pragma once
// The receiver of the VT parser's callbacks: it applies the escape handling to its grid and
// collects the title and working-directory reports of one feed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "term/grid.hpp"
#include "term/vt_parser.hpp"

namespace velkor::term {

class Sink {
public:
    Sink() = default;
    explicit Sink(Grid grid) : grid_(std::move(grid)) {}

    [[nodiscard]] const Grid& grid() const noexcept { return grid_; }
    // The grid for the operations of its own interface (resize, the alternate screen, ...).
    [[nodiscard]] Grid& grid() noexcept { return grid_; }

    // The working directory and title reported during the current feed, if any.
    [[nodiscard]] const std::optional<std::string>& pending_cwd() const noexcept { return pending_cwd_; }
    [[nodiscard]] const std::optional<std::string>& pending_title() const noexcept { return pending_title_; }
    std::optional<std::string> take_pending_cwd() noexcept { return std::exchange(pending_cwd_, std::nullopt); }
    std::optional<std::string> take_pending_title() noexcept { return std::exchange(pending_title_, std::nullopt); }

    void reset_events() {
        pending_cwd_.reset();
        pending_title_.reset();
    }

    // Characters always land on the current line, wherever the cursor row was moved: that is
    // where the cursor stands after them (a shell that moved up to redraw its prompt goes on
    // typing into the current line, and the cursor is shown there).
    void print(char32_t ch) {
        grid_.print(ch);
        grid_.cursor_to_current_line();
    }
    void print_ascii(const unsigned char* bytes, std::size_t count) {
        grid_.print_ascii(bytes, count);
        grid_.cursor_to_current_line();
    }
    const unsigned char* print_text(const unsigned char* p, const unsigned char* end) {
        const unsigned char* next = grid_.print_text(p, end);
        grid_.cursor_to_current_line();
        return next;
    }
    // Line feed commits the current line; carriage return moves to column 0; other controls do
    // nothing.
    void execute(unsigned char byte) {
        if (byte == 0x0A) {
            grid_.commit_line(false);
        } else if (byte == 0x0D) {
            grid_.carriage_return();
        }
    }
    void csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates, bool ignore,
                      unsigned char final_byte);
    void osc_dispatch(const OscParams& params, bool bell_terminated);

private:
    void select_graphic_rendition(const CsiParams& params);

    Grid grid_;
    std::optional<std::string> pending_cwd_;
    std::optional<std::string> pending_title_;
};

// Decodes the URL of a working-directory report ("file://host/path"): the percent-decoded path
// as UTF-8 (malformed sequences replaced by U+FFFD), or nothing when the URL is not well formed.
std::optional<std::string> decode_cwd_url(std::string_view url);

}  // namespace velkor::term
