// The audit ledger's dispatch rows: the newest 200, a vendor filter, and an export of the whole
// table to a JSON file the operator places with a save dialog.
#pragma once

#include "ui/model/model.hpp"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace velkor::ui::admin {

// The rows whose vendor id contains `filter` (case-insensitive, untrimmed); all rows when empty.
std::vector<AuditRecord> filterAuditLogs(const std::vector<AuditRecord>& rows, const QString& filter);
// "[" + the first 19 characters of the creation time + "]".
QString auditTimeLabel(const std::string& createdAt);
// What the list holds, shown under the title.
inline constexpr const char* kAuditScope =
    "Dispatch records of the ledger's direct dispatch log, newest 200. Turns sent from the console, the socket or "
    "a paired client are kept as turns (the conversation and the wire log show them) and are neither listed nor "
    "exported here.";
// Why the list is empty: the ledger holds no dispatch record, or the filter hides all `held` rows.
QString auditEmptyText(std::size_t held, const QString& filter);
// The export's result: where it wrote and how many records the file holds (none when it cannot
// be read back).
QString auditExportText(const QString& path, std::optional<std::size_t> records);
// How many records the JSON array in the file at `path` holds; none when it is not one.
std::optional<std::size_t> exportedRecordCount(const QString& path);

// One dispatch row: vendor, principal, time and the first three lines of the prompt.
class AuditLogDetailRow : public QWidget {
    Q_OBJECT
public:
    explicit AuditLogDetailRow(const AuditRecord& record, QWidget* parent = nullptr);
    const AuditRecord& record() const { return record_; }
    QLabel* vendorLabel() const { return vendor_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* promptLabel() const { return prompt_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AuditRecord record_;
    QLabel* vendor_;
    QLabel* time_;
    QLabel* prompt_;
};

class AuditLogView : public QWidget {
    Q_OBJECT
public:
    static constexpr quint32 kRowLimit = 200;
    static constexpr int kMessageMs = 4000;

    explicit AuditLogView(VelkorCore* core, QWidget* parent = nullptr);

    QLineEdit* filterField() const { return filter_; }
    QPushButton* exportButton() const { return export_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* scopeLabel() const { return scope_; }
    // Shown in the list's place while it is empty, saying why.
    QLabel* emptyLabel() const { return empty_; }
    QString exportMessage() const { return exportMessage_; }
    std::vector<AuditLogDetailRow*> rows() const;

    // Opens the save dialog (not modal) and returns; the export runs when it is confirmed.
    void exportAuditLog();
    // What the dialog's end does: nothing for a cancelled dialog, else export to `path`.
    void finishExport(const std::optional<QString>& path);

protected:
    void showEvent(QShowEvent*) override;

private:
    void rebuild();
    void setMessage(const QString& text);

    VelkorCore* core_;
    QLineEdit* filter_;
    QPushButton* export_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QScrollArea* scroll_;
    QLabel* message_;
    QLabel* scope_;
    QLabel* empty_;
    QTimer* clearTimer_;
    QString exportMessage_;
};

}  // namespace velkor::ui::admin
