// The window shell bound to a real model over a small recording bridge.
#include "support/ui/core_state.hpp"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <mutex>

#include "ui/shell/command_bar.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/status_bar.hpp"
#include "ui/model/model.hpp"

using namespace velkor::ui;

namespace {

// A bridge double that answers at once and keeps what the model asked of it. Two calls record:
// bridgeConnect counts attempts and dispatchRpc stores the raw request. Both take the mutex
// because the model may call them off the test's thread, so tests must hold the same lock to read
// connects or requests.
class RecordingBridge : public BridgeApi {
public:
    bool startDaemonAsync(std::uint16_t, const std::string&) override { return true; }
    bool stopDaemon() override { return true; }
    std::string bridgeConnect(std::uint64_t) override {
        std::lock_guard lock(mutex);
        ++connects;
        return "daemon not started";
    }
    std::string bridgeNextEvent() override { return R"({"kind":"BridgeDown","reason":"closed"})"; }
    std::string dispatchRpc(const std::string& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        return reply;
    }
    std::string generatePairingQrPayload(std::uint16_t) override { return "{}"; }
    std::string tailAuditLogs(const std::string&, std::uint32_t) override { return "[]"; }
    bool exportAuditLogsJson(const std::string&, const std::string&) override { return false; }
    std::string getScheduleDay(const std::string&, const std::string&) override { return "{}"; }
    std::string createTask(const std::string&, const std::string&, std::optional<std::int32_t>,
                           const std::string&) override {
        return "{}";
    }
    std::string generateDayPlan(const std::string&, const std::string&) override { return "{}"; }
    void acceptProposal(const std::string&) override {}

    std::mutex mutex;
    // A JSON-RPC success with an empty result. A test that wants another answer replaces it before
    // the model is built, while nothing else can be reading it.
    std::string reply = R"({"jsonrpc":"2.0","result":{},"id":"x"})";
    std::vector<std::string> requests;
    int connects = 0;
};

// Pumps the event loop until the predicate holds or ten seconds pass, so that results queued to
// this thread get delivered while the test waits. The predicate runs many times and once more at
// the end, so it must have no side effects.
template <typename Pred>
bool waitFor(Pred pred) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

}  // namespace

TEST(ShellBinding, FollowsTheModelAndActsThroughIt) {
    auto bridge = std::make_shared<RecordingBridge>();
    VelkorCore::Options options;
    // With connecting at start turned off, the connects check further down speaks for the click on
    // the reconnect button.
    options.connectOnStart = false;
    options.retryPauseMs = 1;
    options.dbPath = QStringLiteral("/nonexistent/audit.db");
    VelkorCore core(bridge, options);
    // The view keeps using the model it was given, so it is declared after it and destroyed first.
    MainContainerView view(&core);
    CommandBar* bar = view.commandBar();

    velkor::ui::testing::stateOf(&core).setConnectorsJson(R"([{"connector_id":"gh","health":"unhealthy"},{"connector_id":"x"}])");
    EXPECT_EQ(bar->linkedLabel()->text(), "0 LINKED");
    // The update overrides the health in the list: "gh" goes from unhealthy to healthy and the
    // count from 0 to 1. "x" reports no health, so it gets a lamp but is not counted, hence two
    // lamps.
    velkor::ui::testing::stateOf(&core).setConnectorHealthUpdates({{"gh", "healthy"}});
    EXPECT_EQ(bar->linkedLabel()->text(), "1 LINKED");
    EXPECT_EQ(bar->lampCount(), 2);

    bar->hintsButton()->click();
    // The click has to reach the model and come back to light the button, so both ends are
    // checked.
    EXPECT_TRUE(core.hintsEnabled());
    EXPECT_TRUE(bar->hintsButton()->isOn());
    bar->editButton()->click();
    EXPECT_TRUE(core.atlasEditMode());
    EXPECT_TRUE(bar->editButton()->isOn());

    velkor::ui::testing::stateOf(&core).setIsBridgeConnected(true);
    EXPECT_EQ(bar->bridgeChip()->text(), "BRIDGE UP");

    velkor::ui::testing::stateOf(&core).setBridgeDownReason(QStringLiteral("daemon did not become ready after 10 attempts"));
    EXPECT_FALSE(view.banner()->isHidden());
    EXPECT_EQ(view.banner()->reason(), "daemon did not become ready after 10 attempts");
    view.banner()->reconnectButton()->click();
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(bridge->mutex);
        return bridge->connects > 0;
    }));

    view.show();
    bar->freezeButton()->click();
    ASSERT_TRUE(bar->freezePopover());
    bar->freezePopover()->confirmButton()->click();
    // Must be an ASSERT: the block below calls back() on the vector, which is undefined when it is
    // empty.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(bridge->mutex);
        return !bridge->requests.empty();
    }));
    {
        std::lock_guard lock(bridge->mutex);
        const auto req = nlohmann::json::parse(bridge->requests.back());
        EXPECT_EQ(req["method"], "velkor.autonomy.freeze");
        EXPECT_EQ(req["params"], nlohmann::json::object());
    }

    velkor::ui::testing::stateOf(&core).setLastEventSeq(4182);
    EXPECT_EQ(view.statusBar()->sequenceLabel()->text(), "seq 4182");
    WireEntryPayload older{std::nullopt, "old", std::nullopt, std::nullopt, "completed", 1, {}, {}, "t1"};
    WireEntryPayload newest{std::nullopt, "velkor.llm.send", std::string("deepseek"), std::nullopt, "error", 12, {}, {}, "t2"};
    // The status bar shows the head of the list. Were it to take the last entry, the text would
    // begin with "old → completed". Neither entry carries token usage, so the text has no "tok"
    // part.
    velkor::ui::testing::stateOf(&core).setWireLog({newest, older});
    EXPECT_EQ(view.statusBar()->exchangeLabel()->text(),
              QString::fromUtf8("velkor.llm.send → error · 12ms · deepseek"));
    // Let the background connect attempts finish before the model goes away.
    velkor::ui::testing::stateOf(&core).setBridgeDownReason(std::nullopt);
    EXPECT_TRUE(view.banner()->isHidden());
}

TEST(ShellBinding, AFailedOperationIsShownUntilDismissed) {
    auto bridge = std::make_shared<RecordingBridge>();
    bridge->reply = R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown vendor: nope"},"id":"x"})";
    VelkorCore::Options options;
    options.connectOnStart = false;
    options.dbPath = QStringLiteral("/nonexistent/audit.db");
    VelkorCore core(bridge, options);
    MainContainerView view(&core);
    view.show();
    EXPECT_TRUE(view.failureBanner()->isHidden());
    core.mixerSet(QStringLiteral("nope"), true, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !view.failureBanner()->isHidden(); }));
    // The text joins the method name and the message of the JSON-RPC error; the code -32602 does
    // not appear in it.
    EXPECT_EQ(view.failureBanner()->text(), "velkor.mixer.set failed: unknown vendor: nope");
    view.failureBanner()->dismissButton()->click();
    EXPECT_TRUE(view.failureBanner()->isHidden());
    // A failed call must give back its busy count too, or the model would look busy for good.
    EXPECT_TRUE(waitFor([&] { return core.busyOperations() == 0; }));
}
