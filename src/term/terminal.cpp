#include "term/terminal.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"

namespace velkor::term {
namespace {

// The components of a path: whether it is absolute, then its names without empty and "."
// components (a leading "." of a relative path is kept).
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
    const bool absolute = p.starts_with('/');
    std::vector<std::string_view> names;
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        const std::size_t slash = p.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
        const std::string_view name = p.substr(i, end - i);
        if (!name.empty() && (name != "." || (first && !absolute))) names.push_back(name);
        if (!name.empty()) first = false;
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return {absolute, std::move(names)};
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a.native()) == components(b.native());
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
