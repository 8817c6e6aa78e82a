#pragma once
// The receiver of the VT parser's callbacks: it applies the controls and escape sequences that
// xterm-256color programs write to its grid, and collects the title and working-directory
// reports and the replies of one feed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

    // What the terminal answers the program (device status and attribute reports), in order.
    [[nodiscard]] const std::string& pending_reply() const noexcept { return reply_; }
    std::string take_reply() noexcept { return std::exchange(reply_, std::string()); }

    void reset_events() {
        pending_cwd_.reset();
        pending_title_.reset();
        reply_.clear();
    }

    void print(char32_t ch) { grid_.print(ch); }
    void print_ascii(const unsigned char* bytes, std::size_t count) { grid_.print_ascii(bytes, count); }
    const unsigned char* print_text(const unsigned char* p, const unsigned char* end) {
        return grid_.print_text(p, end);
    }
    // C0 controls: line feed (VT and FF too), carriage return, backspace and tab; the rest (BEL,
    // SO, SI, ...) do nothing.
    void execute(unsigned char byte) {
        if (byte == 0x0A) [[likely]] {
            grid_.line_feed();
            if (newline_mode_) grid_.carriage_return();
        } else if (byte == 0x0D) {
            grid_.carriage_return();
        } else {
            execute_other(byte);
        }
    }
    void esc_dispatch(std::span<const unsigned char> intermediates, unsigned char final_byte);
    void csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates, bool ignore,
                      unsigned char final_byte);
    void osc_dispatch(const OscParams& params, bool bell_terminated);

    // The most reply bytes one feed collects; a flood of requests gets no answers past it.
    static constexpr std::size_t kMaxReply = 4096;

private:
    void execute_other(unsigned char byte);
    void select_graphic_rendition(const CsiParams& params);
    void set_modes(const CsiParams& params, bool dec, bool on);
    void reply(std::string_view text);
    // "<row>;<column>R" of the cursor, 1-based, as the position reports end.
    [[nodiscard]] std::string position_report() const;

    Grid grid_;
    std::optional<std::string> pending_cwd_;
    std::optional<std::string> pending_title_;
    std::string reply_;
    bool newline_mode_ = false;  // LNM: line feed also returns the carriage
};

// Decodes the URL of a working-directory report ("file://host/path"): the percent-decoded path
// as UTF-8 (malformed sequences replaced by U+FFFD), or nothing when the URL is not well formed.
std::optional<std::string> decode_cwd_url(std::string_view url);

}  // namespace velkor::term
