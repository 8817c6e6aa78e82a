// Where things sit on the arrangement timeline: the origin, the scale, each track's clips, the
// streaming turn's span, skip flashes, schedule markers and follow connectors. Functions of the
// model's state and the pane's clock, reading the turns through an index kept sorted by start.
#pragma once

#include "ui/model/model.hpp"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QPointF>
#include <QString>

#include <memory>
#include <optional>
#include <string>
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
using velkor::ui::readTimestamp;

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

// Every track's clips kept sorted by start, so that a frame finds the clips of the span it shows by
// binary search. A turn's start is the stamp the model read when the row came in, and a clip's
// length comes from the model's wire entries by turn id. The owner marks the index stale when the
// model's turns or wire log change; the next query catches up. Main thread only, like the model it
// reads.
class TimelineIndex {
public:
    struct Entry {
        std::string turnId;
        QString id;
        QString status;
        qint64 startMs = 0;      // creation time, ms since the epoch
        qint64 lengthMs = 0;     // the turn's newest wire entry's ms (0 without one)
        qint64 endMs = 0;        // start + the drawn length (never under 500 ms, 4 points)
        std::size_t order = 0;   // position among the track's turns
        bool originTrigger = false;
    };
    // What the index last saw of one turn, in the track's order.
    struct Seen {
        std::string turnId;
        std::string status;
        std::optional<std::string> createdTs;
        bool assistant = false;
        bool originTrigger = false;
        std::optional<qint64> ms;  // the row's stamp
    };
    struct Track {
        std::vector<Entry> byStart;      // sorted by start, ties in turn order
        std::vector<qint64> reachMs;     // reachMs[i]: the latest end among byStart[0..i]
        std::optional<qint64> earliestMs;  // earliest readable assistant turn, streaming ones too
        std::vector<Seen> seen;
    };

    void turnsChanged() { turnsStale_ = true; }
    void wireChanged() { wireStale_ = true; }
    // Brings the index up to the model's turns and wire log.
    void sync(const VelkorCore& core);
    const Track* track(const QString& trackId) const;
    std::int64_t wireMs(const std::string& turnId) const;

private:
    void rebuildTurns(const VelkorCore& core);
    void catchUp(Track& track, const QString& trackId, const ConversationStore& store) const;
    void measure(Track& track) const;

    bool turnsStale_ = true;
    bool wireStale_ = true;
    QHash<QString, Track> tracks_;
    const WireIndex* wire_ = nullptr;  // the model's, as of the last sync
};

class TimelineGeometry {
public:
    // Reads the model through `index`, which it brings up to date first.
    TimelineGeometry(const VelkorCore& core, TimelineIndex& index, const QDateTime& now);
    // With an index of its own (built for this one geometry).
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
    // The clips of a track that meet the clip-area span [fromX, toX] (ends included), in the order
    // of the track's turns.
    std::vector<Clip> clipsIn(const QString& trackId, double fromX, double toX) const;
    std::optional<StreamingSpan> streamingSpan(const QString& trackId) const;
    bool isSkipFlashing(const QString& trackId) const;
    std::vector<Marker> markers(const QString& trackId) const;
    std::vector<Connector> connectors() const;

private:
    void place();
    Clip clipOf(const TimelineIndex::Entry& e) const;

    const VelkorCore& core_;
    std::shared_ptr<TimelineIndex> own_;
    const TimelineIndex* index_;
    QDateTime now_;
    QDateTime origin_;
    qint64 originMs_ = 0;
    double elapsedSecs_ = 0;
};

}  // namespace velkor::ui::ops
