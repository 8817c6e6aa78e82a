/*
 * Turns the trigger records held by KeyedListModel into values for views: data picks the row's
 * record and converts the field its role asks for, and roleNames gives those roles the names QML
 * delegates use.
 */
#include "ui/model/trigger_list_model.hpp"

#include <optional>
#include <string>

namespace velkor::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
// An absent value becomes an invalid QVariant, while an empty string stays a string, so a view can
// tell the two apart.
QVariant orNull(const std::optional<std::string>& s) { return s ? QVariant(qs(*s)) : QVariant(); }

}  // namespace

TriggerListModel::TriggerListModel(QObject* parent) : KeyedListModel(parent) {}

QVariant TriggerListModel::data(const QModelIndex& index, int role) const {
    const TriggerModel* t = recordAt(index);
    if (!t) return {};
    switch (role) {
        case Qt::DisplayRole:
        case PromptRole: return qs(t->prompt);
        case TriggerIdRole: return qs(t->triggerId);
        case KindRole: return qs(t->kind);
        case TrackIdRole: return qs(t->trackId);
        case VendorIdRole: return orNull(t->vendorId);
        case WhenSpecRole: return qs(t->whenSpec);
        case StatusRole: return qs(t->status);
        case CreatedTsRole: return qs(t->createdTs);
        case LastFiredTsRole: return orNull(t->lastFiredTs);
        default: return {};
    }
}

QHash<int, QByteArray> TriggerListModel::roleNames() const {
    // A new role needs an entry here and a case in data; without the case it reads as an empty
    // value.
    return {{TriggerIdRole, "triggerId"}, {KindRole, "kind"},           {TrackIdRole, "trackId"},
            {PromptRole, "prompt"},       {VendorIdRole, "vendorId"},   {WhenSpecRole, "whenSpec"},
            {StatusRole, "status"},       {CreatedTsRole, "createdTs"}, {LastFiredTsRole, "lastFiredTs"}};
}

}  // namespace velkor::ui
