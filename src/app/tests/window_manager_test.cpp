// The Operations IDE window as a window manager frames it (openbox on a virtual screen, see
// openbox_run.sh), at the screen size VELKOR_SCREEN_SIZE names: the window and its frame lie inside
// the work area, the status bar and the pane row's scroll bar are on the screen, maximised or
// not; the window's own panes fit without scrolling where the screen is 1366 points wide or more;
// every workspace can be reached whole; the protocol reference fits the screen; a proposal brings
// the terminal into view and RUN is held while part of its bar is out of sight; a proposal that
// arrives while the window is minimised is read once it is shown again. Screenshots of
// the screen in every workspace go to <build>/screenshots/openbox-<size>-<workspace>.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "fakes.hpp"
#include "ui/kit/on_screen.hpp"
#include "ui/kit/pane_set.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/status_bar.hpp"
#include "ui/kit/view_registry.hpp"
#include "ui/model/model.hpp"
#include "ui/model/records.hpp"
#include "support/ui/core_state.hpp"
#include "support/ui/fake_bridge.hpp"
#include "ui/panes/admin/register_panes.hpp"
#include "ui/panes/ops/register_panes.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/command_bar.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/terminal/command_text.hpp"
#include "ui/terminal/pane.hpp"

namespace velkor::ui {
namespace {

using terminal::testing::waitUntil;

QSize screenSize() {
    const QStringList parts = qEnvironmentVariable("VELKOR_SCREEN_SIZE").split('x');
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

// A widget's rectangle on the screen.
QRect onScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

QString text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

class WindowManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ops::registerOpsPanes();
        admin::registerAdminPanes();
        registerView(ViewSlot::terminal, [](VelkorCore* core, QWidget* parent) -> QWidget* {
            auto* pane = new terminal::OwnedTerminalPane(*core, std::make_shared<terminal::testing::FakeEngine>(), parent);
            // A bash without start-up files: without arguments the pane would write its shell
            // integration below the home folder's data folder, which is not the test's to write.
            pane->controller().setShell("/bin/bash", std::vector<std::string>{"--noprofile", "--norc", "-i"});
            return pane;
        });
    }
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("VELKOR_SCREEN_SIZE")) GTEST_SKIP() << "run by openbox_run.sh";
        AppShell::Options o;
        o.port = 18787;
        o.trayAvailable = false;
        VelkorCore::Options m;
        m.connectOnStart = false;
        m.dbPath = dir.filePath("audit.db");
        m.settingsFile = dir.filePath("settings.ini");
        shell = std::make_unique<AppShell>(bridge, o, m);
        shell->launch();
        container = qobject_cast<MainContainerView*>(shell->window());
        ASSERT_NE(container, nullptr);
        // The window manager has framed the window and the shell has fitted it.
        ASSERT_TRUE(waitUntil([&] { return framed() && fits(); }, 10000))
            << "frame " << text(window()->frameGeometry()).toStdString() << " in the work area "
            << text(work()).toStdString();
    }
    void TearDown() override {
        if (!shell) return;
        shell.reset();
        bridge->close();
    }

    QWidget* window() const { return shell->window(); }
    QRect work() const { return window()->screen()->availableGeometry(); }
    bool framed() const { return window()->frameGeometry() != window()->geometry(); }
    bool fits() const { return work().contains(window()->frameGeometry()); }
    QScrollBar* rowScrollBar() const { return container->paneScrollArea()->horizontalScrollBar(); }
    // Runs the event loop until the posted layouts and the window manager's replies are through.
    void settle() {
        for (int i = 0; i < 6; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }
    void maximise() {
        window()->showMaximized();
        ASSERT_TRUE(waitUntil([&] { return window()->isMaximized() && fits(); }, 10000));
        settle();
    }
    // The terminal pane, with the track "main" armed so that its proposals can run.
    terminal::OwnedTerminalPane* armedTerminal() {
        TrackModel main;
        main.trackId = "main";
        main.name = "main";
        main.armed = true;
        velkor::ui::testing::stateOf(shell->core()).setTracks({main});
        return qobject_cast<terminal::OwnedTerminalPane*>(
            container->paneWidget(ViewSlot::terminal)->findChild<QWidget*>("OwnedTerminalPane"));
    }
    // Scrolls a proposal's box (its command, its working directory) one line at a time to its last line.
    void readToTheEnd(terminal::CommandView* view) {
        QScrollBar* scroll = view->verticalScrollBar();
        for (int v = scroll->value() + 1; v <= scroll->maximum(); ++v) {
            scroll->setValue(v);
            settle();
        }
        settle();
    }
    void shoot(const QString& name) {
        const QString dir = QStringLiteral(VELKOR_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        const QSize s = screenSize();
        window()->screen()->grabWindow(0).save(
            QStringLiteral("%1/openbox-%2x%3-%4.png").arg(dir).arg(s.width()).arg(s.height()).arg(name));
    }
    // What of the status bar and of the row's scroll bar (when it shows) lies off the screen.
    std::string offScreen() const {
        std::string out;
        if (!work().contains(onScreen(container->statusBar())))
            out += "status bar at " + text(onScreen(container->statusBar())).toStdString() + "; ";
        if (rowScrollBar()->isVisible() && !work().contains(onScreen(rowScrollBar())))
            out += "scroll bar at " + text(onScreen(rowScrollBar())).toStdString() + "; ";
        return out;
    }

    QTemporaryDir dir;
    std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>();
    std::unique_ptr<AppShell> shell;
    MainContainerView* container = nullptr;
};

TEST_F(WindowManager, TheWindowAndItsFrameFitTheWorkArea) {
    EXPECT_TRUE(fits());
    EXPECT_EQ(offScreen(), "");
    // The window the shell opens fits its panes without scrolling on screens from 1366 points.
    if (screenSize().width() >= 1366) {
        EXPECT_FALSE(rowScrollBar()->isVisible())
            << "the panes need " << container->splitter()->minimumSizeHint().width() << " of "
            << container->paneScrollArea()->viewport()->width();
    }
    shoot("window");
}

// Maximised, in every workspace: the status bar and the scroll bar are on the screen, and every
// pane can be brought whole into view (scrolling sideways where the row is wider than the window).
TEST_F(WindowManager, EveryWorkspaceIsUsableMaximised) {
    maximise();
    for (Workspace w : Workspaces::allCases) {
        const std::string name = Workspaces::rawValue(w).toStdString();
        container->applyWorkspace(w);
        settle();
        EXPECT_EQ(offScreen(), "") << name;
        shoot(Workspaces::rawValue(w));
        QWidget* viewport = container->paneScrollArea()->viewport();
        for (ViewSlot slot : container->shownSlots()) {
            QWidget* pane = container->paneWidget(slot);
            container->paneScrollArea()->ensureWidgetVisible(pane, 0, 0);
            const QRect shown(pane->mapTo(viewport, QPoint(0, 0)), pane->size());
            EXPECT_TRUE(viewport->rect().contains(shown))
                << name << ": " << slotTitle(slot).toStdString() << " at " << text(shown).toStdString() << " in "
                << viewport->width() << "x" << viewport->height();
            EXPECT_TRUE(work().contains(onScreen(pane))) << name << ": " << slotTitle(slot).toStdString();
        }
        rowScrollBar()->setValue(0);
    }
    // The console, terminal and mixer fit side by side even on the smallest screen.
    container->applyWorkspace(Workspace::mix);
    settle();
    EXPECT_FALSE(rowScrollBar()->isVisible()) << "mix needs " << container->splitter()->minimumSizeHint().width();
}

// The protocol reference (720 x 640 points) opens within the screen, its frame included.
TEST_F(WindowManager, TheProtocolReferenceFitsTheScreen) {
    container->commandBar()->specButton()->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window()->findChild<QDialog*>();
        return dialog && dialog->isVisible() && dialog->frameGeometry() != dialog->geometry();
    }, 10000));
    settle();
    EXPECT_TRUE(work().contains(dialog->frameGeometry()))
        << text(dialog->frameGeometry()).toStdString() << " in " << text(work()).toStdString();
    shoot("protocol");
    dialog->close();
}

