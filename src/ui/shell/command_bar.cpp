/*
 * Builds the window's top command bar and keeps its controls lit, counted and fitted to the
 * available width. A click on a workspace, module, EDIT or HINTS button changes no state here: it
 * emits a request signal, and the bar follows only when a setter such as setPaneSet() is called,
 * which stores the value and runs refreshLit(). Every resize runs fold(), which hides groups in
 * rank order until the rest fits and has rebuildOverflowMenu() offer their controls in the MORE
 * menu. That menu holds copies of captions and check marks, so a state change has to rebuild it
 * while it is in use. The freeze confirmation, the SPEC sheet and the audit log are windows that
 * delete themselves on close.
 */
#include "ui/shell/command_bar.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "ui/kit/paint.hpp"
#include "ui/shell/popover.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/view_registry.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;
using FT::Weight;

// Turns the connector list into lamp tones and a healthy count for setConnectors(). An absent list
// gives no lamps and a count of 0, the same result as an empty one.
ConnectorSummary summarizeConnectors(const std::optional<ConnectorList>& connectors,
                                     const QMap<QString, QString>& healthUpdates) {
    ConnectorSummary out;
    if (!connectors) return out;
    int index = 0;
    for (const auto& item : *connectors) {
        const QString id = QString::fromStdString(item.connectorId.value_or(""));
        QString health = QStringLiteral("unchecked");
        // A health update wins over the value stored in the item. With a stored "healthy" and an
        // update "unhealthy", the lamp is red and the connector isn't counted. With neither
        // present, health stays "unchecked".
        if (auto u = healthUpdates.constFind(id); u != healthUpdates.constEnd()) health = u.value();
        else if (item.health) health = QString::fromStdString(*item.health);
        // Idle covers "unchecked" as well as any string other than the two compared below.
        Tone tone = Tone::idle;
        if (health == QLatin1String("healthy")) {
            tone = Tone::green;
            ++out.healthy;
        } else if (health == QLatin1String("unhealthy")) {
            tone = Tone::red;
        }
        // The limit applies to the lamps, not to the count: with 8 connectors of which 7 are
        // healthy, six lamps are returned and healthy is 7.
        if (index++ < 6) out.lamps.push_back(tone);
    }
    return out;
}

namespace {

// The side of a group that carries its divider line: before is the left edge, after the right
// edge.
enum class Divider { none, before, after };

// One group of the bar: at least 42 points high, its own horizontal padding, and a 1-point lineSoft
// divider on one side.
class BarGroup : public QWidget {
public:
    // The vertical margins are 0, so the 42-point minimum is the whole height that the contents
    // share. The padding and spacing count towards sizeHint(), which fold() adds up.
    BarGroup(int padding, Divider divider, int spacing, QWidget* parent) : QWidget(parent), divider_(divider) {
        setMinimumHeight(42);
        row = new QHBoxLayout(this);
        row->setContentsMargins(padding, 0, padding, 0);
        row->setSpacing(spacing);
    }
    // Public so that the CommandBar constructor can fill the group. The layout belongs to the
    // widget it was constructed on.
    QHBoxLayout* row;

protected:
    void paintEvent(QPaintEvent*) override {
        if (divider_ == Divider::none) return;
        QPainter p(this);
        // The line is drawn inside the group's own width: in a group 120 wide, after paints column
        // 119 and before paints column 0.
        const int x = divider_ == Divider::after ? width() - 1 : 0;
        p.fillRect(QRect(x, 0, 1, height()), FT::lineSoft());
    }

private:
    Divider divider_;
};

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    kit::styleLabel(l, font, color);
    return l;
}

}  // namespace

// ---- FreezePopover ----

