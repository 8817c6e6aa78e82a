#include "ui/model/track_list_model.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace velkor::ui {

namespace {

bool before(const TrackModel& a, const TrackModel& b) {
    return a.position != b.position ? a.position < b.position : a.trackId < b.trackId;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TrackListModel::TrackListModel(QObject* parent) : KeyedListModel(parent) {}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    const TrackModel* row = recordAt(index);
    if (!row) return {};
    const TrackModel& t = *row;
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
