/*
 * Answers a request for a directory's picture from the nearest place that has it: render() looks
 * in memory, then for a PNG file, and draws only when both miss, storing the new picture in both.
 * One SHA-256 of the path ties the steps together: as hex it is the key in both caches, as bytes
 * it sets the hue and the cells. The mutex guards only the in-memory map and its order list;
 * drawing and disk work run without it.
 */
#include "ui/terminal/identicon.hpp"

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace velkor::ui::terminal {
namespace {

std::array<std::uint8_t, 32> digestOf(const std::string& path) {
    const QByteArray d = QCryptographicHash::hash(QByteArray::fromStdString(path), QCryptographicHash::Sha256);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 32; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d[i]);
    return out;
}

// Reads the digest as one 256-bit number whose lowest bit, j = 0, is in the last byte. For j = 10
// that is byte 30, bit 2. j must stay in 0..255.
int bit(const std::array<std::uint8_t, 32>& d, int j) { return (d[static_cast<std::size_t>(31 - j / 8)] >> (j % 8)) & 1; }

QColor hsb(double h, double s, double b) {
    // Wraps the hue into 0..1, since callers add offsets to it: 0.8 + 0.5 = 1.3 becomes 0.3.
    h = h - std::floor(h);
    return QColor::fromHsvF(static_cast<float>(h), static_cast<float>(s), static_cast<float>(b), 1.0f);
}

QImage watermark(const QString& text, const QColor& color) {
    if (text.isEmpty()) return {};
    QFont font(QStringLiteral("Menlo"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(48);
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF bounds = path.boundingRect();
    if (bounds.width() <= 0 || bounds.height() <= 0) return {};
    const int w = std::max(1, static_cast<int>(std::ceil(bounds.width())) + 8);
    const int h = std::max(1, static_cast<int>(std::ceil(bounds.height())) + 8);
    QImage full(w, h, QImage::Format_ARGB32_Premultiplied);
    if (full.isNull()) return {};
    full.fill(Qt::transparent);
    {
        QPainter p(&full);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(4 - bounds.left(), h - 4 - bounds.bottom());
        p.fillPath(path, color);
    }
    const int sw = std::max(1, w / 2), sh = std::max(1, h / 2);
    // Halving smoothly and then enlarging four times without smoothing makes the blocks: each
    // small pixel becomes a 4 x 4 square, and a width of 600 goes to 300, then 1200.
    QImage small = full.scaled(sw, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage big = small.scaled(4 * sw, 4 * sh, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return big;
}

}  // namespace

IdenticonRenderer::IdenticonRenderer(std::filesystem::path cacheDirectory) : cacheDirectory_(std::move(cacheDirectory)) {}

IdenticonRenderer& IdenticonRenderer::shared() {
    static IdenticonRenderer renderer([] {
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "velkor-terminal";
        return std::filesystem::path(QDir::homePath().toStdString()) / ".cache" / "velkor-terminal";
    }());
    return renderer;
}

// The key depends on the path alone: after a change to draw(), a PNG already on disk is still the
// one shown.
std::string IdenticonRenderer::cacheKey(const std::string& cwd) {
    return QCryptographicHash::hash(QByteArray::fromStdString(cwd), QCryptographicHash::Sha256).toHex().toStdString();
}

IdenticonRenderer::Grid IdenticonRenderer::cellGrid(const std::array<std::uint8_t, 32>& d) {
    Grid grid{};
    for (auto& row : grid) row.fill(-1);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 5; ++c) {
            const int i = 5 * r + c;
            if (!bit(d, i)) continue;
            int v = 0;
            // Powers of two leave 1, 2, 1, 2 and so on when divided by 3, so these weights give
            // the digest shifted right by i + 3, modulo 3, without big-number arithmetic. Bits 0,
            // 1, 1 from the lowest (the number 6) sum to 0 + 2 + 1 = 3, hence colour 0.
            for (int j = i + 3; j < 256; ++j) v += bit(d, j) * (((j - i - 3) % 2 == 0) ? 1 : 2);
            grid[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = v % 3;
            grid[static_cast<std::size_t>(r)][static_cast<std::size_t>(9 - c)] = v % 3;
        }
    }
    return grid;
}

QString IdenticonRenderer::watermarkText(const QString& path, const QString& home) {
    QString text = (!home.isEmpty() && path.startsWith(home)) ? QStringLiteral("~") + path.mid(home.size()) : path;
    // User-perceived characters.
    std::vector<int> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    bounds.push_back(0);
    while (finder.toNextBoundary() != -1) bounds.push_back(finder.position());
    const int count = static_cast<int>(bounds.size()) - 1;
    // 60 characters pass whole. At 61 the ellipsis and the last 59 make 60 again, cut at
    // bounds[2], so no combined character is split.
    if (count >= 61) text = QString(QChar(0x2026)) + text.mid(bounds[static_cast<std::size_t>(count - 59)]);
    return text;
}

std::expected<QImage, IdenticonError> IdenticonRenderer::draw(const std::string& cwd) {
    const auto d = digestOf(cwd);
    const double h = d[0] / 255.0;
    const QColor backdrop = hsb(h, 0.45, 0.05), panel = hsb(h, 0.40, 0.08);
    const QColor cells[3] = {hsb(h, 0.55, 0.34), hsb(h + 0.5, 0.52, 0.32), hsb(h + 0.083, 0.55, 0.38)};
    const QColor mark = hsb(h + 0.5, 0.20, 0.42);
    QImage image(kWidth, kHeight, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return std::unexpected(IdenticonError::contextCreationFailed);
    image.fill(backdrop);
    QPainter p(&image);
    p.fillRect(862, 242, 1300, 1300, panel);
    const Grid grid = cellGrid(d);
    // Cells of 98 with gaps of 20 give steps of 118 and a grid 1160 wide, which leaves 70 on each
    // side within the 1300 panel: 862 + 70 = 932.
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c)
            if (int v = grid[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]; v >= 0)
                p.fillRect(932 + 118 * c, 312 + 118 * r, 98, 98, cells[v]);
    const QImage wm = watermark(watermarkText(QString::fromStdString(cwd), QDir::homePath()), mark);
    if (!wm.isNull()) p.drawImage((kWidth - wm.width()) / 2, std::min(1612, 1924 - wm.height()), wm);
    // The return value is built before locals are destroyed, so the painter must be ended by hand
    // first.
    p.end();
    return image;
}

std::size_t IdenticonRenderer::memoryEntries() {
    std::lock_guard lock(cacheMutex_);
    return cache_.size();
}

// Takes the lock itself, so it must not be called with cacheMutex_ held. cacheOrder_ runs from
// least to most recently used; two threads that missed the same key may both arrive here, and the
// second only refreshes the entry.
void IdenticonRenderer::store(const std::string& key, const QImage& image) {
    std::lock_guard lock(cacheMutex_);
    if (cache_.contains(key)) {
        if (auto it = std::find(cacheOrder_.begin(), cacheOrder_.end(), key); it != cacheOrder_.end()) {
            cacheOrder_.erase(it);
            cacheOrder_.push_back(key);
        }
    } else {
        cacheOrder_.push_back(key);
    }
    cache_[key] = image;
    while (cacheOrder_.size() > kCacheLimit) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.pop_front();
    }
}

void IdenticonRenderer::writeDisk(const std::string& key, const QImage& image) {
    std::error_code ec;
    std::filesystem::create_directories(cacheDirectory_, ec);
    if (ec) return;
    const auto file = cacheDirectory_ / (key + ".png");
    const auto tmp = cacheDirectory_ / ("." + key + ".png.tmp");
    // The format is named because the suffix .tmp does not tell it. Saving under another name and
    // then renaming keeps a half-written PNG from appearing under the final one.
    if (!image.save(QString::fromStdString(tmp.string()), "PNG")) return;
    std::filesystem::rename(tmp, file, ec);
    if (ec) return;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> pngs;
    for (auto it = std::filesystem::directory_iterator(cacheDirectory_, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".png") continue;
        std::error_code tec;
        auto t = it->last_write_time(tec);
        pngs.emplace_back(tec ? std::filesystem::file_time_type::min() : t, it->path());
    }
    if (pngs.size() <= kCacheLimit) return;
    std::sort(pngs.begin(), pngs.end());
    // With 23 files the first three, the oldest written, go. Loading a PNG does not renew its
    // time, so age here counts from writing, not from use.
    for (std::size_t i = 0; i + kCacheLimit < pngs.size(); ++i) std::filesystem::remove(pngs[i].second, ec);
}

std::expected<QImage, IdenticonError> IdenticonRenderer::render(const std::string& cwd) {
    if (cwd.empty()) return std::unexpected(IdenticonError::invalidCwd);
    const std::string key = cacheKey(cwd);
    {
        std::lock_guard lock(cacheMutex_);
        if (auto it = cache_.find(key); it != cache_.end()) {
            if (auto o = std::find(cacheOrder_.begin(), cacheOrder_.end(), key); o != cacheOrder_.end()) cacheOrder_.erase(o);
            cacheOrder_.push_back(key);
            return it->second;
        }
    }
    const auto file = cacheDirectory_ / (key + ".png");
    QImage disk;
    // A file that does not load counts as a miss: the picture is drawn again and writeDisk()
    // replaces the file.
    if (std::filesystem::exists(file) && disk.load(QString::fromStdString(file.string()), "PNG")) {
        store(key, disk);
        return disk;
    }
    auto drawn = draw(cwd);
    if (!drawn) return drawn;
    store(key, *drawn);
    writeDisk(key, *drawn);
    return drawn;
}

}  // namespace velkor::ui::terminal
