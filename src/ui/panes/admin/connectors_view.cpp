/*
 * Shows the registered connectors as a scrolling list of rows, with an editor for the router's
 * base URL above and the vendor settings below. A reload asks the core for the list, applyList()
 * copies the store's answer into connectors_ and matches it to kept rows, and redraw() pushes
 * records, live health and testing marks into the rows. A row holds its own editing state and
 * makes no core calls: it emits a signal, the view does the work, and a save is answered through
 * saveFinished(). Core callbacks can outlive the widgets, so they go through QPointer guards.
 */
#include "ui/panes/admin/connectors_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/admin/admin_style.hpp"
#include "ui/panes/admin/vendor_settings_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::ui::admin {

namespace {

using Style = RackButtonStyle::Style;


QLineEdit* insetField(const QString& placeholder, double size, int padding, QWidget* parent) {
    auto* f = new QLineEdit(parent);
    kit::setPlaceholderColor(f);
    f->setPlaceholderText(placeholder);
    f->setFont(ForgeTheme::mono(size));
    f->setFrame(false);
    // The three colours fill %1 to %3 in one call and the padding then takes the remaining %4, so
    // the order of the two arg() calls matters.
    f->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 2px; padding: %4px; }")
                         .arg(css(ForgeTheme::txPri()), css(ForgeTheme::bgInset()), css(ForgeTheme::line()))
                         .arg(padding));
    return f;
}

QLabel* monoLabel(const QString& text, double size, const QColor& colour, QWidget* parent,
                  ForgeTheme::Weight weight = ForgeTheme::Weight::regular) {
    auto* l = new QLabel(text, parent);
    // Plain text makes markup characters in a connector's fields show as typed instead of being
    // read as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(ForgeTheme::mono(size, weight));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colour)));
    return l;
}

// A one-line label that gives way to its row: cut with an ellipsis, the whole text in its tooltip.
kit::ElidedLabel* elidedLabel(double size, const QColor& colour, QWidget* parent, Qt::TextElideMode mode,
                              ForgeTheme::Weight weight = ForgeTheme::Weight::regular) {
    auto* l = new kit::ElidedLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setElideMode(mode);
    kit::styleLabel(l, ForgeTheme::mono(size, weight), colour);
    // With an ignored width hint a long name or URL cannot widen the row; the label takes the
    // space its layout stretch gives it and elides the rest.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return l;
}

}  // namespace

// The "unchecked" fallback of displayHealth() lands in the idle case, and so would "Healthy" with
// a capital letter.
Tone healthTone(const QString& health) {
    if (health == QLatin1String("healthy")) return Tone::green;
    if (health == QLatin1String("unhealthy")) return Tone::red;
    return Tone::idle;
}

