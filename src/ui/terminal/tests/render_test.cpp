// The atlas packer, vertex building without GL, overlay geometry and the identicon grid.
#include "ui/terminal/frame_builder.hpp"
#include "ui/terminal/glyph_atlas.hpp"
#include "ui/terminal/identicon.hpp"
#include "ui/terminal/terminal_view.hpp"

#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

using testing::rowOf;

// A glyph source with fixed 10 x 20 pixel cells at a chosen scale; every glyph has an entry.
class StubGlyphs : public GlyphSource {
public:
    explicit StubGlyphs(double scale = 1.0) : scale_(scale) {}
    int cellPxWidth() const override { return 10; }
    int cellPxHeight() const override { return 20; }
    double scale() const override { return scale_; }
    // The returned entry is never empty, so a missing glyph cannot change the vertex counts the
    // tests check. Width 0 becomes 1.
    std::optional<GlyphEntry> glyphEntry(const std::string& text, bool, bool, int w) override {
        ++lookups;
        last = text;
        return GlyphEntry{0.1f, 0.2f, 0.3f, 0.4f, std::max(1, w)};
    }
    int lookups = 0;
    std::string last;
    double scale_;
};

TEST(ShelfPackerTest, PlacesOnShelvesAndFillsUp) {
    ShelfPacker p(2048);
    auto first = p.place(16, 32);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, QPoint(1, 1));
    // The cursor moves past the glyph and a one-pixel gap: 1 + 16 + 1 = 18.
    EXPECT_EQ(p.cursorX(), 18);
    // Exactly fitting the shelf's end, then one pixel more moves to a new shelf.
    ShelfPacker q(2048);
    ASSERT_EQ(q.place(2046 - 1 - 1, 10), QPoint(1, 1));  // x + w + 1 == 2047
    auto fits = q.place(0, 10);  // cursorX 2047: 2047 + 0 + 1 == 2048 still fits
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->y(), 1);
    auto next = q.place(1, 10);
    ASSERT_TRUE(next);
    // The new shelf starts below the tallest glyph of the first and its gap: y = 1 + 10 + 1 = 12.
    EXPECT_EQ(*next, QPoint(1, 12));
    ShelfPacker r(100);
    EXPECT_TRUE(r.place(10, 98));   // 1 + 98 + 1 == 100
    // With 90 more pixels the first shelf would end at 12 + 90 + 1 = 103, past 100, and a second
    // one would have to start at y = 100. That failure is what makes full() true.
    EXPECT_FALSE(r.place(90, 99));  // new shelf would not fit
    EXPECT_TRUE(r.full());
}

TEST(GlyphAtlasTest, KeysStylesAndStartsOverWhenFull) {
    GlyphAtlas atlas(13.0, 1.0);
    // The key is the text, a 0x01 byte, then digits for bold, italic and width. The literal is
    // split because "\x01101" would be read as one long hex escape.
    EXPECT_EQ(GlyphAtlas::cacheKey("A", true, false, 1), std::string("A\x01" "101"));
    auto regular = atlas.glyphEntry("A", false, false, 1);
    auto bold = atlas.glyphEntry("A", true, false, 1);
    auto wide = atlas.glyphEntry("A", false, false, 2);
    auto zero = atlas.glyphEntry("A", false, false, 0);
    ASSERT_TRUE(regular && bold && wide && zero);
    EXPECT_NE(*regular, *bold);
    // A wide glyph gets a slot two cells across, so its span in texture coordinates is twice the
    // regular one.
    EXPECT_NEAR((wide->uMax - wide->uMin), 2 * (regular->uMax - regular->uMin), 1e-6);
    EXPECT_EQ(zero->widthCells, 1);
    EXPECT_EQ(atlas.cachedGlyphs(), 4u);  // the width-0 key is its own
    // Some coverage was drawn for "A".
    const QImage& img = atlas.image();
    // The regular "A" was requested first, so its slot starts at (1, 1), just inside the one-pixel
    // margin. The loop scans exactly that cell.
    int inked = 0;
    for (int y = 1; y < 1 + atlas.cellPxHeight(); ++y)
        for (int x = 1; x < 1 + atlas.cellPxWidth(); ++x) inked += img.pixelColor(x, y).red() > 0;
    EXPECT_GT(inked, 5);
    EXPECT_EQ(GlyphAtlas(13.0, 0.5).cellPxWidth(), GlyphAtlas(13.0, 1.0).cellPxWidth());

    // A tiny texture fills after a few glyphs; the next new glyph starts the atlas over.
    GlyphAtlas small(13.0, 1.0);
    // The side is only three cell heights, too little for 26 letters. Each lookup must still
    // succeed, and the generation must rise, which is how a restart shows from outside.
    small.setPackerForTesting(3 * small.cellPxHeight());
    std::uint64_t gen = small.generation();
    for (char c = 'a'; c <= 'z'; ++c) ASSERT_TRUE(small.glyphEntry(std::string(1, c), false, false, 1)) << c;
    EXPECT_GT(small.generation(), gen);
}

