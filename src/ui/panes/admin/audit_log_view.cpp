/*
 * Shows the dispatch records held by the core as a scrolling list that can be filtered by vendor,
 * and writes them to a JSON file on request. Free functions do the filtering and word the
 * messages, a row widget draws one record, and the view joins them. A ledger signal or a keystroke
 * in the filter leads to the same full rebuild from the core's records, so the view keeps no copy
 * of its own. Export runs from the save dialog through the core's write to a count read back from
 * the file, and ends in a message that a timer clears.
 */
#include "ui/panes/admin/audit_log_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/decorations.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/admin/admin_style.hpp"

#include <nlohmann/json.hpp>

#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::ui::admin {

namespace {

// The first three lines of `text`, the last one marked as cut when more follow.
QString firstLines(const QString& text, int lines) {
    // Lines are counted by newline, before word wrap. With a limit of 3, "a\nb\nc\nd" splits into
    // four parts and gives "a\nb\nc…", while a text of three parts or fewer comes back unchanged.
    const QStringList parts = text.split(QLatin1Char('\n'));
    if (parts.size() <= lines) return text;
    QStringList kept = parts.mid(0, lines);
    kept.last() += QStringLiteral("…");
    return kept.join(QLatin1Char('\n'));
}

}  // namespace

// Matches the filter as a case-insensitive substring of the vendor id alone, so text in the prompt
// or principal never selects a record. The order of the input is kept.
std::vector<AuditRecord> filterAuditLogs(const std::vector<AuditRecord>& rows, const QString& filter) {
    if (filter.isEmpty()) return rows;
    std::vector<AuditRecord> out;
    for (const auto& r : rows) {
        if (QString::fromStdString(r.vendorId).contains(filter, Qt::CaseInsensitive)) out.push_back(r);
    }
    return out;
}

// Cuts the stamp after 19 characters, which for an ISO text such as "2024-01-02T03:04:05.678Z"
// leaves "[2024-01-02T03:04:05]". A shorter text is kept whole.
QString auditTimeLabel(const std::string& createdAt) {
    return QStringLiteral("[") + QString::fromStdString(createdAt).left(19) + QStringLiteral("]");
}

// `held` is the count before filtering: zero means there is nothing to list at all, anything else
// means the filter hid every record. Passing the filtered count would always give the first
// answer.
QString auditEmptyText(std::size_t held, const QString& filter) {
    if (held == 0)
        return QStringLiteral("NO DISPATCH RECORDS: THE LEDGER HOLDS NONE. TURNS ARE KEPT APART AND ARE NOT LISTED HERE.");
    return QStringLiteral("NO DISPATCH RECORD OF A VENDOR MATCHING \u201C%1\u201D (%2 HELD).").arg(filter).arg(held);
}

QString auditExportText(const QString& path, std::optional<std::size_t> records) {
    const QFileInfo file(path);
    QString what;
    // An absent count differs from a count of zero: the first says the file could not be read
    // back, the second that it holds an empty array.
    if (!records) what = QStringLiteral("RECORDS NOT READ BACK");
    else if (*records == 0) what = QStringLiteral("0 DISPATCH RECORDS (THE LEDGER HOLDS NONE; TURNS ARE NOT PART OF THIS EXPORT)");
    else what = QStringLiteral("%1 DISPATCH RECORD%2").arg(*records).arg(*records == 1 ? "" : "S");
    return QStringLiteral("AUDIT LOGS SUCCESSFULLY EXPORTED TO: ") + file.fileName() + QStringLiteral(" \u2014 ") + what +
           QStringLiteral(", IN ") + file.absolutePath();
}

std::optional<std::size_t> exportedRecordCount(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The last argument turns exceptions off, so malformed or empty content yields a discarded
    // value. That value is not an array and falls into the same nullopt as a file that cannot be
    // opened.
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_array()) return std::nullopt;
    return j.size();
}

