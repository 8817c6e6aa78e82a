#include "ui/panes/ops/timeline_geometry.hpp"

#include <QRegularExpression>

#include <algorithm>

namespace velkor::ui::ops {

using namespace Timeline;

std::optional<QDateTime> readTimestamp(const std::string& text) {
    const QString s = QString::fromStdString(text);
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$"));
    if (!shape.match(s).hasMatch()) return std::nullopt;
    QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!t.isValid()) {
        // More fraction digits than the reader takes: drop the fraction.
        QString cut = s;
        const int dot = cut.indexOf(QLatin1Char('.'));
        int end = dot;
        while (end >= 0 && end < cut.size() && (cut[end] == QLatin1Char('.') || cut[end].isDigit())) ++end;
        if (dot >= 0) cut.remove(dot, end - dot);
        t = QDateTime::fromString(cut, Qt::ISODate);
    }
    if (!t.isValid()) return std::nullopt;
    return t;
}

TimelineGeometry::TimelineGeometry(const VelkorCore& core, const QDateTime& now) : core_(core), now_(now) {
    std::optional<QDateTime> earliest;
    for (const auto& track : core.tracks()) {
        const auto it = core.conversationsByTrack().find(QString::fromStdString(track.trackId));
        if (it == core.conversationsByTrack().end()) continue;
        for (const auto& turn : it.value()) {
            if (turn.role != "assistant" || !turn.createdTs) continue;
            if (auto t = readTimestamp(*turn.createdTs); t && (!earliest || *t < *earliest)) earliest = t;
        }
    }
    const QDateTime floor = now.addSecs(-kHistoryFloorSecs);
    const QDateTime base = earliest.value_or(floor);
    const QDateTime lead = base.addSecs(-kLeadSecs);
    origin_ = std::min(floor, lead);
    elapsedSecs_ = origin_.msecsTo(now) / 1000.0;
}

double TimelineGeometry::contentHeight(std::size_t lanes) const {
    if (lanes == 0) return 2 * kMargin;
    return 2 * kMargin + double(lanes) * kPitch - 4;
}

std::optional<Clip> TimelineGeometry::clipFor(const ConversationTurn& turn) const {
    if (turn.role != "assistant" || !turn.createdTs) return std::nullopt;
    const auto start = readTimestamp(*turn.createdTs);
    if (!start || turn.status == "streaming") return std::nullopt;
    std::int64_t ms = 0;
    for (const auto& e : core_.wireLog()) {
        if (e.turnId && *e.turnId == turn.turnId) {
            ms = e.ms;
            break;
        }
    }
    Clip c;
    c.id = QString::fromStdString(turn.turnId);
    c.status = QString::fromStdString(turn.status);
    c.startX = xOf(*start);
    c.width = std::max(double(ms) / 1000.0 * kScale, kMinClipWidth);
    c.isTriggerOrigin = (turn.origin && *turn.origin == "trigger") || core_.triggerFiredTurnIds().contains(c.id);
    return c;
}

std::vector<Clip> TimelineGeometry::clips(const QString& trackId) const {
    std::vector<Clip> out;
    const auto it = core_.conversationsByTrack().find(trackId);
    if (it == core_.conversationsByTrack().end()) return out;
    for (const auto& turn : it.value())
        if (auto c = clipFor(turn)) out.push_back(*c);
    return out;
}

std::optional<StreamingSpan> TimelineGeometry::streamingSpan(const QString& trackId) const {
    const auto turn = core_.streamingTurnByTrack().find(trackId);
    if (turn == core_.streamingTurnByTrack().end()) return std::nullopt;
    const auto started = core_.streamingStartedAt().find(turn.value());
    if (started == core_.streamingStartedAt().end()) return std::nullopt;
    StreamingSpan s;
    s.startX = xOf(started.value());
    s.width = std::max(elapsedSecs_ * kScale - s.startX, kMinClipWidth);
    return s;
}

bool TimelineGeometry::isSkipFlashing(const QString& trackId) const {
    const auto it = core_.triggerSkipFlash().find(trackId);
    if (it == core_.triggerSkipFlash().end()) return false;
    return it.value().msecsTo(now_) < kSkipFlashMs;
}

std::vector<Marker> TimelineGeometry::markers(const QString& trackId) const {
    std::vector<Marker> out;
    for (const auto& t : core_.triggers()) {
        if (QString::fromStdString(t.trackId) != trackId || t.kind != "schedule") continue;
        if (auto when = readTimestamp(t.whenSpec)) out.push_back({xOf(*when), t.status == "active"});
    }
    return out;
}

std::vector<Connector> TimelineGeometry::connectors() const {
    std::vector<Connector> out;
    const auto& tracks = core_.tracks();
    auto indexOf = [&](const std::string& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].trackId == id) return i;
        return std::nullopt;
    };
    for (const auto& t : core_.triggers()) {
        if (t.kind != "follow" || t.status != "active") continue;
        const auto s = indexOf(t.whenSpec);
        const auto d = indexOf(t.trackId);
        if (!s || !d) continue;
        const double y1 = kMargin + kPitch * double(*s) + 17;
        const double y2 = kMargin + kPitch * double(*d) + 41;
        const double a = y1 <= y2 ? 4 : -4;
        out.push_back({QPointF(84, y1), QPointF(84, y2), QPointF(81, y2 - a), QPointF(87, y2 - a)});
    }
    return out;
}

}  // namespace velkor::ui::ops
