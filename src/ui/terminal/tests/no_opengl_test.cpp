// The terminal pane on a display where OpenGL cannot draw (these tests run on Qt's offscreen
// platform, which has no OpenGL): the pane says so and why, in place of the terminal.
#include "ui/terminal/pane.hpp"
#include "ui/terminal/terminal_view.hpp"

#include "support/ui/fake_bridge.hpp"
#include "fakes.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

TEST(TerminalWithoutOpenGL, PaneShowsWhyItCannotDrawAndStartsNoShell) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    const auto reason = openGLUnavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->contains(QStringLiteral("offscreen"))) << reason->toStdString();

    QTemporaryDir dir;
    auto bridge = std::make_shared<velkor::ui::testing::FakeBridge>();
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = dir.filePath("audit.db");
    o.settingsFile = dir.filePath("settings.ini");
    VelkorCore core(bridge, o);
    auto engine = std::make_shared<testing::FakeEngine>();
    {
        OwnedTerminalPane pane(core, engine);
        pane.resize(600, 400);
        pane.show();  // a shown OpenGL widget without a context ends the process
        QApplication::processEvents();
        EXPECT_EQ(pane.view(), nullptr);
        auto* notice = pane.findChild<TerminalUnavailableNotice*>();
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_TRUE(notice->text().startsWith(QStringLiteral("The terminal cannot draw here: ")));
        EXPECT_TRUE(notice->text().contains(*reason));
        EXPECT_FALSE(pane.controller().started());
        for (const auto& call : engine->callsSnapshot()) EXPECT_EQ(call.rfind("resize:", 0), std::string::npos) << call;
    }
    bridge->close();
    testing::waitUntil([&] { return core.busyOperations() == 0; });
}

}  // namespace
}  // namespace velkor::ui::terminal
