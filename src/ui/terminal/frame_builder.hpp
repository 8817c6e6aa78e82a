// The vertices of one terminal frame, built on the CPU: cell backgrounds, underlines, glyphs and
// the cursor as one triangle list for a single draw call. Only the rows in view are built.
#pragma once

#include "ui/terminal/glyph_atlas.hpp"
#include "ui/terminal/picture.hpp"
#include "ui/terminal/theme.hpp"

#include <vector>

namespace velkor::ui::terminal {

// Nine floats, no padding: clip-space position, atlas coordinates, colour, mode (0 flat, 1 glyph).
struct TVertex {
    float px, py, u, v, r, g, b, a, mode;
};
static_assert(sizeof(TVertex) == 36);

struct FrameGeometry {
    std::vector<TVertex> vertices;
    TerminalViewportInfo viewport;
};

// Builds the frame for a drawable of W x H device pixels. The viewport's cell size is the cell's
// pixel size divided by the atlas's scale, so that hit-testing and overlays (in logical units)
// line up with the drawn cells at every display scale.
FrameGeometry buildFrame(const TerminalSnapshot& snapshot, std::int64_t scrollOffset, float W, float H,
                         GlyphSource& atlas, const VelkorTheme& theme = VelkorTheme::shared());

// Rows and columns that fit a drawable of the given pixel size (each at least 1).
std::pair<std::int64_t, std::int64_t> gridSize(const GlyphSource& atlas, double pixelWidth, double pixelHeight);

}  // namespace velkor::ui::terminal
