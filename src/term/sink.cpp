/*
 * Carries out terminal control sequences that arrive already split into parameters, intermediate
 * bytes and a final byte. Control bytes, escape, CSI and OSC sequences each enter through their
 * own method, and most of them end as calls on grid_, which holds the screen, cursor and pen.
 * Newline mode is kept here instead, so both resets must clear it next to the grid. Answers to
 * queries collect in reply_, and a new title or working directory waits in a pending field.
 * Sequences without a case are ignored.
 */
#include "term/sink.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace velkor::term {
namespace {

// Gives -1 for anything but a hex digit; decode_cwd_url() relies on that to tell an escape from a
// plain percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Line feed (0x0A) and carriage return (0x0D) have no case here, so passing them in would do
// nothing.
void Sink::execute_other(unsigned char byte) {
    switch (byte) {
        case 0x08: grid_.backspace(); break;
        case 0x09: grid_.tab_forward(1); break;
        case 0x0B:
        case 0x0C:
            grid_.line_feed();
            // In newline mode vertical tab and form feed also go back to the first column.
            if (newline_mode_) grid_.carriage_return();
            break;
        default: break;  // BEL, SO, SI and the rest
    }
}

void Sink::esc_dispatch(std::span<const unsigned char> intermediates, unsigned char final_byte) {
    // The intermediates have to be looked at before the final byte: ESC 8 restores the cursor, but
    // ESC # 8 is a different sequence and must not.
    if (intermediates.empty()) {
        switch (final_byte) {
            case '7': grid_.save_cursor(); break;
            case '8': grid_.restore_cursor(); break;
            case 'D': grid_.line_feed(); break;
            case 'E':
                grid_.line_feed();
                grid_.carriage_return();
                break;
            case 'M': grid_.reverse_index(); break;
            case 'H': grid_.set_tab_stop(); break;
            case 'c':
                grid_.reset();
                // The grid does not know this flag, so its reset cannot clear it.
                newline_mode_ = false;
                break;
            case '=': grid_.set_application_keypad(true); break;
            case '>': grid_.set_application_keypad(false); break;
            default: break;
        }
    } else if (intermediates.size() == 1 && intermediates[0] == '(') {
        // G0: the DEC line-drawing set, or any other set as ASCII.
        grid_.set_graphics_charset(final_byte == '0');
    }
}

// The grid counts from 0 and the report from 1: report row 4 and column 9 give "5;10R". The caller
// puts the introducer in front, with or without "?".
std::string Sink::position_report() const {
    return std::to_string(grid_.cursor_report_row() + 1) + ";" + std::to_string(grid_.cursor_col() + 1) + "R";
}

// A reply that would pass the limit is dropped whole, so the reader never gets half a sequence and
// unread replies cannot grow without bound.
void Sink::reply(std::string_view text) {
    if (reply_.size() + text.size() <= kMaxReply) reply_ += text;
}

// Applies each parameter in turn, so "CSI ?7;25h" sets two modes. The dec flag picks the
// numbering, as the same number means different things in the two sets; an empty parameter counts
// as mode 0, which matches nothing.
void Sink::set_modes(const CsiParams& params, bool dec, bool on) {
    params.for_each([&](std::span<const std::uint16_t> param) {
        const std::uint16_t mode = param.empty() ? 0 : param[0];
        if (!dec) {
            if (mode == 4) grid_.set_insert_mode(on);
            if (mode == 20) newline_mode_ = on;
            return;
        }
        switch (mode) {
            case 1: grid_.set_application_cursor(on); break;
            case 6: grid_.set_origin_mode(on); break;
            case 7: grid_.set_autowrap(on); break;
            case 25: grid_.set_cursor_visible(on); break;
            case 47:
            case 1047:
                if (on) {
                    grid_.enter_alt_screen();
                } else {
                    grid_.exit_alt_screen();
                }
                break;
            case 1048:
                if (on) {
                    grid_.save_cursor();
                } else {
                    grid_.restore_cursor();
                }
                break;
            case 1049:
                if (on) {
                    // The order mirrors the way back: the cursor is saved before the switch to the
                    // alternate screen and restored after leaving it.
                    grid_.save_cursor();
                    grid_.enter_alt_screen();
                } else {
                    grid_.exit_alt_screen(false);
                    grid_.restore_cursor();
                }
                break;
            case 66: grid_.set_application_keypad(on); break;
            default: break;  // mouse and focus reports, bracketed paste, blinking, ...: not acted on
        }
    });
}

void Sink::csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates, bool /*ignore*/,
                        unsigned char final_byte) {
    // A missing parameter and an explicit 0 both come out as 0, and each command below picks its
    // own default from that.
    const auto first_of = [&](std::size_t index) -> std::uint64_t {
        const auto p = params.param(index);
        return p.empty() ? 0 : p[0];
    };
    // A private marker ("<", "=", ">" or "?") comes first among the intermediate bytes.
    unsigned char marker = 0;
    // The marker is taken off so that what is left are true intermediates. For "CSI ?25h" nothing
    // is left, and the command reaches the "?" switch below.
    if (!intermediates.empty() && intermediates[0] >= 0x3C && intermediates[0] <= 0x3F) {
        marker = intermediates[0];
        intermediates = intermediates.subspan(1);
    }
    const std::uint64_t p0 = first_of(0);
    // For counts, where 0 or nothing means one: "CSI A" and "CSI 0A" both move up one row. Erase
    // commands use p0 instead, since 0 is a choice of its own there.
    const std::uint64_t n = p0 == 0 ? 1 : p0;
    // Turns a position counted from 1 into one counted from 0. Zero stays 0, as subtracting from
    // it would wrap to a huge unsigned number.
    const auto as_index = [](std::uint64_t v) { return v == 0 ? 0 : v - 1; };

    // Returns even when nothing matched, so that a final byte is not misread: "CSI 2 SP @" must
    // not insert two characters as "CSI 2 @" does.
    if (!intermediates.empty()) {
        if (marker == 0 && intermediates.size() == 1 && intermediates[0] == '!' && final_byte == 'p') {
            grid_.soft_reset();
            newline_mode_ = false;
        }
        return;  // cursor style, mode requests, ...: not acted on
    }
    if (marker == '?') {
        switch (final_byte) {
            case 'h': set_modes(params, true, true); break;
            case 'l': set_modes(params, true, false); break;
            case 'J': grid_.erase_in_display(p0); break;  // selective erase: nothing is protected
            case 'K': grid_.erase_in_line(p0); break;
            case 'n':
                if (p0 == 6) {
                    // The private query is answered in the private form, so the asker can tell the
                    // two reports apart.
                    reply("\x1b[?" + position_report());
                }
                break;
            default: break;
        }
        return;
    }
    // Without this return "CSI > c" would get the answer meant for "CSI c", and "CSI > 4;2m" would
    // change the pen.
    if (marker != 0) return;  // secondary attributes, key modifier settings, ...: not acted on

    switch (final_byte) {
        case '@': grid_.insert_chars(n); break;
        case 'A': grid_.cursor_up(n); break;
        case 'B':
        case 'e': grid_.cursor_down(n); break;
        case 'C':
        case 'a': grid_.cursor_forward(n); break;
        case 'D': grid_.cursor_backward(n); break;
        case 'E':
            grid_.cursor_down(n);
            grid_.carriage_return();
            break;
        case 'F':
            grid_.cursor_up(n);
            grid_.carriage_return();
            break;
        case 'G':
        case '`': grid_.cursor_to_column(as_index(p0)); break;
        case 'H':
        // The row comes first: "CSI 5;10H" goes to row 4, column 9, and a bare "CSI H" to the top
        // left corner.
        case 'f': grid_.cursor_position(as_index(p0), as_index(first_of(1))); break;
        case 'd': grid_.cursor_to_row(as_index(p0)); break;
        case 'I': grid_.tab_forward(n); break;
        case 'Z': grid_.tab_backward(n); break;
        case 'J': grid_.erase_in_display(p0); break;
        case 'K': grid_.erase_in_line(p0); break;
        case 'L': grid_.insert_lines(n); break;
        case 'M': grid_.delete_lines(n); break;
        case 'P': grid_.delete_chars(n); break;
        case 'S': grid_.scroll_up(n); break;
        case 'T':
            if (params.param(1).empty()) grid_.scroll_down(n);  // with more, a mouse highlight request
            break;
        case 'X': grid_.erase_chars(n); break;
        case 'b': grid_.repeat_last(n); break;
        case 'g': grid_.clear_tab_stop(p0); break;
        case 'h': set_modes(params, false, true); break;
        case 'l': set_modes(params, false, false); break;
        case 'm': select_graphic_rendition(params); break;
        case 'n':
            if (p0 == 5) {
                reply("\x1b[0n");
            } else if (p0 == 6) {
                reply("\x1b[" + position_report());
            }
            break;
        case 'c':
            // As xterm answers as a VT100 with advanced video.
            if (p0 == 0) reply("\x1b[?1;2c");
            break;
        case 'r': {
            const std::uint64_t bottom = first_of(1);
            // A missing bottom means the last row: with 24 rows "CSI r" gives 0 to 23, and "CSI
            // 3;10r" gives 2 to 9.
            grid_.set_scroll_region(as_index(p0), bottom == 0 ? grid_.rows() - 1 : bottom - 1);
            break;
        }
        case 's': grid_.save_cursor(); break;
        case 'u': grid_.restore_cursor(); break;
        default: break;
    }
}