FreezePopover::FreezePopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
    // Closing the popover, by its button or by a click outside it, also deletes it, so
    // openFreezeConfirm() makes a new one each time.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(240);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    col->addWidget(makeLabel(QStringLiteral("FREEZE ALL AUTONOMY"),
                             FT::tracked(FT::mono(9, Weight::semibold), 1.08), FT::red(), this));
    auto* text = makeLabel(
        QStringLiteral("Revokes every active autonomy grant on every track. Tool-exec arms are untouched."),
        FT::mono(9), FT::txSec(), this);
    text->setWordWrap(true);
    col->addWidget(text);
    confirm_ = new RackButton(QStringLiteral("FREEZE"), RackButton::Style::stop, true, false, this);
    col->addWidget(confirm_, 0, Qt::AlignLeft);
    // close() comes first so that the popover is gone before freezeRequested is handled. The emit
    // after it still works because Qt defers a delete-on-close to the event loop, so the object is
    // alive until this handler has returned.
    connect(confirm_, &QAbstractButton::clicked, this, [this] {
        close();
        emit confirmed();
    });
    // The width is fixed and the text wraps, so this settles the height before the popover is
    // shown.
    adjustSize();
}

void FreezePopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgPanel());
    p.setPen(FT::line());
    // A one-pixel outline drawn with drawRect() reaches one pixel beyond the given width and
    // height. Without the adjustment, the right and bottom edges would fall outside the widget and
    // be clipped.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- CommandBar ----

