// On a real X server (xvfb-run): pointer hover and press on a rack button, a fader drag, and
// screenshots of the main window and the popover compared with the committed references.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "gallery.hpp"
#include "ui/shell/command_bar.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ui/shell/popover.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/settings_gate.hpp"
#include "ui/kit/status_bar.hpp"
#include "ui/kit/theme.hpp"

using namespace velkor::ui;
namespace FT = velkor::ui::ForgeTheme;

namespace {

// `p` is in the widget's logical pixels while the grabbed image is in device pixels: at a ratio of
// 2, point (3, 10) is read at (6, 20).
QColor pixelAt(QWidget& w, QPoint p) { return w.grab().toImage().pixelColor(p * w.devicePixelRatioF()); }

// Share of pixels whose largest channel difference exceeds 48 (of 255).
double differingShare(const QImage& a, const QImage& b) {
    // Another size counts as wholly different, which fails the limit in checkAgainstReference. It
    // also keeps the loops below, which take their bounds from `x` alone, inside `y`.
    if (a.size() != b.size()) return 1.0;
    // Both images get the same 32-bit layout, so a scan line can be read as an array of QRgb
    // whatever format the grab or the PNG file had.
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    qint64 differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            // The largest of the three differences decides, not their sum: (100, 100, 100) against
            // (100, 149, 100) gives 49 and counts, while 148 in green gives 48 and does not.
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col]))});
            if (d > 48) ++differing;
        }
    }
    return double(differing) / double(x.width() * x.height());
}

// Saves the shot in the build folder and compares it with the reference; with
// VELKOR_UPDATE_REFERENCES=1 writes the reference instead.
void checkAgainstReference(const QImage& shot, const QString& name) {
    // The ASSERT and GTEST_SKIP macros used here return from this helper only, not from the
    // calling test, so the tests call it as their last step.
    const QString outDir = QStringLiteral(VELKOR_SCREENSHOT_DIR);
    QDir().mkpath(outDir);
    // Saved before anything can skip or fail, so the picture is there to look at whatever the
    // comparison says.
    ASSERT_TRUE(shot.save(outDir + "/" + name + ".png"));
    const QString ref = QStringLiteral(VELKOR_REFERENCE_DIR) + "/" + name + ".png";
    // Ends as skipped rather than passed, since nothing was compared in such a run.
    if (qEnvironmentVariable("VELKOR_UPDATE_REFERENCES") == "1") {
        ASSERT_TRUE(shot.save(ref));
        GTEST_SKIP() << "reference written: " << ref.toStdString();
    }
    // In a substitute font the text would have other shapes and widths, and the comparison would
    // fail for that reason alone.
    if (!FT::plexLoaded()) GTEST_SKIP() << "IBM Plex not installed (scripts/install-fonts): not compared";
    QImage reference(ref);
    ASSERT_FALSE(reference.isNull()) << "missing reference " << ref.toStdString();
    // For a shot of 1100 x 600 device pixels, 660,000 in all, fewer than 6,600 may differ.
    EXPECT_LT(differingShare(shot, reference), 0.01) << name.toStdString() << " differs from its reference";
}

}  // namespace

TEST(RackButtonOnScreen, HoverAndPressChangeItsLook) {
    QWidget window;
    window.resize(200, 80);
    auto* b = new RackButton(QStringLiteral("edit"), RackButton::Style::standard, false, false, &window);
    b->move(40, 20);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint fillPoint(3, b->height() / 2);  // inside the outline, left of the caption
    EXPECT_EQ(pixelAt(*b, fillPoint), FT::bgRaised());
    // Parks the pointer outside the button, which starts at (40, 20), so that the next move really
    // enters it.
    QTest::mouseMove(&window, QPoint(5, 5));
    QTest::mouseMove(b, b->rect().center());
    // Hover arrives through the event loop, so the state is polled until it holds or the wait
    // times out; a plain check could run too early.
    QTRY_VERIFY(b->hovering());
    EXPECT_EQ(b->currentColors().text, FT::txBright());
    EXPECT_EQ(pixelAt(*b, fillPoint), FT::bgRaisedH());
    QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
    QTRY_COMPARE(b->pressScale(), 0.96);
    // A press shows in the scale alone: the expected colours are still those of the hovered, unlit
    // button.
    EXPECT_EQ(b->currentColors(), RackButtonStyle::colors(RackButton::Style::standard, true, false));  // no colour change
    QTest::mouseRelease(b, Qt::LeftButton, {}, b->rect().center());
    QTRY_COMPARE(b->pressScale(), 1.0);
    QTest::mouseMove(&window, QPoint(5, 5));
    QTRY_VERIFY(!b->hovering());
    EXPECT_EQ(pixelAt(*b, fillPoint), FT::bgRaised());
    // Lit: keeps its amber look while hovered.
    b->setOn(true);
    // The pointer left the button above, so this is a fresh entry and the hover look gets its
    // chance to replace the lit one.
    QTest::mouseMove(b, b->rect().center());
    QTRY_VERIFY(b->hovering());
    EXPECT_EQ(b->currentColors().text, FT::amber());
    // A danger button shows its red outline only while hovered.
    EXPECT_EQ(RackButtonStyle::colors(RackButton::Style::danger, false, false).border, FT::lineCtrl());
    EXPECT_EQ(RackButtonStyle::colors(RackButton::Style::danger, true, false).border, FT::red());
}