void Sink::select_graphic_rendition(const CsiParams& params) {
    // Colons and semicolons separate numbers alike here.
    const std::size_t count = params.value_count();
    // "CSI m" without numbers is a full reset, the same as "CSI 0m".
    if (count == 0) {
        grid_.set_pen(Pen{});
        return;
    }
    // Changes are made to a copy that is stored once at the end, so codes not named in the
    // sequence keep their present state.
    Pen pen = grid_.pen();
    std::size_t i = 0;
    while (i < count) {
        const std::uint16_t code = params.value(i);
        switch (code) {
            case 0: pen = Pen{}; break;
            case 1: pen.bold = true; break;
            case 2: pen.dim = true; break;
            case 3: pen.italic = true; break;
            case 4: pen.underline = true; break;
            case 7: pen.reverse = true; break;
            case 21: pen.underline = true; break;
            // Bold and dim share this one off code, so both are cleared.
            case 22: pen.bold = false; pen.dim = false; break;
            case 23: pen.italic = false; break;
            case 24: pen.underline = false; break;
            case 27: pen.reverse = false; break;
            case 39: pen.fg = Color{}; break;
            case 49: pen.bg = Color{}; break;
            case 38:
            case 48: {
                // An extended colour takes its operands from the numbers that follow:
                // "38;2;255;128;0" uses five and "48;5;196" three. When operands are missing, just
                // the code and the mode are skipped and the rest are read as codes of their own,
                // so "38;2;1" sets bold.
                Color& target = code == 38 ? pen.fg : pen.bg;
                if (i + 1 >= count) {
                    i += 1;
                    continue;
                }
                const std::uint16_t mode = params.value(i + 1);
                if (mode == 2) {
                    if (i + 4 < count) {
                        // The casts keep the low eight bits, so a component of 300 becomes 44.
                        target = Color::rgb(static_cast<std::uint8_t>(params.value(i + 2)),
                                            static_cast<std::uint8_t>(params.value(i + 3)),
                                            static_cast<std::uint8_t>(params.value(i + 4)));
                        i += 5;
                    } else {
                        i += 2;
                    }
                } else if (mode == 5) {
                    if (i + 2 < count) {
                        target = Color::ansi256(static_cast<std::uint8_t>(params.value(i + 2)));
                        i += 3;
                    } else {
                        i += 2;
                    }
                } else {
                    i += 2;
                }
                // The index has already moved past the operands, so the increment at the end of
                // the loop must be skipped.
                continue;
            }
            default:
                if (code >= 30 && code <= 37) {
                    pen.fg = Color::ansi16(static_cast<std::uint8_t>(code - 30));
                } else if (code >= 90 && code <= 97) {
                    // Bright colours follow the eight normal ones: 90 becomes 8 and 97 becomes 15.
                    // The background codes 100 to 107 land on the same range by subtracting 92.
                    pen.fg = Color::ansi16(static_cast<std::uint8_t>(code - 82));
                } else if (code >= 40 && code <= 47) {
                    pen.bg = Color::ansi16(static_cast<std::uint8_t>(code - 40));
                } else if (code >= 100 && code <= 107) {
                    pen.bg = Color::ansi16(static_cast<std::uint8_t>(code - 92));
                }
                break;
        }
        ++i;
    }
    grid_.set_pen(pen);
}

