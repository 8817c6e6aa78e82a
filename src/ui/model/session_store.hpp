// The session with the core: whether the daemon runs and the bridge is up (and why not), the
// event-sequence watermark (kept in the settings for the next connect), when an event of an
// autosave kind last came, the planner's change counter, the pairing payload and the paired
// client, the audit rows last read, and the operator's switches that the panes bind to (hints,
// the console's prompt being written, the route it sends on: kept in the settings).
#pragma once

#include "ui/model/records.hpp"
#include "ui/model/store.hpp"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSettings;

namespace velkor::ui {

// The settings that hold the watermark: `file` in the ini format, or the application's settings
// when empty. Changes are visible to every settings object of the process at once and reach the
// disk within a second (and when the object goes), not after every event: a burst of events is one
// write, not one synchronous file replacement each.
std::unique_ptr<QSettings> watermarkSettings(const QString& file);

class SessionStore : public Store {
    Q_OBJECT
public:
    // The settings key of the watermark.
    static constexpr const char* kWatermarkKey = "VELKOR.eventSeqWatermark";
    // The settings keys of the console's route.
    static constexpr const char* kConsoleVendorKey = "VELKOR.consoleVendor";
    static constexpr const char* kConsoleProviderKey = "VELKOR.consoleProvider";

    // `settings` holds the watermark and the console's route (owned).
    explicit SessionStore(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);
    ~SessionStore() override;

    bool isDaemonRunning() const { return daemonRunning_; }
    bool isBridgeConnected() const { return bridgeConnected_; }
    const std::optional<QString>& bridgeDownReason() const { return bridgeDownReason_; }
    qint64 lastEventSeq() const { return lastEventSeq_; }
    const std::optional<QDateTime>& lastAutosaveAt() const { return lastAutosaveAt_; }
    qint64 taskMutationTick() const { return taskMutationTick_; }
    bool hintsEnabled() const { return hintsEnabled_; }
    const QString& consolePromptText() const { return consolePromptText_; }
    // The console's VENDOR and PROVIDER choices as their raw values, as last chosen (in this run or
    // one before); empty when never chosen.
    const QString& consoleVendor() const { return consoleVendor_; }
    const QString& consoleProvider() const { return consoleProvider_; }
    const QString& pairingQrCodeJson() const { return pairingQrCodeJson_; }
    const QString& pairedClientName() const { return pairedClientName_; }
    const std::vector<AuditRecord>& auditLogs() const { return auditLogs_; }
    // The watermark the settings hold (0 when none, or when what they hold is no positive number).
    qint64 storedWatermark() const;

    void setDaemonRunning(bool running);
    void setBridgeConnected(bool connected);
    void setBridgeDownReason(const std::optional<QString>& reason);
    // The watermark moves to `seq` and is stored; a replay never moves it back (false then).
    bool advanceWatermark(qint64 seq);
    void setLastEventSeq(qint64 seq);
    void stampAutosave(const QDateTime& at);
    void setLastAutosaveAt(const std::optional<QDateTime>& at);
    void countTaskMutation();
    void setTaskMutationTick(qint64 tick);
    void setHintsEnabled(bool on);
    void setConsolePromptText(const QString& text);
    void setConsoleRoute(const QString& vendor, const QString& provider);
    void setPairingQrCodeJson(const QString& payload);
    void setPairedClientName(const QString& name);
    void setAuditLogs(const std::vector<AuditRecord>& rows);

signals:
    void isDaemonRunningChanged();
    void isBridgeConnectedChanged();
    void bridgeDownReasonChanged();
    void lastEventSeqChanged();
    void lastAutosaveAtChanged();
    void taskMutationTickChanged();
    void hintsEnabledChanged();
    void consolePromptTextChanged();
    void consoleRouteChanged();
    void pairingQrCodeJsonChanged();
    void pairedClientNameChanged();
    void auditLogsChanged();

private:
    std::unique_ptr<QSettings> settings_;
    bool daemonRunning_ = false;
    bool bridgeConnected_ = false;
    std::optional<QString> bridgeDownReason_;
    qint64 lastEventSeq_ = 0;
    std::optional<QDateTime> lastAutosaveAt_;
    qint64 taskMutationTick_ = 0;
    bool hintsEnabled_ = false;
    QString consolePromptText_;
    QString consoleVendor_;
    QString consoleProvider_;
    QString pairingQrCodeJson_;
    QString pairedClientName_;
    std::vector<AuditRecord> auditLogs_;
};

}  // namespace velkor::ui
