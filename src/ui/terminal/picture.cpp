/*
 * Turns the core's colour text into colour values and answers small questions about the terminal's
 * picture values. Colour parsing tries the fixed word first, then the two indexed forms, then the
 * three-part form; the forms with numbers share one strict reader. The rest tells whether a cell's
 * text has something to show, puts the ends of a selection in reading order and hands out shared
 * empty values.
 */
#include "ui/terminal/picture.hpp"

#include <algorithm>

namespace velkor::ui::terminal {
namespace {

// One or more ASCII digits with an optional single sign; 0..255; "-" only with the value 0.
std::optional<std::uint8_t> readNumber(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so value never exceeds 2559 (255 * 10 + 9) and a long run of
        // digits cannot overflow it.
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

TerminalColor TerminalColor::parsing(std::string_view text) {
    if (text == "default") return defaultColor();
    if (text.starts_with("ansi16:")) {
        if (auto n = readNumber(text.substr(7))) return ansi16(*n);
    }
    if (text.starts_with("ansi256:")) {
        if (auto n = readNumber(text.substr(8))) return ansi256(*n);
    }
    if (text.size() >= 5 && text.starts_with("rgb(") && text.ends_with(")")) {
        std::string_view inner = text.substr(4, text.size() - 5);
        std::vector<std::string_view> pieces;
        std::size_t pos = 0;
        // Empty pieces are skipped, so "1,,2,3" still gives three. For the last piece comma is set
        // to the end of inner, and pos one past it ends the loop.
        while (pos <= inner.size()) {
            std::size_t comma = inner.find(',', pos);
            if (comma == std::string_view::npos) comma = inner.size();
            if (comma > pos) pieces.push_back(inner.substr(pos, comma - pos));
            pos = comma + 1;
        }
        if (pieces.size() == 3) {
            std::uint8_t v[3];
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                auto piece = trimSpaceTab(pieces[static_cast<std::size_t>(i)]);
                auto n = piece.empty() ? std::nullopt : readNumber(piece);
                if (n) v[i] = *n; else ok = false;
            }
            if (ok) return rgb(v[0], v[1], v[2]);
        }
    }
    return defaultColor();
}

bool TerminalCellModel::hasGlyph() const {
    if (width == 0 || text.empty()) return false;
    if (text == " ") return false;
    if (text.size() == 1 && text[0] == '\0') return false;
    return true;
}

TerminalSelectionRange::Ordered TerminalSelectionRange::normalized() const {
    // On different rows each column stays with its row: anchor (5,2) and head (3,9) give start
    // (3,9) and end (5,2). Only within one row are the columns themselves compared.
    if (anchorRow < headRow) return {{anchorRow, anchorCol}, {headRow, headCol}};
    if (anchorRow > headRow) return {{headRow, headCol}, {anchorRow, anchorCol}};
    return {{anchorRow, std::min(anchorCol, headCol)}, {anchorRow, std::max(anchorCol, headCol)}};
}

const TerminalSnapshot& TerminalSnapshot::empty() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const TerminalSnapshot value{};
    return value;
}

const TerminalViewportInfo& TerminalViewportInfo::empty() {
    static const TerminalViewportInfo value{};
    return value;
}

}  // namespace velkor::ui::terminal
