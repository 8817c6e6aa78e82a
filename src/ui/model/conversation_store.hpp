// The conversations: a bounded window of each track's newest rows, the focused track (the console's
// mirror of its rows, shown by the conversation item model with any older page read back before
// them), the tracks with rows the operator has not looked at, the per-turn indexes the reducer
// looks turns up in (vendor, track, streaming start, the time the core recorded), and the time each
// row was made (read once, when the row comes in).
#pragma once

#include "ui/model/conversation_model.hpp"
#include "ui/model/records.hpp"
#include "ui/model/store.hpp"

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
#include <vector>

namespace velkor::ui {

class WireLogModel;

using TurnList = std::vector<ConversationTurn>;
using TurnsByTrack = QMap<QString, TurnList>;
using TextMap = QMap<QString, QString>;
using TimeMap = QMap<QString, QDateTime>;
using IdSet = QSet<QString>;

// An RFC 3339 text as a date: with or without fractional seconds; none when unreadable.
std::optional<QDateTime> readTimestamp(const std::string& text);

class ConversationStore : public Store {
    Q_OBJECT
public:
    // The rows kept per track (and in the focused track's mirror): the newest ones. Older rows are
    // read again from the core when the operator scrolls back to them.
    static constexpr std::size_t kWindow = 300;
    // The turns the per-turn indexes (turnVendor, turnTrack, streamingStartedAt, turnStamp) remember beyond
    // those still live or shown in a window.
    static constexpr std::size_t kTurnIndexCapacity = 1024;

    // Whether a turn is still live outside the rows (streaming, active, awaiting a tool outcome):
    // its per-turn entries stay.
    using Live = std::function<bool(const QString& turnId)>;
    // `wire` (optional) is the log the shown answers are matched to.
    explicit ConversationStore(Live live, const WireLogModel* wire = nullptr, QObject* parent = nullptr);

    // --- Rows ---------------------------------------------------------------------------------
    const TurnsByTrack& byTrack() const { return byTrack_; }
    const TurnList& focused() const { return focused_; }
    bool hasOlderRows(const QString& trackId) const { return tracksWithOlderRows_.contains(trackId); }
    // Whether the track's rows are whole: read from the core (or set whole), not only the rows of
    // turns that came live.
    bool isRead(const QString& trackId) const { return readTracks_.contains(trackId); }
    // Whole values, kept as given.
    void setByTrack(const TurnsByTrack& rows);
    void setFocused(const TurnList& rows);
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
    // A turn's rows as the core stored them (the prompt it was sent with, then its own row): the
    // prompt joins the track (and the mirror, when focused) just before the turn's rows, or at the
    // end while there are none; the turn's rows take the time the core recorded for it, which its
    // later rows take too. Rows beyond the window go, their answers added to `dropped`.
    void settleTurn(const QString& trackId, const std::string& turnId, const TurnList& stored, QList<QString>& dropped);
    // When the core recorded the turn: its stored time once read, the time its start was announced
    // until then; none for a turn not seen start.
    std::optional<std::string> turnStamp(const std::string& turnId) const;
    void stampTurn(const QString& turnId, const std::string& ts);
    // When the track's row at `at` was made, in ms since the epoch (read when it came in); none
    // when it has no readable stamp.
    std::optional<qint64> createdMs(const QString& trackId, std::size_t at) const;

    // --- Focus and unseen tracks ----------------------------------------------------------------
    const QString& focusedTrackId() const { return focusedTrackId_; }
    void setFocusedTrackId(const QString& trackId);
    const IdSet& unseenTracks() const { return unseenTracks_; }
    void setUnseenTracks(const IdSet& tracks);
    void markUnseen(const QString& trackId);
    void markSeen(const QString& trackId);

    // --- What the console shows ------------------------------------------------------------------
    // The focused track's rows, with the older page read back (if any) before them.
    ConversationModel* model() const { return model_; }
    // Rows of the focused track older than the mirror's, read back from the core, oldest first, the
    // page that comes just before the row `beforeTurnId` (the oldest row shown when it was asked
    // for): they are shown before the mirror's rows while they still join its oldest row and the
    // track stays focused. A page that no longer joins the oldest row shown is dropped.
    void showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows);
    const TurnList& olderRows() const { return olderRows_; }

    // --- Per-turn indexes -----------------------------------------------------------------------
    TextMap& turnVendor() { return turnVendor_; }
    const TextMap& turnVendor() const { return turnVendor_; }
    TextMap& turnTrack() { return turnTrack_; }
    const TextMap& turnTrack() const { return turnTrack_; }
    TimeMap& streamingStartedAt() { return streamingStartedAt_; }
    const TimeMap& streamingStartedAt() const { return streamingStartedAt_; }
    // The track a turn belongs to: the focused one without a turn id; for a turn whose start was
    // not seen, the track that holds a row of it, else none.
    std::optional<QString> trackOf(const std::optional<std::string>& turnId) const;
    // Whether the track shows the command the turn proposed (its tool-use row).
    bool hasToolRow(const QString& trackId, const std::string& turnId) const;
    // Notes a turn with per-turn entries; past the capacity, the oldest turns not in use are
    // forgotten. The turns forgotten.
    QList<QString> indexTurn(const QString& turnId);
    // Removes the turns' per-turn entries, except of live turns (and, with shownCounts, of turns
    // whose row a window still shows). The turns forgotten.
    QList<QString> forget(const QList<QString>& turnIds, bool shownCounts);
    std::size_t indexedTurns() const { return indexedTurns_.size(); }

signals:
    void conversationsByTrackChanged();
    void conversationTurnsChanged();
    void focusedTrackIdChanged();
    void unseenTracksChanged();

private:
    bool inUse(const QString& turnId, bool shownCounts) const;
    void trimWindow(const QString& trackId, TurnList& rows, QList<QString>& dropped);
    void stampTrack(const QString& trackId);
    // The mirror lost `gone` rows at its front: the model follows, and an older page that no
    // longer joins the mirror goes.
    void mirrorTrimmed(std::size_t gone);
    // The model shows older page + mirror anew (after a whole new mirror).
    void showMirror();
    void dropOlderRows();

    Live live_;
    TurnsByTrack byTrack_;
    TurnList focused_;
    QString focusedTrackId_{QStringLiteral("main")};
    IdSet unseenTracks_;
    ConversationModel* model_;  // owned (a child)
    TurnList olderRows_;
    QString olderTrack_;
    std::string olderBefore_;  // the mirror's oldest row when the older page came
    // Parallel to each track's rows: when each was made.
    QMap<QString, std::vector<std::optional<qint64>>> createdMs_;
    // Tracks whose oldest rows were dropped from memory (the core still has them).
    QSet<QString> tracksWithOlderRows_;
    QSet<QString> readTracks_;
    TextMap turnVendor_;
    TextMap turnTrack_;
    TimeMap streamingStartedAt_;
    QMap<QString, std::string> turnStamp_;
    // Turns with entries in the per-turn indexes, oldest first (ids forgotten early stay in the
    // order until they reach its front).
    std::deque<QString> indexedTurnOrder_;
    QSet<QString> indexedTurns_;
    std::size_t indexPruneAt_ = kTurnIndexCapacity;
};

}  // namespace velkor::ui
