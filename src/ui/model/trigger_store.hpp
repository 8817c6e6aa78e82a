// Triggers and presets: the triggers and the session presets (an item model each), the turns a
// trigger started, and when and why a trigger of each track was last skipped.
#pragma once

#include "ui/model/preset_list_model.hpp"
#include "ui/model/records.hpp"
#include "ui/model/store.hpp"
#include "ui/model/trigger_list_model.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <vector>

namespace velkor::ui {

using PresetList = std::vector<PresetModel>;
using TriggerList = std::vector<TriggerModel>;

class TriggerStore : public Store {
    Q_OBJECT
public:
    explicit TriggerStore(QObject* parent = nullptr);

    const TriggerList& triggers() const { return triggerModel_->rows(); }
    const PresetList& presets() const { return presetModel_->rows(); }
    TriggerListModel* triggerModel() const { return triggerModel_; }
    PresetListModel* presetModel() const { return presetModel_; }
    const QSet<QString>& firedTurnIds() const { return fired_; }
    const QMap<QString, QDateTime>& skipFlash() const { return skipFlash_; }
    const QMap<QString, QString>& skipReason() const { return skipReason_; }

    void setTriggers(const TriggerList& triggers);
    void setPresets(const PresetList& presets);
    void markFired(const QString& turnId);
    // The marks of turns the model no longer indexes.
    void forgetFired(const QList<QString>& turnIds);
    void setFiredTurnIds(const QSet<QString>& turnIds);
    // A trigger of the track was skipped at `at` for `reason`.
    void recordSkip(const QString& trackId, const QString& reason, const QDateTime& at);
    void setSkipFlash(const QMap<QString, QDateTime>& flash);
    void setSkipReason(const QMap<QString, QString>& reason);

signals:
    void triggersChanged();
    void presetsChanged();
    void triggerFiredTurnIdsChanged();
    void triggerSkipFlashChanged();
    void triggerSkipReasonChanged();

private:
    TriggerListModel* triggerModel_;  // owned (a child)
    PresetListModel* presetModel_;    // owned (a child)
    QSet<QString> fired_;
    QMap<QString, QDateTime> skipFlash_;
    QMap<QString, QString> skipReason_;
};

}  // namespace velkor::ui
