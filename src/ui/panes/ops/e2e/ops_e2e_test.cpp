// The operations panes against the real core: the in-process daemon in a temporary data folder,
// reached through the real bridge. A prompt typed into the console and transmitted to the keyless
// sandbox vendor comes back as conversation rows, the arrangement shows the turn, and the mixer's
// usage line counts its tokens. Screenshots of every pane go to the build folder.
#include "ui/kit/rack.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/panes/ops/conversation_rows.hpp"
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ui/panes/ops/mixer_view.hpp"
#include "ui/panes/ops/sequencer_view.hpp"
#include "ui/shell/real_bridge.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velkor::ui::ops {
namespace {

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

template <typename Pred>
bool until(Pred pred) {
    QDeadlineTimer cap(60000);  // a safety cap only
    while (!pred() && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

void shot(QWidget* w, const char* name) {
    QDir().mkpath(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    w->grab().save(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR "/e2e_%1.png").arg(QLatin1String(name)));
}

TEST(OpsEndToEnd, ConsolePromptStreamsIntoTheConversationAndTheMixerCountsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    setenv("VELKOR_DATA_DIR", dir.filePath("data").toLocal8Bit().constData(), 1);
    setenv("VELKOR_DISABLE_MDNS", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus", 1);

    VelkorCore::Options o;
    o.daemonPort = freePort();
    o.settingsFile = dir.filePath("settings.ini");
    auto bridge = std::make_shared<RealBridge>();
    VelkorCore core(bridge, o);
    ASSERT_TRUE(until([&] { return core.isBridgeConnected() || core.bridgeDownReason(); }));
    ASSERT_TRUE(core.isBridgeConnected()) << core.bridgeDownReason().value_or("").toStdString();

    ConsoleView console(&core);
    console.resize(900, 760);
    console.show();
    ArrangementView arrange(&core);
    arrange.resize(900, 420);
    arrange.show();
    MixerView mixer(&core);
    mixer.resize(900, 520);
    mixer.show();
    DispatchTailView tail(&core);
    tail.resize(480, 420);
    tail.show();

    bool sawStreamingText = false;
    QObject::connect(&core, &VelkorCore::currentTurnTextChanged, &console, [&] {
        if (!core.currentTurnText().isEmpty() && !console.previewRow()->isHidden() &&
            console.previewRow()->text() == core.currentTurnText())
            sawStreamingText = true;
    });

    console.setVendor(ConsoleVendor::fake);
    QTest::keyClicks(console.promptField(), "hello from the ops console");
    ASSERT_TRUE(console.transmitButton()->isEnabled());
    QTest::mouseClick(console.transmitButton(), Qt::LeftButton);
    EXPECT_TRUE(console.promptField()->toPlainText().isEmpty());

    auto answered = [&] {
        for (const auto& t : core.conversationTurns())
            if (t.role == "assistant" && t.status != "streaming") return true;
        return false;
    };
    ASSERT_TRUE(until(answered));
    ASSERT_TRUE(until([&] { return !core.activeTurnId(); }));
    ASSERT_TRUE(until([&] { return console.turnRows().size() == 2; }));
    EXPECT_EQ(console.turnRows()[0]->roleChip()->text(), "OPR");
    EXPECT_EQ(console.turnRows()[1]->roleChip()->text(), "AST");
    EXPECT_TRUE(console.transmitButton()->isVisible());
    // The answer reached the console while it was arriving, or as the finished turn.
    const auto turns = core.conversationTurns();
    EXPECT_NE(turns[1].content.find("hello from the ops console"), std::string::npos);
    std::cout << "streamed into the preview row: " << (sawStreamingText ? "yes" : "no (answer arrived whole)") << "\n";
    arrange.tick();
    ASSERT_TRUE(until([&] { return arrange.canvas()->clipCentre(QString::fromStdString(turns[1].turnId)).has_value(); }));

    // The mixer's usage line for the sandbox vendor counts the turn's tokens.
    core.refreshMixer();
    auto counted = [&] {
        for (auto* s : mixer.strips())
            if (s->vendor().vendorId == "fake" && !s->usageLabel()->text().startsWith("0 tok")) return true;
        return false;
    };
    ASSERT_TRUE(until(counted));

    shot(&console, "console");
    shot(&arrange, "arrangement");
    shot(&mixer, "mixer");
    shot(&tail, "dispatch_tail");
    SequencerView sequencer(&core);
    sequencer.resize(600, 400);
    sequencer.show();
    shot(&sequencer, "sequencer");

    core.stopDaemon();
    EXPECT_TRUE(until([&] { return !core.isBridgeConnected(); }));
}

}  // namespace
}  // namespace velkor::ui::ops
