/*
 * Holds the session's values behind setters that mostly go through Store::assign, so writing an
 * equal value is silent and a real change emits aboutToChange, then the value's own signal. The
 * watermark and the console's route also go to the owned settings. The constructor reads back only
 * the route; the stored watermark is read on request by storedWatermark() and does not fill
 * lastEventSeq_. The settings object puts its file write behind a timer, so setValue can be called
 * for every event.
 */
#include "ui/model/session_store.hpp"

#include <QEvent>
#include <QSettings>
#include <QTimer>

namespace velkor::ui {

namespace {

// QSettings writes its file on the next pass of the event loop after each change; this one lets
// the changes of a second gather first.
class ThrottledSettings : public QSettings {
public:
    using QSettings::QSettings;

protected:
    // QSettings posts itself an UpdateRequest after a change, and its own handler writes the file.
    // Answering that event here without calling the base is what delays the write; other events
    // must still reach the base.
    bool event(QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest) return QSettings::event(event);
        if (!writeTimer_) {
            writeTimer_ = new QTimer(this);
            writeTimer_->setSingleShot(true);
            writeTimer_->setInterval(kWriteAfterMs);
            connect(writeTimer_, &QTimer::timeout, this, [this] { sync(); });
        }
        // A running timer is not restarted, so a change every 100 ms is still written a second
        // after the first one rather than put off for as long as changes come.
        if (!writeTimer_->isActive()) writeTimer_->start();
        return true;
    }

private:
    static constexpr int kWriteAfterMs = 1000;
    QTimer* writeTimer_ = nullptr;
};

}  // namespace

std::unique_ptr<QSettings> watermarkSettings(const QString& file) {
    if (file.isEmpty()) return std::make_unique<ThrottledSettings>();
    return std::make_unique<ThrottledSettings>(file, QSettings::IniFormat);
}

// The route is read through settings_, which is declared before both strings and so initialised
// first; the parameter is already moved from by then. `settings` must not be null.
SessionStore::SessionStore(std::unique_ptr<QSettings> settings, QObject* parent)
    : Store(parent),
      settings_(std::move(settings)),
      consoleVendor_(settings_->value(kConsoleVendorKey).toString()),
      consoleProvider_(settings_->value(kConsoleProviderKey).toString()) {}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the
// complete type to delete it.
SessionStore::~SessionStore() = default;

qint64 SessionStore::storedWatermark() const {
    bool ok = false;
    const qint64 value = settings_->value(kWatermarkKey, 0).toLongLong(&ok);
    return ok && value > 0 ? value : 0;  // a negative value edited in by hand counts as none
}

void SessionStore::setDaemonRunning(bool running) { assign(daemonRunning_, running, &SessionStore::isDaemonRunningChanged); }

void SessionStore::setBridgeConnected(bool connected) {
    assign(bridgeConnected_, connected, &SessionStore::isBridgeConnectedChanged);
}

void SessionStore::setBridgeDownReason(const std::optional<QString>& reason) {
    assign(bridgeDownReason_, reason, &SessionStore::bridgeDownReasonChanged);
}

// Compares with lastEventSeq_ in memory, not with the stored value: at 12, both 11 and 12 return
// false and store nothing, while 13 is kept and stored.
bool SessionStore::advanceWatermark(qint64 seq) {
    if (seq <= lastEventSeq_) return false;  // a replay never moves the watermark back
    setLastEventSeq(seq);
    settings_->setValue(kWatermarkKey, seq);
    return true;
}

// Takes a lower value too and leaves the settings alone; the guard and the storing are in
// advanceWatermark.
void SessionStore::setLastEventSeq(qint64 seq) { assign(lastEventSeq_, seq, &SessionStore::lastEventSeqChanged); }

void SessionStore::stampAutosave(const QDateTime& at) { setLastAutosaveAt(at); }

void SessionStore::setLastAutosaveAt(const std::optional<QDateTime>& at) {
    assign(lastAutosaveAt_, at, &SessionStore::lastAutosaveAtChanged);
}

void SessionStore::countTaskMutation() { setTaskMutationTick(taskMutationTick_ + 1); }

void SessionStore::setTaskMutationTick(qint64 tick) {
    assign(taskMutationTick_, tick, &SessionStore::taskMutationTickChanged);
}

void SessionStore::setHintsEnabled(bool on) { assign(hintsEnabled_, on, &SessionStore::hintsEnabledChanged); }

void SessionStore::setConsolePromptText(const QString& text) {
    assign(consolePromptText_, text, &SessionStore::consolePromptTextChanged);
}

// Two fields share one signal, so this does by hand what assign does for one. Both are set and
// stored before the signal, so a listener never sees the new vendor with the old provider.
void SessionStore::setConsoleRoute(const QString& vendor, const QString& provider) {
    checkThread();
    if (vendor == consoleVendor_ && provider == consoleProvider_) return;
    emit aboutToChange();
    consoleVendor_ = vendor;
    consoleProvider_ = provider;
    settings_->setValue(kConsoleVendorKey, vendor);
    settings_->setValue(kConsoleProviderKey, provider);
    emit consoleRouteChanged();
}

void SessionStore::setPairingQrCodeJson(const QString& payload) {
    assign(pairingQrCodeJson_, payload, &SessionStore::pairingQrCodeJsonChanged);
}

void SessionStore::setPairedClientName(const QString& name) {
    assign(pairedClientName_, name, &SessionStore::pairedClientNameChanged);
}

void SessionStore::setAuditLogs(const std::vector<AuditRecord>& rows) {
    assign(auditLogs_, rows, &SessionStore::auditLogsChanged);
}

}  // namespace velkor::ui
