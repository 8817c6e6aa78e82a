/*
 * Supplies glyph bitmaps on demand. A lookup goes to the cache first; on a miss the text is drawn
 * into a temporary image, given a place by the shelf packer, copied into the CPU texture and noted
 * as a dirty rectangle for the renderer. Cache, packer, image and dirty list describe the same
 * layout and are reset together when space runs out. Entries handed out before such a reset are
 * stale, which callers detect by the changed generation.
 */
#include "ui/terminal/glyph_atlas.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velkor::ui::terminal {

// Fills shelves from left to right, each as high as its tallest rectangle. In a texture of size
// 100, rectangles of 40 x 20 land at (1, 1) and (42, 1); the third would end past the edge, so a
// new shelf starts and it lands at (1, 22). Once full, even a smaller rectangle that might fit is
// refused until reset().
std::optional<QPoint> ShelfPacker::place(int w, int h) {
    if (full_) return std::nullopt;
    if (w + 2 > size_) {  // fits on no shelf
        full_ = true;
        return std::nullopt;
    }
    int x = cursorX_;
    if (x + w + 1 > size_) {
        cursorX_ = 1;
        cursorY_ = cursorY_ + rowHeight_ + 1;
        rowHeight_ = 0;
        x = 1;
    }
    const int y = cursorY_;
    if (y + h + 1 > size_) {
        full_ = true;
        return std::nullopt;
    }
    cursorX_ = x + w + 1;
    rowHeight_ = std::max(rowHeight_, h);
    return QPoint(x, y);
}

void ShelfPacker::reset() {
    cursorX_ = 1;
    cursorY_ = 1;
    rowHeight_ = 0;
    full_ = false;
}

namespace {

QFont monoFace(bool bold, bool italic, double pixelSize) {
    QFont font;
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"IBM Plex Mono", "DejaVu Sans Mono"}) {
        if (families.contains(QString::fromLatin1(name))) {
            font = QFont(QString::fromLatin1(name));
            break;
        }
    }
    // A default QFont usually has a family name, so when neither named font is installed it is the
    // fixed-pitch test that leads to the system's fixed font.
    if (font.family().isEmpty() || !QFontInfo(font).fixedPitch()) font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setBold(bold);
    font.setItalic(italic);
    font.setKerning(false);
    return font;
}

}  // namespace

GlyphAtlas::GlyphAtlas(double pointSize, double scale)
    : pointSize_(pointSize), scale_(std::isnan(scale) || scale < 1.0 ? 1.0 : scale), packer_(kAtlasSize) {
    // The fonts are made twice: at logical size to measure the cell, then at device size for
    // drawing. Bit 0 of the index is bold and bit 1 italic, as in rasterise(). A logical width of
    // 7.8 is rounded up to 8, and at scale 1.5 gives 12 pixels.
    for (int i = 0; i < 4; ++i) fonts_[i] = monoFace(i & 1, i & 2, pointSize_);
    const QFontMetricsF m(fonts_[0]);
    ascent_ = m.ascent();
    descent_ = m.descent();
    cellHeight_ = std::ceil(ascent_ + descent_ + m.leading());
    cellWidth_ = std::ceil(m.horizontalAdvance(QLatin1Char('M')));
    cellPxWidth_ = std::max(1, static_cast<int>(std::ceil(cellWidth_ * scale_)));
    cellPxHeight_ = std::max(1, static_cast<int>(std::ceil(cellHeight_ * scale_)));
    image_ = QImage(kAtlasSize, kAtlasSize, QImage::Format_Grayscale8);
    image_.fill(0);
    for (int i = 0; i < 4; ++i) fonts_[i] = monoFace(i & 1, i & 2, pointSize_ * scale_);
}

// Bold "A" in one cell gives "A", the separator byte, then "101".
std::string GlyphAtlas::cacheKey(const std::string& text, bool bold, bool italic, int widthCells) {
    std::string key = text;
    key += '\x01';
    key += bold ? '1' : '0';
    key += italic ? '1' : '0';
    key += std::to_string(widthCells);
    return key;
}

// The image keeps its full size, so the given size must not exceed kAtlasSize.
void GlyphAtlas::setPackerForTesting(int size) { packer_ = ShelfPacker(size); }

void GlyphAtlas::startOver() {
    cache_.clear();
    packer_.reset();
    image_.fill(0);
    dirty_.clear();
    dirty_.push_back(QRect(0, 0, kAtlasSize, kAtlasSize));
    ++generation_;
}

std::optional<GlyphEntry> GlyphAtlas::glyphEntry(const std::string& text, bool bold, bool italic, int widthCells) {
    const std::string key = cacheKey(text, bold, italic, widthCells);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto entry = rasterise(text, bold, italic, std::max(1, widthCells));
    // A restart happens only for lack of space; if no bitmap could be made, the cached glyphs
    // stay. A second failure returns nothing and is not cached.
    if (!entry && packer_.full()) {
        startOver();
        entry = rasterise(text, bold, italic, std::max(1, widthCells));
    }
    if (entry) cache_.emplace(key, *entry);
    return entry;
}

std::optional<GlyphEntry> GlyphAtlas::rasterise(const std::string& text, bool bold, bool italic, int cells) {
    const int w = cellPxWidth_ * cells;
    const int h = cellPxHeight_;
    if (w < 1 || h < 1) return std::nullopt;
    QImage bitmap(w, h, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull()) return std::nullopt;
    bitmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(fonts_[(bold ? 1 : 0) | (italic ? 2 : 0)]);
        p.setPen(Qt::white);
        // The baseline is measured up from the bottom edge: height 40, descent 4 and scale 2 put
        // it at 32. Ink outside the bitmap is cut off and cannot reach neighbouring glyphs.
        p.drawText(QPointF(0, h - descent_ * scale_), QString::fromStdString(text));
    }
    auto at = packer_.place(w, h);
    if (!at) return std::nullopt;
    for (int y = 0; y < h; ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(bitmap.constScanLine(y));
        uchar* dst = image_.scanLine(at->y() + y) + at->x();
        // The text is white on transparent, so its alpha is the coverage.
        for (int x = 0; x < w; ++x) dst[x] = static_cast<uchar>(qAlpha(src[x]));
    }
    dirty_.push_back(QRect(at->x(), at->y(), w, h));
    const float size = static_cast<float>(kAtlasSize);
    return GlyphEntry{static_cast<float>(at->x()) / size, static_cast<float>(at->y()) / size,
                      static_cast<float>(at->x() + w) / size, static_cast<float>(at->y() + h) / size, cells};
}

std::vector<QRect> GlyphAtlas::takeDirtyRects() {
    std::vector<QRect> out;
    out.swap(dirty_);
    return out;
}

}  // namespace velkor::ui::terminal
