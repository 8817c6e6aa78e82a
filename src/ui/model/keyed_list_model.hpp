// A list of records as an item model, one row per record, each row known by its record's id().
// A whole new list is applied as the removes, moves, inserts and dataChanged that turn the old
// list into it, never as a reset; an unchanged list emits nothing. The track, preset and trigger
// models are this with their roles. Lives on the model's thread.
#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velkor::ui {

template <typename Record>
class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }

    const std::vector<Record>& rows() const { return rows_; }
    const Record& row(int at) const { return rows_[std::size_t(at)]; }
    // The record a valid index of this model names, or null.
    const Record* recordAt(const QModelIndex& index) const {
        if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return nullptr;
        return &rows_[std::size_t(index.row())];
    }

    // Makes the list `next`; false (and no signal) when it already is.
    bool setRows(const std::vector<Record>& next);

    // Changes the record at `at` in place (its order does not change); false when fn left it as it was.
    template <typename Fn>
    bool editRow(int at, Fn fn) {
        Record edited = rows_[std::size_t(at)];
        fn(edited);
        if (edited == rows_[std::size_t(at)]) return false;
        rows_[std::size_t(at)] = std::move(edited);
        const QModelIndex i = this->index(at);
        emit this->dataChanged(i, i);
        return true;
    }

protected:
    // Moves the row at `from` so that it ends up at `to` (both in the list's current indexes).
    void moveRow(int from, int to) {
        if (from == to) return;
        // Qt names the destination as the row the moved one goes before, counted before the move.
        this->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
        Record moving = std::move(rows_[std::size_t(from)]);
        rows_.erase(rows_.begin() + from);
        rows_.insert(rows_.begin() + to, std::move(moving));
        this->endMoveRows();
    }

    std::vector<Record> rows_;
};

template <typename Record>
bool KeyedListModel<Record>::setRows(const std::vector<Record>& next) {
    if (rows_ == next) return false;
    // A row's identity: its id and how many rows before it carry the same id (a list may hold
    // one id twice; each occurrence is a row of its own).
    using Key = std::pair<std::string, int>;
    auto keysOf = [](const std::vector<Record>& rows) {
        std::vector<Key> keys;
        keys.reserve(rows.size());
        std::map<std::string, int> seen;
        for (const auto& r : rows) keys.emplace_back(r.id(), seen[r.id()]++);
        return keys;
    };
    std::vector<Key> keys = keysOf(rows_);
    const std::vector<Key> target = keysOf(next);
    const std::set<Key> wanted(target.begin(), target.end());

    // 1. Rows the new list does not have go, a run of neighbours at a time, from the back.
    for (int i = int(rows_.size()) - 1; i >= 0; --i) {
        if (wanted.contains(keys[std::size_t(i)])) continue;
        const int last = i;
        while (i > 0 && !wanted.contains(keys[std::size_t(i - 1)])) --i;
        this->beginRemoveRows({}, i, last);
        rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
        keys.erase(keys.begin() + i, keys.begin() + last + 1);
        this->endRemoveRows();
    }

    // 2. Front to back: a row in place is compared, one further down moves up, a new one comes in.
    const std::set<Key> present(keys.begin(), keys.end());
    int changedFrom = -1;  // a run of changed rows is reported as one dataChanged
    auto flush = [&](int end) {
        if (changedFrom < 0) return;
        emit this->dataChanged(this->index(changedFrom), this->index(end - 1));
        changedFrom = -1;
    };
    for (int at = 0; at < int(next.size()); ++at) {
        const auto a = std::size_t(at);
        if (a >= keys.size() || keys[a] != target[a]) {
            flush(at);
            if (present.contains(target[a])) {
                const auto found = std::find(keys.begin() + at, keys.end(), target[a]);
                const int from = int(found - keys.begin());
                Key k = std::move(*found);
                keys.erase(found);
                keys.insert(keys.begin() + at, std::move(k));
                moveRow(from, at);
            } else {
                int last = at;
                while (std::size_t(last + 1) < next.size() && !present.contains(target[std::size_t(last + 1)])) ++last;
                this->beginInsertRows({}, at, last);
                rows_.insert(rows_.begin() + at, next.begin() + at, next.begin() + last + 1);
                keys.insert(keys.begin() + at, target.begin() + at, target.begin() + last + 1);
                this->endInsertRows();
                at = last;
                continue;
            }
        }
        if (rows_[a] == next[a]) {
            flush(at);
            continue;
        }
        rows_[a] = next[a];
        if (changedFrom < 0) changedFrom = at;
    }
    flush(int(next.size()));
    return true;
}

// Follows `model`'s row changes for as long as `receiver` lives: `inserted(first, last)`,
// `removed(first, last)`, and `moved(from, to)` once per moved row, both in the list's indexes
// of the moment (Qt's own move signal names the row the block goes before, counted before it).
template <typename Inserted, typename Removed, typename Moved>
void followRows(const QAbstractItemModel* model, QObject* receiver, Inserted inserted, Removed removed,
                Moved moved) {
    QObject::connect(model, &QAbstractItemModel::rowsInserted, receiver,
                     [inserted](const QModelIndex&, int first, int last) { inserted(first, last); });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, receiver,
                     [removed](const QModelIndex&, int first, int last) { removed(first, last); });
    QObject::connect(model, &QAbstractItemModel::rowsMoved, receiver,
                     [moved](const QModelIndex&, int first, int last, const QModelIndex&, int destination) {
                         for (int i = 0; i <= last - first; ++i) {
                             if (destination > first)
                                 moved(first, destination - 1);
                             else
                                 moved(first + i, destination + i);
                         }
                     });
}

}  // namespace velkor::ui
