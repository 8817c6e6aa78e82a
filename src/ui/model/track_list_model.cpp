#include "ui/model/track_list_model.hpp"

#include "ui/model/row_diff.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace velkor::ui {

namespace {

// A row's identity: its track id and how many rows before it carry the same id (a list may hold
// one id twice; each occurrence is a row of its own).
using Key = std::pair<std::string, int>;

std::vector<Key> keysOf(const std::vector<TrackModel>& rows) {
    std::vector<Key> keys;
    keys.reserve(rows.size());
    std::map<std::string, int> seen;
    for (const auto& t : rows) keys.emplace_back(t.trackId, seen[t.trackId]++);
    return keys;
}

bool before(const TrackModel& a, const TrackModel& b) {
    return a.position != b.position ? a.position < b.position : a.trackId < b.trackId;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TrackListModel::TrackListModel(QObject* parent) : QAbstractListModel(parent) {}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const TrackModel& t = rows_[std::size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return qs(t.name);
        case TrackIdRole: return qs(t.trackId);
        case VendorIdRole: return qs(t.vendorId);
        case PositionRole: return qlonglong(t.position);
        case ArmedRole: return t.armed;
        case AutonomyArmedRole: return t.autonomyArmed;
        default: return {};
    }
}

QHash<int, QByteArray> TrackListModel::roleNames() const {
    return {{TrackIdRole, "trackId"}, {NameRole, "name"},   {VendorIdRole, "vendorId"},
            {PositionRole, "position"}, {ArmedRole, "armed"}, {AutonomyArmedRole, "autonomyArmed"}};
}

void TrackListModel::moveRow(int from, int to) {
    if (from == to) return;
    // Qt names the destination as the row the moved one goes before, counted before the move.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    TrackModel moving = std::move(rows_[std::size_t(from)]);
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, std::move(moving));
    endMoveRows();
}

bool TrackListModel::setRows(const std::vector<TrackModel>& next) {
    if (rows_ == next) return false;
    ListSteps<TrackListModel> steps{this};
    applyRowDiff(rows_, keysOf(rows_), next, keysOf(next), steps);
    return true;
}

bool TrackListModel::holds(const TrackModel& track) const {
    int copies = 0;
    bool same = false;
    for (const auto& t : rows_) {
        if (t.trackId != track.trackId) continue;
        ++copies;
        same = t == track;
    }
    return copies == 1 && same && std::is_sorted(rows_.begin(), rows_.end(), before);
}

bool TrackListModel::apply(const TrackModel& track) {
    int at = -1;
    int copies = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].trackId != track.trackId) continue;
        at = int(i);
        ++copies;
    }
    if (copies > 1 || !std::is_sorted(rows_.begin(), rows_.end(), before)) {
        // The general case: the list without the track's rows, the track added, all put in order.
        std::vector<TrackModel> next;
        next.reserve(rows_.size() + 1);
        for (const auto& t : rows_)
            if (t.trackId != track.trackId) next.push_back(t);
        next.push_back(track);
        std::stable_sort(next.begin(), next.end(), before);
        return setRows(next);
    }
    if (at >= 0 && rows_[std::size_t(at)] == track) return false;
    // The list is in order and no other row has the track's id: its place is where it sorts
    // among the others.
    int place = int(std::lower_bound(rows_.begin(), rows_.end(), track, before) - rows_.begin());
    if (at < 0) {
        beginInsertRows({}, place, place);
        rows_.insert(rows_.begin() + place, track);
        endInsertRows();
        return true;
    }
    if (at < place) --place;
    moveRow(at, place);
    rows_[std::size_t(place)] = track;
    const QModelIndex i = index(place);
    emit dataChanged(i, i);
    return true;
}

}  // namespace velkor::ui
