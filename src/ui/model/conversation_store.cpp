#include "ui/model/conversation_store.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace velkor::ui {

namespace {

bool isStreaming(const ConversationTurn& row) { return row.status == "streaming"; }

// A tool-use row and the row that ends the same turn are two rows; a second row of the same sort
// for one turn is a replay. The row the core keeps while a turn streams stands for whatever the
// turn becomes: its proposal or its ending takes that row's place, so no streaming card is left
// beside them.
bool sameRow(const ConversationTurn& a, const ConversationTurn& b) {
    if (a.turnId != b.turnId) return false;
    if (isStreaming(a) || isStreaming(b)) return true;
    return (a.status == "tool_use") == (b.status == "tool_use");
}

std::optional<qint64> stampOf(const ConversationTurn& row) {
    if (!row.createdTs) return std::nullopt;
    const auto t = readTimestamp(*row.createdTs);
    if (!t) return std::nullopt;
    return t->toMSecsSinceEpoch();
}

struct Upserted {
    std::size_t at;                   // where the row is
    std::optional<std::string> was;   // the key of the row it replaced, if any
    bool changed = true;
};

// Where the row went: replaced in place or joined at the end. A streaming row never takes the
// place of what the turn became since.
Upserted upsertRow(TurnList& list, const ConversationTurn& row) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ConversationTurn& t) { return sameRow(t, row); });
    if (it == list.end()) {
        list.push_back(row);
        return {list.size() - 1, std::nullopt};
    }
    const std::size_t at = std::size_t(it - list.begin());
    if (isStreaming(row) && !isStreaming(*it)) return {at, ConversationModel::keyOf(*it), false};
    std::string was = ConversationModel::keyOf(*it);
    // A row keeps the time it was made: a replayed ending only settles its content.
    auto createdTs = it->createdTs;
    *it = row;
    if (createdTs) it->createdTs = std::move(createdTs);
    return {at, std::move(was)};
}

// The answers of `stored` (a track's rows as the core keeps them) that the window already knows
// in a later state than the stored row (read before the turn ended, or without the proposal's
// command the event brought) are taken from `held`, the rows the window had.
TurnList mergeHeld(TurnList stored, const TurnList& held) {
    if (held.empty()) return stored;
    // The turns the window saw past streaming, with their rows in the window's order.
    std::map<std::string, std::vector<const ConversationTurn*>> known;
    for (const auto& row : held)
        if (row.role != "user" && !isStreaming(row)) known[row.turnId].push_back(&row);
    if (known.empty()) return stored;
    TurnList out;
    out.reserve(stored.size() + held.size());
    std::set<std::string> placed;
    for (auto& row : stored) {
        const auto k = row.role == "user" ? known.end() : known.find(row.turnId);
        if (k == known.end()) {
            out.push_back(std::move(row));
            continue;
        }
        if (!placed.insert(row.turnId).second) continue;
        for (const ConversationTurn* have : k->second) out.push_back(*have);
    }
    return out;
}

// Puts a prompt into `list`: in place of its own row, else just before the first row of the turn
// `beforeTurnId`, else at the end. Where it went, and whether it is a new row.
std::pair<std::size_t, bool> placeRow(TurnList& list, const ConversationTurn& row, const std::string& beforeTurnId) {
    auto own = std::find_if(list.rbegin(), list.rend(), [&](const ConversationTurn& t) { return sameRow(t, row); });
    if (own != list.rend()) {
        *own = row;
        return {std::size_t(list.rend() - own) - 1, false};
    }
    // The turn's rows are together, and almost always the newest.
    auto turn = std::find_if(list.rbegin(), list.rend(), [&](const ConversationTurn& t) { return t.turnId == beforeTurnId; });
    auto first = turn;
    while (turn != list.rend() && turn->turnId == beforeTurnId) first = turn++;
    const std::size_t at = first == list.rend() ? list.size() : std::size_t(list.rend() - first) - 1;
    list.insert(list.begin() + std::ptrdiff_t(at), row);
    return {at, true};
}

// Drops the rows older than the window; the number dropped. The turn ids of the answers among them
// are added to `answers`.
std::size_t dropBeyondWindow(TurnList& rows, QList<QString>* answers) {
    if (rows.size() <= ConversationStore::kWindow) return 0;
    const std::size_t excess = rows.size() - ConversationStore::kWindow;
    const auto end = rows.begin() + std::ptrdiff_t(excess);
    if (answers) {
        for (auto it = rows.begin(); it != end; ++it)
            if (it->role != "user") answers->push_back(QString::fromStdString(it->turnId));
    }
    rows.erase(rows.begin(), end);
    return excess;
}

}  // namespace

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

