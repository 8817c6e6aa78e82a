// The terminal's picture: plain values that the engine produces after every feed, the controller
// publishes and the renderer, the view and the overlays draw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::ui::terminal {

// A colour as the core describes it; parsed once from the core's colour text.
struct TerminalColor {
    enum class Kind : std::uint8_t { defaultColor, ansi16, ansi256, rgb };
    Kind kind = Kind::defaultColor;
    std::uint8_t index = 0;  // ansi16 / ansi256
    std::uint8_t r = 0, g = 0, b = 0;

    static TerminalColor defaultColor() { return {}; }
    static TerminalColor ansi16(std::uint8_t i) { return {Kind::ansi16, i, 0, 0, 0}; }
    static TerminalColor ansi256(std::uint8_t i) { return {Kind::ansi256, i, 0, 0, 0}; }
    static TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::rgb, 0, r, g, b}; }
    // Never fails: text it does not accept is the default colour.
    static TerminalColor parsing(std::string_view text);

    bool operator==(const TerminalColor&) const = default;
};

struct TerminalCellModel {
    std::string text;
    TerminalColor fg;
    TerminalColor bg;
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    std::uint8_t width = 1;

    bool hasGlyph() const;
    bool operator==(const TerminalCellModel&) const = default;
};

struct TerminalRowModel {
    std::vector<TerminalCellModel> cells;
    bool wrapped = false;
    std::uint64_t generationId = 0;
    bool operator==(const TerminalRowModel&) const = default;
};

struct CellPos {
    std::int64_t row = 0;
    std::int64_t col = 0;
    bool operator==(const CellPos&) const = default;
};

struct TerminalSelectionRange {
    std::int64_t anchorRow = 0;
    std::int64_t anchorCol = 0;
    std::int64_t headRow = 0;
    std::int64_t headCol = 0;

    struct Ordered {
        CellPos start;
        CellPos end;
    };
    Ordered normalized() const;
    bool operator==(const TerminalSelectionRange&) const = default;
};

struct TerminalSnapshot {
    std::vector<TerminalRowModel> rows;
    std::int64_t cursorRow = 0;
    std::int64_t cursorCol = 0;
    bool cursorVisible = true;
    std::optional<std::string> cwd;
    std::optional<std::string> backgroundPath;
    std::optional<TerminalSelectionRange> selection;
    // The key modes the program asked for: arrows as application cursor keys, the keypad in
    // application mode.
    bool applicationCursor = false;
    bool applicationKeypad = false;

    static const TerminalSnapshot& empty();
    bool operator==(const TerminalSnapshot&) const = default;
};

struct TerminalViewportInfo {
    std::int64_t startRow = 0;
    std::int64_t visibleRows = 0;
    std::int64_t totalRows = 0;
    std::int64_t cols = 0;
    double cellWidth = 0;
    double cellHeight = 0;

    static const TerminalViewportInfo& empty();
    bool operator==(const TerminalViewportInfo&) const = default;
};

}  // namespace velkor::ui::terminal