// ---------------------------------------------------------------------------------------------
ConnectorRow::ConnectorRow(ConnectorRecord connector, QWidget* parent) : QWidget(parent), connector_(std::move(connector)) {
    // The constructor builds the widgets mostly blank; the refresh() at its end fills them from
    // connector_, as it does after every later change.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(5);

    auto* title = new QHBoxLayout;
    title->setSpacing(7);
    led_ = new RackLED(Tone::idle, false, this);
    name_ = elidedLabel(11.5, ForgeTheme::txBright(), this, Qt::ElideRight, ForgeTheme::Weight::semibold);
    hint_ = new HintButton(QStringLiteral("connector"), false, this);
    kindChip_ = new RackChip({}, Tone::idle, nullptr, this);
    healthChip_ = new RackChip({}, Tone::idle, nullptr, this);
    title->addWidget(led_);
    title->addWidget(name_, 1);
    title->addWidget(hint_);
    title->addWidget(kindChip_);
    title->addStretch(0);
    title->addWidget(healthChip_);
    column->addLayout(title);

    auto* detail = new QHBoxLayout;
    detail->setSpacing(8);
    url_ = elidedLabel(9.5, ForgeTheme::txFaint(), this, Qt::ElideMiddle);
    checked_ = monoLabel({}, 9, ForgeTheme::txGhost(), this);
    detail->addWidget(url_, 1);
    detail->addWidget(checked_);
    column->addLayout(detail);

    editRow_ = new QWidget(this);
    auto* edit = new QHBoxLayout(editRow_);
    edit->setContentsMargins(0, 0, 0, 0);
    edit->setSpacing(5);
    editField_ = insetField(QStringLiteral("base url"), 10, 4, editRow_);
    save_ = new RackButton(QStringLiteral("SAVE"), Style::primary, true, false, editRow_);
    edit->addWidget(editField_, 1);
    edit->addWidget(save_);
    editRow_->hide();
    column->addWidget(editRow_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    test_ = new RackButton(QStringLiteral("TEST"), Style::cyan, true, false, this);
    edit_ = new RackButton(QStringLiteral("EDIT"), Style::standard, true, false, this);
    buttons->addWidget(test_);
    buttons->addWidget(edit_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The id is read at the click, not captured here, so it is that of the record last given to
    // setInputs().
    connect(test_, &QPushButton::clicked, this, [this] { emit testRequested(connectorId()); });
    connect(edit_, &QPushButton::clicked, this, [this] { toggleEditor(); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    // Typing has to re-evaluate whether SAVE is enabled. refresh() does not write to editField_,
    // so this cannot loop.
    connect(editField_, &QLineEdit::textChanged, this, [this] { refresh(); });
    refresh();
}

// Only an absent name becomes "unnamed"; a name that is present but empty is shown as an empty
// string.
QString ConnectorRow::displayName() const {
    return connector_.name ? field(connector_.name) : QStringLiteral("unnamed");
}

// A live result wins over the health stored in the record, and "unchecked" stands in when there is
// neither.
QString ConnectorRow::displayHealth() const {
    if (liveHealth_) return *liveHealth_;
    return connector_.health ? field(connector_.health) : QStringLiteral("unchecked");
}

// Leaves isEditing_, isSaving_ and the typed URL alone, so the pane can redraw at any time without
// closing an open editor or losing its text.
void ConnectorRow::setInputs(ConnectorRecord connector, std::optional<QString> liveHealth, bool isTesting, bool hintsEnabled) {
    connector_ = std::move(connector);
    liveHealth_ = std::move(liveHealth);
    isTesting_ = isTesting;
    hint_->setHintsEnabled(hintsEnabled);
    refresh();
}

// Derives the whole appearance from the record and the three state flags. Code that changes one of
// these must call it afterwards, or the row shows stale state.
void ConnectorRow::refresh() {
    const QString health = displayHealth();
    led_->setTone(healthTone(health));
    healthChip_->setText(health);
    healthChip_->setTone(healthTone(health));
    name_->setText(displayName());
    kindChip_->setText(field(connector_.kind));
    const QString url = field(connector_.baseUrl);
    url_->setText(url);
    url_->setVisible(!url.isEmpty());
    const bool hasTs = connector_.checkedTs.has_value();
    // Nineteen characters cover a time written as YYYY-MM-DDTHH:MM:SS, so fractions of a second or
    // a zone after it are cut off.
    checked_->setText(hasTs ? QStringLiteral("checked ") + field(connector_.checkedTs).left(19) : QString());
    checked_->setVisible(hasTs);
    test_->setText(isTesting_ ? QStringLiteral("…") : QStringLiteral("TEST"));
    test_->setEnabled(!isTesting_);
    edit_->setText(isEditing_ ? QStringLiteral("CLOSE") : QStringLiteral("EDIT"));
    edit_->setOn(isEditing_);
    editRow_->setVisible(isEditing_);
    save_->setText(isSaving_ ? QStringLiteral("…") : QStringLiteral("SAVE"));
    save_->setEnabled(!isSaving_ && !editField_->text().isEmpty());
    update();
}

void ConnectorRow::toggleEditor() {
    // Opening loads the record's current URL and so drops text left over from an earlier, closed
    // edit. Closing leaves the field as it is.
    if (!isEditing_) editField_->setText(field(connector_.baseUrl));
    isEditing_ = !isEditing_;
    refresh();
}

void ConnectorRow::save() {
    // save() is public and can be called without the button, so it repeats the conditions that
    // refresh() uses to enable SAVE.
    if (isSaving_ || editField_->text().isEmpty()) return;
    // The flag is set before the signal goes out because a directly connected receiver could
    // answer with saveFinished() inside the emit; set afterwards, it would then stay on.
    isSaving_ = true;
    refresh();
    emit saveRequested(connectorId(), editField_->text());
}

void ConnectorRow::saveFinished(bool ok) {
    isSaving_ = false;
    // After a failure the editor stays open with its text, so the user can try again.
    if (ok) isEditing_ = false;
    refresh();
}

void ConnectorRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(ForgeTheme::bgPanel());
    p.setPen(QPen(isEditing_ ? ForgeTheme::cyanL40() : ForgeTheme::line(), 1));
    // The half-pixel inset centres the one-pixel pen on the edge pixels; on the bare rectangle
    // half of the line would fall outside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
}

// ---------------------------------------------------------------------------------------------
ConnectorsView::ConnectorsView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* trailing = new QWidget(this);
    auto* trailingRow = new QHBoxLayout(trailing);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    countChip_ = new RackChip(QStringLiteral("0"), Tone::idle, nullptr, trailing);
    auto* refresh = new RackButton(QStringLiteral("REFRESH"), Style::standard, true, false, trailing);
    trailingRow->addWidget(countChip_);
    trailingRow->addWidget(refresh);
    header_ = new PanelHeader(QStringLiteral("03"), QStringLiteral("Connectors"), QStringLiteral("connector"),
                              core_->hintsEnabled(), trailing, this);
    column->addWidget(header_);

    auto* body = new QWidget(this);
    auto* inner = new QVBoxLayout(body);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->setSpacing(10);

    // Router base-URL editor.
    auto* routerBox = new QWidget;
    auto* routerColumn = new QVBoxLayout(routerBox);
    routerColumn->setContentsMargins(0, 0, 0, 0);
    routerColumn->setSpacing(6);
    auto* routerTop = new QHBoxLayout;
    routerLed_ = new RackLED(Tone::idle, false, routerBox);
    routerTest_ = new RackButton(QStringLiteral("TEST"), Style::cyan, true, false, routerBox);
    routerTop->addWidget(routerLed_);
    routerTop->addWidget(new RackLabel(QStringLiteral("Rookwell Router Base URL"), routerBox));
    routerTop->addStretch(1);
    routerTop->addWidget(routerTest_);
    routerColumn->addLayout(routerTop);
    auto* routerEdit = new QHBoxLayout;
    routerEdit->setSpacing(6);
    // The default URL is just a placeholder. The field's text stays empty while it shows, which
    // keeps SAVE disabled, so the default is not stored unless it is typed.
    routerField_ = insetField(QString::fromLatin1(kDefaultRouterUrl), 10.5, 5, routerBox);
    routerSave_ = new RackButton(QStringLiteral("SAVE"), Style::primary, true, false, routerBox);
    routerEdit->addWidget(routerField_, 1);
    routerEdit->addWidget(routerSave_);
    routerColumn->addLayout(routerEdit);
    routerStatus_ = monoLabel({}, 9, ForgeTheme::txFaint(), routerBox);
    routerColumn->addWidget(routerStatus_);
    inner->addWidget(new RackPanel(10, routerBox, body));

    // The list.
    auto* scroll = new QScrollArea(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(200);
    scroll->setMinimumHeight(120);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    empty_ = monoLabel(QStringLiteral("NO CONNECTORS REGISTERED"), 11, ForgeTheme::txGhost(), list_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(0, 20, 0, 20);
    // The label and the stretch stay at the end of this layout. applyList() inserts rows from
    // index 0, in front of both, and the stretch keeps a short list at the top.
    listLayout_->addWidget(empty_);
    listLayout_->addStretch(1);
    scroll->setWidget(list_);
    // QScrollArea::setWidget() turns on the widget's background fill, so the transparent style
    // comes after it; with the viewport's fill off too, the page colour painted by the pane can
    // show through.
    list_->setStyleSheet(QStringLiteral("background: transparent;"));
    scroll->viewport()->setAutoFillBackground(false);
    styleScrollBar(scroll);
    inner->addWidget(scroll);

    auto* divider = new QWidget(body);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(ForgeTheme::lineSoft())));
    inner->addWidget(divider);

    vault_ = new VendorSettingsView(core_, body);
    inner->addWidget(vault_);
    inner->addStretch(1);
    column->addWidget(body, 1);

    connect(refresh, &QPushButton::clicked, this, [this] { reload(); });
    connect(routerTest_, &QPushButton::clicked, this, [this] {
        // The router is looked up at the click, and without a record for it nothing is tested.
        // redraw() also hides the button in that case.
        if (auto r = rookwellConnector()) test(field(r->connectorId));
    });
    connect(routerSave_, &QPushButton::clicked, this, [this] { saveRookwellUrl(); });
    // Keeps the router's SAVE button in step with the typed text; redraw() does not write to this
    // field, so it cannot loop.
    connect(routerField_, &QLineEdit::textChanged, this, [this] { redraw(); });
    // A health change needs just a redraw from the store's live values, not another request for
    // the list.
    connect(&core_->connectorStore(), &ConnectorStore::connectorHealthUpdatesChanged, this, [this] { redraw(); });
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this] {
        header_->setHintsEnabled(core_->hintsEnabled());
        redraw();
    });
    redraw();
}

