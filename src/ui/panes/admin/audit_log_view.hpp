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
    QTimer* clearTimer_;
    QString exportMessage_;
};

}  // namespace velkor::ui::admin
