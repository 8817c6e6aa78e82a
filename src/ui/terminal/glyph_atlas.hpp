// The glyph atlas: each cell's text, in one of four styles and one or two cells wide, rasterised
// once into a coverage bitmap and packed into one 2048 x 2048 single-channel texture (shelf
// packing with one-pixel gaps). It also fixes the cell metrics.
//
// The CPU copy of the texture is kept here; the renderer uploads the rectangles listed in
// dirtyRects(). When the texture is full the atlas starts over (cache and texture cleared,
// generation() increased) instead of leaving new glyphs blank; the renderer then rebuilds the
// frame once so that it samples only the new layout.
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::ui::terminal {

struct GlyphEntry {
    float uMin = 0, vMin = 0, uMax = 0, vMax = 0;  // vMin is the glyph's top row in the texture
    int widthCells = 1;
    bool operator==(const GlyphEntry&) const = default;
};

// Shelf packing in a square texture with a one-pixel border and gaps.
class ShelfPacker {
public:
    explicit ShelfPacker(int size = 2048) : size_(size) {}
    // Top-left corner for a w x h rectangle, or nothing (and full() from then on).
    std::optional<QPoint> place(int w, int h);
    void reset();
    bool full() const { return full_; }
    int cursorX() const { return cursorX_; }
    int cursorY() const { return cursorY_; }
    int size() const { return size_; }

private:
    int size_;
    int cursorX_ = 1;
    int cursorY_ = 1;
    int rowHeight_ = 0;
    bool full_ = false;
};

// What the vertex builder needs of an atlas (a stand-in in tests).
class GlyphSource {
public:
    virtual ~GlyphSource() = default;
    virtual int cellPxWidth() const = 0;
    virtual int cellPxHeight() const = 0;
    virtual double scale() const = 0;
    virtual std::optional<GlyphEntry> glyphEntry(const std::string& text, bool bold, bool italic, int widthCells) = 0;
    virtual std::uint64_t generation() const { return 0; }
};

class GlyphAtlas : public GlyphSource {
public:
    static constexpr int kAtlasSize = 2048;

    GlyphAtlas(double pointSize, double scale);

    int cellPxWidth() const override { return cellPxWidth_; }
    int cellPxHeight() const override { return cellPxHeight_; }
    double scale() const override { return scale_; }
    double cellWidth() const { return cellWidth_; }
    double cellHeight() const { return cellHeight_; }
    double ascent() const { return ascent_; }
    double descent() const { return descent_; }
    std::optional<GlyphEntry> glyphEntry(const std::string& text, bool bold, bool italic, int widthCells) override;
    std::uint64_t generation() const override { return generation_; }

    const QImage& image() const { return image_; }
    // Rectangles written since the last call (the whole texture after a start-over).
    std::vector<QRect> takeDirtyRects();
    std::size_t cachedGlyphs() const { return cache_.size(); }
    // Tests: a smaller texture to fill quickly.
    void setPackerForTesting(int size);

    static std::string cacheKey(const std::string& text, bool bold, bool italic, int widthCells);

private:
    std::optional<GlyphEntry> rasterise(const std::string& text, bool bold, bool italic, int cells);
    void startOver();

    QFont fonts_[4];  // regular, bold, italic, bold italic
    double pointSize_;
    double scale_;
    double cellWidth_ = 1, cellHeight_ = 1, ascent_ = 0, descent_ = 0;
    int cellPxWidth_ = 1, cellPxHeight_ = 1;
    ShelfPacker packer_;
    QImage image_;
    std::unordered_map<std::string, GlyphEntry> cache_;
    std::vector<QRect> dirty_;
    std::uint64_t generation_ = 0;
};

}  // namespace velkor::ui::terminal
