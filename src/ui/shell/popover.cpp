/*
 * Builds the tray popover, from the status header down to a tab area, and the frameless window
 * that places it on screen. Core state changes and posted notifications arrive as signals; they
 * end in setDaemonRunning, which refreshes the pill and the shield's glow together, or in
 * setActiveTab, which swaps the content widget. Opening the main window is only asked for through
 * a signal, so the owner has to connect it. The constructor must create the pill, shield, tabs and
 * content layout before its closing calls, which use them all.
 */
#include "ui/shell/popover.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/kit/control_style.hpp"
#include "ui/kit/decorations.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/view_registry.hpp"
#include "ui/model/model.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

namespace {

// The toolkit's stock green and white of the popover.
const QColor kStockGreen(52, 199, 89);
const QColor kWhite(255, 255, 255);

// The Monospace hint makes Qt's font matching look for another fixed-pitch family where DejaVu
// Sans Mono is not installed.
QFont systemMono(double size, QFont::Weight weight) {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(FT::qtPointSize(size));
    f.setWeight(weight);
    return f;
}

}  // namespace

// The object is allocated once and never deleted, so the reference stays valid even while other
// statics are being destroyed at exit.
NotificationCenter& NotificationCenter::instance() {
    static NotificationCenter* center = new NotificationCenter;  // lives as long as the process
    return *center;
}

// Directly connected listeners run before post returns, so a listener's work happens inside the
// caller's own call.
void NotificationCenter::post(const QString& name) { emit posted(name); }

// ---- ShieldIcon ----

ShieldIcon::ShieldIcon(QWidget* parent) : QWidget(parent) {
    setFixedSize(26, 26);
    glow_ = emberGlow(this, false);
}

void ShieldIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The centre is taken in floating point: for 26 x 26 it is (13, 13), whereas the integer QRect
    // centre would be (12, 12) and the shield would drift as it scales. Moving to the centre,
    // scaling and moving back keeps that point fixed.
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    p.scale(glow_->scale(), glow_->scale());
    p.translate(-c);
    // A shield with a bolt cut out of it.
    QPainterPath shield;
    shield.moveTo(13, 3);
    shield.lineTo(21, 6);
    shield.lineTo(21, 12);
    shield.cubicTo(21, 17.5, 17.5, 21, 13, 23);
    shield.cubicTo(8.5, 21, 5, 17.5, 5, 12);
    shield.lineTo(5, 6);
    shield.closeSubpath();
    QPainterPath bolt;
    bolt.moveTo(14, 7);
    bolt.lineTo(9.5, 14);
    bolt.lineTo(12.5, 14);
    bolt.lineTo(11.5, 19.5);
    bolt.lineTo(16.5, 11.5);
    bolt.lineTo(13.5, 11.5);
    bolt.closeSubpath();
    // Subtracting the bolt leaves a real hole, so the header's background shows through it and no
    // second colour has to match.
    p.fillPath(shield.subtracted(bolt), FT::ember());
}

// ---- PopoverView ----