// Returns a copy of the first match, so the result stays valid when connectors_ is replaced. A
// record without an id does not compare equal and is passed over.
std::optional<ConnectorRecord> ConnectorsView::rookwellConnector() const {
    for (auto& c : connectors_) {
        if (c.connectorId == kRouterId) return c;
    }
    return std::nullopt;
}

std::vector<ConnectorRow*> ConnectorsView::rows() const {
    std::vector<ConnectorRow*> out;
    for (int i = 0; i < listLayout_->count(); ++i) {
        // The stretch has no widget and the empty label is no ConnectorRow, so the cast drops
        // both. The result is in layout order, which redraw() relies on.
        if (auto* row = qobject_cast<ConnectorRow*>(listLayout_->itemAt(i)->widget())) out.push_back(row);
    }
    return out;
}

// With a repeated id this gives the topmost of its rows.
ConnectorRow* ConnectorsView::rowFor(const QString& connectorId) const {
    for (auto* r : rows()) {
        if (r->connectorId() == connectorId) return r;
    }
    return nullptr;
}

void ConnectorsView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous show events come from the window system, such as restoring a minimised window,
    // and do not fetch the list again.
    if (!e->spontaneous()) reload();
}

void ConnectorsView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::bgPage());
}

void ConnectorsView::reload() {
    // The model's list operation, with its answer awaited here: the pane reads the list only when
    // it asked for it, never on every change of the model's text.
    QPointer<ConnectorsView> self(this);
    core_->refreshConnectors([self] {
        if (self) self->applyList();
    });
}

