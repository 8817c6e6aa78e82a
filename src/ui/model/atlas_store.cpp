/*
 * Keeps the board's JSON text beside its decoded document and holds the edit flag, announcing a
 * new text only once both are set.
 */
#include "ui/model/atlas_store.hpp"

namespace velkor::ui {

AtlasStore::AtlasStore(QObject* parent) : Store(parent) {}

void AtlasStore::setAtlasJson(const QString& text) {
    checkThread();
    if (json_ == text) return;
    emit aboutToChange();
    json_ = text;
    document_ = AtlasDoc::decode(text.toStdString());
    emit atlasJsonChanged();
}

void AtlasStore::setEditMode(bool on) { assign(editMode_, on, &AtlasStore::atlasEditModeChanged); }

}  // namespace velkor::ui
