// The session presets as an item model: one row per preset, in the order the core lists them. A
// new list is applied as row changes (see KeyedListModel): one changed preset is one row's
// dataChanged, and nothing is ever reset.
#pragma once

#include "ui/model/keyed_list_model.hpp"
#include "ui/model/records.hpp"

namespace velkor::ui {

class PresetListModel : public KeyedListModel<PresetModel> {
    Q_OBJECT
public:
    enum Role {
        PresetIdRole = Qt::UserRole + 1,
        LabelRole,
        PromptRole,
        VendorIdRole,  // the preset's vendor, or null
        PositionRole,
    };

    explicit PresetListModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
};

}  // namespace velkor::ui
