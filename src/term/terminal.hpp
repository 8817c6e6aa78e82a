#pragma once
// The terminal object: turns the byte stream a shell writes to its pseudo-terminal into the
// content of one grid, and has a background picture painted whenever the shell reports a new
// working directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "term/painter.hpp"
#include "term/sink.hpp"
#include "term/vt_parser.hpp"
#include "util/error.hpp"

namespace velkor::term {

// What one feed call reports.
struct FeedEvents {
    std::optional<std::string> cwd_changed;
    std::optional<std::string> background_ready;
    std::optional<std::string> title;
    std::optional<std::int32_t> exit_code;  // never set by feed
    // What the terminal answers the program (cursor position and device reports), to be written
    // back to it; empty when nothing asked.
    std::string reply;
};

// A chunk taken in, with the directory a background is still to be painted for.
struct FeedStep {
    FeedEvents events;
    std::optional<std::filesystem::path> repaint;
};

class Terminal {
public:
    // A terminal over a default grid, painting with the generator script at its default path.
    Terminal();
    explicit Terminal(std::unique_ptr<BackgroundPainter> painter);

    // Feeds one chunk of shell output. A repaint for a changed working directory runs before it
    // returns, bounded by the painter's time limit, when the painter is available (the generator
    // script is installed). Never fails.
    util::Result<FeedEvents> feed(std::span<const unsigned char> bytes);
    util::Result<FeedEvents> feed(std::string_view bytes) {
        return feed(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }

    // The two halves of feed, for a caller that paints outside its lock: the chunk taken in
    // (the directory to paint for, when it changed), then the painter's result applied. The
    // painter may run on any thread in between; a result for a directory the terminal has left
    // since is dropped.
    FeedStep advance(std::span<const unsigned char> bytes);
    void finish_repaint(const std::filesystem::path& dir, const util::Result<std::filesystem::path>& picture,
                        FeedEvents& events);

    // The grid, for its own operations (the terminal handle resizes it).
    [[nodiscard]] Grid& grid() noexcept { return sink_.grid(); }
    [[nodiscard]] const Grid& grid() const noexcept { return sink_.grid(); }

    [[nodiscard]] const VtParser& parser() const noexcept { return parser_; }
    [[nodiscard]] const Sink& sink() const noexcept { return sink_; }
    [[nodiscard]] const BackgroundPainter* painter() const noexcept { return painter_.get(); }
    // The last accepted working directory.
    [[nodiscard]] const std::optional<std::filesystem::path>& cwd() const noexcept { return cwd_; }
    // The last picture the painter made.
    [[nodiscard]] const std::optional<std::filesystem::path>& background_path() const noexcept {
        return background_path_;
    }

private:
    VtParser parser_;
    Sink sink_;
    std::unique_ptr<BackgroundPainter> painter_;
    std::optional<std::filesystem::path> cwd_;
    std::optional<std::filesystem::path> background_path_;
};

// Path equality that ignores repeated and trailing separators and "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velkor::term
