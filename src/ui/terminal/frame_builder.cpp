/*
 * Turns a terminal snapshot into one triangle list in clip space. It picks the rows in view from
 * the scroll offset, sorts each cell's quads into separate lists for backgrounds, cursor, glyphs
 * and cursor glyph, and joins these in paint order. Glyph lookups can rasterise into the atlas and
 * even restart it, so the atlas has to be uploaded after the frame is built and before it is
 * drawn.
 */
#include "ui/terminal/frame_builder.hpp"

#include "ui/terminal/debug_log.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::ui::terminal {
namespace {

// Converts pixel rectangles, with the origin at the top left, to clip space, where y points up.
// With W = 800 and H = 600, the pixel (200, 150) becomes (-0.5, 0.5). Each rectangle gives six
// vertices, two triangles sharing the diagonal from top right to bottom left.
struct Quads {
    float W, H;
    void add(std::vector<TVertex>& out, float x0, float y0, float x1, float y1, RGBA c, float mode,
             float u0 = 0, float v0 = 0, float u1 = 0, float v1 = 0) const {
        auto cx = [&](float x) { return 2.0f * x / W - 1.0f; };
        auto cy = [&](float y) { return 1.0f - 2.0f * y / H; };
        const TVertex tl{cx(x0), cy(y0), u0, v0, c.r, c.g, c.b, c.a, mode};
        const TVertex tr{cx(x1), cy(y0), u1, v0, c.r, c.g, c.b, c.a, mode};
        const TVertex bl{cx(x0), cy(y1), u0, v1, c.r, c.g, c.b, c.a, mode};
        const TVertex br{cx(x1), cy(y1), u1, v1, c.r, c.g, c.b, c.a, mode};
        out.insert(out.end(), {tl, tr, bl, tr, br, bl});
    }
};

}  // namespace

// Returns rows first, then columns. Partly fitting cells are not counted: a width of 805 with
// cells of 10 gives 80 columns.
std::pair<std::int64_t, std::int64_t> gridSize(const GlyphSource& atlas, double pixelWidth, double pixelHeight) {
    const auto w = static_cast<std::int64_t>(std::trunc(pixelWidth));
    const auto h = static_cast<std::int64_t>(std::trunc(pixelHeight));
    return {std::max<std::int64_t>(h / atlas.cellPxHeight(), 1), std::max<std::int64_t>(w / atlas.cellPxWidth(), 1)};
}

