/*
 * Turns parts of the Atlas document into what the board shows (tones, pretty text, a poll summary)
 * and applies edits to a card's binding. The functions keep no state, and JSON is parsed without
 * exceptions, so bad text becomes a fallback value.
 */
#include "ui/panes/admin/atlas_doc.hpp"

#include <nlohmann/json.hpp>

#include <QUuid>

namespace velkor::ui::admin {

namespace {

using json = nlohmann::json;

bool equalsNoCase(const std::string& a, const char* b) {
    return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

Tone chipTone(const AtlasLive& live) {
    if (!live.conclusion) {
        // Without a conclusion only a running or queued status counts; a status such as
        // "completed" alone gives idle.
        if (live.status && (equalsNoCase(*live.status, "in_progress") || equalsNoCase(*live.status, "queued")))
            return Tone::cyan;
        return Tone::idle;
    }
    if (equalsNoCase(*live.conclusion, "success")) return Tone::green;
    if (equalsNoCase(*live.conclusion, "failure") || equalsNoCase(*live.conclusion, "timed_out") ||
        equalsNoCase(*live.conclusion, "cancelled"))
        return Tone::red;
    return Tone::cyan;
}

Tone rackTone(const AtlasCard& card) {
    if (!card.tone) return Tone::idle;
    static const std::pair<const char*, Tone> names[] = {
        {"amber", Tone::amber}, {"cyan", Tone::cyan}, {"green", Tone::green}, {"red", Tone::red}, {"ghost", Tone::ghost}};
    for (auto& [name, t] : names) {
        if (equalsNoCase(*card.tone, name)) return t;
    }
    // A name outside the table lands here, "idle" itself included.
    return Tone::idle;
}

std::string newAtlasId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

QString prettyJson(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    json v = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // A bare number or string parses too, but is returned as it came, like text that does not
    // parse.
    if (v.is_discarded() || !(v.is_object() || v.is_array())) return text;
    // nlohmann's object keeps its members sorted by key.
    return QString::fromStdString(v.dump(2, ' ', false, json::error_handler_t::replace));
}

QString livePollSummary(const std::optional<QString>& reply) {
    const QString failed = QStringLiteral("LIVE POLL FAILED");
    if (!reply) return failed;
    const QByteArray bytes = reply->toUtf8();
    json v = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return failed;
    auto result = v.find("result");
    if (result == v.end() || !result->is_object()) return failed;
    auto results = result->find("results");
    if (results == result->end() || !results->is_array()) return failed;
    if (results->empty()) return QStringLiteral("NO BOUND CARDS");
    int ok = 0;
    for (auto& e : *results) {
        // One entry that is not an object fails the whole summary, while an object without an "ok"
        // outcome only counts in the total: two "ok" of three give "2/3 CARDS UPDATED".
        if (!e.is_object()) return failed;
        auto outcome = e.find("outcome");
        if (outcome != e.end() && outcome->is_string() && outcome->get<std::string>() == "ok") ++ok;
    }
    return QStringLiteral("%1/%2 CARDS UPDATED").arg(ok).arg(results->size());
}

void applyBindEdit(AtlasCard& card, BindField field, const std::string& text) {
    if (field == BindField::connectorId) {
        // An empty connector drops the whole binding, its repo included.
        if (text.empty()) card.bind.reset();
        else card.bind = AtlasBind{text, card.bind ? card.bind->repo : std::string()};
        return;
    }
    if (text.empty()) {
        if (card.bind) card.bind->repo.clear();
        return;
    }
    // A repo typed first creates a binding with an empty connector; clearing the repo later
    // empties that member but keeps the binding.
    card.bind = AtlasBind{card.bind ? card.bind->connectorId : std::string(), text};
}

}  // namespace velkor::ui::admin
