// The model against the real core: the in-process daemon in a temporary data folder, reached
// through the real bridge; a prompt to the keyless sandbox vendor, and one to the DeepSeek vendor
// pointed at an OpenAI-style streaming server on 127.0.0.1, end as completed turns.
// The core publishes its state once per process, so every test here runs in a process of its own
// (CTest does so; by hand: --gtest_filter=<one test>).
#include "fakes/fake_http_server.hpp"
#include "ui/shell/e2e/e2e_support.hpp"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace velkor::ui {
namespace {

using e2e::sseChunk;
using e2e::sseDelta;
using e2e::until;

TEST(CoreEndToEnd, PromptEndsAsCompletedTurnWithUsage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    e2e::TestCore started(dir);
    VelkorCore& core = *started.core;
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
    // Both rows are as the ledger keeps them: the prompt with the time recorded for the turn.
    EXPECT_NE(turns[0].turnId, turns[1].turnId);
    ASSERT_TRUE(turns[0].createdTs && turns[1].createdTs);
    EXPECT_EQ(*turns[0].createdTs, *turns[1].createdTs);
    ASSERT_TRUE(turns[1].usageIn && turns[1].usageOut);
    EXPECT_GT(*turns[1].usageIn, 0);
    EXPECT_GT(*turns[1].usageOut, 0);
    EXPECT_TRUE(until([&] { return !core.activeTurnId(); }));
    EXPECT_GT(core.lastEventSeq(), 0);

    // A send to the vendor once it is muted is refused, and the operator is told why as the core
    // says it.
    core.mixerSet("fake", true, std::nullopt);
    ASSERT_TRUE(until([&] {
        for (const auto& v : core.mixerVendors())
            if (v.vendorId == "fake") return v.budget.muted;
        return false;
    }));
    std::vector<std::string> failures;
    QObject::connect(&core, &VelkorCore::operationFailed, [&](const QString& method, const QString& why) {
        failures.push_back((method + " failed: " + why).toStdString());
    });
    core.transmit("once more", QString("fake"));
    ASSERT_TRUE(until([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"velkor.llm.send failed: muted"});

    // The stop cancels the event loop (it ends after its current pull) and stops the daemon.
    core.stopDaemon();
    EXPECT_FALSE(core.isDaemonRunning());
    EXPECT_FALSE(core.isEventLoopRunning());
}

// One request on the core's local socket, as another client on this machine sends it; its reply.
std::string overTheSocket(const QString& socketPath, const nlohmann::json& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    std::memcpy(addr.sun_path, path.constData(), std::min<std::size_t>(path.size(), sizeof addr.sun_path - 1));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = request.dump() + "\n";
        if (::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
        }
    }
    ::close(fd);
    return reply;
}

// The track card's count of runs follows every executed result the core charges to the grant,
// whether the window's RUN sent it or another client on the socket did.
TEST(CoreEndToEnd, TheRunCountFollowsEveryChargeWhoeverSentTheResult) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    e2e::TestCore started(dir);
    VelkorCore& core = *started.core;
    ASSERT_TRUE(core.isBridgeConnected()) << core.bridgeDownReason().value_or("").toStdString();

    // A turn of the track for the results to answer.
    core.transmit("a turn to answer", QString("fake"));
    ASSERT_TRUE(until([&] {
        const auto& turns = core.conversationTurns();
        return !turns.empty() && turns.back().role == "assistant" && turns.back().status == "complete";
    }));
    const QString turn = QString::fromStdString(core.conversationTurns().back().turnId);
    const QString track = core.focusedTrackId();
    auto used = [&]() -> std::optional<std::int64_t> {
        for (const auto& t : core.tracks())
            if (QString::fromStdString(t.trackId) == track && t.grant) return t.grant->chargeUsed;
        return std::nullopt;
    };
    core.armTrack(track, std::nullopt, 5);
    ASSERT_TRUE(until([&] { return used() == 0; }));