CommandBar::CommandBar(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    setMinimumHeight(42);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* bar = new QHBoxLayout(this);
    bar->setContentsMargins(0, 0, 0, 1);
    // With no spacing and no side margins, the bar's width is the plain sum of its groups plus the
    // 8-point gap, and that is how fold() and the size hints calculate it.
    bar->setSpacing(0);
    // The bar's own minimumSizeHint (fully folded) is its lower bound, also as a window of its own.
    bar->setSizeConstraint(QLayout::SetNoConstraint);

    // 1. title
    auto* title = new BarGroup(14, Divider::after, 0, this);
    // The title and the bridge chip have members of their own and aren't entered in groups_, so
    // fold() can't hide them.
    titleGroup_ = title;
    auto* titleCol = new QVBoxLayout;
    titleCol->setSpacing(0);
    titleCol->addWidget(makeLabel(QStringLiteral("VELKOR"), FT::tracked(FT::serif(12.5), 2.25), FT::amber(), title));
    // The subtitle gives way first when the bar is short of room (cut with an ellipsis).
    auto* subtitle = new kit::ElidedLabel(QStringLiteral("OPERATIONS IDE · QUENLOW-TECH TAMSEL DIVISION"), title);
    kit::styleLabel(subtitle, FT::tracked(FT::mono(8, Weight::medium), 1.92), FT::txFaint());
    titleCol->addWidget(subtitle);
    title->row->addLayout(titleCol);
    bar->addWidget(title);

    // 2. workspaces
    auto* ws = new BarGroup(12, Divider::after, 8, this);
    ws->row->addWidget(new RackLabel(QStringLiteral("WORKSPACE"), ws));
    workspaceHint_ = new HintButton(QStringLiteral("workspace"), hints_, ws);
    ws->row->addWidget(workspaceHint_);
    auto* wsButtons = new QHBoxLayout;
    wsButtons->setSpacing(4);
    // The buttons are stored in allCases order. refreshLit() pairs them with allCases by index,
    // and workspaceButton() uses the enum value as the index, so the enum values must match that
    // order.
    for (Workspace w : Workspaces::allCases) {
        auto* b = new RackButton(Workspaces::rawValue(w), RackButton::Style::standard, true, false, ws);
        b->setToolTip(QStringLiteral("Workspace ") + Workspaces::rawValue(w));
        connect(b, &QAbstractButton::clicked, this, [this, w] { applyWorkspace(w); });
        wsButtons->addWidget(b);
        workspaceButtons_.push_back(b);
    }
    ws->row->addLayout(wsButtons);
    bar->addWidget(ws);
    // The name is the key that rebuildOverflowMenu() compares, so a new group needs a branch there
    // or its controls are unreachable while folded. The number is the fold rank, lowest hidden
    // first: lamps 0, reach 1, spec 2, hints 3, edit 4, workspaces 5, freeze 6, modules 7.
    groups_.push_back({QStringLiteral("workspaces"), ws, 5});

    // 3. modules
    auto* mods = new BarGroup(12, Divider::none, 8, this);
    mods->row->addWidget(new RackLabel(QStringLiteral("MODULES"), mods));
    auto* modButtons = new QHBoxLayout;
    modButtons->setSpacing(4);
    // The order must match fields[] in the click handler and on[] in refreshLit(). The printed
    // number is not the index: "05 TERM" is index 3.
    const char* titles[] = {"01 ATLAS", "02 CONSOLE", "03 CONN", "05 TERM", "06 MIXER", "07 ARRANGE"};
    for (int i = 0; i < 6; ++i) {
        auto* b = new RackButton(QString::fromLatin1(titles[i]), RackButton::Style::standard, true, false, mods);
        connect(b, &QAbstractButton::clicked, this, [this, i] {
            // The toggle is made on a copy of the panes as they are at the time of the click, so
            // the other five stay as they were. With only atlas and console open, a click on "06
            // MIXER" requests atlas, console and mixer.
            PaneSet next = panes_;
            bool* fields[] = {&next.atlas, &next.console, &next.connectors, &next.terminal, &next.mixer, &next.arrange};
            *fields[i] = !*fields[i];
            emit paneSetRequested(next);
        });
        modButtons->addWidget(b);
        moduleButtons_.push_back(b);
    }
    mods->row->addLayout(modButtons);
    bar->addWidget(mods);
    groups_.push_back({QStringLiteral("modules"), mods, 7});

    // 4. flexible space
    bar->addStretch(1);
    // The same 8 is written into fixedWidth() and sizeHint(); change all three together, or fold()
    // works with a wrong width.
    bar->addSpacing(8);

    // 5. freeze
    auto* freeze = new BarGroup(10, Divider::before, 0, this);
    freezeButton_ = new RackButton(QStringLiteral("FREEZE"), RackButton::Style::stop, true, false, freeze);
    freezeButton_->setToolTip(QStringLiteral("Revoke every autonomy grant"));
    connect(freezeButton_, &QAbstractButton::clicked, this, &CommandBar::openFreezeConfirm);
    freeze->row->addWidget(freezeButton_);
    bar->addWidget(freeze);
    groups_.push_back({QStringLiteral("freeze"), freeze, 6});

    // 6. connector lamps
    auto* lampsGroup = new BarGroup(12, Divider::before, 6, this);
    lampRow_ = new QHBoxLayout;
    lampRow_->setSpacing(6);
    lampsGroup->row->addLayout(lampRow_);
    linked_ = makeLabel(QStringLiteral("0 LINKED"), FT::tracked(FT::mono(9, Weight::semibold), 0.9), FT::txFaint(),
                        lampsGroup);
    lampsGroup->row->addWidget(linked_);
    bar->addWidget(lampsGroup);
    groups_.push_back({QStringLiteral("lamps"), lampsGroup, 0});

    // 7. Atlas edit
    auto* edit = new BarGroup(12, Divider::before, 6, this);
    editButton_ = new RackButton(QStringLiteral("EDIT"), RackButton::Style::standard, false, false, edit);
    editButton_->setToolTip(QStringLiteral("Atlas edit mode"));
    // edit_ is read when the click happens, not when the connection is made, so the request is the
    // opposite of the current mode.
    connect(editButton_, &QAbstractButton::clicked, this, [this] { emit atlasEditModeRequested(!edit_); });
    edit->row->addWidget(editButton_);
    editHint_ = new HintButton(QStringLiteral("editmode"), hints_, edit);
    edit->row->addWidget(editHint_);
    bar->addWidget(edit);
    groups_.push_back({QStringLiteral("edit"), edit, 4});

    // 8. hints
    auto* hints = new BarGroup(10, Divider::none, 0, this);
    hintsButton_ = new RackButton(QStringLiteral("HINTS"), RackButton::Style::standard, true, false, hints);
    connect(hintsButton_, &QAbstractButton::clicked, this, [this] { emit hintsEnabledRequested(!hints_); });
    hints->row->addWidget(hintsButton_);
    bar->addWidget(hints);
    groups_.push_back({QStringLiteral("hints"), hints, 3});

    // 9. protocol document (SPEC)
    auto* spec = new BarGroup(10, Divider::none, 0, this);
    specButton_ = new RackButton(QStringLiteral("SPEC"), RackButton::Style::cyan, true, false, spec);
    connect(specButton_, &QAbstractButton::clicked, this, &CommandBar::openSpec);
    spec->row->addWidget(specButton_);
    bar->addWidget(spec);
    groups_.push_back({QStringLiteral("spec"), spec, 2});

    // 10. the popover's views and the audit ledger, reachable from the window (a desktop may
    // have no tray to hold the icon)
    auto* reach = new BarGroup(6, Divider::none, 6, this);
    statusButton_ = new RackButton(QStringLiteral("STATUS"), RackButton::Style::standard, true, false, reach);
    statusButton_->setToolTip(QStringLiteral("Telemetry, vault and pairing"));
    // STATUS is posted to the shared notification center, where the bar's other requests to the
    // outside are signals of its own.
    connect(statusButton_, &QAbstractButton::clicked, this,
            [] { NotificationCenter::instance().post(NotificationCenter::openStatus); });
    reach->row->addWidget(statusButton_);
    auditButton_ = new RackButton(QStringLiteral("AUDIT"), RackButton::Style::standard, true, false, reach);
    auditButton_->setToolTip(QStringLiteral("Audit log"));
    connect(auditButton_, &QAbstractButton::clicked, this, &CommandBar::openAudit);
    reach->row->addWidget(auditButton_);
    bar->addWidget(reach);
    groups_.push_back({QStringLiteral("reach"), reach, 1});

    // 12. what does not fit: the MORE menu (shown only while a group is folded into it)
    auto* more = new BarGroup(8, Divider::before, 0, this);
    moreGroup_ = more;
    moreButton_ = new RackButton(QStringLiteral("MORE"), RackButton::Style::standard, true, false, more);
    moreButton_->setToolTip(QStringLiteral("Controls that do not fit the window's width"));
    overflowMenu_ = new QMenu(this);
    overflowMenu_->setObjectName(QStringLiteral("commandBarOverflow"));
    connect(moreButton_, &QAbstractButton::clicked, this, [this] {
        overflowMenu_->popup(moreButton_->mapToGlobal(QPoint(0, moreButton_->height() + 4)));
    });
    more->row->addWidget(moreButton_);
    // Starts hidden, so the refreshLit() at the end of the constructor builds no menu. The first
    // resize runs fold(), which decides whether MORE is needed.
    more->hide();
    bar->addWidget(more);

    // 11. bridge chip
    auto* chip = new BarGroup(14, Divider::before, 0, this);
    chipGroup_ = chip;
    // The chip reads as down until setBridgeConnected() is first called.
    bridgeChip_ = new RackChip(QStringLiteral("BRIDGE DOWN"), Tone::red, nullptr, chip);
    chip->row->addWidget(bridgeChip_);
    bar->addWidget(chip);

    // Must stay last: it uses the workspace, module, hints and edit buttons as well as moreGroup_.
    refreshLit();
}

