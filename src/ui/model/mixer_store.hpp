// The mixer: the vendors' strips (an item model with each vendor's meter level, health probe and
// last rejection), the meter levels, when each vendor and each track last had a send refused, and
// the last health probe of each vendor with when it was made. The meters fall on the item model's
// tick while a view shows them.
#pragma once

#include "ui/model/mixer_model.hpp"
#include "ui/model/records.hpp"
#include "ui/model/store.hpp"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::ui {

using MixerList = std::vector<MixerVendorModel>;
using LevelMap = QMap<QString, double>;
using HealthMap = QMap<QString, VendorHealthModel>;

class MixerStore : public Store {
    Q_OBJECT
public:
    explicit MixerStore(QObject* parent = nullptr);

    MixerModel* model() const { return model_; }
    const MixerList& vendors() const { return model_->vendors(); }
    const LevelMap& levels() const { return model_->levels(); }
    const QMap<QString, QDateTime>& rejectionFlash() const { return rejectionFlash_; }
    const QMap<QString, QDateTime>& rejectionFlashByTrack() const { return rejectionFlashByTrack_; }
    const HealthMap& vendorHealth() const { return vendorHealth_; }
    const std::optional<QDateTime>& vendorHealthProbedAt() const { return vendorHealthProbedAt_; }

    void setVendors(const MixerList& vendors);
    void setLevels(const LevelMap& levels);
    // The vendor's meter rises with `byteCount` streamed bytes: level = min(1, max(level + bytes /
    // kFullScaleBytes, kAnswering)), kAnswering left out for an empty piece. The meter adds what streams in and falls only with time (decay),
    // so it shows the rate of the stream whatever size its pieces have: a stream of 400 bytes a second
    // or more fills it (each fall of 0.72 an eighth of a second takes back what 50 bytes bring), and a
    // vendor that answers at all shows at least kAnswering.
    void bump(const QString& vendorId, std::size_t byteCount);
    static constexpr double kFullScaleBytes = 180.0;
    static constexpr double kAnswering = 0.35;
    // One step of the meters' fall: every level times 0.72, those at rest (0.01 or less) gone.
    void decay();
    // The vendor's strip takes its new budget; false without a strip of that vendor.
    bool setBudget(const std::string& vendorId, const MixerVendorModel::Budget& budget);
    // How many budgets the events have set: a read of the whole mixer sent before the latest of
    // them may answer with a budget older than it.
    std::uint64_t budgetChanges() const { return budgetChanges_; }
    // A send to the vendor (from the track, when known) was refused at `at`: both flash, and the
    // vendor's strip counts one more rejection today.
    void countRejection(const QString& vendorId, const std::optional<QString>& trackId, const QDateTime& at);
    void setRejectionFlash(const QMap<QString, QDateTime>& flash);
    void setRejectionFlashByTrack(const QMap<QString, QDateTime>& flash);
    void setVendorHealth(const HealthMap& health);
    void setVendorHealthProbedAt(const std::optional<QDateTime>& at);

signals:
    void mixerVendorsChanged();
    void vuLevelsChanged();
    void rejectionFlashChanged();
    void rejectionFlashByTrackChanged();
    void vendorHealthChanged();
    void vendorHealthProbedAtChanged();

private:
    MixerModel* model_;  // owned (a child)
    QMap<QString, QDateTime> rejectionFlash_;
    QMap<QString, QDateTime> rejectionFlashByTrack_;
    HealthMap vendorHealth_;
    std::optional<QDateTime> vendorHealthProbedAt_;
    std::uint64_t budgetChanges_ = 0;
};

}  // namespace velkor::ui
