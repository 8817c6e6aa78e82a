/*
 * Holds the mixer's state around a MixerModel: the model owns the vendor rows and levels, while
 * the store keeps the rejection and health maps and hands the model a copy of those it shows per
 * row. Streamed bytes raise a level through bump, and the model's tick lowers it through decay;
 * both build a new map and pass it to setLevels. Changes to one vendor's record likewise edit a
 * copy of the list and go through setVendors.
 */
#include "ui/model/mixer_store.hpp"

#include <algorithm>

namespace velkor::ui {

MixerStore::MixerStore(QObject* parent) : Store(parent), model_(new MixerModel(this)) {
    connect(model_, &MixerModel::meterTick, this, &MixerStore::decay);
}

void MixerStore::setVendors(const MixerList& vendors) { assignRows(*model_, vendors, &MixerStore::mixerVendorsChanged); }

void MixerStore::setLevels(const LevelMap& levels) {
    checkThread();
    // Compared before aboutToChange, so an equal map announces nothing. The model's own row
    // signals fall between aboutToChange and vuLevelsChanged.
    if (model_->levels() == levels) return;
    emit aboutToChange();
    model_->setLevels(levels);
    emit vuLevelsChanged();
}

void MixerStore::bump(const QString& vendorId, std::size_t byteCount) {
    LevelMap next = levels();
    const double old = next.value(vendorId, 0.0);
    // From 0, a piece of 10 bytes gives 0.056 and is lifted to 0.35; from 0.5, 90 bytes add 0.5
    // and reach 1.
    const double raised = old + static_cast<double>(byteCount) / kFullScaleBytes;
    next.insert(vendorId, std::min(1.0, byteCount > 0 ? std::max(raised, kAnswering) : raised));
    setLevels(next);
}

void MixerStore::decay() {
    if (levels().isEmpty()) return;
    LevelMap next;
    for (auto it = levels().cbegin(); it != levels().cend(); ++it) {
        // A full meter is still at about 0.0101 after 14 steps and is dropped on the 15th, a
        // little under 2 s at the model's tick. Dropping it, rather than keeping ever smaller
        // values, is what empties the map and lets the timer stop.
        const double level = it.value() * 0.72;
        if (level > 0.01) next.insert(it.key(), level);
    }
    setLevels(next);
}

bool MixerStore::setBudget(const std::string& vendorId, const MixerVendorModel::Budget& budget) {
    const auto& list = vendors();
    const auto strip = std::find_if(list.begin(), list.end(), [&](const MixerVendorModel& m) { return m.vendorId == vendorId; });
    if (strip == list.end()) return false;
    // Counted only once the strip is found, but even when the new budget equals the old.
    ++budgetChanges_;
    MixerList next = list;
    next[std::size_t(strip - list.begin())].budget = budget;
    setVendors(next);
    return true;
}

void MixerStore::countRejection(const QString& vendorId, const std::optional<QString>& trackId, const QDateTime& at) {
    // The model gets the new times inside the same mutation, so its rows and this map agree. The
    // time is kept even for a vendor without a strip, for which the count further down is skipped.
    mutate(rejectionFlash_, &MixerStore::rejectionFlashChanged, [&](auto& m) {
        m.insert(vendorId, at);
        model_->setRejections(m);
    });
    if (trackId) mutate(rejectionFlashByTrack_, &MixerStore::rejectionFlashByTrackChanged, [&](auto& m) { m.insert(*trackId, at); });
    const std::string id = vendorId.toStdString();
    const auto& list = vendors();
    const auto strip = std::find_if(list.begin(), list.end(), [&](const MixerVendorModel& m) { return m.vendorId == id; });
    if (strip == list.end()) return;
    MixerList next = list;
    next[std::size_t(strip - list.begin())].today.rejections += 1;
    setVendors(next);
}

void MixerStore::setRejectionFlash(const QMap<QString, QDateTime>& flash) {
    // An equal map returns before the mutation, so neither the model nor the listeners are
    // involved.
    if (rejectionFlash_ == flash) return;
    mutate(rejectionFlash_, &MixerStore::rejectionFlashChanged, [&](auto& m) {
        m = flash;
        model_->setRejections(m);
    });
}

void MixerStore::setRejectionFlashByTrack(const QMap<QString, QDateTime>& flash) {
    assign(rejectionFlashByTrack_, flash, &MixerStore::rejectionFlashByTrackChanged);
}

void MixerStore::setVendorHealth(const HealthMap& health) {
    if (vendorHealth_ == health) return;
    mutate(vendorHealth_, &MixerStore::vendorHealthChanged, [&](HealthMap& h) {
        h = health;
        model_->setHealth(h);
    });
}

void MixerStore::setVendorHealthProbedAt(const std::optional<QDateTime>& at) {
    assign(vendorHealthProbedAt_, at, &MixerStore::vendorHealthProbedAtChanged);
}

}  // namespace velkor::ui