// A proposal arriving while the terminal lies beyond the window's edge brings the whole pane into
// view. Scrolled away again so that part of the bar is out of sight, RUN is held with the reason
// on the bar; scrolled back, RUN is offered again.
TEST_F(WindowManager, AProposalBringsTheTerminalIntoViewAndRunWaitsForIt) {
    maximise();
    auto* pane = armedTerminal();
    ASSERT_NE(pane, nullptr);
    rowScrollBar()->setValue(0);
    settle();
    std::string command = "printf '%s\\n'";  // no space at its end, which would be refused
    while (command.size() < 326) command += " segment-" + std::to_string(command.size());
    velkor::ui::testing::stateOf(shell->core()).setPendingToolUse(PendingToolUse{"turn-1", "tu-1", "bash", command, std::nullopt, "{}"});
    settle();
    auto* bar = pane->proposalBar();
    ASSERT_TRUE(bar->isVisible());
    QWidget* viewport = container->paneScrollArea()->viewport();
    const QRect shown(pane->mapTo(viewport, QPoint(0, 0)), pane->size());
    EXPECT_TRUE(viewport->rect().contains(shown)) << text(shown).toStdString();
    // Where the command is taller than its box, RUN waits until it has been read to its end.
    readToTheEnd(bar->commandView());
    EXPECT_TRUE(waitUntil([&] { return bar->runButton()->isEnabled(); }, 5000));
    EXPECT_TRUE(bar->messageLabel()->isHidden()) << bar->messageLabel()->text().toStdString();
    shoot("proposal");
    if (rowScrollBar()->maximum() == 0) return;  // the whole row fits: nothing can hide the bar
    rowScrollBar()->setValue(0);
    settle();
    EXPECT_FALSE(bar->runButton()->isEnabled());
    EXPECT_TRUE(bar->messageLabel()->isVisible());
    EXPECT_TRUE(bar->messageLabel()->text().contains("out of sight")) << bar->messageLabel()->text().toStdString();
    // Pressed anyway (a keyboard, a script): nothing is typed.
    bar->pressRun();
    EXPECT_FALSE(pane->runner().isRunning());
    shoot("proposal-hidden");
    container->paneScrollArea()->ensureWidgetVisible(container->paneWidget(ViewSlot::terminal), 0, 0);
    settle();
    EXPECT_TRUE(bar->runButton()->isEnabled());
}

