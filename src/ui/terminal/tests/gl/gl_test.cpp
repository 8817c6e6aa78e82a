// Drawing with OpenGL under Xvfb: pixels read back from the framebuffer, grid reports on resize,
// a screenshot of the pane with a staged proposal, and the self-check in a window of its own.
#include "support/ui/core_state.hpp"
#include "ui/terminal/pane.hpp"
#ifdef VELKOR_TEST_HAS_BRIDGE_ENGINE
#include "ui/terminal/bridge_engine.hpp"
#endif
#include "ui/terminal/self_check.hpp"
#include "ui/terminal/terminal_view.hpp"

#include "support/ui/fake_bridge.hpp"
#include "fakes.hpp"
#include "plain_engine.hpp"
#include "support/stand_ins.hpp"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

using testing::waitUntil;

// A core that does not connect, with its ledger and settings in a temporary folder.
VelkorCore::Options offlineCoreOptions(const QTemporaryDir& dir) {
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = dir.filePath("audit.db");
    o.settingsFile = dir.filePath("settings.ini");
    return o;
}

TEST(TerminalGlTest, RedXIsReadBackFromTheFramebuffer) {
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    // A shell that prints nothing: a picture taken for a shell's output just before the test sets
    // its own would be drawn over it. Its arguments also keep it from writing a shell integration
    // into the home folder.
    controller.setShell("/bin/sh", std::vector<std::string>{"-c", "sleep 30"});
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
    // The engine serves the same picture: a refresh the first resize asked for may come after it.
    {
        std::lock_guard lock(engine->m);
        engine->picture = snap;
    }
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

// A window that holds a terminal still flushes as plain pixels: were the terminal a texture the
// window composes (a QOpenGLWidget), every repaint anywhere in the window would redraw the whole
// window with OpenGL. Keys reach the shell through the terminal's own surface.
TEST(TerminalGlTest, AWindowWithATerminalStaysARasterWindow) {
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    controller.setShell("/bin/sh", std::vector<std::string>{"-c", "sleep 30"});  // writes nothing to the home folder
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("health: 0s ago"), &window);
    layout->addWidget(label);
    auto* view = new TerminalView(&controller, &window);
    layout->addWidget(view, 1);
    window.resize(500, 300);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return view->rendererReady() && view->frameCount() > 0; }));
    label->setText(QStringLiteral("health: 1s ago"));
    QCoreApplication::processEvents();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
    EXPECT_EQ(view->surface()->surfaceType(), QSurface::OpenGLSurface);

    window.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }));
    view->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == view->surface(); }));
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(view->surface(), &key);
    const auto calls = engine->callsSnapshot();
    EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c == "input:\r"; }),
              calls.end());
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
    VelkorCore core(bridge, offlineCoreOptions(dir));
    TrackModel t;
    t.trackId = "main";
    t.armed = true;
    velkor::ui::testing::stateOf(&core).setTracks({t});
    auto engine = std::make_shared<testing::PlainTextEngine>();
    {
        OwnedTerminalPane pane(core, engine);
        pane.resize(900, 520);
        pane.show();
        velkor::ui::testing::stateOf(&core).setPendingToolUse(PendingToolUse{"turn-1", "tu-1", "bash",
                                              std::string("git status --short && ls -la src/ui/terminal"),
                                              std::string("/home/operator/VELKOR"), "{}"});
        pane.controller().write(std::string_view("printf '\\033[1;32mready\\033[0m\\n'\r"));
        ASSERT_TRUE(waitUntil([&] { return rowTexts(pane.controller()).contains("ready"); }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(pane.proposalBar()->isHidden());
        const QImage shot = grabWithTerminals(&pane).toImage();
        QDir().mkpath(VELKOR_SCREENSHOT_DIR);
        EXPECT_TRUE(shot.save(QStringLiteral(VELKOR_SCREENSHOT_DIR "/terminal-pane-proposal.png")));
        pane.controller().shutdown();
    }
    bridge->close();
    waitUntil([&] { return core.busyOperations() == 0; });
}

#ifdef VELKOR_TEST_HAS_BRIDGE_ENGINE
// Whether a tmux client can attach to a pseudo-terminal on this machine at all: some sandboxes hand
// out terminals whose device the tmux server cannot open, and then the self-check must report the
// multiplexer check as failed. The probe runs tmux under script(1) with the environment the
// self-check's shell gets (TMUX_TMPDIR included), on a session of its own, and stops that server.
struct TmuxProbe {
    bool attaches = true;
    QString output;
};

TmuxProbe probeTmuxAttach() {
    TmuxProbe probe;
    if (!I1DogfoodChecklist::tmuxInstalled() || QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        return probe;
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("script"),
            {QStringLiteral("-qec"), QStringLiteral("tmux new-session -s velkor-probe 'sleep 0.5'"), QStringLiteral("/dev/null")});
    const bool ended = p.waitForFinished(20000);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    probe.attaches = ended && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    probe.output = QString::fromLocal8Bit(p.readAll()).right(400);
    QProcess::execute(QStringLiteral("tmux"), {QStringLiteral("kill-server")});
    return probe;
}

// The whole self-check as the application runs it: the pane over the core's terminal in a window
// titled like the Operations IDE, a real bash, vi, less and tmux (on a socket folder of its own).
TEST(TerminalGlTest, SelfCheckPassesEveryCheckInTheApplicationWindow) {
    velkor::testing::TempDir root;
    const auto home = root.path() / "home";
    const auto project = root.path() / "VELKOR";
    const auto priv = root.path() / "private";
    const auto tmuxDir = root.path() / "tmux";
    for (const auto& d : {home, project, tmuxDir}) std::filesystem::create_directories(d);
    velkor::testing::ScopedEnv homeEnv("HOME", home.string());
    velkor::testing::ScopedEnv shell("SHELL", "/bin/bash");
    velkor::testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    velkor::testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
    velkor::testing::ScopedEnv privEnv("VELKOR_TERM_PRIVATE_DIR", priv.string());
    velkor::testing::ScopedEnv projectEnv("VELKOR_TERM_PROJECT_DIR", project.string());
    velkor::testing::ScopedEnv tmuxEnv("TMUX_TMPDIR", tmuxDir.string());
    velkor::testing::ScopedEnv dogfood("VELKOR_TERM_I1_DOGFOOD", "");
    const TmuxProbe tmux = probeTmuxAttach();
    if (!tmux.attaches)
        std::cerr << "tmux cannot attach a client to a terminal here; the self-check must report it failed. tmux said: "
                  << tmux.output.toStdString() << "\n";
    const auto out = priv / "self-check";

    QTemporaryDir dir;
    auto bridge = std::make_shared<velkor::ui::testing::FakeBridge>();
    VelkorCore core(bridge, offlineCoreOptions(dir));
    nlohmann::json summary;
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("VELKOR Operations IDE"));
        auto* layout = new QVBoxLayout(&window);
        auto* pane = new OwnedTerminalPane(core, std::make_shared<BridgeTerminalEngine>(), &window);
        layout->addWidget(pane);
        window.resize(1100, 640);
        window.show();
        const bool written = waitUntil([&] { return std::filesystem::exists(out / "i1-dogfood-summary.json"); }, 360000);
        // The screenshots and the log stay with the build's other pictures.
        const auto keep = std::filesystem::path(VELKOR_SCREENSHOT_DIR) / "self-check";
        std::filesystem::create_directories(keep);
        std::error_code ec;
        std::filesystem::copy(out, keep, std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
        // Leave nothing behind whatever happened: the multiplexer's server (the editor's file goes
        // with the run's own folder).
        QProcess::execute(QStringLiteral("tmux"), {QStringLiteral("kill-server")});
        pane->controller().shutdown();
        ASSERT_TRUE(written);
        std::ifstream in(out / "i1-dogfood-summary.json");
        summary = nlohmann::json::parse(in);
    }
    bridge->close();
    waitUntil([&] { return core.busyOperations() == 0; });

    // Every check passes, the multiplexer's exactly when tmux can attach here.
    for (const auto& r : summary["results"]) {
        const auto name = r["name"].get<std::string>();
        const bool expected = name.rfind("tmux: session starts", 0) != 0 || tmux.attaches;
        EXPECT_EQ(r["pass"].get<bool>(), expected) << name << " \u2014 " << r["detail"].get<std::string>();
    }
    EXPECT_EQ(summary["checks_total"], 15);
    EXPECT_EQ(summary["overall_pass"], tmux.attaches);
    std::ifstream logIn(out / "i1-dogfood.log");
    const std::string log((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(tmux.attaches ? "[I1-DOGFOOD] DOGFOOD_COMPLETE overall=PASS (15/15 checks passed)\n"
                                     : "[I1-DOGFOOD] DOGFOOD_COMPLETE overall=FAIL (14/15 checks passed)\n"),
              std::string::npos);
    EXPECT_EQ(log.find("WARNING"), std::string::npos);
    int shots = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) shots += entry.path().extension() == ".png";
    EXPECT_EQ(shots, 13);
    EXPECT_TRUE(std::filesystem::exists(out / "i1-12-post-resize-storm.png"));
}
#endif

}  // namespace
}  // namespace velkor::ui::terminal
