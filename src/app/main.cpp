// The desktop application: the tray icon, its popover and menu, and the Operations IDE window
// around the one model, with the core's daemon running in this process.
#include "ui/shell/app_shell.hpp"
#include "ui/shell/real_bridge.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("VELKOR");
    QApplication::setApplicationName("VELKOR");
    // Closing the last window leaves the application in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription("VELKOR operations console");
    parser.addHelpOption();
    QCommandLineOption port("port", "Port of the in-process daemon (default 8787).", "port", "8787");
    QCommandLineOption screenshot("screenshot", "Save pictures of the screen (<file>-screen.png), the Operations IDE window (<file>) and the popover (<file>-popover.png), then quit.",
                                  "file");
    parser.addOption(port);
    parser.addOption(screenshot);
    parser.process(app);

    bool ok = false;
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue == 0 || portValue > 65535) {
        std::fprintf(stderr, "velkor: --port must be a number from 1 to 65535\n");
        return 2;
    }

    velkor::ui::AppShell::Options options;
    options.port = static_cast<std::uint16_t>(portValue);
    velkor::ui::AppShell shell(std::make_shared<velkor::ui::RealBridge>(), options);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, &velkor::ui::AppShell::shutdown);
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
                saved = shell.window()->grab().save(path) && saved;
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
