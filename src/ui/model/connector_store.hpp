// The connectors as the core lists them (kept as the core's JSON text, the published form, and read
// once into typed records) and the health each last reported.
#pragma once

#include "ui/model/store.hpp"

#include <QMap>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace velkor::ui {

// One connector of the list; a member that is not text reads as absent.
struct ConnectorRecord {
    std::optional<std::string> connectorId;
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<std::string> baseUrl;
    std::optional<std::string> health;
    std::optional<std::string> checkedTs;
    bool operator==(const ConnectorRecord&) const = default;
};
using ConnectorList = std::vector<ConnectorRecord>;

// The list in `text`: none unless it is a JSON array of objects.
std::optional<ConnectorList> decodeConnectorList(const std::string& text);

class ConnectorStore : public Store {
    Q_OBJECT
public:
    explicit ConnectorStore(QObject* parent = nullptr);

    const QString& connectorsJson() const { return json_; }
    // The list the text reads as; none while it is not a list of objects.
    const std::optional<ConnectorList>& connectors() const { return list_; }
    const QMap<QString, QString>& healthUpdates() const { return healthUpdates_; }
    // The connector's health: the last one it reported, else the list's, else "unchecked".
    QString healthOf(const ConnectorRecord& connector) const;

    void setConnectorsJson(const QString& text);
    void setHealth(const QString& connectorId, const QString& health);
    void setHealthUpdates(const QMap<QString, QString>& updates);

signals:
    void connectorsJsonChanged();
    void connectorHealthUpdatesChanged();

private:
    QString json_{QStringLiteral("[]")};
    std::optional<ConnectorList> list_{ConnectorList{}};
    QMap<QString, QString> healthUpdates_;
};

}  // namespace velkor::ui
