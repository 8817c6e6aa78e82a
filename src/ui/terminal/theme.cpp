/*
 * Turns a cell's colour into four floats from 0 to 1, using a fixed palette of 16 colours and
 * computing the remaining 240 of the 256. foreground() and background() both go through resolve()
 * and differ in the fallback they hand it for default-coloured cells. The palette is built once in
 * the constructor, and shared() gives out one constant instance of it.
 */
#include "ui/terminal/theme.hpp"

namespace velkor::ui::terminal {
namespace {

// Splits 0xRRGGBB into its bytes: 0xe0a03a gives 224, 160 and 58, each divided by 255.
constexpr RGBA hex(unsigned rgb, float alpha = 1.0f) {
    return RGBA{static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

}  // namespace

VelkorTheme::VelkorTheme()
    : defaultForeground(hex(0xc8c8c0)),
      defaultBackground(RGBA{0, 0, 0, 0}),
      cursor(hex(0xe0a03a, 0.85f)),
      cursorText(hex(0x1a1b1e)),
      ansi{hex(0x1a1b1e), hex(0xe05252), hex(0x7fb069), hex(0xe0a03a), hex(0x5a8fc0), hex(0xb57edc),
           hex(0x56b6c2), hex(0xc8c8c0), hex(0x3a3b40), hex(0xff6b6b), hex(0x98d67f), hex(0xffce54),
           hex(0x7fb0e0), hex(0xd6a6f0), hex(0x7fd6e0), hex(0xf0f0e8)} {}

const VelkorTheme& VelkorTheme::shared() {
    static const VelkorTheme theme;
    return theme;
}

RGBA VelkorTheme::resolve(const TerminalColor& c, const RGBA& fallback) const {
    switch (c.kind) {
    case TerminalColor::Kind::ansi16:
        // The mask keeps the index within the 16 entries.
        return ansi[c.index & 0x0F];
    case TerminalColor::Kind::ansi256: {
        const int n = c.index;
        if (n < 16) return ansi[static_cast<std::size_t>(n)];
        if (n < 232) {
            // The colour cube counts in base 6, red first. Index 110 gives i = 94, so the steps
            // are 2, 3 and 4 and the colour is 135, 175, 215.
            const int i = n - 16;
            return RGBA{static_cast<float>(kCubeLevels[i / 36]) / 255.0f,
                        static_cast<float>(kCubeLevels[(i % 36) / 6]) / 255.0f,
                        static_cast<float>(kCubeLevels[i % 6]) / 255.0f, 1.0f};
        }
        // The grey ramp runs from 8 at index 232 to 238 at index 255.
        const float v = static_cast<float>(8 + 10 * (n - 232)) / 255.0f;
        return RGBA{v, v, v, 1.0f};
    }
    case TerminalColor::Kind::rgb:
        return RGBA{static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                    static_cast<float>(c.b) / 255.0f, 1.0f};
    case TerminalColor::Kind::defaultColor:
        break;
    }
    return fallback;
}

RGBA VelkorTheme::foreground(const TerminalColor& color, bool dim) const {
    RGBA out = resolve(color, defaultForeground);
    if (dim) {
        // Dimming darkens the colour channels only; alpha stays, so dim text does not turn
        // translucent.
        out.r *= 0.6f;
        out.g *= 0.6f;
        out.b *= 0.6f;
    }
    return out;
}

RGBA VelkorTheme::background(const TerminalColor& color) const { return resolve(color, defaultBackground); }

}  // namespace velkor::ui::terminal
