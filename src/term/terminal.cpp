/*
 * Each chunk runs through the parser into the sink, and what the sink collected then moves into
 * that call's events. A reported directory that differs from the stored one replaces it and, if
 * the painter is available, asks for a repaint. The feed method paints at once, while a caller of
 * advance passes the picture to finish_repaint itself.
 */
#include "term/terminal.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/path_components.hpp"
#include "util/text.hpp"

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
    FeedStep step = advance(bytes);
    if (step.repaint && painter_) finish_repaint(*step.repaint, painter_->repaint(*step.repaint), step.events);
    return std::move(step.events);
}

FeedStep Terminal::advance(std::span<const unsigned char> bytes) {
    sink_.reset_events();
    parser_.advance(sink_, bytes);

    FeedStep step;
    step.events.title = sink_.take_pending_title();
    step.events.reply = sink_.take_reply();
    std::optional<std::string> reported = sink_.take_pending_cwd();
    if (!reported) return step;

    std::filesystem::path dir(*reported);
    // After "/srv/a", a report of "/srv/a/" changes nothing: cwd_ keeps its first spelling.
    if (cwd_ && same_path(*cwd_, dir)) return step;
    cwd_ = dir;
    step.events.cwd_changed = std::move(*reported);
    // cwd_ is already updated here, so repeating the same directory once the painter becomes
    // available requests no repaint.
    if (painter_ && painter_->available()) step.repaint = std::move(dir);
    return step;
}

void Terminal::finish_repaint(const std::filesystem::path& dir, const util::Result<std::filesystem::path>& picture,
                              FeedEvents& events) {
    // A stale failure is dropped too, without a log line.
    if (!cwd_ || *cwd_ != dir) return;
    if (picture) {
        background_path_ = *picture;
        events.background_ready = picture->string();
    } else {
        // background_path_ keeps the earlier picture.
        util::log_warn(kLogTarget, fmt::format("background repaint failed for {}: {}", util::utf8_lossy(dir.native()),
                                               picture.error().full()));
    }
}

}  // namespace velkor::term
