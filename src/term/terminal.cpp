#include "term/terminal.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/path_components.hpp"

namespace velkor::term {

namespace {
constexpr std::string_view kLogTarget = "velkor_term";
}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return util::same_path_components(a.native(), b.native());
}

Terminal::Terminal() : Terminal(std::make_unique<GeneratorPainter>()) {}

Terminal::Terminal(std::unique_ptr<BackgroundPainter> painter) : painter_(std::move(painter)) {}

util::Result<FeedEvents> Terminal::feed(std::span<const unsigned char> bytes) {
    sink_.reset_events();
    parser_.advance(sink_, bytes);

    FeedEvents events;
    events.title = sink_.take_pending_title();
    std::optional<std::string> reported = sink_.take_pending_cwd();
    if (!reported) return events;

    const std::filesystem::path dir(*reported);
    if (cwd_ && same_path(*cwd_, dir)) return events;
    cwd_ = dir;
    events.cwd_changed = *reported;

    if (!painter_) return events;
    auto picture = painter_->repaint(dir);
    if (picture) {
        background_path_ = *picture;
        events.background_ready = picture->string();
    } else {
        util::log_warn(kLogTarget, fmt::format("background repaint failed for {}: {}", *reported, picture.error().full()));
    }
    return events;
}

}  // namespace velkor::term
