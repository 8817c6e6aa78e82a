// Idle resident memory of the desktop application's window: the model, the main container (command
// bar, pane area with every pane the process registers, status bar) and the popover, shown, then
// left idle for two seconds. The reference is a bare Qt window, measured by this same binary run
// as a child with --bare. Last line: "ui_idle_bench ratio=<ours/bare> idle_rss_mb=<ours>".
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/kit/main_container.hpp"
#include "ui/kit/popover.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/bridge_api.hpp"
#include "ui/model/model.hpp"

namespace {

// A core that is never reached: the window idles with the bridge down.
class IdleBridge : public velkor::ui::BridgeApi {
public:
    bool startDaemonAsync(std::uint16_t, const std::string&) override { return false; }
    bool stopDaemon() override { return false; }
    std::string bridgeConnect(std::uint64_t) override { return "daemon not started"; }
    std::string bridgeNextEvent() override { return R"({"kind":"BridgeDown","reason":"idle"})"; }
    std::string dispatchRpc(const std::string&) override { return R"({"jsonrpc":"2.0","result":{},"id":"x"})"; }
    std::string generatePairingQrPayload(std::uint16_t) override { return "{}"; }
    std::string tailAuditLogs(const std::string&, std::uint32_t) override { return "[]"; }
    bool exportAuditLogsJson(const std::string&, const std::string&) override { return false; }
    std::string getScheduleDay(const std::string&, const std::string&) override { return "{}"; }
    std::string createTask(const std::string&, const std::string&, std::optional<std::int32_t>,
                           const std::string&) override {
        return "{}";
    }
    std::string generateDayPlan(const std::string&, const std::string&) override { return "{}"; }
    void acceptProposal(const std::string&) override {}
};

double residentMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

void idle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
    const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "no display: measuring offscreen (run under xvfb-run for the real figure)\n");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (bare) {
        QWidget w;
        w.resize(1100, 600);
        w.show();
        idle(2000);
        std::printf("%.1f\n", residentMb());
        return 0;
    }

    velkor::ui::ForgeTheme::loadFonts();
    velkor::ui::VelkorCore::Options options;
    options.connectOnStart = false;
    options.dbPath = QStringLiteral("/nonexistent/audit.db");
    velkor::ui::VelkorCore core(std::make_shared<IdleBridge>(), options);
    core.setBridgeDownReason(QStringLiteral("daemon not started"));
    velkor::ui::MainContainerView window(&core);
    window.resize(1100, 600);
    window.show();
    velkor::ui::PopoverWindow popover(&core);
    popover.showNextTo(QRect(100, 0, 24, 24));
    idle(2000);
    const double ours = residentMb();

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare")});
    child.waitForFinished(30000);
    const double reference = QString::fromUtf8(child.readAllStandardOutput()).trimmed().toDouble();
    std::printf("bare_qt_window_rss_mb=%.1f\n", reference);
    std::printf("idle_rss_mb=%.1f (goal <= 120)\n", ours);
    std::printf("ui_idle_bench ratio=%.2f idle_rss_mb=%.1f\n", reference > 0 ? ours / reference : 0.0, ours);
    return 0;
}