TEST(FrameBuilderTest, GeometryOfRowsOffsetsAndCursor) {
    StubGlyphs glyphs;
    TerminalSnapshot snap;
    for (int i = 0; i < 100; ++i) snap.rows.push_back(rowOf("ab"));
    snap.cursorVisible = false;
    const float W = 800, H = 480;  // 80 x 24 cells
    auto f = buildFrame(snap, 0, W, H, glyphs);
    // The viewport lists first row, rows in view, total rows, columns and cell size. At offset 0
    // the last 24 of 100 rows show, so the first is 76. Offset 10 gives 66, while offsets beyond
    // either end are clamped to 0 and 76.
    EXPECT_EQ(f.viewport, (TerminalViewportInfo{76, 24, 100, 80, 10, 20}));
    EXPECT_EQ(buildFrame(snap, 10, W, H, glyphs).viewport.startRow, 66);
    EXPECT_EQ(buildFrame(snap, 1000, W, H, glyphs).viewport.startRow, 0);
    EXPECT_EQ(buildFrame(snap, -3, W, H, glyphs).viewport.startRow, 76);
    // Only rows in view (and the one below) are built: 2 glyphs per row.
    const auto scrolled = buildFrame(snap, 10, W, H, glyphs);
    // 24 rows in view plus one make 25, and each glyph is a quad of two triangles, so six
    // vertices.
    EXPECT_EQ(scrolled.vertices.size(), 25u * 2 * 6);

    TerminalSnapshot few;
    for (int i = 0; i < 5; ++i) few.rows.push_back(rowOf("x"));
    auto g = buildFrame(few, 0, W, H, glyphs);
    // With fewer rows than fit, the start stays at 0 instead of 5 - 24 = -19.
    EXPECT_EQ(g.viewport.startRow, 0);
    EXPECT_EQ(g.viewport.totalRows, 5);
    // Empty picture: nothing, not even the cursor; zero-size drawable: nothing at all.
    auto e = buildFrame(TerminalSnapshot{}, 0, W, H, glyphs);
    EXPECT_TRUE(e.vertices.empty());
    EXPECT_EQ(e.viewport.totalRows, 0);
    EXPECT_EQ(buildFrame(few, 0, 0, 0, glyphs).viewport, TerminalViewportInfo{});
}