AuditLogDetailRow::AuditLogDetailRow(const AuditRecord& record, QWidget* parent) : QWidget(parent), record_(record) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    QFont bold = ForgeTheme::monoFont();
    bold.setBold(true);
    vendor_ = new QLabel(QString::fromStdString(record.vendorId).toUpper(), this);
    vendor_->setFont(bold);
    vendor_->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::bronze())));
    auto* principal = new QLabel(QString::fromStdString(record.principal), this);
    principal->setFont(ForgeTheme::monoFont());
    principal->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::gold())));
    time_ = new QLabel(auditTimeLabel(record.createdAt), this);
    time_->setFont(ForgeTheme::monoFont());
    time_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,153);"));
    top->addWidget(vendor_);
    top->addStretch(1);
    top->addWidget(principal);
    top->addStretch(1);
    top->addWidget(time_);
    column->addLayout(top);
    // Plain text: a prompt is outside input and never read as markup.
    prompt_ = new QLabel(firstLines(QString::fromStdString(record.prompt), 3), this);
    prompt_->setTextFormat(Qt::PlainText);
    prompt_->setFont(ForgeTheme::monoFont());
    prompt_->setWordWrap(true);
    prompt_->setStyleSheet(QStringLiteral("color: white;"));
    // Word wrap can turn three source lines into many more on screen, so the height is capped as
    // well: three line spacings plus 2 pixels. Text beyond that is clipped.
    const int lineHeight = QFontMetrics(ForgeTheme::monoFont()).lineSpacing();
    prompt_->setMaximumHeight(lineHeight * 3 + 2);
    column->addWidget(prompt_);
    // These labels also show strings from the record, and a label's default format would render
    // text that looks like HTML as rich text.
    vendor_->setTextFormat(Qt::PlainText);
    principal->setTextFormat(Qt::PlainText);
    time_->setTextFormat(Qt::PlainText);
}

void AuditLogDetailRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset centres the 1 pixel pen on whole pixels, so the border stays sharp and
    // is not cut off at the widget's edge.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = ForgeTheme::charcoal();
    fill.setAlphaF(0.3);
    QColor edge = ForgeTheme::bronze();
    edge.setAlphaF(0.1);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 4, 4);
}

AuditLogView::AuditLogView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("SECURE SQLite AUDIT LEDGER"), this);
    title->setFont(systemMono(14, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::bronze())));
    export_ = new ForgeButton(QStringLiteral("EXPORT JSON"), this);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(export_);
    column->addLayout(header);
    scope_ = new QLabel(QString::fromLatin1(kAuditScope), this);
    scope_->setTextFormat(Qt::PlainText);
    scope_->setWordWrap(true);
    scope_->setFont(systemMono(10, false));
    scope_->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::txDim())));
    column->addWidget(scope_);

    auto* filterRow = new QHBoxLayout;
    auto* glass = new QLabel(QStringLiteral("⌕"), this);
    glass->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::bronze())));
    filter_ = new QLineEdit(this);
    kit::setPlaceholderColor(filter_);
    filter_->setPlaceholderText(QStringLiteral("Filter by Vendor Name..."));
    filter_->setFont(ForgeTheme::monoFont());
    filter_->setFrame(false);
    filter_->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: %1; border-radius: 4px; padding: 4px; }")
                               .arg(css(ForgeTheme::charcoal())));
    filterRow->addWidget(glass);
    filterRow->addWidget(filter_, 1);
    column->addLayout(filterRow);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setMaximumHeight(300);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    list_ = new QWidget;
    list_->setAttribute(Qt::WA_TranslucentBackground);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(6);
    // This stretch stays the last item of the layout for the life of the view. Rows go in before
    // it, and rebuild() relies on it being there when it empties the list.
    listLayout_->addStretch(1);
    scroll_->setWidget(list_);
    scroll_->viewport()->setAutoFillBackground(false);
    styleScrollBar(scroll_);
    column->addWidget(scroll_);
    empty_ = new QLabel(this);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setWordWrap(true);
    empty_->setFont(systemMono(10, false));
    empty_->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::txDim())));
    column->addWidget(empty_);

    message_ = new QLabel(this);
    message_->setFont(systemMono(10, false));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::gold())));
    message_->hide();
    column->addWidget(message_);
    column->addStretch(1);

    clearTimer_ = new QTimer(this);
    // Single shot, so each start clears the message once.
    clearTimer_->setSingleShot(true);
    connect(clearTimer_, &QTimer::timeout, this, [this] { setMessage({}); });

    connect(filter_, &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(export_, &QPushButton::clicked, this, [this] { exportAuditLog(); });
    connect(&core_->sessionStore(), &SessionStore::auditLogsChanged, this, [this] { rebuild(); });
    // Fills the list from what the core already holds, without waiting for a signal or for the
    // first show.
    rebuild();
}

