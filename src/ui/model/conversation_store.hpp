// The conversation rows the model keeps: a bounded window of each track's newest rows (the console's
// mirror of the focused track among them), the per-turn indexes the reducer looks turns up in, the
// time each row was made (read once, when the row comes in) and the newest wire entry of each turn
// in the wire log (kept as wire rows come and go). Plain state of the model's thread; the model
// announces its changes.
#pragma once

#include "ui/model/records.hpp"
#include "ui/model/wire_log_model.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::ui {

using TurnList = std::vector<ConversationTurn>;
using TurnsByTrack = QMap<QString, TurnList>;
using TextMap = QMap<QString, QString>;
using TimeMap = QMap<QString, QDateTime>;

// An RFC 3339 text as a date: with or without fractional seconds; none when unreadable.
std::optional<QDateTime> readTimestamp(const std::string& text);

// The newest entry of each turn in the wire log, with the number of the turn's entries still in it:
// a new entry at the top replaces its turn's, and the oldest going from the bottom removes its
// turn only when it was the turn's last.
class WireIndex {
public:
    WireIndex() = default;
    explicit WireIndex(const WireList& newestFirst) { reset(newestFirst); }

    void reset(const WireList& newestFirst);
    void added(const WireEntryPayload& newest);
    void dropped(const WireEntryPayload& oldest);
    // The turn's newest entry; none when the log holds none of it.
    const WireEntryPayload* latest(const std::string& turnId) const;
    std::size_t size() const { return byTurn_.size(); }

private:
    struct Slot {
        WireEntryPayload newest;
        std::size_t count = 0;
    };
    std::unordered_map<std::string, Slot> byTurn_;
};

class ConversationStore {
public:
    // The rows kept per track (and in the focused track's mirror): the newest ones. Older rows are
    // read again from the core when the operator scrolls back to them.
    static constexpr std::size_t kWindow = 300;
    // The turns the per-turn indexes (turnVendor, turnTrack, streamingStartedAt) remember beyond
    // those still live or shown in a window.
    static constexpr std::size_t kTurnIndexCapacity = 1024;

    // Whether a turn is still live outside the rows (streaming, active, awaiting a tool outcome):
    // its per-turn entries stay.
    using Live = std::function<bool(const QString& turnId)>;
    explicit ConversationStore(Live live) : live_(std::move(live)) {}

    // --- Rows ---------------------------------------------------------------------------------
    const TurnsByTrack& byTrack() const { return byTrack_; }
    const TurnList& focused() const { return focused_; }
    bool hasOlderRows(const QString& trackId) const { return tracksWithOlderRows_.contains(trackId); }
    // Whole values, kept as given.
    void setByTrack(const TurnsByTrack& rows);
    void setFocused(const TurnList& rows) { focused_ = rows; }
    void setTrack(const QString& trackId, const TurnList& rows);
    // The track's whole stored list as the core sent it: its newest window is kept (and whether
    // older rows exist noted). The answers dropped are added to `dropped`.
    void keepStored(const QString& trackId, TurnList stored, QList<QString>& dropped);
    // A row of the track: it replaces the row of the same turn and sort (which keeps the time it
    // was made) or joins at the end; rows beyond the window go, their answers added to `dropped`.
    void upsert(const QString& trackId, const ConversationTurn& row, QList<QString>& dropped);
    void append(const QString& trackId, const ConversationTurn& row, QList<QString>& dropped);
    // The same in the focused track's mirror.
    void upsertFocused(const ConversationTurn& row);
    void appendFocused(const ConversationTurn& row);
    // When the track's row at `at` was made, in ms since the epoch (read when it came in); none
    // when it has no readable stamp.
    std::optional<qint64> createdMs(const QString& trackId, std::size_t at) const;

    // --- Per-turn indexes -----------------------------------------------------------------------
    TextMap& turnVendor() { return turnVendor_; }
    const TextMap& turnVendor() const { return turnVendor_; }
    TextMap& turnTrack() { return turnTrack_; }
    const TextMap& turnTrack() const { return turnTrack_; }
    TimeMap& streamingStartedAt() { return streamingStartedAt_; }
    const TimeMap& streamingStartedAt() const { return streamingStartedAt_; }
    // Notes a turn with per-turn entries; past the capacity, the oldest turns not in use are
    // forgotten. The turns forgotten.
    QList<QString> indexTurn(const QString& turnId);
    // Removes the turns' per-turn entries, except of live turns (and, with shownCounts, of turns
    // whose row a window still shows). The turns forgotten.
    QList<QString> forget(const QList<QString>& turnIds, bool shownCounts);
    std::size_t indexedTurns() const { return indexedTurns_.size(); }

    // --- Wire statistics ------------------------------------------------------------------------
    WireIndex& wire() { return wire_; }
    const WireIndex& wire() const { return wire_; }

private:
    bool inUse(const QString& turnId, bool shownCounts) const;
    void trimWindow(const QString& trackId, TurnList& rows, QList<QString>& dropped);
    void stampTrack(const QString& trackId);

    Live live_;
    TurnsByTrack byTrack_;
    TurnList focused_;
    // Parallel to each track's rows: when each was made.
    QMap<QString, std::vector<std::optional<qint64>>> createdMs_;
    // Tracks whose oldest rows were dropped from memory (the core still has them).
    QSet<QString> tracksWithOlderRows_;
    TextMap turnVendor_;
    TextMap turnTrack_;
    TimeMap streamingStartedAt_;
    // Turns with entries in the per-turn indexes, oldest first (ids forgotten early stay in the
    // order until they reach its front).
    std::deque<QString> indexedTurnOrder_;
    QSet<QString> indexedTurns_;
    std::size_t indexPruneAt_ = kTurnIndexCapacity;
    WireIndex wire_;
};

}  // namespace velkor::ui