// --- Rows --------------------------------------------------------------------------------------

ConversationStore::ConversationStore(Live live, const WireLogModel* wire, QObject* parent)
    : Store(parent), live_(std::move(live)), model_(new ConversationModel(wire, this)) {}

void ConversationStore::stampTrack(const QString& trackId) {
    const TurnList& rows = byTrack_.value(trackId);
    auto& stamps = createdMs_[trackId];
    stamps.clear();
    stamps.reserve(rows.size());
    for (const auto& row : rows) stamps.push_back(stampOf(row));
}

void ConversationStore::setByTrack(const TurnsByTrack& rows) {
    checkThread();
    if (byTrack_ == rows) return;
    emit aboutToChange();
    byTrack_ = rows;
    for (auto it = byTrack_.cbegin(); it != byTrack_.cend(); ++it) readTracks_.insert(it.key());
    createdMs_.clear();
    for (auto it = byTrack_.cbegin(); it != byTrack_.cend(); ++it) stampTrack(it.key());
    emit conversationsByTrackChanged();
}

void ConversationStore::setFocused(const TurnList& rows) {
    checkThread();
    if (focused_ == rows) return;
    emit aboutToChange();
    focused_ = rows;
    showMirror();
    emit conversationTurnsChanged();
}

void ConversationStore::setTrack(const QString& trackId, const TurnList& rows) {
    checkThread();
    emit aboutToChange();
    byTrack_.insert(trackId, rows);
    readTracks_.insert(trackId);
    stampTrack(trackId);
    emit conversationsByTrackChanged();
}

void ConversationStore::trimWindow(const QString& trackId, TurnList& rows, QList<QString>& dropped) {
    if (rows.size() <= kWindow) return;
    tracksWithOlderRows_.insert(trackId);
    const std::size_t gone = dropBeyondWindow(rows, &dropped);
    auto& stamps = createdMs_[trackId];
    stamps.erase(stamps.begin(), stamps.begin() + std::ptrdiff_t(std::min(gone, stamps.size())));
}

bool ConversationStore::hasToolRow(const QString& trackId, const std::string& turnId) const {
    const auto it = byTrack_.constFind(trackId);
    if (it == byTrack_.constEnd()) return false;
    // A proposal's row is among the newest.
    return std::any_of(it->rbegin(), it->rend(),
                       [&](const ConversationTurn& t) { return t.turnId == turnId && t.status == "tool_use"; });
}

void ConversationStore::keepStored(const QString& trackId, TurnList stored, QList<QString>& dropped) {
    checkThread();
    emit aboutToChange();
    tracksWithOlderRows_.remove(trackId);
    stored = mergeHeld(std::move(stored), byTrack_.value(trackId));
    if (stored.size() > kWindow) {
        tracksWithOlderRows_.insert(trackId);
        dropBeyondWindow(stored, &dropped);
    }
    byTrack_.insert(trackId, std::move(stored));
    readTracks_.insert(trackId);
    stampTrack(trackId);
    emit conversationsByTrackChanged();
}

void ConversationStore::upsert(const QString& trackId, const ConversationTurn& row, QList<QString>& dropped) {
    checkThread();
    emit aboutToChange();
    TurnList& rows = byTrack_[trackId];
    auto& stamps = createdMs_[trackId];
    const std::size_t at = upsertRow(rows, row).at;
    stamps.resize(rows.size());
    stamps[at] = stampOf(rows[at]);
    trimWindow(trackId, rows, dropped);
    emit conversationsByTrackChanged();
}

void ConversationStore::append(const QString& trackId, const ConversationTurn& row, QList<QString>& dropped) {
    checkThread();
    emit aboutToChange();
    TurnList& rows = byTrack_[trackId];
    auto& stamps = createdMs_[trackId];
    rows.push_back(row);
    stamps.resize(rows.size());
    stamps.back() = stampOf(row);
    trimWindow(trackId, rows, dropped);
    emit conversationsByTrackChanged();
}

void ConversationStore::upsertFocused(const ConversationTurn& row) {
    checkThread();
    emit aboutToChange();
    const Upserted put = upsertRow(focused_, row);
    if (put.changed) model_->replace(put.was, focused_[put.at]);
    mirrorTrimmed(dropBeyondWindow(focused_, nullptr));
    emit conversationTurnsChanged();
}

void ConversationStore::appendFocused(const ConversationTurn& row) {
    checkThread();
    emit aboutToChange();
    focused_.push_back(row);
    model_->upsert(row);
    mirrorTrimmed(dropBeyondWindow(focused_, nullptr));
    emit conversationTurnsChanged();
}