TEST(RackFaderOnScreen, DragCommitsTheValueUnderThePointer) {
    QWidget window;
    window.resize(100, 260);
    std::vector<RackFader::Value> commits;
    auto* f = new RackFader(std::nullopt, [&](RackFader::Value v) { commits.push_back(v); }, &window);
    f->setGeometry(30, 10, 34, 220);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect track = f->trackRect();
    // The travel on which the drag's fractions are measured: the track's height less 14 pixels.
    const double T = track.height() - 14.0;
    const QPoint start(17, track.top() + 2);
    QTest::mousePress(f, Qt::LeftButton, {}, start);
    // Ten moves of 4% of the travel each, ending at 40% below the track's top. The release repeats
    // that last point, so it adds no movement of its own.
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(f, QPoint(17, track.top() + static_cast<int>(T * 0.4 * step / 10)));
    // Read while the button is still down: the index and label follow the pointer during the drag.
    EXPECT_EQ(f->dragIndex(), 4);
    EXPECT_EQ(f->shownLabel(), "100k");
    QTest::mouseRelease(f, Qt::LeftButton, {}, QPoint(17, track.top() + static_cast<int>(T * 0.4)));
    // Exactly one commit for a press, ten moves and a release, so the steps in between must not
    // commit. It is an ASSERT because the next line reads the first element.
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0], 100'000);
}

TEST(Screenshots, MainWindowWithEveryWidget) {
    // Registered before the container is built and the workspace applied, so that the atlas slot
    // is filled by the gallery.
    registerView(ViewSlot::atlas, [](VelkorCore*, QWidget* parent) { return velkor::ui::testing::makeGallery(parent); });
    MainContainerView view(nullptr);
    view.resize(1100, 600);
    view.applyWorkspace(Workspace::atlas);
    CommandBar* bar = view.commandBar();
    bar->setHintsEnabled(true);
    bar->setAtlasEditMode(true);
    // Three connectors for three cases: healthy, unhealthy, and one whose entry names no health at
    // all.
    bar->setConnectors(decodeConnectorList(R"([{"connector_id":"gh","health":"healthy"},{"connector_id":"ci","health":"unhealthy"},{"connector_id":"x"}])"),
                       {});
    view.setBridgeDownReason(QStringLiteral("daemon did not become ready after 10 attempts"));
    StatusBar* status = view.statusBar();
    status->setLastEventSeq(4182);
    WireEntryPayload e;
    e.method = "velkor.llm.send";
    e.status = "completed";
    e.ms = 1840;
    e.usageIn = 112;
    e.usageOut = 356;
    e.vendorId = "deepseek";
    status->setNewestExchange(e);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Exposure only says that the window is on screen; the event loop runs 50 ms more so that
    // pending layout and paint events are handled before the grab.
    QTest::qWait(50);
    const QImage shot = view.grab().toImage();
    // 1100 x 600 holds: what the command bar cannot show waits in its MORE menu.
    EXPECT_EQ(view.size(), QSize(1100, 600));
    EXPECT_TRUE(view.commandBar()->moreButton()->isVisible());
    // The registration is not tied to `view`, so an empty factory replaces the gallery's before
    // later tests run.
    registerView(ViewSlot::atlas, {});
    checkAgainstReference(shot, QStringLiteral("main_window"));
}

TEST(Screenshots, Popover) {
    PopoverView view(nullptr);
    view.setDaemonRunning(true);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QTest::qWait(50);
    checkAgainstReference(view.grab().toImage(), QStringLiteral("popover"));
}

TEST(Screenshots, FreezeAndHintPopovers) {
    CommandBar bar;
    bar.setHintsEnabled(true);
    bar.resize(bar.sizeHint());
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    bar.freezeButton()->click();
    // Checked before use: the popover is reached through a pointer, and the lines below
    // dereference it.
    ASSERT_TRUE(bar.freezePopover());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.freezePopover()));
    const QImage freeze = bar.freezePopover()->grab().toImage();
    // 240 is the width in logical pixels; at a device ratio of 2 the grabbed image is 480 wide.
    EXPECT_EQ(freeze.width(), 240 * bar.devicePixelRatioF());
    // The image holds its own pixels, so the popover can close before the comparison.
    bar.freezePopover()->close();
    checkAgainstReference(freeze, QStringLiteral("freeze_popover"));
}

TEST(Screenshots, SettingsGate) {
    SettingsGateView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    checkAgainstReference(view.grab().toImage(), QStringLiteral("settings_gate"));
}
