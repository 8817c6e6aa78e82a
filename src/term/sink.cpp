#include "term/sink.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace velkor::term {
namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Sink::csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates, bool /*ignore*/,
                        unsigned char final_byte) {
    const auto first_of = [&](std::size_t index) -> std::uint64_t {
        const auto p = params.param(index);
        return p.empty() ? 0 : p[0];
    };
    const std::uint64_t p0 = first_of(0);
    const std::uint64_t n = p0 == 0 ? 1 : p0;
    // The rows are the committed lines and the current line, which is the last one.
    const std::uint64_t rows = grid_.scrollback().size() + 1;

    switch (final_byte) {
        case 'A':
            grid_.cursor_up(n);
            break;
        case 'B':
            grid_.cursor_down(n, rows);
            break;
        case 'C':
            grid_.cursor_forward(n, grid_.cols());
            break;
        case 'D':
            grid_.cursor_backward(n);
            break;
        case 'E':
            grid_.cursor_next_line(n, rows);
            break;
        case 'F':
            grid_.cursor_previous_line(n);
            break;
        case 'G':
            grid_.cursor_horizontal_absolute(sat_sub(p0, 1));
            break;
        case 'H':
        case 'f':
            grid_.cursor_position(p0, first_of(1), rows, grid_.cols());
            break;
        case 'J':
            if (p0 == 2 || p0 == 3) grid_.erase_display();
            break;
        case 'K':
            if (p0 == 0) {
                grid_.erase_line_forward();
            } else if (p0 == 1) {
                grid_.erase_line_backward();
            } else if (p0 == 2) {
                grid_.clear_current_line();
            }
            break;
        case 'h':
        case 'l':
            if (intermediates.size() == 1 && intermediates[0] == '?') {
                const bool on = final_byte == 'h';
                if (p0 == 1) {
                    grid_.set_application_cursor(on);
                } else if (p0 == 25) {
                    grid_.set_cursor_visible(on);
                }
            }
            break;
        case 'm':
            select_graphic_rendition(params);
            break;
        default:
            break;
    }
}

void Sink::select_graphic_rendition(const CsiParams& params) {
    // Colons and semicolons separate numbers alike here.
    const std::size_t count = params.value_count();
    if (count == 0) {
        grid_.set_pen(Pen{});
        return;
    }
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
            case 22: pen.bold = false; pen.dim = false; break;
            case 23: pen.italic = false; break;
            case 24: pen.underline = false; break;
            case 27: pen.reverse = false; break;
            case 39: pen.fg = Color{}; break;
            case 49: pen.bg = Color{}; break;
            case 38:
            case 48: {
                Color& target = code == 38 ? pen.fg : pen.bg;
                if (i + 1 >= count) {
                    i += 1;
                    continue;
                }
                const std::uint16_t mode = params.value(i + 1);
                if (mode == 2) {
                    if (i + 4 < count) {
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
                continue;
            }
            default:
                if (code >= 30 && code <= 37) {
                    pen.fg = Color::ansi16(static_cast<std::uint8_t>(code - 30));
                } else if (code >= 90 && code <= 97) {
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
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return util::utf8_lossy(decoded);
}

void Sink::osc_dispatch(const OscParams& params, bool /*bell_terminated*/) {
    if (params.size() == 0 || params[0].size() != 1) return;
    const char kind = params[0][0];
    if (kind == '0' || kind == '2') {
        if (params.size() < 2) return;
        pending_title_ = util::utf8_lossy(params[1]);
    } else if (kind == '7') {
        if (params.size() < 2) return;
        if (auto cwd = decode_cwd_url(params[1])) pending_cwd_ = std::move(*cwd);
    }
}

}  // namespace velkor::term