std::optional<std::string> decode_cwd_url(std::string_view url) {
    constexpr std::string_view kScheme = "file://";
    if (!util::valid_utf8(url) || !url.starts_with(kScheme)) return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view path = rest.substr(slash);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it is, so "/50%" stays "/50%",
        // while "%2F" becomes 2 * 16 + 15 = 47, a slash.
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    // The input was valid UTF-8, but escapes such as "%FF" can produce bytes that are not, so the
    // result is converted once more.
    return util::utf8_lossy(decoded);
}

void Sink::osc_dispatch(const OscParams& params, bool /*bell_terminated*/) {
    // The command number must be exactly one character, which keeps longer numbers such as 10 or
    // 52 from being taken for their first digit.
    if (params.size() == 0 || params[0].size() != 1) return;
    const char kind = params[0][0];
    if (kind == '0' || kind == '2') {
        if (params.size() < 2) return;
        // A newer title replaces one still waiting, so just the latest is kept.
        pending_title_ = util::utf8_lossy(params[1]);
    } else if (kind == '7') {
        if (params.size() < 2) return;
        // A URL that cannot be decoded leaves a directory already waiting in place.
        if (auto cwd = decode_cwd_url(params[1])) pending_cwd_ = std::move(*cwd);
    }
}

}  // namespace velkor::term
