// The model's tracks as an item model: one row per track, in the model's order. A change of one
// track is one row's dataChanged (or one insert, one move); a whole new list is applied as row
// changes (see KeyedListModel), never as a reset. Lives on the model's thread; the list is read
// through rows() or the roles.
#pragma once

#include "ui/model/keyed_list_model.hpp"
#include "ui/model/records.hpp"

#include <vector>

namespace velkor::ui {

class TrackListModel : public KeyedListModel<TrackModel> {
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

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A newer record of one track: the track's rows are replaced by `track`, placed by position
    // (then id) as the list is kept ordered; false when nothing changed.
    bool apply(const TrackModel& track);
    // Whether apply(track) would leave the list as it is.
    bool holds(const TrackModel& track) const;
};

}  // namespace velkor::ui
