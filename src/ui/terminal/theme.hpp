// The terminal's colours and the resolution of a cell colour into four floats for the GPU.
#pragma once

#include "ui/terminal/picture.hpp"

#include <array>

namespace velkor::ui::terminal {

struct RGBA {
    float r = 0, g = 0, b = 0, a = 0;
    bool operator==(const RGBA&) const = default;
};

struct VelkorTheme {
    RGBA defaultForeground;
    RGBA defaultBackground;
    RGBA cursor;
    RGBA cursorText;
    std::array<RGBA, 16> ansi;

    VelkorTheme();
    static const VelkorTheme& shared();

    RGBA foreground(const TerminalColor& color, bool dim) const;
    RGBA background(const TerminalColor& color) const;

private:
    RGBA resolve(const TerminalColor& color, const RGBA& fallback) const;
};

}  // namespace velkor::ui::terminal