void ConnectorsView::applyList() {
    // The store read the list once, when its text came; a text that is no list keeps the rows.
    const auto& listed = core_->connectorStore().connectors();
    if (!listed) return;
    // Taken before the overwrite, for the comparison below. A first list of three goes from 0 to 3
    // and may fill the router field; a reload that again brings three leaves a field the user has
    // emptied alone.
    const std::size_t before = connectors_.size();
    connectors_ = *listed;
    // Prefill the router field when the list's length changed, never over typed text.
    if (connectors_.size() != before && routerField_->text().isEmpty()) {
        // setText() fires textChanged and with it redraw(), while connectors_ is already new and
        // the rows are still the old ones. The bounds check in redraw() covers the mismatch, and
        // the redraw() at the end pairs records and rows again.
        if (auto r = rookwellConnector(); r && r->baseUrl) routerField_->setText(field(r->baseUrl));
    }

    // Rows are kept per connector id (and per occurrence of a repeated id).
    QMap<QString, QPointer<ConnectorRow>> next;
    QMap<QString, int> seen;
    std::vector<ConnectorRow*> ordered;
    for (auto& c : connectors_) {
        const QString id = field(c.connectorId);
        // The separator and a running number tell repeats apart: two records with id "a" get "a",
        // the separator and 0, then the same with 1. Each keeps its own row as long as their
        // relative order holds.
        const QString key = id + QChar(0x1f) + QString::number(seen[id]++);
        QPointer<ConnectorRow> row = rowsById_.value(key);
        // Null for a new key and also for a row that has been destroyed meanwhile. Signals are
        // connected only on creation, so a kept row does not get a second connection.
        if (!row) {
            row = new ConnectorRow(c, list_);
            ConnectorRow* raw = row;
            connect(raw, &ConnectorRow::testRequested, this, [this](const QString& cid) { test(cid); });
            // The raw pointer is the sender itself, so it is alive when the signal arrives;
            // saveBaseUrl() wraps it in a QPointer for the wait.
            connect(raw, &ConnectorRow::saveRequested, this, [this, raw](const QString& cid, const QString& url) {
                saveBaseUrl(raw, cid, url);
            });
        }
        next.insert(key, row);
        ordered.push_back(row);
    }
    for (auto it = rowsById_.begin(); it != rowsById_.end(); ++it) {
        // The key is no longer listed, so its row goes, along with any text typed in it. Deleting
        // at once also takes it out of the layout before the rows are placed again.
        if (!next.contains(it.key()) && it.value()) delete it.value().data();
    }
    rowsById_ = next;
    // All rows leave the layout before any goes back, so the indexes 0, 1, 2 and so on match the
    // list order. For a row just created this does nothing.
    for (auto* r : ordered) listLayout_->removeWidget(r);
    int at = 0;
    for (auto* r : ordered) {
        listLayout_->insertWidget(at++, r);
        r->show();
    }
    redraw();
}