void ConversationStore::mirrorTrimmed(std::size_t gone) {
    if (gone == 0) return;
    // The older page joined the mirror's oldest row, which is gone.
    if (!olderRows_.empty()) {
        dropOlderRows();
        return;
    }
    // With every key once in the mirror, its first rows are the model's first rows; otherwise
    // the model is shown anew.
    const bool oneRowPerKey = std::size_t(model_->size()) == focused_.size() + gone;
    if (oneRowPerKey) {
        model_->dropFront(int(gone));
    } else {
        model_->setRows(focused_);
    }
}

void ConversationStore::showMirror() {
    // An older page stays only while it still joins the mirror's oldest row.
    if (!olderRows_.empty() && (olderTrack_ != focusedTrackId_ || focused_.empty() || focused_.front().turnId != olderBefore_))
        olderRows_.clear();
    if (olderRows_.empty()) {
        model_->setRows(focused_);
        return;
    }
    TurnList shown;
    shown.reserve(olderRows_.size() + focused_.size());
    shown.insert(shown.end(), olderRows_.begin(), olderRows_.end());
    shown.insert(shown.end(), focused_.begin(), focused_.end());
    model_->setRows(shown);
}

void ConversationStore::dropOlderRows() {
    if (olderRows_.empty()) return;
    olderRows_.clear();
    model_->setRows(focused_);
}

