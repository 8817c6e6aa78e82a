/*
 * Serves the wire log to Qt views from two parallel deques, the entries and their open flags,
 * which must keep the same length and order. New dispatches enter at the front and surplus ones
 * leave at the back, inside the model's begin and end calls. The turn index follows by counting,
 * so an entry that was added must later be reported as dropped, or the index reset. A turn's
 * change is announced after the rows and the index agree again.
 */
#include "ui/model/wire_log_model.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace velkor::ui {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

void WireIndex::reset(const WireList& newestFirst) {
    byTurn_.clear();
    // Runs from the oldest entry to the newest because `added` overwrites the slot; the other
    // direction would leave each turn with its oldest entry.
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) added(*it);
}

void WireIndex::added(const WireEntryPayload& newest) {
    if (!newest.turnId) return;
    Slot& slot = byTurn_[*newest.turnId];
    slot.newest = newest;
    ++slot.count;
}

bool WireIndex::dropped(const WireEntryPayload& oldest) {
    if (!oldest.turnId) return false;
    const auto it = byTurn_.find(*oldest.turnId);
    if (it == byTurn_.end()) return false;
    // A turn with three entries counts down 2, 1, 0 over three drops; only the third erases it and
    // returns true.
    if (--it->second.count != 0) return false;
    byTurn_.erase(it);
    return true;
}

const WireEntryPayload* WireIndex::latest(const std::string& turnId) const {
    const auto it = byTurn_.find(turnId);
    // The pointer leads into the map: it holds until the turn is erased or the index reset, and a
    // later entry of the turn overwrites what it points to.
    return it == byTurn_.end() ? nullptr : &it->second.newest;
}

// A capacity of 0 becomes 1, so the row `prepend` has just inserted always survives its trimming.
WireLogModel::WireLogModel(std::size_t capacity, QObject* parent)
    : QAbstractListModel(parent), capacity_(std::max<std::size_t>(capacity, 1)) {}

int WireLogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant WireLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const WireEntryPayload& e = rows_[std::size_t(index.row())];
    switch (role) {
        case EntryRole: return QVariant::fromValue(e);
        case Qt::DisplayRole:
        case MethodRole: return qs(e.method);
        case VendorIdRole: return e.vendorId ? QVariant(qs(*e.vendorId)) : QVariant();
        case StatusRole: return qs(e.status);
        case LatencyMsRole: return qlonglong(e.ms);
        case TurnIdRole: return e.turnId ? QVariant(qs(*e.turnId)) : QVariant();
        case ExpandedRole: return bool(expanded_[std::size_t(index.row())]);
        default: return {};
    }
}

bool WireLogModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != ExpandedRole || !index.isValid() || index.row() >= int(rows_.size())) return false;
    setExpanded(index.row(), value.toBool());
    return true;
}

QHash<int, QByteArray> WireLogModel::roleNames() const {
    return {{EntryRole, "entry"},         {MethodRole, "method"}, {VendorIdRole, "vendorId"},
            {StatusRole, "status"},       {LatencyMsRole, "ms"},  {TurnIdRole, "turnId"},
            {ExpandedRole, "expanded"}};
}

void WireLogModel::setExpanded(int at, bool open) {
    if (at < 0 || at >= int(rows_.size()) || expanded_[std::size_t(at)] == open) return;
    expanded_[std::size_t(at)] = open;
    const QModelIndex i = index(at);
    emit dataChanged(i, i, {ExpandedRole});
}

bool WireLogModel::setRows(const WireList& given) {
    WireList next(given.begin(), given.begin() + std::ptrdiff_t(std::min(given.size(), capacity_)));
    if (next == rows_) return false;
    // Open rows stay open where the same dispatch is in the new list (the n-th copy of an entry
    // keeps the n-th copy's disclosure).
    std::map<std::string, std::vector<bool>> open;
    for (std::size_t i = 0; i < rows_.size(); ++i) open[rows_[i].id()].push_back(expanded_[i]);
    std::map<std::string, std::size_t> used;
    std::deque<bool> flags;
    for (const auto& e : next) {
        const auto it = open.find(e.id());
        std::size_t& n = used[e.id()];
        // With old copies flagged open, closed and three copies in the new list, the flags become
        // open, closed, closed: a copy beyond the old count starts closed.
        flags.push_back(it != open.end() && n < it->second.size() && it->second[n]);
        ++n;
    }
    beginResetModel();
    rows_ = std::move(next);
    expanded_ = std::move(flags);
    index_.reset(rows_);
    endResetModel();
    return true;
}

void WireLogModel::prepend(const WireEntryPayload& entry) {
    beginInsertRows({}, 0, 0);
    rows_.push_front(entry);
    expanded_.push_front(false);
    index_.added(entry);
    endInsertRows();
    if (entry.turnId) emit turnEntryChanged(*entry.turnId);
    if (rows_.size() <= capacity_) return;
    const int from = int(capacity_);
    std::vector<std::string> gone;
    beginRemoveRows({}, from, int(rows_.size()) - 1);
    // The turns that left are only collected here; announcing them waits for `endRemoveRows`, so a
    // listener never reads rows that are half removed.
    for (std::size_t i = capacity_; i < rows_.size(); ++i)
        if (index_.dropped(rows_[i])) gone.push_back(*rows_[i].turnId);
    rows_.resize(capacity_);
    expanded_.resize(capacity_);
    endRemoveRows();
    for (const auto& turn : gone) emit turnEntryChanged(turn);
}

}  // namespace velkor::ui
