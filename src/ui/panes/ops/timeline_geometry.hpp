// Where things sit on the arrangement timeline: the origin, the scale, each track's clips, the
// streaming turn's span, skip flashes, schedule markers and follow connectors. Pure functions of
// the model's state and the pane's clock.
#pragma once

#include "ui/model/model.hpp"

#include <QColor>
#include <QDateTime>
#include <QPointF>
#include <QString>

#include <optional>
#include <vector>

namespace velkor::ui::ops {

namespace Timeline {
inline constexpr double kScale = 8;          // points per second
inline constexpr double kHeader = 92;        // header column width
inline constexpr double kRoomAfterNow = 120;
inline constexpr double kClipRow = 34;
inline constexpr double kStrip = 12;
inline constexpr double kMargin = 8;
inline constexpr double kPitch = 51;         // 34 + 1 + 12 + 4
inline constexpr double kClipHeight = 24;
inline constexpr double kClipTop = 5;
inline constexpr double kMinClipWidth = 4;
inline constexpr qint64 kHistoryFloorSecs = 300;
inline constexpr qint64 kLeadSecs = 60;
inline constexpr qint64 kSkipFlashMs = 3000;
}  // namespace Timeline

// An RFC 3339 text as a date: with or without fractional seconds; none when unreadable.
std::optional<QDateTime> readTimestamp(const std::string& text);

struct Clip {
    QString id;
    QString status;
    double startX = 0;
    double width = 0;
    bool isTriggerOrigin = false;
    bool operator==(const Clip&) const = default;
};

struct StreamingSpan {
    double startX = 0;
    double width = 0;
};

struct Marker {
    double x = 0;
    bool active = false;
};

struct Connector {
    QPointF from;
    QPointF to;
    QPointF arrowLeft;
    QPointF arrowRight;
};

class TimelineGeometry {
public:
    TimelineGeometry(const VelkorCore& core, const QDateTime& now);

    const QDateTime& origin() const { return origin_; }
    // Seconds from the origin to now (at least 300).
    double elapsed() const { return elapsedSecs_; }
    double laneBarWidth() const { return elapsedSecs_ * Timeline::kScale + Timeline::kRoomAfterNow; }
    double playheadX() const { return Timeline::kHeader + elapsedSecs_ * Timeline::kScale; }
    double contentWidth() const { return laneBarWidth() + Timeline::kHeader; }
    double contentHeight(std::size_t lanes) const;
    double xOf(const QDateTime& t) const { return origin_.msecsTo(t) / 1000.0 * Timeline::kScale; }

    std::optional<Clip> clipFor(const ConversationTurn& turn) const;
    std::vector<Clip> clips(const QString& trackId) const;
    std::optional<StreamingSpan> streamingSpan(const QString& trackId) const;
    bool isSkipFlashing(const QString& trackId) const;
    std::vector<Marker> markers(const QString& trackId) const;
    std::vector<Connector> connectors() const;

private:
    const VelkorCore& core_;
    QDateTime now_;
    QDateTime origin_;
    double elapsedSecs_ = 0;
};

}  // namespace velkor::ui::ops