// Title at its narrowest, the 8-point gap after the flexible space, and the bridge chip.
int CommandBar::fixedWidth() const {
    return titleGroup_->minimumSizeHint().width() + 8 + chipGroup_->sizeHint().width();
}

// The width at which nothing needs folding: the title with its full subtitle and all groups,
// including those hidden at the moment.
QSize CommandBar::sizeHint() const {
    int w = titleGroup_->sizeHint().width() + 8 + chipGroup_->sizeHint().width();
    for (const Group& g : groups_) w += g.widget->sizeHint().width();
    return {w, QWidget::sizeHint().height()};
}

// The width with every group folded and MORE shown. It is the lowest value fold() can reach, so at
// this width or above the loop there always finds a fit.
QSize CommandBar::minimumSizeHint() const {
    return {fixedWidth() + moreGroup_->sizeHint().width(), QWidget::minimumSizeHint().height()};
}

// isHidden() tells whether a group itself was hidden, so the answer is right even before the
// window is on screen, when isVisible() would be false for every group.
QStringList CommandBar::foldedGroups() const {
    QStringList out;
    for (const Group& g : groups_)
        if (g.widget->isHidden()) out << g.name;
    return out;
}

void CommandBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fold();
}

// Works out the folded set afresh from the current width, so groups return when there is room
// again. Example: at width 1000 with 400 fixed and 700 of groups, need is 1100. MORE at 60 makes
// it 1160, folding lamps at 90 leaves 1070, and folding reach at 120 leaves 950, which fits.
void CommandBar::fold() {
    int need = fixedWidth();
    for (const Group& g : groups_) need += g.widget->sizeHint().width();
    std::vector<const Group*> order;
    for (const Group& g : groups_) order.push_back(&g);
    // Only the pointers are sorted. groups_ keeps the bar order, which foldedGroups() and the menu
    // follow.
    std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) { return a->foldRank < b->foldRank; });
    std::vector<QWidget*> folded;
    if (need > width()) {
        // MORE takes up room only once something has to fold, so its width is added here and not
        // to the first sum. A bar that fits exactly folds nothing.
        need += moreGroup_->sizeHint().width();
        for (const Group* g : order) {
            if (need <= width()) break;
            folded.push_back(g->widget);
            need -= g->widget->sizeHint().width();
        }
    }
    bool changed = false;
    for (const Group& g : groups_) {
        const bool hide = std::find(folded.begin(), folded.end(), g.widget) != folded.end();
        // Visibility is touched only where it differs, so a resize that folds the same groups
        // leaves the menu as it is. For that reason callers that change a caption or state must
        // rebuild the menu themselves.
        if (g.widget->isHidden() != hide) {
            g.widget->setHidden(hide);
            changed = true;
        }
    }
    moreGroup_->setHidden(folded.empty());
    if (changed) rebuildOverflowMenu();
}