TEST(FrameBuilderTest, CellColoursWideReverseUnderlineAndCursor) {
    StubGlyphs glyphs;
    const auto& theme = VelkorTheme::shared();
    TerminalSnapshot snap;
    TerminalRowModel row;
    TerminalCellModel wide{"\xe4\xb8\xad", {}, {}, false, false, false, false, false, 2};
    TerminalCellModel cont{"", {}, {}, false, false, false, false, false, 0};
    TerminalCellModel rev{"r", {}, {}, false, false, false, true, true, 1};
    TerminalCellModel blank{" ", {}, TerminalColor::ansi16(1), false, false, false, false, false, 1};
    // The width-0 cell takes column 1, so the reversed cell is in column 2 and the blank in column
    // 3, under the cursor. Neither the width-0 cell nor the space adds a glyph quad.
    row.cells = {wide, cont, rev, blank};
    snap.rows = {row};
    snap.cursorRow = 0;
    snap.cursorCol = 3;
    auto f = buildFrame(snap, 0, 200, 100, glyphs);
    // B: reverse background + its underline + blank's background; C: cursor block; G: wide + rev glyphs.
    ASSERT_EQ(f.vertices.size(), (3u + 1u + 2u) * 6);
    // The indexes below depend on the order of the quads, six vertices each: reverse background at
    // 0, underline at 6, the blank's background at 12, cursor at 18, wide glyph at 24.
    const TVertex& revBg = f.vertices[0];
    EXPECT_FLOAT_EQ(revBg.r, theme.defaultForeground.r);
    EXPECT_FLOAT_EQ(revBg.a, 1.0f);
    // Positions are in clip space, where y runs from 1 at the top to -1 at the bottom: 18.8 px of
    // 100 becomes 1 - 0.376 = 0.624.
    const TVertex& underline = f.vertices[6];
    EXPECT_FLOAT_EQ(underline.r, theme.ansi[0].r);  // reversed glyph colour
    // The underline band is 1.2 px at the bottom of the 20 px cell: y from 18.8 to 20.
    EXPECT_NEAR(underline.py, 1.0f - 2.0f * 18.8f / 100.0f, 1e-5);
    const TVertex& cursor = f.vertices[18];
    EXPECT_FLOAT_EQ(cursor.r, theme.cursor.r);
    EXPECT_FLOAT_EQ(cursor.a, theme.cursor.a);
    const TVertex& wideGlyph = f.vertices[24];
    EXPECT_EQ(wideGlyph.mode, 1.0f);
    // The wide glyph spans two cells: x from 0 to 20 px of 200.
    EXPECT_NEAR(f.vertices[25].px, 2.0f * 20.0f / 200.0f - 1.0f, 1e-6);
}

TEST(FrameBuilderTest, ViewportCellSizeFollowsPixelsAtFractionalScales) {
    // The glyph cell is 10 x 20 device pixels, but the viewport reports logical units. With pixel
    // widths, the point at x = 60 tested below would land in column 6 instead of 7.
    StubGlyphs glyphs(1.25);
    TerminalSnapshot snap;
    snap.rows = {rowOf("abc")};
    auto f = buildFrame(snap, 0, 1000, 500, glyphs);
    EXPECT_DOUBLE_EQ(f.viewport.cellWidth, 8.0);  // 10 px / 1.25
    EXPECT_DOUBLE_EQ(f.viewport.cellHeight, 16.0);
    // Hit-testing the middle of logical cell 7 finds column 7.
    EXPECT_EQ(cellAtPoint(f.viewport, 100, QPointF(7 * 8.0 + 4, 4)).col, 7);
    // An area of zero still gives a grid of one cell, never zero columns or rows.
    EXPECT_EQ(gridSize(glyphs, 0, 0), (std::pair<std::int64_t, std::int64_t>{1, 1}));
}

TEST(OverlayTest, SelectionRectsAndScrollbarThumb) {
    // The view starts at row 10, so row 10 is drawn at y = 0. Cells are 8 x 16 and a full row is
    // 80 * 8 = 640 wide.
    const TerminalViewportInfo vp{10, 24, 1000, 80, 8, 16};
    EXPECT_TRUE(selectionRects(std::nullopt, vp).empty());
    EXPECT_TRUE(selectionRects(TerminalSelectionRange{10, 3, 10, 3}, vp).empty());
    auto one = selectionRects(TerminalSelectionRange{10, 3, 10, 8}, vp);
    ASSERT_EQ(one.size(), 1u);
    // Columns 3 up to but not including 8: x = 3 * 8 = 24, width 5 * 8 = 40.
    EXPECT_EQ(one[0], QRectF(24, 0, 40, 16));
    auto multi = selectionRects(TerminalSelectionRange{12, 0, 10, 4}, vp);  // head before anchor
    // Ordered, the range runs from row 10, column 4 to row 12, column 0. The end column is
    // exclusive, so row 12 adds no rectangle.
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0], QRectF(32, 0, 8 * 76, 16));
    EXPECT_EQ(multi[1], QRectF(0, 16, 640, 16));
    EXPECT_TRUE(selectionRects(TerminalSelectionRange{0, 0, 9, 5}, vp).empty());
    // The view covers rows 10 to 33, so a selection from row 34 starts just below it.
    EXPECT_TRUE(selectionRects(TerminalSelectionRange{34, 0, 40, 5}, vp).empty());
    EXPECT_TRUE(selectionRects(TerminalSelectionRange{10, 0, 10, 5}, TerminalViewportInfo{10, 24, 100, 80, 0, 16}).empty());

    const TerminalViewportInfo tall{0, 40, 1000, 80, 8, 16};
    // The thumb height is the visible share of the track, 800 * 40 / 1000 = 32. Offset 0 is the
    // newest output, so the thumb sits at the bottom, 800 - 32 = 768.
    auto t0 = scrollbarThumb(tall, 0, 600, 800);
    ASSERT_TRUE(t0);
    EXPECT_DOUBLE_EQ(t0->height(), 32);
    EXPECT_DOUBLE_EQ(t0->top(), 768);
    EXPECT_DOUBLE_EQ(t0->left(), 592);
    // 960 is the largest offset, 1000 - 40, and puts the thumb at the top.
    EXPECT_DOUBLE_EQ(scrollbarThumb(tall, 960, 600, 800)->top(), 0);
    // The share alone would be 3.2 px; the height does not go below 24.
    EXPECT_DOUBLE_EQ(scrollbarThumb(TerminalViewportInfo{0, 40, 10000, 80, 8, 16}, 0, 600, 800)->height(), 24);
    // When all rows fit there is nothing to scroll and no thumb.
    EXPECT_FALSE(scrollbarThumb(TerminalViewportInfo{0, 40, 40, 80, 8, 16}, 0, 600, 800));

    // Hit-testing clamps to the picture and the grid.
    const TerminalViewportInfo small{0, 24, 5, 80, 8, 16};
    // The row is limited by the 5 rows that exist, not by the 24 that fit, so the last one is 4.
    EXPECT_EQ(cellAtPoint(small, 80, QPointF(5000, 5000)), (CellPos{4, 79}));
    EXPECT_EQ(cellAtPoint(small, 80, QPointF(-20, -20)), (CellPos{0, 0}));
}

