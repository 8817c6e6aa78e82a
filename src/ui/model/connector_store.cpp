/*
 * Decodes the core's connector text into records and answers which health a connector shows. Text
 * and list change together, between aboutToChange and connectorsJsonChanged. Reported health lives
 * in a separate map that a new list leaves untouched, so an earlier report still outranks the
 * list's value.
 */
#include "ui/model/connector_store.hpp"

#include <nlohmann/json.hpp>

namespace velkor::ui {

namespace {

std::optional<std::string> textOf(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<ConnectorList> decodeConnectorList(const std::string& text) {
    // With exceptions off, malformed text comes back as a discarded value.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    ConnectorList out;
    out.reserve(doc.size());
    for (const auto& item : doc) {
        // One item that is no object fails the whole list: [{}, 3] gives none, while [] gives an
        // empty list.
        if (!item.is_object()) return std::nullopt;
        // Filled by position, so the order here must follow the fields of ConnectorRecord.
        out.push_back({textOf(item, "connector_id"), textOf(item, "name"), textOf(item, "kind"), textOf(item, "base_url"),
                       textOf(item, "health"), textOf(item, "checked_ts")});
    }
    return out;
}

ConnectorStore::ConnectorStore(QObject* parent) : Store(parent) {}

QString ConnectorStore::healthOf(const ConnectorRecord& connector) const {
    const QString id = QString::fromStdString(connector.connectorId.value_or(""));
    if (auto u = healthUpdates_.constFind(id); u != healthUpdates_.constEnd()) return u.value();
    if (connector.health) return QString::fromStdString(*connector.health);
    return QStringLiteral("unchecked");
}

void ConnectorStore::setConnectorsJson(const QString& text) {
    checkThread();
    if (json_ == text) return;
    emit aboutToChange();
    json_ = text;
    list_ = decodeConnectorList(text.toStdString());
    emit connectorsJsonChanged();
}

void ConnectorStore::setHealth(const QString& connectorId, const QString& health) {
    mutate(healthUpdates_, &ConnectorStore::connectorHealthUpdatesChanged,
           [&](QMap<QString, QString>& m) { m.insert(connectorId, health); });
}

// Replaces the whole map: a connector missing from the new one falls back to the list's health.
void ConnectorStore::setHealthUpdates(const QMap<QString, QString>& updates) {
    assign(healthUpdates_, updates, &ConnectorStore::connectorHealthUpdatesChanged);
}

}  // namespace velkor::ui
