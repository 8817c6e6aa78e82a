/*
 * Keeps one row per vendor and joins to it, by vendor id, three maps that arrive separately:
 * levels, health probes and rejection times. The map setters compare old with new, store the new
 * map and emit dataChanged only for the rows concerned. A map may name a vendor that has no row,
 * and a row may lack an entry in a map. While levels remain and a view is attached, a timer emits
 * meterTick; the listener answers with lower levels, until the map is empty and the timer stops.
 */
#include "ui/model/mixer_model.hpp"

#include <QSet>
#include <QTimer>

#include <string>

namespace velkor::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The vendors whose value differs between two maps keyed by vendor id (either side may lack it).
template <typename Map>
QSet<QString> differing(const Map& a, const Map& b) {
    // With a = {x: 1, y: 2} and b = {y: 3, z: 4}, the first loop finds x (missing from b) and y
    // (values differ), and the second adds z. Keys held by both sides are settled in the first
    // loop, so the second looks only for missing ones.
    QSet<QString> ids;
    for (auto it = a.cbegin(); it != a.cend(); ++it)
        if (auto o = b.constFind(it.key()); o == b.cend() || !(*o == it.value())) ids.insert(it.key());
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        if (!a.contains(it.key())) ids.insert(it.key());
    return ids;
}

}  // namespace

MixerModel::MixerModel(QObject* parent) : KeyedListModel(parent), tick_(new QTimer(this)) {
    tick_->setInterval(kMeterTickMs);
    connect(tick_, &QTimer::timeout, this, &MixerModel::meterTick);
}

double MixerModel::level(int at) const {
    // A vendor without an entry reads as 0. The test !(v > 0) also sends NaN to rest, and a stored
    // 1.3 is shown as 1.
    const double v = levels_.value(qs(vendor(at).vendorId), 0.0);
    if (!(v > 0)) return 0.0;
    return v > 1 ? 1.0 : v;
}

// Reads the stored level, not the clamped one. The lamp is dark at exactly 0.01, the same bound at
// which MixerStore::decay drops a level.
bool MixerModel::levelLive(int at) const { return levels_.value(qs(vendor(at).vendorId), 0.0) > 0.01; }

// The pointer leads into health_, so use it at once: a setHealth that replaces the map ends its
// validity.
const VendorHealthModel* MixerModel::health(int at) const {
    const auto it = health_.constFind(qs(vendor(at).vendorId));
    return it == health_.cend() ? nullptr : &it.value();
}

QDateTime MixerModel::rejectedAt(int at) const { return rejections_.value(qs(vendor(at).vendorId)); }

QVariant MixerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const int at = index.row();
    const MixerVendorModel& v = rows_[std::size_t(at)];
    switch (role) {
        case Qt::DisplayRole:
        case DisplayNameRole: return qs(v.displayName);
        case VendorIdRole: return qs(v.vendorId);
        case MutedRole: return v.budget.muted;
        // No cap gives an invalid QVariant, which keeps it apart from a cap of 0.
        case MaxTokensDayRole: return v.budget.maxTokensDay ? QVariant(qlonglong(*v.budget.maxTokensDay)) : QVariant();
        case UsageInRole: return qlonglong(v.today.usageIn);
        case UsageOutRole: return qlonglong(v.today.usageOut);
        case EstUsdRole: return v.today.estUsd;
        case SendsRole: return qlonglong(v.today.sends);
        case RejectionsRole: return qlonglong(v.today.rejections);
        case LevelRole: return level(at);
        case LevelLiveRole: return levelLive(at);
        case HealthRole: {
            const VendorHealthModel* h = health(at);
            return h ? QVariant::fromValue(*h) : QVariant();
        }
        case RejectedAtRole: {
            const QDateTime t = rejectedAt(at);
            return t.isValid() ? QVariant(t) : QVariant();
        }
        default: return {};
    }
}

QHash<int, QByteArray> MixerModel::roleNames() const {
    return {{VendorIdRole, "vendorId"},     {DisplayNameRole, "displayName"}, {MutedRole, "muted"},
            {MaxTokensDayRole, "maxTokensDay"}, {UsageInRole, "usageIn"},     {UsageOutRole, "usageOut"},
            {EstUsdRole, "estUsd"},         {SendsRole, "sends"},             {RejectionsRole, "rejections"},
            {LevelRole, "level"},           {LevelLiveRole, "levelLive"},     {HealthRole, "health"},
            {RejectedAtRole, "rejectedAt"}};
}

bool MixerModel::setVendors(const std::vector<MixerVendorModel>& next) { return setRows(next); }

// Walks the rows rather than the ids, so an id without a row emits nothing.
void MixerModel::changedFor(const QSet<QString>& ids, const QList<int>& roles) {
    if (ids.isEmpty()) return;
    for (int at = 0; at < int(rows_.size()); ++at) {
        if (!ids.contains(qs(rows_[std::size_t(at)].vendorId))) continue;
        const QModelIndex i = index(at);
        emit dataChanged(i, i, roles);
    }
}

bool MixerModel::setLevels(const QMap<QString, double>& next) {
    if (levels_ == next) return false;
    // A level that moves without changing what a row shows (one of a vendor without a row, or
    // one above full scale) changes no row.
    std::vector<std::pair<double, bool>> shown;
    // What each row shows is taken before levels_ is replaced, since level() and levelLive() read
    // that map. A move from 1.5 to 1.2 compares (1, true) with (1, true) and stays silent; 1.0 to
    // 0.72 is emitted.
    shown.reserve(rows_.size());
    for (int at = 0; at < int(rows_.size()); ++at) shown.emplace_back(level(at), levelLive(at));
    levels_ = next;
    for (int at = 0; at < int(rows_.size()); ++at) {
        if (shown[std::size_t(at)] == std::pair(level(at), levelLive(at))) continue;
        const QModelIndex i = index(at);
        emit dataChanged(i, i, {LevelRole, LevelLiveRole});
    }
    scheduleTick();
    return true;
}

void MixerModel::setHealth(const QMap<QString, VendorHealthModel>& next) {
    if (health_ == next) return;
    // Must come before the assignment, which discards the old values needed for the comparison.
    const QSet<QString> ids = differing(health_, next);
    health_ = next;
    changedFor(ids, {HealthRole});
}

void MixerModel::setRejections(const QMap<QString, QDateTime>& next) {
    if (rejections_ == next) return;
    const QSet<QString> ids = differing(rejections_, next);
    rejections_ = next;
    changedFor(ids, {RejectedAtRole});
}

void MixerModel::attachView() {
    ++attached_;
    scheduleTick();
}

void MixerModel::detachView() {
    // An extra detach stops at 0; a count of -1 would swallow the next attach and leave the meters
    // still.
    if (attached_ > 0) --attached_;
    scheduleTick();
}

bool MixerModel::isMeterTicking() const { return tick_->isActive(); }

void MixerModel::scheduleTick() {
    // The fall drops a level once it is at rest, so any level kept is one still falling.
    if (attached_ > 0 && !levels_.isEmpty()) {
        // Starting an active QTimer begins its interval anew, so levels arriving faster than every
        // 125 ms would keep putting the tick off.
        if (!tick_->isActive()) tick_->start();
    } else {
        tick_->stop();
    }
}

}  // namespace velkor::ui