TEST(IdenticonTest, GridOfTheRootPathAndWatermarkText) {
    const QByteArray d = QCryptographicHash::hash("/", QCryptographicHash::Sha256);
    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 32; ++i) digest[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d[i]);
    // Checking one digest byte first separates a wrong hash input from a wrong grid.
    EXPECT_EQ(digest[0], 0x8A);
    // Each row reads the same in both directions, as the picture is mirrored left to right. A '-'
    // stands for a negative grid value, a digit for the value itself.
    const char* expected[10] = {"2---00---2", "121----121", "---0--0---", "1-101101-1", "0100110010",
                                "-10011001-", "-1--00--1-", "1001--1001", "1--0--0--1", "--100001--"};
    const auto grid = IdenticonRenderer::cellGrid(digest);
    for (int r = 0; r < 10; ++r) {
        std::string line;
        for (int c = 0; c < 10; ++c) {
            const int v = grid[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            line += v < 0 ? '-' : static_cast<char>('0' + v);
        }
        EXPECT_EQ(line, expected[r]) << "row " << r;
    }
    EXPECT_EQ(IdenticonRenderer::watermarkText("/home/u/src", "/home/u"), "~/src");
    EXPECT_EQ(IdenticonRenderer::watermarkText("/home/user2/x", "/home/user"), "~2/x");
    const QString sixty(60, QChar('a'));
    EXPECT_EQ(IdenticonRenderer::watermarkText(sixty, "/nohome"), sixty);
    const QString sixtyOne = QStringLiteral("b") + sixty;
    // Text over 60 characters loses its beginning: an ellipsis and the last 59 characters make 60
    // again, which keeps the deepest folder readable.
    EXPECT_EQ(IdenticonRenderer::watermarkText(sixtyOne, "/nohome"), QString(QChar(0x2026)) + QString(59, QChar('a')));
}

TEST(IdenticonTest, RendersCachesAndRefusesEmptyPaths) {
    velkor::testing::TempDir dir;
    IdenticonRenderer r(dir.path() / "cache");
    EXPECT_EQ(r.render("").error(), IdenticonError::invalidCwd);
    auto a = r.render("/tmp/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), QSize(3024, 1964));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / (IdenticonRenderer::cacheKey("/tmp/a") + ".png")));
    // A second renderer on the same directory holds nothing in memory from the first.
    IdenticonRenderer fresh(dir.path() / "cache");
    auto again = fresh.render("/tmp/a");  // from the disk cache
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixel(1000, 400), a->pixel(1000, 400));
}

}  // namespace
}  // namespace velkor::ui::terminal