FrameGeometry buildFrame(const TerminalSnapshot& snap, std::int64_t scrollOffset, float W, float H, GlyphSource& atlas,
                         const VelkorTheme& theme) {
    FrameGeometry frame;
    // W and H are divisors below; an empty drawable gets no vertices and a default viewport.
    if (W <= 0 || H <= 0) {
        if (debugLogEnabled())
            debugLog("render skipped dw=" + std::to_string(W) + " dh=" + std::to_string(H) + " drawableNil=" +
                     (std::min(W, H) <= 0 ? "true" : "false") + "\n");
        return frame;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Read before the first glyph lookup, so that a restart anywhere in this pass shows up as
        // a changed number at the end.
        const std::uint64_t generation = atlas.generation();
        frame.vertices.clear();
        const float cw = static_cast<float>(atlas.cellPxWidth());
        const float ch = static_cast<float>(atlas.cellPxHeight());
        const auto visible = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(H / ch)), 1);
        const auto total = static_cast<std::int64_t>(snap.rows.size());
        // The offset counts rows back from the newest. With 100 rows, 24 visible and offset 10,
        // the view starts at 76 - 10 = 66; an offset of 500 is cut to 76 and starts at row 0. With
        // fewer rows than fit, maxStart is negative, the offset is ignored and s becomes 0.
        const std::int64_t maxStart = total - visible;
        const std::int64_t offset = (maxStart >= 0 && scrollOffset >= 0) ? std::min(scrollOffset, maxStart) : 0;
        const std::int64_t startRow = maxStart - offset;
        const auto cols = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(W / cw)), 1);
        const std::int64_t s = std::max<std::int64_t>(startRow, 0);
        // Rows in view, plus the one partly shown below them.
        const std::int64_t endRow = std::min(total, s + visible + 1);
        std::vector<TVertex> B, C, G, D;
        B.reserve(static_cast<std::size_t>(visible) * 80 * 6);
        G.reserve(static_cast<std::size_t>(visible) * 80 * 6);
        const float t = std::max(ch * 0.06f, 1.0f);
        const Quads q{W, H};
        for (std::int64_t r = s; r < endRow; ++r) {
            const auto& row = snap.rows[static_cast<std::size_t>(r)];
            const float top = ch * static_cast<float>(r - s);
            const float bottom = top + ch;
            for (std::size_t j = 0; j < row.cells.size(); ++j) {
                const auto& cell = row.cells[j];
                // A cell of width 0 draws nothing, but j still advances, so the cells after it
                // keep their columns.
                if (cell.width == 0) continue;
                const int w = cell.width == 2 ? 2 : 1;
                const float x0 = cw * static_cast<float>(j);
                if (x0 >= W) break;  // nothing right of the drawable
                const float x1 = x0 + cw * static_cast<float>(w);
                const RGBA fg = theme.foreground(cell.fg, cell.dim);
                const RGBA bg = theme.background(cell.bg);
                RGBA glyph;
                if (cell.reverse) {
                    q.add(B, x0, top, x1, bottom, RGBA{fg.r, fg.g, fg.b, 1.0f}, 0);
                    // Reverse video paints the glyph in the background colour. The default
                    // background is replaced by ansi[0], and other colours are made opaque, so the
                    // glyph stays visible on the filled cell.
                    glyph = cell.bg == TerminalColor::defaultColor() ? theme.ansi[0] : RGBA{bg.r, bg.g, bg.b, 1.0f};
                } else {
                    if (bg.a > 0.001f) q.add(B, x0, top, x1, bottom, bg, 0);
                    glyph = fg;
                }
                // Comes before the blank-text test, so underlined spaces get their line too.
                if (cell.underline) q.add(B, x0, bottom - t, x1, bottom, glyph, 0);
                if (cell.text.empty() || cell.text == " " || (cell.text.size() == 1 && cell.text[0] == '\0')) continue;
                if (auto e = atlas.glyphEntry(cell.text, cell.bold, cell.italic, w))
                    q.add(G, x0, top, x0 + cw * static_cast<float>(e->widthCells), bottom, glyph, 1, e->uMin, e->vMin,
                          e->uMax, e->vMax);
            }
        }
        // There is no test against the lower edge of the view: when scrolled back, a cursor
        // further down gets a y beyond H and is clipped.
        if (snap.cursorVisible && s <= snap.cursorRow && snap.cursorRow < total) {
            const float x = cw * static_cast<float>(snap.cursorCol);
            const float y = ch * static_cast<float>(snap.cursorRow - s);
            q.add(C, x, y, x + cw, y + ch, theme.cursor, 0);
            const auto& row = snap.rows[static_cast<std::size_t>(snap.cursorRow)];
            if (snap.cursorCol >= 0 && snap.cursorCol < static_cast<std::int64_t>(row.cells.size())) {
                const auto& cell = row.cells[static_cast<std::size_t>(snap.cursorCol)];
                if (cell.hasGlyph()) {
                    if (auto e = atlas.glyphEntry(cell.text, cell.bold, cell.italic, cell.width == 2 ? 2 : 1))
                        q.add(D, x, y, x + cw * static_cast<float>(e->widthCells), y + ch, theme.cursorText, 1,
                              e->uMin, e->vMin, e->uMax, e->vMax);
                }
            }
        }
        frame.vertices.reserve(B.size() + C.size() + G.size() + D.size());
        // List order is paint order: the cursor block covers backgrounds, glyphs go over both, and
        // the glyph under the cursor is painted again last in the cursor text colour.
        for (auto* list : {&B, &C, &G, &D}) frame.vertices.insert(frame.vertices.end(), list->begin(), list->end());
        const double scale = atlas.scale() > 0 ? atlas.scale() : 1.0;
        frame.viewport = TerminalViewportInfo{s, visible, total, cols, cw / scale, ch / scale};
        // The atlas started over while this frame was built: the entries taken before are stale.
        if (atlas.generation() == generation) break;
    }
    return frame;
}

}  // namespace velkor::ui::terminal