// A proposal taller than its box, on the screen as the operator has it: RUN is held with the
// reason on the bar until every line has been on screen, and offered once the command has been
// scrolled through to its last line.
TEST_F(WindowManager, ALongProposalIsHeldUntilItsLastLineHasBeenOnScreen) {
    auto* pane = armedTerminal();
    ASSERT_NE(pane, nullptr);
    const std::string command = "echo " + std::string(600, 'B') + ";touch$IFS\"/tmp/GATE_hidden\"";
    velkor::ui::testing::stateOf(shell->core()).setPendingToolUse(PendingToolUse{"turn-1", "tu-long", "bash", command, std::nullopt, "{}"});
    settle();
    auto* bar = pane->proposalBar();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_TRUE(kit::wholeInView(bar));
    QScrollBar* scroll = bar->commandView()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << bar->commandView()->wrappedLines() << " lines";
    EXPECT_FALSE(bar->runButton()->isEnabled());
    EXPECT_TRUE(bar->messageLabel()->isVisible());
    EXPECT_TRUE(bar->messageLabel()->text().contains("not been on screen")) << bar->messageLabel()->text().toStdString();
    shoot("proposal-long-unread");
    bar->pressRun();
    EXPECT_FALSE(pane->runner().isRunning());
    readToTheEnd(bar->commandView());
    EXPECT_TRUE(waitUntil([&] { return bar->runButton()->isEnabled(); }, 5000)) << bar->messageLabel()->text().toStdString();
    EXPECT_TRUE(bar->messageLabel()->isHidden());
    shoot("proposal-long-read");
}

// A proposal that arrives while the window is minimised has not been on screen; once the window is
// shown again, its first paint counts. A short one is offered at once; a long one holds RUN for
// the lines the box has not shown yet, never for those it shows, and says so on the bar.
TEST_F(WindowManager, AProposalThatArrivesWhileMinimisedIsReadOnceTheWindowIsBack) {
    auto* pane = armedTerminal();
    ASSERT_NE(pane, nullptr);
    // Taller than the box at every width these screens give it.
    std::string lines = "printf '%s\\n'";
    while (lines.size() < 4000) lines += " segment-" + std::to_string(lines.size());
    struct Case {
        const char* name;
        std::string command;
    };
    const std::vector<Case> cases{{"short", "ls -l /tmp"}, {"long", lines}};
    int n = 0;
    for (const auto& c : cases) {
        QWindow* handle = window()->windowHandle();
        ASSERT_NE(handle, nullptr);
        window()->showMinimized();
        ASSERT_TRUE(waitUntil([&] { return !handle->isExposed(); }, 10000)) << c.name;
        settle();
        velkor::ui::testing::stateOf(shell->core())
            .setPendingToolUse(PendingToolUse{"turn-1", "tu-min-" + std::to_string(++n), "bash", c.command, std::nullopt, "{}"});
        settle();
        auto* bar = pane->proposalBar();
        terminal::CommandView* view = bar->commandView();
        ASSERT_TRUE(view->unread().has_value()) << c.name << ": counted as read while minimised";
        EXPECT_FALSE(bar->runButton()->isEnabled()) << c.name;
        window()->showNormal();
        ASSERT_TRUE(waitUntil([&] { return handle->isExposed() && !window()->isMinimized(); }, 10000)) << c.name;
        const int shownLines = std::min(view->wrappedLines(), terminal::CommandView::kMaxLines);
        if (view->wrappedLines() <= terminal::CommandView::kMaxLines) {
            EXPECT_TRUE(waitUntil([&] { return bar->runButton()->isEnabled(); }, 5000))
                << c.name << ": " << bar->messageLabel()->text().toStdString();
        } else {
            // The lines the box shows count; the rest are named on the bar.
            EXPECT_TRUE(waitUntil([&] { return view->unread() && view->unread()->first == shownLines + 1; }, 5000))
                << c.name << ": unread from line " << (view->unread() ? view->unread()->first : 0);
            settle();
            EXPECT_FALSE(bar->runButton()->isEnabled()) << c.name;
            EXPECT_TRUE(bar->messageLabel()->isVisible()) << c.name;
            EXPECT_TRUE(bar->messageLabel()->text().contains(QStringLiteral("%1 to %2 of %2").arg(shownLines + 1).arg(view->wrappedLines())))
                << c.name << ": " << bar->messageLabel()->text().toStdString();
            // The picture once the window manager has drawn the restored window's frame too.
            QThread::msleep(500);
            settle();
            shoot("proposal-restored-long");
            readToTheEnd(bar->commandView());
            EXPECT_TRUE(waitUntil([&] { return bar->runButton()->isEnabled(); }, 5000))
                << c.name << ": " << bar->messageLabel()->text().toStdString();
        }
        EXPECT_TRUE(bar->messageLabel()->isHidden()) << c.name << ": " << bar->messageLabel()->text().toStdString();
    }
}