PopoverView::PopoverView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    setFixedSize(480, 600);
    kit::setTextColor(this, kWhite);
    kit::applyControlStyle(this);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // 1. header
    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    QPalette hp = header->palette();
    hp.setColor(QPalette::Window, FT::iron());
    header->setPalette(hp);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(16, 16, 16, 16);
    hrow->setSpacing(8);
    shield_ = new ShieldIcon(header);
    hrow->addWidget(shield_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* t1 = new QLabel(QStringLiteral("VELKOR Relaying Bridge"), header);
    kit::styleLabel(t1, systemMono(14, QFont::Bold), kWhite);
    auto* t2 = new QLabel(QStringLiteral("Quenlow-Tech Tamsel Division v1.0.0"), header);
    t2->setFont(systemMono(10, QFont::Normal));
    QColor bronze80 = FT::bronze();
    bronze80.setAlphaF(0.8f);
    kit::setTextColor(t2, bronze80);
    titles->addWidget(t1);
    titles->addWidget(t2);
    hrow->addLayout(titles);
    hrow->addStretch(1);
    pill_ = new QWidget(header);
    pill_->setObjectName(QStringLiteral("statusPill"));
    auto* prow = new QHBoxLayout(pill_);
    prow->setContentsMargins(8, 4, 8, 4);
    prow->setSpacing(4);
    pillDot_ = new QWidget(pill_);
    pillDot_->setFixedSize(8, 8);
    pillWord_ = new QLabel(pill_);
    pillWord_->setFont(systemMono(9, QFont::Bold));
    prow->addWidget(pillDot_);
    prow->addWidget(pillWord_);
    pill_->setAttribute(Qt::WA_StyledBackground);
    // The selector names the pill by its object name, so the background and radius do not cascade
    // to the dot and label inside it.
    pill_->setStyleSheet(QStringLiteral("QWidget#statusPill { background: %1; border-radius: 4px; }")
                             .arg(FT::charcoal().name()));
    hrow->addWidget(pill_);
    col->addWidget(header);

    // 2. OPEN OPERATIONS IDE
    auto* openRow = new QHBoxLayout;
    openRow->setContentsMargins(16, 10, 16, 0);
    QFont symbolFont = systemMono(11, QFont::Bold);
    openButton_ = new ForgeButton(QStringLiteral("OPEN OPERATIONS IDE"), this, systemMono(12, QFont::Bold),
                                  QStringLiteral("→"), symbolFont);
    openButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(openButton_, &QAbstractButton::clicked, this, [this] { emit openWindowRequested(QStringLiteral("ops-ide")); });
    openRow->addWidget(openButton_);
    col->addLayout(openRow);

    // 3. tabs
    col->addSpacing(10);
    auto* tabRow = new QWidget(this);
    tabRow->setObjectName(QStringLiteral("tabRow"));
    tabRow->setAutoFillBackground(true);
    QPalette tp = tabRow->palette();
    QColor charcoal80 = FT::charcoal();
    charcoal80.setAlphaF(0.8f);
    tp.setColor(QPalette::Window, charcoal80);
    tabRow->setPalette(tp);
    auto* trow = new QHBoxLayout(tabRow);
    trow->setContentsMargins(0, 0, 0, 0);
    trow->setSpacing(0);
    const char* names[] = {"TELEMETRY", "VAULT", "PAIR"};
    for (int i = 0; i < 3; ++i) {
        tabs_[i] = new TabSelectorButton(QString::fromLatin1(names[i]), i, tabRow);
        // The index is captured by value; a reference to the loop variable would dangle by the
        // time a tab is clicked.
        connect(tabs_[i], &QAbstractButton::clicked, this, [this, i] { setActiveTab(i); });
        trow->addWidget(tabs_[i]);
    }
    col->addWidget(tabRow);

    // 4. content
    contentHost_ = new QWidget(this);
    contentHost_->setAutoFillBackground(true);
    QPalette cp = contentHost_->palette();
    cp.setColor(QPalette::Window, FT::iron());
    contentHost_->setPalette(cp);
    contentLayout_ = new QVBoxLayout(contentHost_);
    contentLayout_->setContentsMargins(16, 16, 16, 16);
    col->addWidget(contentHost_, 1);

    // Having this view as the context object ends the connection when the view is destroyed, which
    // matters because the centre outlives it. Names other than these two are ignored here.
    connect(&NotificationCenter::instance(), &NotificationCenter::posted, this, [this](const QString& name) {
        if (name == QLatin1String(NotificationCenter::openOpsIDE)) emit openWindowRequested(QStringLiteral("ops-ide"));
        else if (name == QLatin1String(NotificationCenter::openPairing)) setActiveTab(2);
    });

    if (core_) {
        // The pill reads the same state as the window's bridge chip: a daemon the bridge cannot
        // reach is not shown as active.
        connect(&core_->sessionStore(), &SessionStore::isDaemonRunningChanged, this, [this] { setDaemonRunning(core_->isOnline()); });
        // Both handlers read isOnline() afresh instead of trusting the flag that changed; when the
        // answer is the same, setDaemonRunning returns early.
        connect(&core_->sessionStore(), &SessionStore::isBridgeConnectedChanged, this, [this] { setDaemonRunning(core_->isOnline()); });
        running_ = !core_->isOnline();  // force the first refresh
        setDaemonRunning(core_->isOnline());
    } else {
        // Without a core the view still works as a shell: the pill reads SHUT and the glow is off.
        running_ = true;
        setDaemonRunning(false);
    }
    for (auto* t : tabs_) t->setActiveIndex(activeTab_);
    // Called directly because activeTab_ already starts at 0, so setActiveTab(0) would return
    // without building anything.
    rebuildContent();
}

