// The mixer's vendors as an item model: one row per vendor, in the order the core lists them,
// each with the vendor's meter level, health probe and last rejection beside its record. A newer
// record of one vendor is that row's dataChanged; a level, health or rejection of one vendor is
// its row's dataChanged for those roles alone; a value that did not change emits nothing; a whole
// new list is applied as removes, moves, inserts and dataChanged, never as a reset.
//
// The model also runs the meters' fall: while a level is above rest and at least one view is
// attached, it emits meterTick() every 0.125 s (the core decays the levels on it). Lives on the
// model's thread.
#pragma once

#include "ui/model/keyed_list_model.hpp"
#include "ui/model/records.hpp"

#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QString>

#include <vector>

class QTimer;

namespace velkor::ui {

class MixerModel : public KeyedListModel<MixerVendorModel> {
    Q_OBJECT
public:
    enum Role {
        VendorIdRole = Qt::UserRole + 1,
        DisplayNameRole,
        MutedRole,
        MaxTokensDayRole,  // null while uncapped
        UsageInRole,
        UsageOutRole,
        EstUsdRole,
        SendsRole,
        RejectionsRole,
        LevelRole,          // the meter's level, 0 at rest
        LevelLiveRole,      // whether the level lamp is lit
        HealthRole,         // the last probe's VendorHealthModel; null before one
        RejectedAtRole,     // when a send to the vendor was last refused; null before one
    };
    // Between two meter ticks.
    static constexpr int kMeterTickMs = 125;

    explicit MixerModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<MixerVendorModel>& vendors() const { return rows_; }
    const MixerVendorModel& vendor(int at) const { return rows_[std::size_t(at)]; }
    const QMap<QString, double>& levels() const { return levels_; }
    // The meter's level of the vendor at `at` (0 at rest, at most 1) and whether its lamp is lit.
    double level(int at) const;
    bool levelLive(int at) const;
    // The last probe of the vendor at `at`, or null.
    const VendorHealthModel* health(int at) const;
    // When a send to the vendor at `at` was last refused (invalid before one).
    QDateTime rejectedAt(int at) const;

    // Make the list, the levels (by vendor id; vendors without a row keep theirs too), the health
    // probes and the rejection times these; false (and no signal) when they already are.
    bool setVendors(const std::vector<MixerVendorModel>& next);
    bool setLevels(const QMap<QString, double>& next);
    void setHealth(const QMap<QString, VendorHealthModel>& next);
    void setRejections(const QMap<QString, QDateTime>& next);

    // A view showing the meters attaches while it is shown and detaches when hidden; the meter
    // tick runs only while one is attached.
    void attachView();
    void detachView();
    int attachedViews() const { return attached_; }
    bool isMeterTicking() const;

signals:
    void meterTick();

private:
    // dataChanged for `roles` on every row of a vendor in `ids`.
    void changedFor(const QSet<QString>& ids, const QList<int>& roles);
    void scheduleTick();

    QMap<QString, double> levels_;
    QMap<QString, VendorHealthModel> health_;
    QMap<QString, QDateTime> rejections_;
    int attached_ = 0;
    QTimer* tick_;
};

}  // namespace velkor::ui
