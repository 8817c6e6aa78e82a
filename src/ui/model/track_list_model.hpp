// The model's tracks as an item model: one row per track, in the model's order. A change of one
// track is one row's dataChanged (or one insert, one move); a whole new list is applied as the
// removes, moves, inserts and dataChanged that turn the old list into it, never as a reset.
// Lives on the model's thread; the list is read through rows() or the roles.
#pragma once

#include "ui/model/records.hpp"

#include <QAbstractListModel>

#include <vector>

namespace velkor::ui {

class TrackListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        TrackIdRole = Qt::UserRole + 1,
        NameRole,
        VendorIdRole,
        PositionRole,
        ArmedRole,
        AutonomyArmedRole,
    };

    explicit TrackListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<TrackModel>& rows() const { return rows_; }
    const TrackModel& row(int at) const { return rows_[std::size_t(at)]; }

    // Makes the list `next`; false (and no signal) when it already is.
    bool setRows(const std::vector<TrackModel>& next);
    // A newer record of one track: the track's rows are replaced by `track`, placed by position
    // (then id) as the list is kept ordered; false when nothing changed.
    bool apply(const TrackModel& track);
    // Whether apply(track) would leave the list as it is.
    bool holds(const TrackModel& track) const;
    // Changes the track at `at` in place (its order does not change); false when fn left it as it was.
    template <typename Fn>
    bool editRow(int at, Fn fn) {
        TrackModel edited = rows_[std::size_t(at)];
        fn(edited);
        if (edited == rows_[std::size_t(at)]) return false;
        rows_[std::size_t(at)] = std::move(edited);
        const QModelIndex i = index(at);
        emit dataChanged(i, i);
        return true;
    }

private:
    template <typename>
    friend struct ListSteps;
    // Moves the row at `from` so that it ends up at `to` (both in the list's current indexes).
    void moveRow(int from, int to);
    std::vector<TrackModel> rows_;
};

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