std::vector<AuditLogDetailRow*> AuditLogView::rows() const {
    std::vector<AuditLogDetailRow*> out;
    for (int i = 0; i < listLayout_->count(); ++i) {
        // The stretch item has no widget, so the cast gives null and it is skipped. The result
        // follows the order on screen.
        if (auto* row = qobject_cast<AuditLogDetailRow*>(listLayout_->itemAt(i)->widget())) out.push_back(row);
    }
    return out;
}

void AuditLogView::rebuild() {
    // Stops at one item to keep the trailing stretch. Taking an item out of the layout frees
    // neither the item nor its widget, so both are deleted here. The rows die at once, so pointers
    // obtained from rows() are invalid after a rebuild.
    while (listLayout_->count() > 1) {
        QLayoutItem* item = listLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    int at = 0;
    const auto shown = filterAuditLogs(core_->auditLogs(), filter_->text());
    for (const auto& record : shown) {
        auto* row = new AuditLogDetailRow(record, list_);
        listLayout_->insertWidget(at++, row);
        // A layout leaves hidden widgets out of its size hint, and a new child of a visible parent
        // starts hidden. Showing the row now lets it count in the height measured below.
        row->show();
    }
    // Takes the unfiltered size, so the text can tell an empty ledger from a filter without
    // matches.
    empty_->setText(shown.empty() ? auditEmptyText(core_->auditLogs().size(), filter_->text()) : QString());
    empty_->setVisible(shown.empty());
    // The list takes the height of its rows, up to 300 points; beyond that it scrolls.
    listLayout_->invalidate();
    listLayout_->activate();
    // Five rows of 60 with a spacing of 6 ask for 324 and get 300; two ask for 126 and get just
    // that. The hint must be read after the layout is invalidated and activated, or it could still
    // describe the old rows.
    scroll_->setFixedHeight(std::min(300, listLayout_->sizeHint().height()));
}

void AuditLogView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Only a show made by the application asks for a refresh.
    if (e->spontaneous()) return;
    core_->refreshAuditLogs(kRowLimit);
}

// Returns as soon as the dialog is open; the choice arrives later through `finished`. The dialog
// deletes itself on close, hence the guarded pointer in the handler. Cancelling passes on an empty
// optional.
void AuditLogView::exportAuditLog() {
    auto* dialog = new QFileDialog(this);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("JSON (*.json)"));
    dialog->setDefaultSuffix(QStringLiteral("json"));
    dialog->selectFile(QStringLiteral("velkor_audit_export.json"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QFileDialog> guard(dialog);
    connect(dialog, &QFileDialog::finished, this, [this, guard](int result) {
        std::optional<QString> path;
        if (guard && result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) path = guard->selectedFiles().first();
        finishExport(path);
    });
    dialog->open();
}

void AuditLogView::finishExport(const std::optional<QString>& path) {
    // A cancelled dialog ends here and leaves any earlier message and its timer as they are.
    if (!path || path->isEmpty()) return;
    const bool ok = core_->exportLogs(*path);
    // What the file holds, read back from it: the count the operator is told is the one written.
    const QString text = ok ? auditExportText(*path, exportedRecordCount(*path)) : QStringLiteral("FAILED TO EXPORT AUDIT LOGS.");
    // Queued, so the message appears on a later turn of the event loop, once the dialog's handler
    // has returned. The text is captured by value because this function has ended by then, and the
    // call is dropped if the view is destroyed first.
    QMetaObject::invokeMethod(this, [this, text] {
        setMessage(text);
        // Starting a running timer restarts it, so the message of a second export gets its full
        // time and is not cleared by the first one's timeout.
        clearTimer_->start(kMessageMs);
    }, Qt::QueuedConnection);
}

// Keeps the stored text and the label in step. An empty text hides the label, so it takes no room
// in the column; the timer clears the message this way.
void AuditLogView::setMessage(const QString& text) {
    exportMessage_ = text;
    message_->setText(text);
    message_->setVisible(!text.isEmpty());
}

}  // namespace velkor::ui::admin
