/*
 * Answers a view's requests for preset rows by looking up the row's record and converting the
 * field that the role selects; a QML delegate reaches the same roles through the names in
 * roleNames.
 */
#include "ui/model/preset_list_model.hpp"

namespace velkor::ui {

PresetListModel::PresetListModel(QObject* parent) : KeyedListModel(parent) {}

QVariant PresetListModel::data(const QModelIndex& index, int role) const {
    const PresetModel* p = recordAt(index);
    if (!p) return {};
    switch (role) {
        case Qt::DisplayRole:
        case LabelRole: return QString::fromStdString(p->label);
        case PresetIdRole: return QString::fromStdString(p->presetId);
        case PromptRole: return QString::fromStdString(p->prompt);
        // A preset without a vendor gives an invalid QVariant, which differs from an empty string.
        case VendorIdRole: return p->vendorId ? QVariant(QString::fromStdString(*p->vendorId)) : QVariant();
        case PositionRole: return qlonglong(p->position);
        default: return {};
    }
}

QHash<int, QByteArray> PresetListModel::roleNames() const {
    return {{PresetIdRole, "presetId"}, {LabelRole, "label"},       {PromptRole, "prompt"},
            {VendorIdRole, "vendorId"}, {PositionRole, "position"}};
}

}  // namespace velkor::ui
