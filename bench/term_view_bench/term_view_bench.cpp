// `cat` of a 100 MB text file in the terminal pane (the core's terminal, the OpenGL view, a real
// bash) timed from the typed command until the prompt is back on the cursor row, against xterm
// running `sh -c 'cat file'` on the same file and grid until it exits. Prints the peak resident
// memory of this process, then as the last line "term_view_cat ratio=<ours/xterm>".
#include "ui/model/bridge_api.hpp"
#include "ui/model/model.hpp"
#include "ui/terminal/bridge_engine.hpp"
#include "ui/terminal/pane.hpp"
#include "ui/terminal/terminal_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace velkor::ui;

// A core that is never reached: the pane needs a model, the benchmark needs no daemon.
class IdleBridge : public BridgeApi {
public:
    // Every answer here is a fixed refusal or empty JSON, so nothing in the timed run can depend
    // on a daemon.
    bool startDaemonAsync(std::uint16_t, const std::string&) override { return false; }
    bool stopDaemon() override { return false; }
    std::string bridgeConnect(std::uint64_t) override { return "daemon not started"; }
    std::string bridgeNextEvent() override {
        // The pause keeps a caller that polls for events in a loop from spinning and taking
        // processor time from the measurement.
        QThread::msleep(50);
        return R"({"kind":"BridgeDown","reason":"bench"})";
    }
    std::string dispatchRpc(const std::string&) override { return R"({"jsonrpc":"2.0","result":{},"id":"x"})"; }
    std::string generatePairingQrPayload(std::uint16_t) override { return "{}"; }
    std::string tailAuditLogs(const std::string&, std::uint32_t) override { return "[]"; }
    bool exportAuditLogsJson(const std::string&, const std::string&) override { return false; }
    std::string getScheduleDay(const std::string&, const std::string&) override { return "{}"; }
    std::string createTask(const std::string&, const std::string&, std::optional<std::int32_t>, const std::string&) override {
        return "{}";
    }
    std::string generateDayPlan(const std::string&, const std::string&) override { return "{}"; }
    void acceptProposal(const std::string&) override {}
};

constexpr std::size_t kFileBytes = 100u << 20;
const char* const kLastLine = "END-OF-BENCH-FILE";
// Without the trailing space that PS1 sets, because rowText trims the row before it is compared.
const char* const kPrompt = "READY>";

bool writeFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    std::size_t written = 0;
    // The margin of 100 is more than the longest line: 72 bytes plus the digits of n, so 79 at
    // seven digits. The body therefore ends at least 22 bytes short of kFileBytes, which leaves
    // room for the 18 bytes of the last line.
    for (std::size_t n = 0; written + 100 < kFileBytes; ++n) {
        line = "line " + std::to_string(n) + " the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\n";
        out << line;
        written += line.size();
    }
    out << kLastLine << "\n";
    return static_cast<bool>(out);
}

QString rowText(const terminal::TerminalRowModel& row) {
    QString s;
    // An empty cell counts as a space so that the gaps between words keep their width; the padding
    // up to the grid's edge goes with the trim.
    for (const auto& c : row.cells) s += c.text.empty() ? QStringLiteral(" ") : QString::fromStdString(c.text);
    return s.trimmed();
}

// The prompt is back: the cursor row shows it and the row above is the file's last line.
bool promptBack(const terminal::OwnedTerminalController& c) {
    const auto& snap = c.snapshot();
    const auto row = snap.cursorRow;
    // Row 0 is refused because the test below also reads the row above the cursor.
    if (row < 1 || row >= static_cast<std::int64_t>(snap.rows.size())) return false;
    // The prompt alone would also match before cat has run; the file's last line above it proves
    // that the whole output has been taken in.
    return rowText(snap.rows[static_cast<std::size_t>(row)]) == QLatin1String(kPrompt) &&
           rowText(snap.rows[static_cast<std::size_t>(row - 1)]) == QLatin1String(kLastLine);
}