// Writes current state into the widgets and asks the core for nothing, so signals and callbacks
// can call it freely.
void ConnectorsView::redraw() {
    countChip_->setText(QString::number(connectors_.size()));
    empty_->setVisible(connectors_.empty());
    const ConnectorStore& store = core_->connectorStore();
    const auto& live = store.healthUpdates();
    std::size_t at = 0;
    auto ordered = rows();
    for (auto& c : connectors_) {
        // Records and rows are paired by position, which holds once applyList() has placed the
        // rows. In the middle of that update there can be fewer rows than records.
        if (at >= ordered.size()) break;
        const QString id = field(c.connectorId);
        std::optional<QString> liveHealth;
        // Without a live entry the value stays empty and the row falls back to the health in its
        // record.
        if (live.contains(id)) liveHealth = live.value(id);
        ordered[at++]->setInputs(c, liveHealth, testingIds_.contains(id), core_->hintsEnabled());
    }

    auto router = rookwellConnector();
    const Tone routerTone = router ? healthTone(store.healthOf(*router)) : Tone::idle;
    routerLed_->setTone(routerTone);
    // The mark is kept by connector id, so a test started from the router box or from the router's
    // row in the list shows in both places.
    const bool routerTesting = testingIds_.contains(QLatin1String(kRouterId));
    routerTest_->setVisible(router.has_value());
    routerTest_->setText(routerTesting ? QStringLiteral("…") : QStringLiteral("TEST"));
    routerTest_->setEnabled(!routerTesting);
    routerSave_->setText(isSavingRookwellUrl_ ? QStringLiteral("…") : QStringLiteral("SAVE"));
    routerSave_->setEnabled(!isSavingRookwellUrl_ && !routerField_->text().isEmpty());
    routerStatus_->setVisible(!routerStatus_->text().isEmpty());
}

void ConnectorsView::test(const QString& connectorId) {
    // The id is entered before the call, so a callback that comes back at once still finds it to
    // remove. The callback carries no result; redraw() reads health from the store.
    testingIds_.insert(connectorId);
    redraw();
    QPointer<ConnectorsView> self(this);
    core_->testConnector(connectorId, [self, connectorId] {
        if (!self) return;
        self->testingIds_.remove(connectorId);
        self->redraw();
    });
}

void ConnectorsView::saveRookwellUrl() {
    if (isSavingRookwellUrl_ || routerField_->text().isEmpty()) return;
    isSavingRookwellUrl_ = true;
    redraw();
    QPointer<ConnectorsView> self(this);
    // Id, name and kind are constants here, so saving does not depend on the router being in the
    // list already.
    core_->upsertConnector(QString::fromLatin1(kRouterId), QStringLiteral("Rookwell"), QString::fromLatin1(kRouterId),
                           routerField_->text(), [self](bool ok) {
                               if (!self) return;
                               self->isSavingRookwellUrl_ = false;
                               self->routerStatus_->setText(ok ? QStringLiteral("SAVED") : QStringLiteral("SAVE FAILED"));
                               self->redraw();
                               // A reload brings the saved URL into connectors_. The typed text
                               // stays in the field either way, and the status stays until the
                               // next save ends.
                               if (ok) self->reload();
                           });
}

void ConnectorsView::saveBaseUrl(ConnectorRow* row, const QString& connectorId, const QString& baseUrl) {
    // The record is looked up by id at the time of the save, never by a row position.
    ConnectorRecord record;
    for (auto& c : connectors_) {
        if (field(c.connectorId) == connectorId) {
            record = c;
            break;
        }
    }
    // A missing name is sent as the connector's id, not as the "unnamed" that displayName() shows,
    // so the display text does not become the stored name.
    const QString name = record.name ? field(record.name) : connectorId;
    QPointer<ConnectorsView> self(this);
    // Row and pane need separate guards: a reload can delete the row during the save while the
    // pane lives on.
    QPointer<ConnectorRow> guard(row);
    core_->upsertConnector(connectorId, name, field(record.kind), baseUrl, [self, guard](bool ok) {
        // The row hears the result before the reload, which may delete it.
        if (guard) guard->saveFinished(ok);
        if (ok && self) self->reload();
    });
}

}  // namespace velkor::ui::admin