// The folded groups' controls, in bar order, doing what their buttons do.
void CommandBar::rebuildOverflowMenu() {
    overflowMenu_->clear();
    const QStringList folded = foldedGroups();
    auto section = [this](const QString& title) {
        if (!overflowMenu_->isEmpty()) overflowMenu_->addSeparator();
        if (!title.isEmpty()) overflowMenu_->addSection(title);
    };
    // Copies the button's caption, tooltip, check mark and enabled state at this moment.
    // Triggering the action clicks the hidden button, so bar and menu share one handler.
    auto mirror = [this](RackButton* button, bool checkable) {
        QAction* a = overflowMenu_->addAction(button->caption());
        a->setToolTip(button->toolTip());
        a->setCheckable(checkable);
        a->setChecked(checkable && button->isOn());
        a->setEnabled(button->isEnabled());
        connect(a, &QAction::triggered, button, &QAbstractButton::click);
        return a;
    };
    for (const QString& name : folded) {
        if (name == QLatin1String("workspaces")) {
            section(QStringLiteral("WORKSPACE"));
            for (RackButton* b : workspaceButtons_) mirror(b, true);
        } else if (name == QLatin1String("modules")) {
            section(QStringLiteral("MODULES"));
            for (RackButton* b : moduleButtons_) mirror(b, true);
        } else if (name == QLatin1String("freeze")) {
            section({});
            // Leads to the confirmation, as the button does, so the menu can't revoke the grants
            // in a single step.
            QAction* a = overflowMenu_->addAction(QStringLiteral("FREEZE…"));
            a->setToolTip(freezeButton_->toolTip());
            connect(a, &QAction::triggered, this, &CommandBar::openFreezeConfirm);
        } else if (name == QLatin1String("lamps")) {
            section({});
            // The lamps have no control to mirror. Their entry is a disabled line with the count,
            // and setConnectors() rebuilds the menu to keep it current.
            overflowMenu_->addAction(linked_->text())->setEnabled(false);
        } else if (name == QLatin1String("edit")) {
            section({});
            mirror(editButton_, true);
        } else if (name == QLatin1String("hints")) {
            section({});
            mirror(hintsButton_, true);
        } else if (name == QLatin1String("spec")) {
            section({});
            mirror(specButton_, false);
        } else if (name == QLatin1String("reach")) {
            section({});
            mirror(statusButton_, false);
            mirror(auditButton_, false);
        }
    }
}

void CommandBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgChrome());
    kit::drawHairline(p, rect(), FT::line());
}

void CommandBar::refreshLit() {
    // If the panes yield no current workspace, no workspace button is lit.
    const auto current = Workspaces::current(panes_);
    for (std::size_t i = 0; i < workspaceButtons_.size(); ++i)
        workspaceButtons_[i]->setOn(current && *current == Workspaces::allCases[i]);
    const bool on[] = {panes_.atlas, panes_.console, panes_.connectors, panes_.terminal, panes_.mixer, panes_.arrange};
    for (int i = 0; i < 6; ++i) moduleButtons_[static_cast<std::size_t>(i)]->setOn(on[i]);
    hintsButton_->setOn(hints_);
    editButton_->setOn(edit_);
    // While something is folded, its check marks must follow the buttons just set. With MORE
    // hidden the menu isn't needed, and fold() builds it when the folded set changes.
    if (moreGroup_ && !moreGroup_->isHidden()) rebuildOverflowMenu();
}

void CommandBar::setPaneSet(const PaneSet& panes) {
    panes_ = panes;
    refreshLit();
}

void CommandBar::applyWorkspace(Workspace w) { emit paneSetRequested(Workspaces::preset(w)); }

void CommandBar::setHintsEnabled(bool on) {
    hints_ = on;
    workspaceHint_->setHintsEnabled(on);
    editHint_->setHintsEnabled(on);
    refreshLit();
    // Measures the bar again once both hint buttons have been switched.
    fold();
}

void CommandBar::setAtlasEditMode(bool on) {
    edit_ = on;
    refreshLit();
}

void CommandBar::setBridgeConnected(bool up) {
    bridgeChip_->setText(up ? QStringLiteral("BRIDGE UP") : QStringLiteral("BRIDGE DOWN"));
    bridgeChip_->setTone(up ? Tone::green : Tone::red);
}

// Reuses the lamps that exist, removes surplus ones from the end and appends missing ones. Going
// from 4 connectors to 2 deletes two lamps and sets the tone of the other two.
void CommandBar::setConnectors(const std::optional<ConnectorList>& connectors, const QMap<QString, QString>& healthUpdates) {
    const ConnectorSummary summary = summarizeConnectors(connectors, healthUpdates);
    while (lamps_.size() > summary.lamps.size()) {
        // Deleting the widget also takes it out of lampRow_, so only the lamps_ entry is left to
        // remove.
        delete lamps_.back();
        lamps_.pop_back();
    }
    for (std::size_t i = 0; i < summary.lamps.size(); ++i) {
        if (i < lamps_.size()) {
            lamps_[i]->setTone(summary.lamps[i]);
        } else {
            auto* led = new RackLED(summary.lamps[i], false, this);
            lampRow_->addWidget(led);
            lamps_.push_back(led);
        }
    }
    linked_->setText(QStringLiteral("%1 LINKED").arg(summary.healthy));
    // Done before fold() because fold() rebuilds the menu only when the folded set changes; a new
    // count alone would otherwise leave the old text in the menu.
    if (!moreGroup_->isHidden()) rebuildOverflowMenu();
    fold();  // the lamps may have changed the bar's width
}

int CommandBar::lampCount() const { return static_cast<int>(lamps_.size()); }

