// The desktop application: the tray icon, its popover and menu, and the Operations IDE window
// around the one model, with the core's daemon running in this process.
#include "ui/shell/app_shell.hpp"
#include "ui/shell/real_bridge.hpp"

#include <QApplication>
#include <QCommandLineParser>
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
    QCommandLineOption screenshot("screenshot", "Save a picture of the Operations IDE window to <file> and quit.",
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
        const QString path = parser.value(screenshot);
        QTimer::singleShot(2500, &app, [&shell, path] {
            shell.requestOpenOpsIDE();
            QTimer::singleShot(500, [&shell, path] {
                const bool saved = shell.window()->grab().save(path);
                std::fprintf(stderr, "velkor: screenshot %s %s\n", saved ? "saved to" : "could not be saved to",
                             path.toLocal8Bit().constData());
                QCoreApplication::quit();
            });
        });
    }
    return app.exec();
}
