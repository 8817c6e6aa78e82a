// The triggers as an item model: one row per trigger, in the order the core lists them. A new
// list is applied as row changes (see KeyedListModel): one changed trigger is one row's
// dataChanged, and nothing is ever reset.
#pragma once

#include "ui/model/keyed_list_model.hpp"
#include "ui/model/records.hpp"

namespace velkor::ui {

class TriggerListModel : public KeyedListModel<TriggerModel> {
    Q_OBJECT
public:
    enum Role {
        TriggerIdRole = Qt::UserRole + 1,
        KindRole,
        TrackIdRole,
        PromptRole,
        VendorIdRole,  // the trigger's vendor, or null
        WhenSpecRole,
        StatusRole,
        CreatedTsRole,
        LastFiredTsRole,  // null until it first fired
    };

    explicit TriggerListModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
};

}  // namespace velkor::ui
