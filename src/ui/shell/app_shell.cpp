#include "ui/shell/app_shell.hpp"

#include "ui/kit/on_screen.hpp"

#include "util/log.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QShortcut>
#include <QEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/kit/control_style.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/shell/popover.hpp"
#include "ui/kit/settings_gate.hpp"

namespace velkor::ui {

namespace {

constexpr std::string_view kLogTarget = "velkor_ui::shell";

// The tray icon: a filled shield, drawn in the panel's text colour.
QIcon shieldIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        QPainterPath shield;
        shield.moveTo(s * 0.5, s * 0.06);
        shield.lineTo(s * 0.88, s * 0.2);
        shield.cubicTo(s * 0.88, s * 0.58, s * 0.72, s * 0.82, s * 0.5, s * 0.95);
        shield.cubicTo(s * 0.28, s * 0.82, s * 0.12, s * 0.58, s * 0.12, s * 0.2);
        shield.closeSubpath();
        p.fillPath(shield, QColor(0xd8, 0xd4, 0xcc));
        p.setPen(QPen(QColor(0x20, 0x20, 0x20), std::max(1.0, s / 16)));
        p.drawPath(shield);
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

// --- Popover -------------------------------------------------------------------------------------

TrayPopover::TrayPopover(VelkorCore* core, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), core_(core) {
    setObjectName("velkorPopover");
    setWindowTitle("VELKOR Popover");
    setFixedSize(kSize);
    auto* layout = new QVBoxLayout(this);
    // The kit's popover view: daemon pill, the button that opens the window, the three tabs. It
    // keeps its full height; on a screen shorter than that the popover shrinks and scrolls it.
    layout->setContentsMargins(0, 0, 0, 0);
    setStyleSheet("#velkorPopover { background: #0b0c0e; }");
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("velkorPopoverScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet("#velkorPopoverScroll, #velkorPopoverScroll > QWidget { background: #0b0c0e; }");
    kit::applyControlStyle(this);  // the kit's scroll bar, not the desktop's
    view_ = new PopoverView(core_, scroll_);
    scroll_->setWidget(view_);
    layout->addWidget(scroll_, 1);
    connect(view_, &PopoverView::openWindowRequested, this, [this](const QString&) {
        hide();
        emit openOpsIDERequested();
    });
    setCurrentTab(0);
}

void TrayPopover::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    emit visibilityChanged(true);
}

void TrayPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit visibilityChanged(false);
}

void TrayPopover::setCurrentTab(int tab) {
    tab_ = tab;
    view_->setActiveTab(tab);
}

QSize TrayPopover::sizeFor(const QRect& available, int contentHeight, int scrollBarWidth) {
    if (available.isEmpty()) return kSize;
    const int height = std::min(kSize.height(), available.height());
    // A content taller than the popover scrolls, and the scroll bar is added beside it rather
    // than laid over its right edge.
    const int width = kSize.width() + (height < contentHeight ? scrollBarWidth : 0);
    return {std::min(width, available.width()), height};
}

void TrayPopover::showNear(const QRect& anchor) {
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    if (scroll_)
        setFixedSize(sizeFor(avail, view_->height(), scroll_->verticalScrollBar()->sizeHint().width()));
    else
        setFixedSize(sizeFor(avail, 0, 0));
    QPoint at;
    if (anchor.isValid() && !anchor.isEmpty()) {
        at = QPoint(anchor.center().x() - width() / 2, anchor.bottom() + 4);
        if (at.y() + height() > avail.bottom()) at.setY(anchor.top() - height() - 4);
    } else {
        at = QPoint(avail.right() - width() - 8, avail.top() + 8);
    }
    at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - width())));
    at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - height())));
    move(at);
    show();
    raise();
    activateWindow();
}

// --- Shell ----------------------------------------------------------------------------------------

