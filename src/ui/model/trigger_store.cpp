/*
 * Keeps the triggers and presets in two item models, and the fired marks and skip records in plain
 * Qt containers. Every setter goes through assignRows, assign or mutate with the signal that
 * belongs to its value, so listeners can follow each value apart.
 */
#include "ui/model/trigger_store.hpp"

namespace velkor::ui {

TriggerStore::TriggerStore(QObject* parent)
    : Store(parent), triggerModel_(new TriggerListModel(this)), presetModel_(new PresetListModel(this)) {}

void TriggerStore::setTriggers(const TriggerList& triggers) {
    assignRows(*triggerModel_, triggers, &TriggerStore::triggersChanged);
}

void TriggerStore::setPresets(const PresetList& presets) { assignRows(*presetModel_, presets, &TriggerStore::presetsChanged); }

void TriggerStore::markFired(const QString& turnId) {
    mutate(fired_, &TriggerStore::triggerFiredTurnIdsChanged, [&](QSet<QString>& s) { s.insert(turnId); });
}

void TriggerStore::forgetFired(const QList<QString>& turnIds) {
    // Only marked ids are collected, so a call that names none of them returns before mutate and
    // its signal.
    QList<QString> marked;
    for (const auto& id : turnIds)
        if (fired_.contains(id)) marked.push_back(id);
    if (marked.isEmpty()) return;
    mutate(fired_, &TriggerStore::triggerFiredTurnIdsChanged, [&](QSet<QString>& s) {
        for (const auto& id : marked) s.remove(id);
    });
}

void TriggerStore::setFiredTurnIds(const QSet<QString>& turnIds) {
    assign(fired_, turnIds, &TriggerStore::triggerFiredTurnIdsChanged);
}

void TriggerStore::recordSkip(const QString& trackId, const QString& reason, const QDateTime& at) {
    // QMap::insert replaces the track's earlier entry, so only its latest skip is kept. Time and
    // reason are two mutate calls with a signal each, not one change.
    mutate(skipFlash_, &TriggerStore::triggerSkipFlashChanged, [&](auto& m) { m.insert(trackId, at); });
    mutate(skipReason_, &TriggerStore::triggerSkipReasonChanged, [&](auto& m) { m.insert(trackId, reason); });
}

void TriggerStore::setSkipFlash(const QMap<QString, QDateTime>& flash) {
    assign(skipFlash_, flash, &TriggerStore::triggerSkipFlashChanged);
}

void TriggerStore::setSkipReason(const QMap<QString, QString>& reason) {
    assign(skipReason_, reason, &TriggerStore::triggerSkipReasonChanged);
}

}  // namespace velkor::ui
