// The model against the real core: the in-process daemon in a temporary data folder, reached
// through the real bridge; a prompt to the keyless sandbox vendor ends as a completed turn.
#include "ui/model/model.hpp"
#include "ui/shell/real_bridge.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velkor::ui {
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
    while (!pred() && !cap.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

TEST(CoreEndToEnd, PromptEndsAsCompletedTurnWithUsage) {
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
    EXPECT_TRUE(core.isDaemonRunning());
    EXPECT_TRUE(QFile::exists(dir.filePath("data/audit.db")));

    core.transmit("hello from the console", QString("fake"));
    auto finished = [&] {
        for (const auto& t : core.conversationTurns()) {
            if (t.role == "assistant" && t.status == "complete") return true;
        }
        return false;
    };
    ASSERT_TRUE(until(finished));
    const auto turns = core.conversationTurns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].role, "user");
    EXPECT_EQ(turns[0].content, "hello from the console");
    EXPECT_EQ(turns[1].content, "[sandbox echo, no vendor key used] hello from the console");
    EXPECT_EQ(turns[0].turnId, "user-" + turns[1].turnId);
    ASSERT_TRUE(turns[1].usageIn && turns[1].usageOut);
    EXPECT_GT(*turns[1].usageIn, 0);
    EXPECT_GT(*turns[1].usageOut, 0);
    EXPECT_TRUE(until([&] { return !core.activeTurnId(); }));
    EXPECT_GT(core.lastEventSeq(), 0);

    // The stop cancels the event loop (it ends after its current pull) and stops the daemon.
    core.stopDaemon();
    EXPECT_FALSE(core.isDaemonRunning());
    EXPECT_FALSE(core.isEventLoopRunning());
}

}  // namespace
}  // namespace velkor::ui