AppShell::AppShell(std::shared_ptr<BridgeApi> bridge, Options options, VelkorCore::Options modelOptions,
                   QObject* parent)
    : QObject(parent), bridge_(std::move(bridge)), options_(std::move(options)) {
    // Dialogs, message boxes and menus drawn with the toolkit's own look are dark as the window is.
    QApplication::setPalette(kit::windowPalette());
    modelOptions.daemonPort = options_.port;
    core_ = std::make_unique<VelkorCore>(bridge_, modelOptions);
    popover_ = new TrayPopover(core_.get());
    connect(popover_, &TrayPopover::openOpsIDERequested, this, &AppShell::showWindow);
    connect(popover_, &TrayPopover::visibilityChanged, this,
            [](bool shown) { util::log_info(kLogTarget, shown ? "popover shown" : "popover closed"); });
    window_ = makeWindow(kWindowTitle);
    connect(&NotificationCenter::instance(), &NotificationCenter::posted, this, [this](const QString& name) {
        if (name == QLatin1String(NotificationCenter::openStatus)) showStatusPopover();
    });
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !trayThere_ && !shutDown_) emit quitRequested();
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::ScreenChangeInternal:
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow()) fitSoon(w);
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

QRect AppShell::fitIntoWorkArea(const QRect& frame, const QMargins& margins, const QRect& workArea) {
    const QRect inner = frame.marginsRemoved(margins);
    if (workArea.isEmpty() || workArea.contains(frame)) return inner;
    const QSize room(workArea.width() - margins.left() - margins.right(),
                     workArea.height() - margins.top() - margins.bottom());
    const QSize size = inner.size().boundedTo(room);
    const QSize outer = size.grownBy(margins);
    const int x = std::clamp(frame.left(), workArea.left(), workArea.left() + workArea.width() - outer.width());
    const int y = std::clamp(frame.top(), workArea.top(), workArea.top() + workArea.height() - outer.height());
    return QRect(QPoint(x + margins.left(), y + margins.top()), size);
}

void AppShell::fitSoon(QWidget* window) {
    // One look per window and turn of the event loop, however many events asked for it.
    static constexpr const char* kQueued = "velkorFitQueued";
    if (window->property(kQueued).toBool()) return;
    window->setProperty(kQueued, true);
    QPointer<QWidget> w(window);
    QTimer::singleShot(0, this, [this, w] {
        if (!w) return;
        w->setProperty(kQueued, false);
        fitToWorkArea(w);
    });
}

void AppShell::fitToWorkArea(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) return;
    const QRect work = screen->availableGeometry();
    const QRect inner = window->geometry();
    const QRect frame = window->frameGeometry();
    const QMargins margins = kit::frameMargins(window);
    if (auto* container = qobject_cast<MainContainerView*>(window))
        container->setFloorSize(work.size().shrunkBy(margins));
    if (!window->isVisible() || window->isMaximized() || window->isFullScreen()) return;
    const QRect target = fitIntoWorkArea(frame, margins, work);
    if (target == inner) return;
    window->resize(target.size());
    // A top-level widget's position is its frame's.
    window->move(target.topLeft() - QPoint(margins.left(), margins.top()));
}

AppShell::~AppShell() {
    shutdown();
    delete tray_;
    delete menu_;
    delete popover_;
    delete window_;
    delete debugWindow_;
    delete settings_;
}

QSize AppShell::defaultWindowSize(const QSize& available) {
    const QSize wanted(1440, 860);
    return available.isValid() && !available.isEmpty() ? wanted.boundedTo(available) : wanted;
}

QWidget* AppShell::makeWindow(const QString& title) {
    QWidget* content = nullptr;
    if (options_.makeContent) {
        content = options_.makeContent(core_.get());
    } else {
        // The container runs the model's connectBridge on RECONNECT itself.
        content = new MainContainerView(core_.get());
    }
    content->setWindowTitle(title);
    content->setAttribute(Qt::WA_DeleteOnClose, false);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize();
    // Until the window manager has framed the window, the floor is the work area itself.
    if (auto* container = qobject_cast<MainContainerView*>(content); container && available.isValid())
        container->setFloorSize(available);
    content->resize(defaultWindowSize(available));
    content->installEventFilter(this);
    // Settings, where the platform's application menu would offer them.
    auto* settings = new QShortcut(QKeySequence(QStringLiteral("Ctrl+,")), content);
    settings->setObjectName(QStringLiteral("settingsShortcut"));
    connect(settings, &QShortcut::activated, this, &AppShell::showSettings);
    return content;
}