// Runs the event loop by hand, since main never calls exec(). The condition is tested before the
// clock, so one that already holds succeeds at once, and the timeout is only noticed between two
// passes of up to about 5 ms.
bool waitFor(const std::function<bool()>& done, qint64 timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so this is in MiB. It is a high-water mark and does not fall
    // when memory is released.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before any OpenGL context exists. A value already in the environment wins, so a
    // run on the real GPU can be asked for.
    if (qEnvironmentVariableIsEmpty("LIBGL_ALWAYS_SOFTWARE")) qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    QApplication app(argc, argv);
    // Declared before the core, so it is destroyed after it and the folder outlives the core's use
    // of the ledger and settings paths.
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const std::string file = dir.filePath(QStringLiteral("big.txt")).toStdString();
    if (!writeFile(file)) {
        std::fprintf(stderr, "term_view_bench: cannot write %s\n", file.c_str());
        return 1;
    }

    auto bridge = std::make_shared<IdleBridge>();
    VelkorCore::Options options;
    options.connectOnStart = false;
    options.dbPath = dir.filePath(QStringLiteral("audit.db"));
    options.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    VelkorCore core(bridge, options);

    double oursMs = -1;
    std::int64_t rows = 24, cols = 80;
    {
        // The pane lives only in this block, so it is gone before xterm is timed and the two do
        // not compete.
        terminal::OwnedTerminalPane pane(core, std::make_shared<terminal::BridgeTerminalEngine>());
        // Without the user's startup files, nothing there can change the prompt that the waits
        // look for.
        pane.controller().setShell("/bin/bash", std::vector<std::string>{"--norc", "--noprofile", "-i"});
        pane.resize(900, 560);
        pane.show();
        auto& c = pane.controller();
        if (!waitFor([&] { return c.started(); }, 30000)) {
            std::fprintf(stderr, "term_view_bench: the terminal did not start\n");
            return 1;
        }
        // The carriage return stands for the Enter key. The echoed command also contains the
        // prompt's text, but rowText compares the whole row, so the echo does not match.
        c.write(std::string_view("PS1='READY> '; clear\r"));
        if (!waitFor([&] {
                const auto& s = c.snapshot();
                return s.cursorRow >= 0 && s.cursorRow < static_cast<std::int64_t>(s.rows.size()) &&
                       rowText(s.rows[static_cast<std::size_t>(s.cursorRow)]) == QLatin1String(kPrompt);
            }, 30000)) {
            std::fprintf(stderr, "term_view_bench: no prompt\n");
            return 1;
        }
        // The grid that the 900x560 pane really got, rows first; xterm is given the same one
        // below.
        rows = std::max<std::int64_t>(pane.view()->lastGrid().first, 1);
        cols = std::max<std::int64_t>(pane.view()->lastGrid().second, 1);
        const std::string command = "cat " + file + "\r";
        QElapsedTimer t;
        // Started before the write, so the shell's echo and the start of cat count too.
        t.start();
        c.write(std::string_view(command));
        if (!waitFor([&] { return promptBack(c); }, 600000)) {
            std::fprintf(stderr, "term_view_bench: the prompt did not come back within 10 minutes\n");
            return 1;
        }
        // Read before shutdown, so that closing the shell is not part of the figure.
        oursMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        c.shutdown();
    }
    const double rssMb = peakRssMb();

    QProcess xterm;
    xterm.setProgram(QStringLiteral("xterm"));
    // xterm takes columns before rows, so 24 rows of 80 columns become "80x24". Everything after
    // -e is the command to run, so -e has to follow xterm's own options.
    xterm.setArguments({QStringLiteral("-geometry"), QStringLiteral("%1x%2").arg(cols).arg(rows), QStringLiteral("-e"),
                        QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("cat '%1'").arg(QString::fromStdString(file))});
    QElapsedTimer t;
    // This time covers xterm's own start and exit as well as the cat.
    t.start();
    xterm.start();
    if (!xterm.waitForStarted(30000) || !xterm.waitForFinished(600000)) {
        std::fprintf(stderr, "term_view_bench: xterm did not run (installed? an X server?)\n");
        // Killed and then waited for, so that the QProcess is not destroyed with its child still
        // running.
        xterm.kill();
        xterm.waitForFinished();
        return 1;
    }
    const double xtermMs = static_cast<double>(t.nsecsElapsed()) / 1e6;

    std::printf("grid=%lldx%lld file_mb=%zu\n", static_cast<long long>(cols), static_cast<long long>(rows), kFileBytes >> 20);
    std::printf("ours_ms=%.0f xterm_ms=%.0f\n", oursMs, xtermMs);
    std::printf("peak_rss_mb=%.1f\n", rssMb);
    // Below 1 the pane is faster: 1500 ms against 3000 ms prints 0.500.
    std::printf("term_view_cat ratio=%.3f\n", oursMs / xtermMs);
    return 0;
}
