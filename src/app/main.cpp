// The desktop application: the tray icon, its popover and menu, and the Operations IDE window
// around the one model, with the core's daemon running in this process.
#include "paths/paths.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/pane_set.hpp"
#include "ui/kit/control_style.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/view_registry.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/real_bridge.hpp"

#include "ui/panes/ops/register_panes.hpp"
#include "ui/panes/admin/register_panes.hpp"
#include "ui/terminal/bridge_engine.hpp"
#include "ui/terminal/pane.hpp"
#include "ui/terminal/terminal_view.hpp"
#include "util/memory.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// Hands every pane this build has to the window shell's view registry; the main container and
// the popover build their views from it, so this runs before the shell makes its windows.
void registerPanes() {
    velkor::ui::ops::registerOpsPanes();
    velkor::ui::admin::registerAdminPanes();
    velkor::ui::registerView(velkor::ui::ViewSlot::terminal, [](velkor::ui::VelkorCore* core, QWidget* parent) {
        auto* pane = new velkor::ui::terminal::OwnedTerminalPane(
            *core, std::make_shared<velkor::ui::terminal::BridgeTerminalEngine>(), parent);
        return static_cast<QWidget*>(pane);
    });
}

// SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in the starting terminal, that terminal
// closed) quit the application as its Quit menu item does, so that the daemon stops cleanly: the
// handler only writes a byte into a pipe that the event loop watches.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quitPipe[1], &byte, 1);
    errno = saved;
}

void quitOnSignals(QCoreApplication& app) {
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char drain[16];
        while (::read(quitPipe[0], drain, sizeof drain) > 0) {
        }
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Started under nohup, the application was asked to outlive its terminal: that stays so.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Agents' answers of several MiB come and go on many threads: their memory goes back.
    velkor::util::return_large_blocks_to_system();
    QApplication app(argc, argv);
    // From the first moment: a signal during start-up ends the application the same way, once
    // its event loop runs.
    quitOnSignals(app);
    QApplication::setOrganizationName("VELKOR");
    QApplication::setApplicationName("VELKOR");
    // Closing the last window leaves the application in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    velkor::ui::ForgeTheme::loadFonts();
    // Message boxes shown before the window (a second launch's notice) are as dark as the window.
    QApplication::setPalette(velkor::ui::kit::windowPalette());

    QCommandLineParser parser;
    parser.setApplicationDescription("VELKOR operations console");
    parser.addHelpOption();
    QCommandLineOption port("port", "Port of the in-process daemon (default 8787).", "port", "8787");
    QCommandLineOption screenshot("screenshot", "Save pictures of the screen (<file>-screen.png), the Operations IDE window (<file>) and the popover (<file>-popover.png), then quit.",
                                  "file");
    QCommandLineOption workspace("workspace", "Workspace the Operations IDE window opens in: atlas, ops, harness, mix or daw (default: the Atlas board, console, connectors and terminal).",
                                 "name");
    parser.addOption(port);
    parser.addOption(screenshot);
    parser.addOption(workspace);
    parser.process(app);

    bool ok = false;
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue == 0 || portValue > 65535) {
        std::fprintf(stderr, "velkor: --port must be a number from 1 to 65535\n");
        return 2;
    }
    std::optional<velkor::ui::Workspace> startWorkspace;
    if (parser.isSet(workspace)) {
        startWorkspace = velkor::ui::Workspaces::fromRawValue(parser.value(workspace));
        if (!startWorkspace) {
            std::fprintf(stderr, "velkor: --workspace must be one of atlas, ops, harness, mix, daw\n");
            return 2;
        }
    }

    // One owner per data folder: a second launch touches nothing (no ledger, no daemon), says
    // that VELKOR is already running and ends.
    if (auto held = velkor::paths::hold_data_dir(velkor::paths::data_dir()); !held) {
        const std::string message = held.error().message();
        std::fprintf(stderr, "velkor: %s\n", message.c_str());
        const QString platform = QGuiApplication::platformName();
        if (platform != "offscreen" && platform != "minimal")
            QMessageBox::warning(nullptr, "VELKOR", QString::fromStdString(message));
        return 1;
    }

    registerPanes();

    velkor::ui::AppShell::Options options;
    options.port = static_cast<std::uint16_t>(portValue);
    velkor::ui::AppShell shell(std::make_shared<velkor::ui::RealBridge>(), options);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, &velkor::ui::AppShell::shutdown);
    // Without a tray, closing the window quits as Quit does (nothing would be left to reach).
    QObject::connect(&shell, &velkor::ui::AppShell::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (startWorkspace) {
        if (auto* container = qobject_cast<velkor::ui::MainContainerView*>(shell.window()))
            container->applyWorkspace(*startWorkspace);
    }
    shell.launch();

    if (parser.isSet(screenshot)) {
        // The screen first (with a tray host: the panel with the icon), then the window, then the
        // popover; then quit.
        const QString path = parser.value(screenshot);
        QString base = path;
        base.replace(QRegularExpression("\\.png$"), "");
        QTimer::singleShot(2500, &app, [&shell, path, base] {
            bool saved = true;
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                saved = screen->grabWindow(0).save(base + "-screen.png");
            }
            shell.requestOpenOpsIDE();
            QTimer::singleShot(500, [&shell, path, base, saved]() mutable {
                saved = velkor::ui::terminal::grabWithTerminals(shell.window()).save(path) && saved;
                shell.popover()->showNear(QRect());
                QTimer::singleShot(300, [&shell, path, base, saved]() mutable {
                    saved = shell.popover()->grab().save(base + "-popover.png") && saved;
                    std::fprintf(stderr, "velkor: screenshots %s %s\n", saved ? "saved to" : "could not be saved to",
                                 path.toLocal8Bit().constData());
                    QCoreApplication::quit();
                });
            });
        });
    }
    return app.exec();
}
