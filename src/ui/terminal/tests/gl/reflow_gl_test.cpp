// A narrow-and-widen cycle of the application's terminal (the core's terminal, a real bash) in a
// window: every line written before it is back afterwards, the prompt once, the cursor on it.
#ifdef VELKOR_TEST_HAS_BRIDGE_ENGINE
#include "ui/terminal/bridge_engine.hpp"
#include "ui/terminal/pane.hpp"
#include "ui/terminal/self_check.hpp"
#include "ui/terminal/terminal_view.hpp"

#include "support/ui/fake_bridge.hpp"
#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::ui::terminal {
namespace {

using testing::waitUntil;

// The picture's rows as lines of text, wrapped rows joined with the row after them. Blank rows
// below the cursor's line are left out: they show as the blank screen under it (a shell that
// redraws a line of several rows on one, after a widening, leaves them blank, as in xterm).
QStringList writtenLines(const TerminalSnapshot& snapshot) {
    QStringList lines;
    QString line;
    qsizetype cursorLine = 0;
    for (std::size_t r = 0; r < snapshot.rows.size(); ++r) {
        const auto& row = snapshot.rows[r];
        for (const auto& cell : row.cells)
            if (cell.width != 0) line += cell.text.empty() || cell.text[0] == '\0' ? QStringLiteral(" ") : QString::fromStdString(cell.text);
        if (static_cast<std::int64_t>(r) == snapshot.cursorRow) cursorLine = lines.size();
        if (row.wrapped) continue;
        lines << line.trimmed();
        line.clear();
    }
    while (lines.size() > cursorLine + 1 && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// The last row that shows a character.
std::int64_t lastWrittenRow(const TerminalSnapshot& snapshot) {
    for (auto r = static_cast<std::int64_t>(snapshot.rows.size()) - 1; r > 0; --r) {
        for (const auto& cell : snapshot.rows[static_cast<std::size_t>(r)].cells)
            if (cell.width != 0 && !cell.text.empty() && cell.text[0] != '\0' && cell.text != " ") return r;
    }
    return 0;
}

std::int64_t widestRow(const TerminalSnapshot& snapshot) {
    std::int64_t widest = 0;
    for (const auto& row : snapshot.rows) widest = std::max<std::int64_t>(widest, static_cast<std::int64_t>(row.cells.size()));
    return widest;
}

std::int64_t wrappedRows(const TerminalSnapshot& snapshot) {
    return std::count_if(snapshot.rows.begin(), snapshot.rows.end(), [](const auto& row) { return row.wrapped; });
}

TEST(TerminalGlReflow, NarrowAndWidenKeepsEveryLine) {
    velkor::testing::TempDir home;
    velkor::testing::ScopedEnv homeEnv("HOME", home.path().string());
    velkor::testing::ScopedEnv shell("SHELL", "/bin/bash");
    velkor::testing::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    velkor::testing::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
    QTemporaryDir dir;
    auto bridge = std::make_shared<velkor::ui::testing::FakeBridge>();
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = dir.filePath("audit.db");
    o.settingsFile = dir.filePath("settings.ini");
    VelkorCore core(bridge, o);
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("VELKOR reflow"));
        auto* layout = new QVBoxLayout(&window);
        auto* pane = new OwnedTerminalPane(core, std::make_shared<BridgeTerminalEngine>(), &window);
        layout->addWidget(pane);
        window.resize(1000, 560);
        window.show();
        auto& controller = pane->controller();
        ASSERT_TRUE(waitUntil([&] { return controller.started() && pane->view()->rendererReady(); }));
        const std::int64_t wideCols = pane->view()->lastGrid().second;

        // A listing, a blank line, lines longer than the narrow width, then a prompt wider than the
        // narrow pane (whatever folder the test runs in), which the shell redraws on every resize.
        const QString prompt = QStringLiteral("operator@velkor:/a/prompt/wider/than/the/narrow/pane#");
        controller.write(std::string_view(
            "clear; PS1='operator@velkor:/a/prompt/wider/than/the/narrow/pane# '; "
            "printf 'total 48\\ndrwxr-xr-x  2 root root 4096 apt\\n-rw-r--r--  1 root root  367 bindresv.port\\n\\n'; "
            "for i in 1 2 3; do printf 'wide-%d-%0*d\\n' $i $((i*30)) 0; done; echo LISTED\r"));
        ASSERT_TRUE(waitUntil([&] {
            const auto lines = writtenLines(controller.snapshot());
            return lines.size() >= 2 && lines[lines.size() - 2] == QStringLiteral("LISTED") && lines.back() == prompt;
        })) << writtenLines(controller.snapshot()).join(QLatin1Char('|')).toStdString();
        const QStringList before = writtenLines(controller.snapshot());
        const std::int64_t wrappedBefore = wrappedRows(controller.snapshot());
        ASSERT_TRUE(before.contains(QStringLiteral("wide-3-") + QString(90, QLatin1Char('0'))));

        // Narrow enough that the long lines and the prompt wrap, then back once the shell has
        // drawn its prompt for the narrow width (until then the prompt's row is cut off at the
        // margin). Widening before that would hand the shell's narrow drawing to the wide grid.
        window.resize(300, 560);
        ASSERT_TRUE(waitUntil([&] {
            const auto cols = pane->view()->lastGrid().second;
            const auto& now = controller.snapshot();
            return cols < 40 && widestRow(now) <= cols && writtenLines(now) == before;
        })) << writtenLines(controller.snapshot()).join(QLatin1Char('|')).toStdString();
        window.resize(1000, 560);
        ASSERT_TRUE(waitUntil([&] {
            // The picture itself is wide again (not only the view): its rows are joined as they were.
            const auto& now = controller.snapshot();
            return pane->view()->lastGrid().second == wideCols && wrappedRows(now) == wrappedBefore &&
                   writtenLines(now) == before;
        })) << "wrapped rows " << wrappedRows(controller.snapshot()) << " (before " << wrappedBefore << ")\n"
            << writtenLines(controller.snapshot()).join(QLatin1Char('|')).toStdString() << "\nbefore:\n"
            << before.join(QLatin1Char('|')).toStdString() << "\ncols " << pane->view()->lastGrid().second << " of "
            << wideCols;
        const auto& snap = controller.snapshot();
        EXPECT_EQ(snap.cursorRow, lastWrittenRow(snap));
        EXPECT_EQ(writtenLines(snap).count(prompt), 1);
        QCoreApplication::processEvents();
        const QImage shot = grabWithTerminals(&window).toImage();
        QDir().mkpath(VELKOR_SCREENSHOT_DIR);
        EXPECT_TRUE(shot.save(QStringLiteral(VELKOR_SCREENSHOT_DIR "/terminal-narrow-widen.png")));
        controller.shutdown();
    }
    bridge->close();
    waitUntil([&] { return core.busyOperations() == 0; });
}

}  // namespace
}  // namespace velkor::ui::terminal
#endif
