// A background picture per working directory: a dark backdrop in a hue from the SHA-256 of the
// path, a square panel, a mirrored 10 x 10 grid of cells chosen by the digest's bits, and the path
// as a pixelated watermark. Cached in memory (20) and as PNG files (20) in the user's cache folder.
#pragma once

#include <QImage>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace velkor::ui::terminal {

enum class IdenticonError { invalidCwd, contextCreationFailed, imageCreationFailed, diskCacheUnavailable };

class IdenticonRenderer {
public:
    static constexpr std::size_t kCacheLimit = 20;
    static constexpr int kWidth = 3024;
    static constexpr int kHeight = 1964;

    explicit IdenticonRenderer(std::filesystem::path cacheDirectory);
    static IdenticonRenderer& shared();

    std::expected<QImage, IdenticonError> render(const std::string& cwd);

    static std::string cacheKey(const std::string& cwd);
    // Colour number (0..2) of each cell, or -1 for an empty cell; rows from the top.
    using Grid = std::array<std::array<int, 10>, 10>;
    static Grid cellGrid(const std::array<std::uint8_t, 32>& digest);
    static QString watermarkText(const QString& path, const QString& home);
    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
    std::size_t memoryEntries();

private:
    static std::expected<QImage, IdenticonError> draw(const std::string& cwd);
    void store(const std::string& key, const QImage& image);
    void writeDisk(const std::string& key, const QImage& image);

    std::mutex cacheMutex_;
    std::map<std::string, QImage> cache_;
    std::deque<std::string> cacheOrder_;
    std::filesystem::path cacheDirectory_;
};

}  // namespace velkor::ui::terminal