RackButton* CommandBar::workspaceButton(Workspace w) const {
    return workspaceButtons_[static_cast<std::size_t>(w)];
}

// The index is the position in the bar, 0 to 5, not the number printed on the button.
RackButton* CommandBar::moduleButton(int index) const { return moduleButtons_.at(static_cast<std::size_t>(index)); }

void CommandBar::openFreezeConfirm() {
    // A second request while the confirmation is open does nothing.
    if (freeze_) return;
    freeze_ = new FreezePopover(this);
    connect(freeze_, &FreezePopover::confirmed, this, &CommandBar::freezeRequested);
    // Hung below FREEZE, or below MORE while FREEZE is folded into it.
    QWidget* anchor = freezeButton_->isVisibleTo(this) ? static_cast<QWidget*>(freezeButton_) : moreButton_;
    // Centres the popover under the button with a 4-point gap. For a button 60 wide and the
    // popover's 240, x is 30 - 120 = -90, so it starts 90 to the left of the button.
    QPoint pos = anchor->mapToGlobal(QPoint(anchor->width() / 2 - freeze_->width() / 2, anchor->height() + 4));
    if (const QScreen* s = screen()) {
        const QRect avail = s->availableGeometry();
        // Keeps the popover between the screen's left and right edges. On an available area from 0
        // to 1919, x is at most 1919 - 240 = 1679. The inner max keeps the upper bound from
        // dropping below the lower one on a screen narrower than the popover, which std::clamp
        // doesn't allow.
        pos.setX(std::clamp(pos.x(), avail.left(), std::max(avail.left(), avail.right() - freeze_->width())));
    }
    freeze_->move(pos);
    freeze_->show();
}

void CommandBar::openSpec() {
    if (spec_) {
        spec_->raise();
        return;
    }
    spec_ = new QDialog(window());
    spec_->setAttribute(Qt::WA_DeleteOnClose);
    spec_->setWindowTitle(QStringLiteral("VELKOR Protocol Reference"));
    spec_->setModal(true);
    auto* layout = new QVBoxLayout(spec_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is known only as a QWidget, so its closeRequested() signal is looked up by name at
    // run time. The lookup comes first because a view need not have that signal.
    QWidget* view = createView(ViewSlot::specModal, core_, spec_);
    layout->addWidget(view);
    // A view that asks to close ends the sheet.
    if (view->metaObject()->indexOfSignal("closeRequested()") >= 0)
        connect(view, SIGNAL(closeRequested()), spec_, SLOT(close()));
    QPalette pal = spec_->palette();
    pal.setColor(QPalette::Window, FT::bgPage());
    spec_->setPalette(pal);
    spec_->setAutoFillBackground(true);
    // The sheet is as large as the view it holds (no blank margin around a fixed-size view).
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // open() returns at once, so the dialog outlives this method, and it blocks only the window it
    // belongs to.
    spec_->open();
}

// Unlike the SPEC sheet, this window is shown without being modal, so the main window stays
// usable. A repeated request brings the open one forward.
void CommandBar::openAudit() {
    if (audit_) {
        audit_->raise();
        audit_->activateWindow();
        return;
    }
    audit_ = new QDialog(window());
    audit_->setAttribute(Qt::WA_DeleteOnClose);
    audit_->setWindowTitle(QStringLiteral("VELKOR Audit Log"));
    auto* layout = new QVBoxLayout(audit_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(createView(ViewSlot::auditLog, core_, audit_));
    QPalette pal = audit_->palette();
    pal.setColor(QPalette::Window, FT::bgPage());
    audit_->setPalette(pal);
    audit_->setAutoFillBackground(true);
    // Half the window's width and three quarters of its height, with a floor of 640 by 420. A
    // window of 1440 x 860 gives 720 x 645; one of 1000 x 500 would give 500 x 375 and gets 640 x
    // 420.
    audit_->resize(std::max(640, window()->width() / 2), std::max(420, window()->height() * 3 / 4));
    audit_->show();
}

}  // namespace velkor::ui
