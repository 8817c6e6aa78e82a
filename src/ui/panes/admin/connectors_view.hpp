// The connectors pane: the core's named external endpoints with their health, a probe and a
// base-URL editor per connector, an editor for the router's base URL, and the vendor vault below.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"

#include <nlohmann/json.hpp>

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace velkor::ui {
class RackButton;
class RackChip;
class RackLED;
class PanelHeader;
class HintButton;
}

namespace velkor::ui::admin {

class VendorSettingsView;

// "healthy" green, "unhealthy" red, anything else idle (exact, case-sensitive).
Tone healthTone(const QString& health);
// A member as text; absent or not a string gives "".
QString stringField(const nlohmann::json& connector, const char* key);
// The connectors array from the model's text: only an array of objects is accepted.
std::optional<std::vector<nlohmann::json>> parseConnectors(const QString& text);

// One connector. Its editing state belongs to the connector id: the pane keeps a row per id.
class ConnectorRow : public QWidget {
    Q_OBJECT
public:
    ConnectorRow(nlohmann::json connector, QWidget* parent = nullptr);

    // Called by the pane on every redraw.
    void setInputs(nlohmann::json connector, std::optional<QString> liveHealth, bool isTesting, bool hintsEnabled);

    QString connectorId() const { return stringField(connector_, "connector_id"); }
    QString displayName() const;
    QString displayHealth() const;
    bool isEditing() const { return isEditing_; }
    bool isSaving() const { return isSaving_; }

    QLabel* nameLabel() const { return name_; }
    RackChip* healthChip() const { return healthChip_; }
    RackLED* led() const { return led_; }
    QLabel* urlLabel() const { return url_; }
    QLabel* checkedLabel() const { return checked_; }
    QLineEdit* editField() const { return editField_; }
    RackButton* saveButton() const { return save_; }
    RackButton* testButton() const { return test_; }
    RackButton* editButton() const { return edit_; }

    void toggleEditor();
    void save();

signals:
    void testRequested(const QString& connectorId);
    // The pane upserts and reports back with saveFinished().
    void saveRequested(const QString& connectorId, const QString& baseUrl);

public:
    void saveFinished(bool ok);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();

    nlohmann::json connector_;
    std::optional<QString> liveHealth_;
    bool isTesting_ = false;
    bool isEditing_ = false;
    bool isSaving_ = false;

    RackLED* led_;
    QLabel* name_;
    RackChip* kindChip_;
    RackChip* healthChip_;
    QLabel* url_;
    QLabel* checked_;
    QWidget* editRow_;
    QLineEdit* editField_;
    RackButton* save_;
    RackButton* test_;
    RackButton* edit_;
    HintButton* hint_;
};

class ConnectorsView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kRouterId = "rookwell";
    static constexpr const char* kDefaultRouterUrl = "http://127.0.0.1:8787";

    explicit ConnectorsView(VelkorCore* core, QWidget* parent = nullptr);

    const std::vector<nlohmann::json>& connectors() const { return connectors_; }
    std::vector<ConnectorRow*> rows() const;
    ConnectorRow* rowFor(const QString& connectorId) const;
    RackChip* countChip() const { return countChip_; }
    QLabel* emptyLabel() const { return empty_; }
    RackLED* routerLed() const { return routerLed_; }
    RackButton* routerTestButton() const { return routerTest_; }
    QLineEdit* routerField() const { return routerField_; }
    RackButton* routerSaveButton() const { return routerSave_; }
    QLabel* routerStatus() const { return routerStatus_; }
    VendorSettingsView* vendorSettings() const { return vault_; }
    const QSet<QString>& testingIds() const { return testingIds_; }

    void reload();
    void test(const QString& connectorId);
    void saveRookwellUrl();

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void applyList();
    void redraw();
    std::optional<nlohmann::json> rookwellConnector() const;
    void saveBaseUrl(ConnectorRow* row, const QString& connectorId, const QString& baseUrl);

    VelkorCore* core_;
    std::vector<nlohmann::json> connectors_;
    QSet<QString> testingIds_;
    bool isSavingRookwellUrl_ = false;
    // Rows by connector id, so an open editor and its typed text follow their connector.
    QMap<QString, QPointer<ConnectorRow>> rowsById_;

    PanelHeader* header_;
    RackChip* countChip_;
    RackLED* routerLed_;
    RackButton* routerTest_;
    QLineEdit* routerField_;
    RackButton* routerSave_;
    QLabel* routerStatus_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* empty_;
    VendorSettingsView* vault_;
};

}  // namespace velkor::ui::admin
