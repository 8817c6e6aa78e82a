// Drawing with OpenGL under Xvfb: pixels read back from the framebuffer, grid reports on resize,
// a screenshot of the pane with a staged proposal, and the self-check against a real bash.
#include "ui/terminal/pane.hpp"
#include "ui/terminal/self_check.hpp"
#include "ui/terminal/terminal_view.hpp"

#include "fake_bridge.hpp"
#include "fakes.hpp"
#include "plain_engine.hpp"
#include "support/stand_ins.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

using testing::waitUntil;

TEST(TerminalGlTest, RedXIsReadBackFromTheFramebuffer) {
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    TerminalView view(&controller);
    view.resize(240, 120);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.rendererReady() && view.frameCount() > 0; }));
    TerminalSnapshot snap;
    TerminalRowModel row;
    TerminalCellModel x{"X", TerminalColor::rgb(255, 0, 0), {}, true, false, false, false, false, 1};
    row.cells = {x};
    snap.rows = {row};
    snap.cursorVisible = false;
    controller.publish(snap);
    const auto frames = view.frameCount();
    ASSERT_TRUE(waitUntil([&] { return view.frameCount() > frames; }));
    const QImage image = view.grabFramebuffer();
    const auto& vp = view.lastViewport();
    const double dpr = view.devicePixelRatioF();
    int red = 0, redOutside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 90 && c.blue() < 90) {
                const bool inCell = x < vp.cellWidth * dpr + 1 && y < vp.cellHeight * dpr + 1;
                (inCell ? red : redOutside)++;
            }
        }
    }
    EXPECT_GT(red, 10);
    EXPECT_EQ(redOutside, 0);
    QDir().mkpath(VELKOR_SCREENSHOT_DIR);
    image.save(QStringLiteral(VELKOR_SCREENSHOT_DIR "/terminal-red-x.png"));
}

TEST(TerminalGlTest, ResizeReportsOnlyWhenACellBoundaryIsCrossed) {
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    controller.setShell("/bin/sh", std::vector<std::string>{"-c", "sleep 30"});
    TerminalView view(&controller);
    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.rendererReady() && view.frameCount() > 0; }));
    const double dpr = view.devicePixelRatioF();
    const GlyphAtlas metrics(TerminalView::kPointSize, std::max(1.0, dpr));
    const int cellW = static_cast<int>(std::ceil(metrics.cellPxWidth() / dpr));
    // Make the width a whole number of cells plus half a cell.
    view.resize(static_cast<int>(40 * cellW + cellW / 2), view.height());
    QCoreApplication::processEvents();
    const int before = view.resizeReports();
    const auto grid = view.lastGrid();
    EXPECT_EQ(grid.second, 40);
    // Less than the rest of the cell: no report.
    view.resize(view.width() + std::max(1, cellW / 2 - 1), view.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(view.resizeReports(), before);
    EXPECT_EQ(view.lastGrid(), grid);
    // Crossing the boundary: exactly one report, rows first then the new columns.
    view.resize(view.width() + 2, view.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(view.resizeReports(), before + 1);
    EXPECT_EQ(view.lastGrid(), (std::pair<std::int64_t, std::int64_t>{grid.first, 41}));
    const std::string want = "resize:" + std::to_string(view.lastGrid().first) + "x" + std::to_string(view.lastGrid().second);
    ASSERT_TRUE(waitUntil([&] {
        const auto c = engine->callsSnapshot();
        return std::find(c.begin(), c.end(), want) != c.end();
    }));
    controller.shutdown();
}

TEST(TerminalGlTest, PaneWithAStagedProposalScreenshot) {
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
    TrackModel t;
    t.trackId = "main";
    t.armed = true;
    core.setTracks({t});
    auto engine = std::make_shared<testing::PlainTextEngine>();
    {
        OwnedTerminalPane pane(core, engine);
        pane.resize(900, 520);
        pane.show();
        core.setPendingToolUse(PendingToolUse{"turn-1", "tu-1", "bash",
                                              std::string("git status --short && ls -la src/ui/terminal"),
                                              std::string("/home/operator/VELKOR"), "{}"});
        pane.controller().write(std::string_view("printf '\\033[1;32mready\\033[0m\\n'\r"));
        ASSERT_TRUE(waitUntil([&] { return SelfCheck::rowTexts(pane.controller()).contains("ready"); }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(pane.proposalBar()->isHidden());
        const QImage shot = pane.grab().toImage();
        QDir().mkpath(VELKOR_SCREENSHOT_DIR);
        EXPECT_TRUE(shot.save(QStringLiteral(VELKOR_SCREENSHOT_DIR "/terminal-pane-proposal.png")));
        pane.controller().shutdown();
    }
    bridge->close();
    waitUntil([&] { return core.busyOperations() == 0; });
}

TEST(TerminalGlTest, SelfCheckPassesEveryCheckAgainstARealShell) {
    velkor::testing::TempDir home;
    velkor::testing::ScopedEnv homeEnv("HOME", home.path().string());
    velkor::testing::ScopedEnv priv("VELKOR_TERM_PRIVATE_DIR", (home.path() / "private").string());
    auto engine = std::make_shared<testing::PlainTextEngine>();
    OwnedTerminalController controller(engine);
    controller.setShell("/bin/bash", std::vector<std::string>{"--norc", "--noprofile", "-i"});
    TerminalView view(&controller);
    view.resize(800, 400);
    view.show();
    auto out = defaultOutDir();
    ASSERT_TRUE(out);
    EXPECT_EQ(std::filesystem::status(*out).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    SelfCheck check(controller, *out);
    ASSERT_TRUE(waitUntil([&] { return controller.started(); }));
    check.run();
    ASSERT_TRUE(waitUntil([&] { return check.finished(); }, 120000));
    for (const auto& r : check.results()) EXPECT_TRUE(r.pass) << r.name.toStdString() << ": " << r.detail.toStdString();
    EXPECT_TRUE(check.allPassed());
    EXPECT_TRUE(std::filesystem::exists(*out / "results.txt"));
    controller.shutdown();
}

}  // namespace
}  // namespace velkor::ui::terminal
