// The Atlas board's document (kept as the core's compact JSON text, the published form, and read
// once into its typed record) and whether the board is in edit mode.
#pragma once

#include "ui/model/atlas_document.hpp"
#include "ui/model/store.hpp"

#include <QString>

#include <optional>

namespace velkor::ui {

class AtlasStore : public Store {
    Q_OBJECT
public:
    explicit AtlasStore(QObject* parent = nullptr);

    const QString& atlasJson() const { return json_; }
    // The document the text reads as; none while it is no document.
    const std::optional<AtlasDoc>& document() const { return document_; }
    bool editMode() const { return editMode_; }

    void setAtlasJson(const QString& text);
    void setEditMode(bool on);

signals:
    void atlasJsonChanged();
    void atlasEditModeChanged();

private:
    QString json_{QStringLiteral("{\"sections\":[]}")};
    std::optional<AtlasDoc> document_{AtlasDoc{}};
    bool editMode_ = false;
};

}  // namespace velkor::ui
