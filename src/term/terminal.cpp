#include "term/terminal.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/path_components.hpp"

namespace velkor::term {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return util::same_path_components(a.native(), b.native());
}

Terminal::Terminal() : Terminal(std::make_unique<GeneratorPainter>()) {}

Terminal::Terminal(std::unique_ptr<BackgroundPainter> painter_) : painter(std::move(painter_)) {}

util::Result<FeedEvents> Terminal::feed(std::span<const unsigned char> bytes) {
    sink.reset_events();
    parser.advance(sink, bytes);

    FeedEvents events;
    events.title = std::exchange(sink.pending_title, std::nullopt);
    std::optional<std::string> reported = std::exchange(sink.pending_cwd, std::nullopt);
    if (!reported) return events;

    const std::filesystem::path dir(*reported);
    if (cwd && same_path(*cwd, dir)) return events;
    cwd = dir;
    events.cwd_changed = *reported;

    if (!painter) return events;
    auto picture = painter->repaint(dir);
    if (picture) {
        background_path = *picture;
        events.background_ready = picture->string();
    } else {
        util::log_warn("velkor_term", fmt::format("background repaint failed for {}: {}", *reported, picture.error().full()));
    }
    return events;
}

}  // namespace velkor::term