void ConversationStore::showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows) {
    checkThread();
    if (trackId != focusedTrackId_ || focused_.empty() || rows.empty()) return;
    // The page joins the oldest row shown, or it is out of date.
    const std::string& oldest = olderRows_.empty() ? focused_.front().turnId : olderRows_.front().turnId;
    if (oldest != beforeTurnId) return;
    if (olderRows_.empty() || olderTrack_ != trackId) {
        olderTrack_ = trackId;
        olderBefore_ = focused_.front().turnId;
        olderRows_.clear();
    }
    olderRows_.insert(olderRows_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    showMirror();
}

void ConversationStore::settleTurn(const QString& trackId, const std::string& turnId, const TurnList& stored,
                                   QList<QString>& dropped) {
    checkThread();
    const auto own = std::find_if(stored.begin(), stored.end(), [&](const ConversationTurn& t) { return t.turnId == turnId; });
    const std::optional<std::string> stamp = own != stored.end() ? own->createdTs : std::nullopt;
    if (stamp) turnStamp_.insert(QString::fromStdString(turnId), *stamp);
    const bool focused = trackId == focusedTrackId_;
    emit aboutToChange();
    // Settles one list: the prompts placed, the turn's own rows restamped; `placed` and
    // `restamped` see each row changed.
    auto settle = [&](TurnList& rows, auto placed, auto restamped) {
        for (const auto& row : stored) {
            if (row.turnId == turnId || row.role != "user") continue;
            const auto [at, added] = placeRow(rows, row, turnId);
            placed(at, added);
        }
        if (!stamp) return;
        for (std::size_t i = rows.size(); i-- > 0;) {
            ConversationTurn& row = rows[i];
            if (row.turnId != turnId || row.role == "user" || row.createdTs == stamp) continue;
            row.createdTs = stamp;
            restamped(i);
        }
    };
    TurnList& rows = byTrack_[trackId];
    auto& stamps = createdMs_[trackId];
    stamps.resize(rows.size());
    settle(
        rows,
        [&](std::size_t at, bool added) {
            if (added) stamps.insert(stamps.begin() + std::ptrdiff_t(at), std::nullopt);
            stamps[at] = stampOf(rows[at]);
        },
        [&](std::size_t at) { stamps[at] = stampOf(rows[at]); });
    trimWindow(trackId, rows, dropped);
    emit conversationsByTrackChanged();
    if (!focused) return;
    settle(
        focused_, [&](std::size_t at, bool) { model_->place(focused_[at], turnId); },
        [&](std::size_t at) { model_->upsert(focused_[at]); });
    mirrorTrimmed(dropBeyondWindow(focused_, nullptr));
    emit conversationTurnsChanged();
}

std::optional<std::string> ConversationStore::turnStamp(const std::string& turnId) const {
    const auto it = turnStamp_.constFind(QString::fromStdString(turnId));
    if (it == turnStamp_.constEnd()) return std::nullopt;
    return *it;
}

void ConversationStore::stampTurn(const QString& turnId, const std::string& ts) {
    if (!turnStamp_.contains(turnId)) turnStamp_.insert(turnId, ts);
}

std::optional<qint64> ConversationStore::createdMs(const QString& trackId, std::size_t at) const {
    const auto rows = byTrack_.constFind(trackId);
    if (rows == byTrack_.constEnd() || at >= rows->size()) return std::nullopt;
    const auto stamps = createdMs_.constFind(trackId);
    if (stamps == createdMs_.constEnd() || stamps->size() != rows->size()) return stampOf((*rows)[at]);
    return (*stamps)[at];
}

// --- Focus and unseen tracks ----------------------------------------------------------------------

void ConversationStore::setFocusedTrackId(const QString& trackId) {
    if (!assign(focusedTrackId_, trackId, &ConversationStore::focusedTrackIdChanged)) return;
    if (!olderRows_.empty() && olderTrack_ != trackId) dropOlderRows();
}

void ConversationStore::setUnseenTracks(const IdSet& tracks) {
    assign(unseenTracks_, tracks, &ConversationStore::unseenTracksChanged);
}

void ConversationStore::markUnseen(const QString& trackId) {
    if (unseenTracks_.contains(trackId)) return;
    mutate(unseenTracks_, &ConversationStore::unseenTracksChanged, [&](IdSet& s) { s.insert(trackId); });
}

void ConversationStore::markSeen(const QString& trackId) {
    if (!unseenTracks_.contains(trackId)) return;
    mutate(unseenTracks_, &ConversationStore::unseenTracksChanged, [&](IdSet& s) { s.remove(trackId); });
}

std::optional<QString> ConversationStore::trackOf(const std::optional<std::string>& turnId) const {
    if (!turnId) return focusedTrackId_;
    if (const auto it = turnTrack_.constFind(QString::fromStdString(*turnId)); it != turnTrack_.constEnd()) return *it;
    // A turn whose start came before this window's watermark (its ending replayed after a restart,
    // say) is known only by a row a track holds; a turn of a track not read yet is shown when that
    // track is, from the core's own rows, never in another track's conversation.
    for (auto track = byTrack_.cbegin(); track != byTrack_.cend(); ++track) {
        if (std::any_of(track->rbegin(), track->rend(), [&](const ConversationTurn& t) { return t.turnId == *turnId; }))
            return track.key();
    }
    return std::nullopt;
}

// --- Per-turn indexes --------------------------------------------------------------------------

bool ConversationStore::inUse(const QString& turnId, bool shownCounts) const {
    if (live_ && live_(turnId)) return true;
    if (!shownCounts) return false;
    const auto rows = byTrack_.constFind(turnTrack_.value(turnId, QStringLiteral("main")));
    if (rows == byTrack_.constEnd()) return false;
    const std::string id = turnId.toStdString();
    return std::any_of(rows->begin(), rows->end(), [&](const ConversationTurn& t) { return t.turnId == id; });
}

QList<QString> ConversationStore::forget(const QList<QString>& turnIds, bool shownCounts) {
    QList<QString> gone;
    for (const auto& id : turnIds) {
        if (inUse(id, shownCounts)) continue;
        indexedTurns_.remove(id);
        turnVendor_.remove(id);
        turnTrack_.remove(id);
        streamingStartedAt_.remove(id);
        turnStamp_.remove(id);
        gone.push_back(id);
    }
    return gone;
}

QList<QString> ConversationStore::indexTurn(const QString& turnId) {
    if (indexedTurns_.contains(turnId)) return {};
    indexedTurns_.insert(turnId);
    indexedTurnOrder_.push_back(turnId);
    if (indexedTurnOrder_.size() <= indexPruneAt_) return {};
    // Pruned in batches down to half the capacity, so that the scan for turns still in use is paid
    // once per many turns. Turns in use go to the back of the order.
    std::size_t visits = indexedTurnOrder_.size();
    QList<QString> gone;
    while (indexedTurnOrder_.size() > kTurnIndexCapacity / 2 && visits-- > 0) {
        QString id = std::move(indexedTurnOrder_.front());
        indexedTurnOrder_.pop_front();
        if (!indexedTurns_.contains(id)) continue;  // forgotten already
        if (id == turnId || inUse(id, true)) {
            indexedTurnOrder_.push_back(std::move(id));
            continue;
        }
        gone.push_back(std::move(id));
    }
    // With more turns in use than half the capacity, the next prune waits until the order has
    // doubled again.
    QList<QString> forgotten = forget(gone, true);
    indexPruneAt_ = std::max(kTurnIndexCapacity, 2 * indexedTurnOrder_.size());
    return forgotten;
}

}  // namespace velkor::ui
