#include "ui/shell/app_shell.hpp"
#include "support/ui/fake_bridge.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

#include <QFileDialog>

#include "ui/kit/theme.hpp"

namespace velkor::ui {
namespace {

class Shell : public ::testing::Test {
protected:
    std::unique_ptr<AppShell> make(std::optional<bool> tray) {
        AppShell::Options o;
        o.port = 18787;
        o.trayAvailable = tray;
        VelkorCore::Options m;
        m.connectOnStart = false;
        m.dbPath = dir.filePath("audit.db");
        m.settingsFile = dir.filePath("settings.ini");
        return std::make_unique<AppShell>(bridge, o, m);
    }
    void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    void TearDown() override {
        unsetenv("VELKOR_DEBUG_OPS");
        unsetenv("VELKOR_TERM_I1_DOGFOOD");
        bridge->close();
    }

    QTemporaryDir dir;
    std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>();
};

TEST_F(Shell, WithoutTrayTheWindowStaysOpen) {
    auto shell = make(false);
    shell->launch();
    settle();
    EXPECT_EQ(shell->trayIcon(), nullptr);
    EXPECT_TRUE(shell->window()->isVisible());
    EXPECT_EQ(shell->window()->windowTitle(), "VELKOR Operations IDE");
    EXPECT_TRUE(shell->core()->isDaemonRunning());
    auto starts = bridge->callsNamed("startDaemonAsync");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args[0], "18787");
    shell->shutdown();
    EXPECT_FALSE(shell->core()->isDaemonRunning());
    EXPECT_EQ(bridge->callsNamed("stopDaemon").size(), 1u);
}

// The model connects on its own as the shell launches: the daemon is started once, so the core
// has no cause to warn that it is already running.
TEST_F(Shell, TheDaemonIsStartedOnceAtLaunch) {
    AppShell::Options o;
    o.port = 18787;
    o.trayAvailable = false;
    VelkorCore::Options m;
    m.retryPauseMs = 1;
    m.dbPath = dir.filePath("audit.db");
    m.settingsFile = dir.filePath("settings.ini");
    bridge->connectReplies.push_back("{}");
    AppShell shell(bridge, o, m);
    shell.launch();
    for (int i = 0; i < 2000 && !shell.core()->isBridgeConnected(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(shell.core()->isBridgeConnected());
    EXPECT_EQ(bridge->callsNamed("startDaemonAsync").size(), 1u);
    shell.shutdown();
}

TEST_F(Shell, ClosingTheWindowQuitsOnlyWithoutATray) {
    for (bool tray : {false, true}) {
        auto shell = make(tray);
        QSignalSpy quit(shell.get(), &AppShell::quitRequested);
        shell->launch();
        settle();
        shell->requestOpenOpsIDE();
        shell->window()->close();
        settle();
        EXPECT_EQ(quit.count(), tray ? 0 : 1) << "tray " << tray;
        shell->shutdown();
    }
}

// The popover's views (telemetry, vault, pairing) and the audit log are reachable from the window.
TEST_F(Shell, StatusAndAuditOpenFromTheWindowWithoutATray) {
    auto shell = make(false);
    shell->launch();
    settle();
    auto button = [&](const QString& text) -> QAbstractButton* {
        for (auto* b : shell->window()->findChildren<QAbstractButton*>())
            if (b->text() == text) return b;
        return nullptr;
    };
    ASSERT_NE(button("STATUS"), nullptr);
    ASSERT_NE(button("AUDIT"), nullptr);
    EXPECT_FALSE(shell->popover()->isVisible());
    button("STATUS")->click();
    settle();
    EXPECT_TRUE(shell->popover()->isVisible());
    button("AUDIT")->click();
    settle();
    bool auditShown = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        auditShown = auditShown || (w->isVisible() && w->windowTitle() == "VELKOR Audit Log");
    EXPECT_TRUE(auditShown);
    shell->shutdown();
}

TEST_F(Shell, WithTrayTheWindowIsPutAwayAndTheMenuHasItsItems) {
    auto shell = make(true);
    shell->launch();
    settle();
    EXPECT_FALSE(shell->window()->isVisible());
    ASSERT_NE(shell->statusMenu(), nullptr);
    QStringList titles;
    for (QAction* a : shell->statusMenu()->actions()) titles << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(titles, (QStringList{"Open Operations IDE", "Pair Remote Client", "-", "Quit"}));
    shell->requestOpenOpsIDE();
    EXPECT_TRUE(shell->window()->isVisible());
}

// The tray menu and the toolkit's own dialogs (the audit export's save dialog) are as dark as the
// window, not the toolkit's light default: what is drawn on them is the theme's.
TEST_F(Shell, TheTrayMenuAndTheSaveDialogWearTheTheme) {
    auto shell = make(true);
    shell->launch();
    settle();
    auto colourOf = [](QWidget* w, QPalette::ColorRole role) {
        w->ensurePolished();
        return w->palette().color(role);
    };
    QMenu* menu = shell->statusMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(colourOf(menu, QPalette::Window), ForgeTheme::bgPanel()) << menu->styleSheet().toStdString();
    EXPECT_EQ(colourOf(menu, QPalette::WindowText), ForgeTheme::txPri());
    QFileDialog dialog(shell->window());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    EXPECT_EQ(colourOf(&dialog, QPalette::Window), ForgeTheme::bgPanel());
    EXPECT_EQ(colourOf(&dialog, QPalette::WindowText), ForgeTheme::txPri());
    EXPECT_EQ(colourOf(&dialog, QPalette::Base), ForgeTheme::bgInset());
    EXPECT_EQ(colourOf(&dialog, QPalette::Text), ForgeTheme::txPri());
}

TEST_F(Shell, ClicksTogglePopoverAndPairingKeepsItOpen) {
    auto shell = make(true);
    shell->launch();
    settle();
    emit shell->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(shell->popover()->isVisible());
    emit shell->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(shell->popover()->isVisible());
    int pairing = 0;
    QObject::connect(shell.get(), &AppShell::openPairingRequested, [&] { ++pairing; });
    shell->requestPairRemoteClient();
    EXPECT_TRUE(shell->popover()->isVisible());
    EXPECT_EQ(shell->popover()->currentTab(), 2);
    EXPECT_EQ(pairing, 1);
    emit shell->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(shell->popover()->isVisible());
}

// The popover keeps its 480×680 where the screen holds it; on a shorter screen it takes the
// available height and its content scrolls, so nothing of it is out of reach.
TEST(TrayPopoverSize, FollowsTheScreensAvailableArea) {
    struct Case {
        QRect available;
        int content;
        QSize size;
    } cases[] = {
        {QRect(0, 0, 1920, 1080), 600, QSize(480, 680)},
        {QRect(0, 0, 1366, 768), 600, QSize(480, 680)},
        {QRect(0, 0, 1100, 600), 600, QSize(480, 600)},
        {QRect(0, 24, 1100, 576), 600, QSize(488, 576)},  // scrolls: the bar goes beside the content
        {QRect(0, 0, 400, 300), 600, QSize(400, 300)},
        {QRect(), 600, QSize(480, 680)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayPopover::sizeFor(c.available, c.content, 8), c.size) << c.available.height();
}

TEST_F(Shell, OnAShortScreenThePopoverFitsAndItsContentScrolls) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect avail = screen->availableGeometry();
    auto shell = make(true);
    shell->launch();
    settle();
    emit shell->trayIcon()->activated(QSystemTrayIcon::Trigger);
    settle();
    TrayPopover* popover = shell->popover();
    ASSERT_TRUE(popover->isVisible());
    EXPECT_TRUE(avail.contains(popover->frameGeometry())) << "popover " << popover->height() << " screen "
                                                          << avail.height();
    auto* scroll = popover->findChild<QScrollArea*>("velkorPopoverScroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(scroll->widget(), nullptr);
    // The whole view is there: as wide as the space beside the scroll bar, and scrolled through
    // to its last row.
    EXPECT_GE(scroll->viewport()->width(), scroll->widget()->width());
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(),
              std::max(0, scroll->widget()->height() - scroll->viewport()->height()));
    shell->shutdown();
}

TEST_F(Shell, DebugWindowOnlyForExactlyOne) {
    for (const char* value : {"true", "01", " 1"}) {
        setenv("VELKOR_DEBUG_OPS", value, 1);
        auto shell = make(true);
        shell->launch();
        settle();
        EXPECT_EQ(shell->debugWindow(), nullptr) << value;
    }
    setenv("VELKOR_DEBUG_OPS", "1", 1);
    auto shell = make(true);
    shell->launch();
    settle();
    ASSERT_NE(shell->debugWindow(), nullptr);
    EXPECT_EQ(shell->debugWindow()->windowTitle(), "VELKOR Operations IDE (Debug)");
    // 1440 by 860 asked for; on this smaller screen the window and its frame take the work area.
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget* debug = shell->debugWindow();
    const QMargins frame(debug->geometry().left() - debug->frameGeometry().left(),
                         debug->geometry().top() - debug->frameGeometry().top(),
                         debug->frameGeometry().right() - debug->geometry().right(),
                         debug->frameGeometry().bottom() - debug->geometry().bottom());
    EXPECT_EQ(debug->size(), AppShell::defaultWindowSize(avail.size()).shrunkBy(frame));
    EXPECT_TRUE(avail.contains(debug->frameGeometry()));
    EXPECT_FALSE(shell->window()->isVisible());
}

TEST(DefaultWindowSize, FollowsTheScreensAvailableArea) {
    const struct {
        QSize available, expected;
    } cases[] = {
        {{3840, 2100}, {1440, 860}}, {{1600, 960}, {1440, 860}}, {{1440, 860}, {1440, 860}},
        {{1366, 740}, {1366, 740}},  {{1920, 600}, {1440, 600}}, {{1100, 570}, {1100, 570}},
        {{}, {1440, 860}},           {{0, 0}, {1440, 860}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppShell::defaultWindowSize(c.available), c.expected)
            << c.available.width() << "x" << c.available.height();
}

// The frame (title bar and borders the window manager adds) goes inside the work area: the inner
// area shrinks by what does not fit and the frame moves no further than needed.
TEST(FitIntoWorkArea, KeepsTheFrameInsideTheWorkArea) {
    const QMargins openbox(1, 20, 1, 5);
    const struct {
        QRect frame;
        QMargins margins;
        QRect work;
        QRect inner;
    } cases[] = {
        // The window sized to the whole work area, its frame added around it: shrunk by the frame.
        {{0, 0, 1368, 793}, openbox, {0, 0, 1366, 768}, {1, 20, 1364, 743}},
        {{0, 0, 1442, 885}, openbox, {0, 0, 1366, 768}, {1, 20, 1364, 743}},
        // It fits: unchanged.
        {{100, 50, 1002, 625}, openbox, {0, 0, 1366, 768}, {101, 70, 1000, 600}},
        // It fits in size but hangs over the right and bottom edges: moved back in.
        {{600, 300, 1002, 625}, openbox, {0, 0, 1366, 768}, {365, 163, 1000, 600}},
        // A work area that starts below a panel.
        {{0, 0, 1102, 625}, openbox, {0, 32, 1100, 568}, {1, 52, 1098, 543}},
        // No frame at all (no window manager).
        {{0, 0, 1440, 860}, QMargins(), {0, 0, 1366, 768}, {0, 0, 1366, 768}},
    };
    for (const auto& c : cases) {
        const QRect inner = AppShell::fitIntoWorkArea(c.frame, c.margins, c.work);
        EXPECT_EQ(inner, c.inner) << c.frame.width() << "x" << c.frame.height() << " in " << c.work.width() << "x"
                                  << c.work.height();
        EXPECT_TRUE(c.work.contains(inner.marginsAdded(c.margins)));
    }
}

// Ctrl+, in the Operations IDE window opens the settings window: the fixed title card and nothing
// to operate; asked again, the same window comes to the front.
TEST_F(Shell, SettingsGate) {
    auto shell = make(false);
    shell->launch();
    settle();
    auto* shortcut = shell->window()->findChild<QShortcut*>(QStringLiteral("settingsShortcut"));
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(shell->settingsWindow(), nullptr);
    emit shortcut->activated();
    settle();
    QWidget* gate = shell->settingsWindow();
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(gate->isVisible());
    EXPECT_EQ(gate->windowTitle(), "VELKOR Settings");
    EXPECT_EQ(gate->size(), QSize(300, 200));
    const QList<QLabel*> labels = gate->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    QLabel* title = labels.front();
    EXPECT_EQ(title->text(), "VELKOR Settings Gate");
    EXPECT_TRUE(title->font().bold());
    EXPECT_TRUE(QFontInfo(title->font()).fixedPitch());
    EXPECT_EQ(QFontInfo(title->font()).pixelSize(), QFontInfo(ForgeTheme::mono(14)).pixelSize());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), ForgeTheme::bronze());
    EXPECT_LE(std::abs(title->geometry().center().x() - gate->rect().center().x()), 1);
    EXPECT_LE(std::abs(title->geometry().center().y() - gate->rect().center().y()), 1);
    EXPECT_EQ(gate->grab().toImage().pixelColor(2, 2), ForgeTheme::iron());
    EXPECT_TRUE(gate->findChildren<QAbstractButton*>().isEmpty());
    EXPECT_TRUE(gate->findChildren<QLineEdit*>().isEmpty());
    emit shortcut->activated();
    settle();
    EXPECT_EQ(shell->settingsWindow(), gate);
}

TEST_F(Shell, SelfCheckKeepsTheWindowAndOpensNoDebugWindow) {
    setenv("VELKOR_TERM_I1_DOGFOOD", "", 1);
    setenv("VELKOR_DEBUG_OPS", "1", 1);
    auto shell = make(true);
    shell->launch();
    settle();
    EXPECT_TRUE(shell->window()->isVisible());
    EXPECT_EQ(shell->debugWindow(), nullptr);
}

}  // namespace
}  // namespace velkor::ui
