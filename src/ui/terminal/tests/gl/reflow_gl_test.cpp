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

// The picture's rows as lines of text, wrapped rows joined with the row after them.
QStringList writtenLines(const TerminalSnapshot& snapshot) {
    QStringList lines;
    QString line;
    for (const auto& row : snapshot.rows) {
        for (const auto& cell : row.cells)
            if (cell.width != 0) line += cell.text.empty() || cell.text[0] == '\0' ? QStringLiteral(" ") : QString::fromStdString(cell.text);
        if (row.wrapped) continue;
        lines << line.trimmed();
        line.clear();
    }
    return lines;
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

        // A listing, a blank line, lines longer than the narrow width, then the prompt.
        controller.write(std::string_view(
            "clear; printf 'total 48\\ndrwxr-xr-x  2 root root 4096 apt\\n-rw-r--r--  1 root root  367 bindresv.port\\n\\n'; "
            "for i in 1 2 3; do printf 'wide-%d-%0*d\\n' $i $((i*30)) 0; done; echo LISTED\r"));
        ASSERT_TRUE(waitUntil([&] { return writtenLines(controller.snapshot()).contains(QStringLiteral("LISTED")); }));
        ASSERT_TRUE(waitUntil([&] {
            const auto lines = writtenLines(controller.snapshot());
            return lines.size() >= 2 && lines[lines.size() - 2] == QStringLiteral("LISTED") && !lines.back().isEmpty();
        }));
        const QStringList before = writtenLines(controller.snapshot());
        const std::int64_t wrappedBefore = wrappedRows(controller.snapshot());
        const QString prompt = before.back();
        ASSERT_TRUE(before.contains(QStringLiteral("wide-3-") + QString(90, QLatin1Char('0'))));

        // Narrow enough that the long lines and the prompt wrap, then back.
        window.resize(300, 560);
        ASSERT_TRUE(waitUntil([&] {
            const auto cols = pane->view()->lastGrid().second;
            return cols < 40 && widestRow(controller.snapshot()) <= cols;
        }));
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
        EXPECT_EQ(snap.cursorRow, static_cast<std::int64_t>(snap.rows.size()) - 1);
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