void PopoverView::setDaemonRunning(bool running) {
    // An empty label means the pill was never filled in, so the first call goes through even if
    // the value matches.
    if (running == running_ && !pillWord_->text().isEmpty()) return;
    // Has to be stored before the label is set, since statusWord() reads it.
    running_ = running;
    const QColor c = running ? kStockGreen : FT::ember();
    pillWord_->setText(statusWord());
    kit::setTextColor(pillWord_, c);
    pillDot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(c.name()));
    shield_->glow()->setActive(running);
}

QString PopoverView::statusWord() const { return running_ ? QStringLiteral("ACTIVE") : QStringLiteral("SHUT"); }

void PopoverView::setActiveTab(int tab) {
    if (tab == activeTab_) return;  // the same value changes nothing
    activeTab_ = tab;
    for (auto* t : tabs_) t->setActiveIndex(activeTab_);
    rebuildContent();
}

void PopoverView::rebuildContent() {
    // Each tab's view is built anew when selected; leaving a tab discards its state.
    if (content_) {
        // The old view is taken out of the layout, hidden and detached at once, so it cannot
        // overlap the new one, but deletion waits for the event loop. That keeps it alive if the
        // tab change was triggered from its own signal handler.
        contentLayout_->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    // Tab 0, and any index other than 1 or 2, falls to the dispatch tail.
    ViewSlot slot = ViewSlot::dispatchTail;
    if (activeTab_ == 1) slot = ViewSlot::vendorSettings;
    else if (activeTab_ == 2) slot = ViewSlot::pairing;
    content_ = createView(slot, core_, contentHost_);
    contentLayout_->addWidget(content_);
}

void PopoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::iron());
}

// ---- PopoverWindow ----

PopoverWindow::PopoverWindow(VelkorCore* core, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint) {
    // The window is 80 points taller than the view; the stretch puts that strip at the bottom,
    // where paintEvent fills it in the view's colour.
    setFixedSize(480, 680);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    view_ = new PopoverView(core, this);
    l->addWidget(view_);
    l->addStretch(1);
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::iron());
}

// Example: anchor (1800, 0, 24 x 24), available (0, 24, 1920 x 1056), size 480 x 680. Centring
// gives x = 1811 - 240 = 1571, clamped to 1920 - 480 = 1440; y is 23 + 4 = 27, already in range,
// so the result is (1440, 27).
QPoint PopoverWindow::placement(const QRect& anchor, const QRect& available, const QSize& size) {
    // Below a tray at the top of the screen, above one at the bottom; horizontally centred on the
    // icon; always inside the available area.
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.center().y() < available.center().y() ? anchor.bottom() + 4 : anchor.top() - size.height() - 4;
    // QRect's right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
    // dropping below the lower one, which std::clamp requires; a popup wider than the area is
    // pinned to its left edge.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void PopoverWindow::showNextTo(const QRect& anchor) {
    QRect a = anchor;
    // With no usable icon geometry, a one-pixel anchor at the cursor takes its place.
    if (a.isEmpty()) a = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* s = QGuiApplication::screenAt(a.center());
    // screenAt gives null when the point lies on no screen, such as in a gap between monitors.
    if (!s) s = QGuiApplication::primaryScreen();
    const QRect avail = s ? s->availableGeometry() : QRect(0, 0, 1920, 1080);
    move(placement(a, avail, size()));
    show();
    raise();
    activateWindow();
}

void PopoverWindow::toggleNextTo(const QRect& anchor) {
    // Visibility is the only toggle state, so a popup closed by other means opens again on the
    // next call.
    if (isVisible()) hide();
    else showNextTo(anchor);
}

}  // namespace velkor::ui
