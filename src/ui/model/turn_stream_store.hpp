// What streams in from the core: the text and reasoning of the turn the console shows as they are
// written (the console's mirror), the turn last sent from the focused track until it ends, the
// proposed command awaiting RUN or DISMISS (and why the last outcome did not reach the core), the
// turn each track is streaming, the event log and the wire log (an item model), and the bounded
// memories of turns that ended and tool uses whose outcome is known, which keep late replies and
// replays from reviving finished work.
#pragma once

#include "ui/model/records.hpp"
#include "ui/model/store.hpp"
#include "ui/model/wire_log_model.hpp"

#include <QMap>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>
#include <string>

namespace velkor::ui {

using EventList = std::deque<HarnessEventPayload>;

// Up to `capacity` ids, the oldest forgotten first.
class BoundedIdSet {
public:
    explicit BoundedIdSet(std::size_t capacity) : capacity_(capacity) {}
    void insert(const QString& id);
    bool contains(const QString& id) const { return ids_.contains(id); }

private:
    std::size_t capacity_;
    std::deque<QString> order_;
    QSet<QString> ids_;
};

class TurnStreamStore : public Store {
    Q_OBJECT
public:
    // The events and wire-log rows kept; older ones are dropped first.
    static constexpr std::size_t kEventLogCapacity = 5000;
    static constexpr std::size_t kWireLogCapacity = 2000;
    // The ended turns and answered tool uses remembered.
    static constexpr std::size_t kRememberedIds = 1024;

    explicit TurnStreamStore(QObject* parent = nullptr);

    // --- The console's mirror of the focused track's turn ---------------------------------------
    const QString& text() const { return text_; }
    const QString& reasoning() const { return reasoning_; }
    void setText(const QString& text);
    void setReasoning(const QString& reasoning);
    void appendText(const QString& piece);
    void appendReasoning(const QString& piece);
    // Both emptied, and the ending delay with them.
    void clearMirror();
    // Why the mirrored turn is held up (its ending, or the rest of its text, waits for a write the
    // core retries): the cause as the core named it, until the turn's text moves on or it ends.
    const std::optional<QString>& endingDelay() const { return endingDelay_; }
    void setEndingDelay(const QString& turnId, const QString& reason);
    // The turn's text moved on (or it ended): a delay told for it is over.
    void delayOver(const QString& turnId);

    // --- The turn sent from the focused track ---------------------------------------------------
    const std::optional<QString>& activeTurnId() const { return activeTurnId_; }
    void setActiveTurnId(const std::optional<QString>& turnId);
    // The active turn is no more when it is `turnId`.
    void endActive(const QString& turnId);

    // --- The proposed command -------------------------------------------------------------------
    const std::optional<PendingToolUse>& pendingToolUse() const { return pendingToolUse_; }
    void setPendingToolUse(const std::optional<PendingToolUse>& proposal);
    // Offered unless its outcome is known already (a replay from the ledger).
    void offer(const PendingToolUse& proposal);
    // The tool use's outcome is known: remembered, and the proposal goes when it is that one.
    void answered(const QString& toolUseId);
    bool isAnswered(const QString& toolUseId) const { return answered_.contains(toolUseId); }
    const std::optional<QString>& toolResultNotice() const { return toolResultNotice_; }
    void setToolResultNotice(const std::optional<QString>& notice);

    // --- Streaming turns, ended turns -----------------------------------------------------------
    const QMap<QString, QString>& streamingTurnByTrack() const { return streamingByTrack_; }
    void setStreamingTurnByTrack(const QMap<QString, QString>& streaming);
    void startStreaming(const QString& trackId, const QString& turnId);
    // The track streams no more when it streamed `turnId`.
    void endStreaming(const QString& trackId, const QString& turnId);
    void markEnded(const QString& turnId);
    bool hasEnded(const QString& turnId) const { return ended_.contains(turnId); }
    // Whether the turn still streams, is the active one or awaits a tool outcome.
    bool isLive(const QString& turnId) const;

    // --- The event log and the wire log ---------------------------------------------------------
    const EventList& events() const { return events_; }
    void setEvents(const EventList& events);
    // The record joins the log without its texts (the rows and the mirror hold them).
    void logEvent(const HarnessEventPayload& record);
    WireLogModel* wireModel() const { return wire_; }
    const WireList& wireLog() const { return wire_->rows(); }
    void setWireLog(const WireList& rows);
    // A new dispatch at the top; the ring's oldest row goes when it is full.
    void appendWire(const WireEntryPayload& entry);

signals:
    void currentTurnTextChanged();
    void currentTurnReasoningChanged();
    void activeTurnIdChanged();
    void pendingToolUseChanged();
    void toolResultNoticeChanged();
    void endingDelayChanged();
    void streamingTurnByTrackChanged();
    void eventsChanged();
    void wireLogChanged();

private:
    QString text_;
    QString reasoning_;
    std::optional<QString> activeTurnId_;
    std::optional<PendingToolUse> pendingToolUse_;
    std::optional<QString> toolResultNotice_;
    std::optional<QString> endingDelay_;
    QString delayedTurnId_;
    QMap<QString, QString> streamingByTrack_;
    BoundedIdSet ended_{kRememberedIds};
    BoundedIdSet answered_{kRememberedIds};
    EventList events_;
    WireLogModel* wire_;  // owned (a child)
};

}  // namespace velkor::ui