// Right-to-left names in a proposal, as the console's row and the terminal's bar show them on the
// screen: in the order RUN would type them, as escapes, and refused. A working directory longer
// than its box: shown whole, RUN held until its last line has been on screen.
TEST_F(WindowManager, ARightToLeftProposalAndALongWorkingDirectoryAreShownAsTheyRun) {
    auto* pane = armedTerminal();
    ASSERT_NE(pane, nullptr);
    auto* bar = pane->proposalBar();
    const std::vector<std::string> commands{"echo \u05D0 1 2 3 ; rm -f -- \u05D1 ; \u05D2", "cp \u05D0 \u05D1",
                                            "cat \u05D0 > \u05D1"};
    int n = 0;
    for (const auto& command : commands) {
        const std::string turn = "turn-rtl-" + std::to_string(++n);
        velkor::ui::testing::stateOf(shell->core()).setPendingToolUse(std::nullopt);  // the one before answered
        for (const std::string& event :
             {R"({"kind":"TurnStarted","event_seq":)" + std::to_string(2 * n) + R"(,"turn_id":")" + turn +
                  R"(","conversation_id":"main","vendor_id":"fake"})",
              R"({"kind":"ToolUse","event_seq":)" + std::to_string(2 * n + 1) + R"(,"turn_id":")" + turn + R"(","tool_use_id":"tu-)" + turn +
                  R"(","tool_name":"bash","input":{"command":")" + command + R"("}})"}) {
            auto decoded = decodeHarnessEvent(event);
            ASSERT_TRUE(decoded) << event;
            shell->core()->handleHarnessEvent(*decoded, event);
        }
        settle();
        ASSERT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->commandView()->toPlainText().toStdString(), terminal::visibleText(command).toStdString());
        EXPECT_FALSE(bar->runButton()->isEnabled());
        EXPECT_TRUE(bar->messageLabel()->text().contains("right-to-left text")) << bar->messageLabel()->text().toStdString();
        shoot(QStringLiteral("proposal-rtl-%1").arg(n));
    }
    std::string cwd = "/srv/work/safe";
    for (int i = 0; i < 700; ++i) cwd += "/.";
    cwd += "/..";
    velkor::ui::testing::stateOf(shell->core()).setPendingToolUse(
        PendingToolUse{"turn-1", "tu-cwd", "bash", std::string("touch GATE_where"), cwd, "{}"});
    settle();
    QScrollBar* scroll = bar->cwdView()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << bar->cwdView()->wrappedLines() << " lines";
    EXPECT_EQ(bar->cwdView()->toPlainText().toStdString(), cwd);
    EXPECT_FALSE(bar->runButton()->isEnabled());
    EXPECT_TRUE(bar->messageLabel()->text().contains("working directory")) << bar->messageLabel()->text().toStdString();
    shoot("proposal-long-cwd-unread");
    readToTheEnd(bar->cwdView());
    EXPECT_TRUE(waitUntil([&] { return bar->runButton()->isEnabled(); }, 5000)) << bar->messageLabel()->text().toStdString();
    shoot("proposal-long-cwd-read");
}

}  // namespace
}  // namespace velkor::ui