    core.sendToolResult(turn, "tu-1", "from the window", 0, false, true);
    EXPECT_TRUE(until([&] { return used() == 1; })) << used().value_or(-1);
    core.sendToolResult(turn, "tu-2", "from the window again", 0, false, true);
    EXPECT_TRUE(until([&] { return used() == 2; })) << used().value_or(-1);

    const std::string reply = overTheSocket(
        dir.filePath("data/velkor.sock"),
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "velkor.tool.result"},
         {"params", {{"turn_id", turn.toStdString()}, {"tool_use_id", "tu-3"}, {"output", {{"text", "from the socket"}}},
                     {"exit_code", 0}, {"executed", true}}}});
    ASSERT_NE(reply.find("\"result\""), std::string::npos) << reply;
    EXPECT_TRUE(until([&] { return used() == 3; })) << used().value_or(-1);

    core.stopDaemon();
}

TEST(CoreEndToEnd, DeepSeekPromptStreamsFromAnOpenAIStyleServer) {
    test::FakeHttpServer vendor;
    vendor.on("POST", "/chat/completions",
              test::FakeResponse::sse({sseDelta("Hel"), sseDelta("lo, "), sseDelta("oper"), sseDelta("ator."),
                                       sseChunk({{"choices", nlohmann::json::array()},
                                                 {"usage", {{"prompt_tokens", 21}, {"completion_tokens", 34}}}}),
                                       "data: [DONE]\n\n"}));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    e2e::TestCore started(dir, vendor.base_url());
    VelkorCore& core = *started.core;
    ASSERT_TRUE(core.isBridgeConnected()) << core.bridgeDownReason().value_or("").toStdString();

    // The token goes into the vault's files through the core, as the vendor settings do it.
    const auto stored = started.storeToken("deepseek", "sk-e2e-4f1c");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(nlohmann::json::parse(stored->toStdString())["result"]["accepted"], true) << stored->toStdString();
    EXPECT_FALSE(QDir(dir.filePath("vault")).isEmpty());

    core.transmit("what is on the board today?", QString("deepseek"));
    auto finished = [&] {
        for (const auto& t : core.conversationTurns())
            if (t.role == "assistant" && t.status != "streaming") return true;
        return false;
    };
    ASSERT_TRUE(until(finished));
    ASSERT_TRUE(until([&] { return core.conversationTurns().size() == 2 && !core.activeTurnId(); }));
    const auto turns = core.conversationTurns();
    EXPECT_EQ(turns[0].role, "user");
    EXPECT_EQ(turns[0].content, "what is on the board today?");
    EXPECT_EQ(turns[1].status, "complete");
    EXPECT_EQ(turns[1].content, "Hello, operator.");
    EXPECT_EQ(turns[1].usageIn, 21);
    EXPECT_EQ(turns[1].usageOut, 34);
    // The finished row clears the console mirror; a snapshot pulled after it may set the mirror to
    // the last turn's content again, but never to anything else (no doubled or stale text).
    EXPECT_TRUE(core.currentTurnText().isEmpty() || core.currentTurnText() == "Hello, operator.")
        << core.currentTurnText().toStdString();

    // The mixer's day usage for the vendor carries the service's token counts.
    auto usage = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        for (const auto& v : core.mixerVendors())
            if (v.vendorId == "deepseek") return std::pair(v.today.usageIn, v.today.usageOut);
        return std::nullopt;
    };
    core.refreshMixer();
    ASSERT_TRUE(until([&] { return core.busyOperations() == 0 && usage(); }));
    EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>(21, 34)));

    // The service saw the stored token and the prompt.
    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-e2e-4f1c");
    const auto body = nlohmann::json::parse(requests[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << requests[0].body;
    ASSERT_TRUE(body["messages"].is_array() && !body["messages"].empty()) << requests[0].body;
    EXPECT_EQ(body["messages"].back()["role"], "user");
    EXPECT_EQ(body["messages"].back()["content"], "what is on the board today?");
    EXPECT_EQ(body["stream"], true);

    core.stopDaemon();
    EXPECT_FALSE(core.isDaemonRunning());
}

}  // namespace
}  // namespace velkor::ui
