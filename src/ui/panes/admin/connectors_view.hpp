// The connectors pane: the core's named external endpoints with their health, a probe and a
// base-URL editor per connector, an editor for the router's base URL, and the vendor vault below.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"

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
// A text member of the record; absent gives "".
inline QString field(const std::optional<std::string>& value) { return QString::fromStdString(value.value_or("")); }

// One connector. Its editing state belongs to the connector id: the pane keeps a row per id.
class ConnectorRow : public QWidget {
    Q_OBJECT
public:
    ConnectorRow(ConnectorRecord connector, QWidget* parent = nullptr);

    // Called by the pane on every redraw.
    void setInputs(ConnectorRecord connector, std::optional<QString> liveHealth, bool isTesting, bool hintsEnabled);

    QString connectorId() const { return field(connector_.connectorId); }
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

    ConnectorRecord connector_;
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

    const ConnectorList& connectors() const { return connectors_; }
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
    std::optional<ConnectorRecord> rookwellConnector() const;
    void saveBaseUrl(ConnectorRow* row, const QString& connectorId, const QString& baseUrl);

    VelkorCore* core_;
    ConnectorList connectors_;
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