void AppShell::launch() {
    // The daemon at launch, unless the model's own connect has started it already.
    core_->startDaemon();

    const bool selfCheck = QProcessEnvironment::systemEnvironment().contains("VELKOR_TERM_I1_DOGFOOD");
    const bool trayThere = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    trayThere_ = trayThere;
    if (trayThere) {
        tray_ = new QSystemTrayIcon(shieldIcon());
        tray_->setToolTip("Velkor Status Icon");
        menu_ = new QMenu;
        kit::applyControlStyle(menu_);
        menu_->addAction("Open Operations IDE", this, &AppShell::requestOpenOpsIDE);
        menu_->addAction("Pair Remote Client", this, &AppShell::requestPairRemoteClient);
        menu_->addSeparator();
        QAction* quit = menu_->addAction("Quit", qApp, &QCoreApplication::quit);
        quit->setShortcut(QKeySequence("Ctrl+Q"));
        tray_->setContextMenu(menu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // The context menu opens by itself on a right click; every other click toggles.
            if (reason != QSystemTrayIcon::Context) togglePopover();
        });
        tray_->show();
        util::log_info(kLogTarget, "tray icon shown");
    } else {
        util::log_info(kLogTarget, "no system tray: the Operations IDE window stays open");
    }
    // The window starts on screen; with a tray it is put away once launch is over (unless the
    // terminal self-check wants it), without a tray it is the way in and stays.
    window_->show();
    QTimer::singleShot(0, this, [this, selfCheck, trayThere] { windowStep(selfCheck || !trayThere); });
}

void AppShell::windowStep(bool keepWindow) {
    if (!keepWindow) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == kWindowTitle) w->close();
        }
    }
    const auto env = QProcessEnvironment::systemEnvironment();
    const bool selfCheck = env.contains("VELKOR_TERM_I1_DOGFOOD");
    if (env.isEmpty() || env.value("VELKOR_DEBUG_OPS") != "1" || selfCheck) return;
    delete debugWindow_;
    debugWindow_ = makeWindow(kDebugWindowTitle);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        debugWindow_->move(avail.center() - QPoint(debugWindow_->width() / 2, debugWindow_->height() / 2));
    }
    debugWindow_->show();
    debugWindow_->raise();
    debugWindow_->activateWindow();
}

QRect AppShell::trayAnchor() const { return tray_ ? tray_->geometry() : QRect(); }

void AppShell::togglePopover() {
    if (!tray_) return;
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    popover_->showNear(trayAnchor());
}

// The popover from the window's STATUS button: at the tray icon where there is one, else under the
// window's top-right corner.
void AppShell::showStatusPopover() {
    if (popover_->isVisible()) {
        popover_->raise();
        return;
    }
    if (tray_) {
        popover_->showNear(trayAnchor());
        return;
    }
    const QRect g = window_->geometry();
    popover_->showNear(QRect(g.right() - popover_->width() / 2 - 16, g.top() + 40, 1, 1));
}

void AppShell::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppShell::requestOpenOpsIDE() {
    showWindow();
    // Whoever else listens (the popover view) hears of it; the popover's own request to open the
    // window comes back to showWindow, never here.
    NotificationCenter::instance().post(NotificationCenter::openOpsIDE);
}

void AppShell::requestPairRemoteClient() {
    if (tray_ && !popover_->isVisible()) popover_->showNear(trayAnchor());
    popover_->setCurrentTab(2);
    NotificationCenter::instance().post(NotificationCenter::openPairing);
    emit openPairingRequested();
}

void AppShell::showSettings() {
    if (!settings_) {
        settings_ = new SettingsGateView;
        settings_->setAttribute(Qt::WA_DeleteOnClose);
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void AppShell::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    core_->stopDaemon();
}

}  // namespace velkor::ui
