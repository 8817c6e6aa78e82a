/*
 * Drives the dispatch tail pane through the fixture's core and scripted bridge. A test sets core
 * state through stateOf or queues a reply on the bridge, acts on the widgets as a user would, then
 * reads back the widgets and the recorded bridge calls. Replies must be queued before the click
 * that uses them, and idle() runs before checks on the traffic a click causes.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ops_fixture.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velkor::ui;
using namespace velkor::ui::ops;
using velkor::ui::testing::OpsTest;

namespace {
class DispatchTailTest : public OpsTest {
protected:
    // The view gets a bare pointer to the base fixture's core, so it has to be gone before that
    // core is; the destructor's reset sees to that.
    DispatchTailTest() { view = std::make_unique<DispatchTailView>(core.get()); }
    ~DispatchTailTest() override { view.reset(); }
    std::size_t callsNamed(const std::string& name) { return bridge->callsNamed(name).size(); }
    std::unique_ptr<DispatchTailView> view;
};
}  // namespace

TEST_F(DispatchTailTest, TelemetryBlocksAndEmptyState) {
    EXPECT_FALSE(view->emptyState()->isHidden());
    EXPECT_TRUE(view->reasoningBlock()->isHidden());
    HarnessEventPayload started;
    started.kind = "TurnStarted";
    velkor::ui::testing::stateOf(core).setEvents({started});
    EXPECT_TRUE(view->emptyState()->isHidden());
    velkor::ui::testing::stateOf(core).setCurrentTurnReasoning("hmm");
    velkor::ui::testing::stateOf(core).setCurrentTurnText("ok");
    EXPECT_FALSE(view->reasoningBlock()->isHidden());
    EXPECT_FALSE(view->outputBlock()->isHidden());
    view->resize(480, 420);
    saveShot(view.get(), "dispatch_tail");
}

TEST_F(DispatchTailTest, DispatchSendsValidJsonAndClearsTheFieldAfterAnyReply) {
    view->promptField()->setText("x");
    // Text alone is not enough: with the daemon not running the button stays disabled.
    EXPECT_FALSE(view->dispatchButton()->isEnabled());
    velkor::ui::testing::stateOf(core).setIsDaemonRunning(true);
    // Blanks alone do not disable the button once the daemon runs.
    view->promptField()->setText("   ");
    EXPECT_TRUE(view->dispatchButton()->isEnabled());
    // Quotes, a backslash, a tab, a line break and a non-ASCII letter all need care in JSON, and
    // the parsed request must give back the same string.
    const QString tricky = QStringLiteral("say \"hi\" \\ then\ttab\nline \u00e9");
    view->promptField()->setText(tricky);
    // An error reply is used because the field must be emptied even when the dispatch is refused.
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"busy"},"id":"1"})");
    QTest::mouseClick(view->dispatchButton(), Qt::LeftButton);
    idle();
    auto req = lastRequest();
    EXPECT_EQ(req["method"], "velkor.llm.send");
    EXPECT_EQ(req["params"], (nlohmann::json{{"prompt", tricky.toStdString()}, {"vendor_id", "deepseek"},
                                             {"conversation_id", "main"}}));
    EXPECT_TRUE(view->promptField()->text().isEmpty());
}

TEST_F(DispatchTailTest, TheToggleSaysWhatItDoesAndKeepsEventsFlowing) {
    EXPECT_EQ(view->statusLabel()->text(), "ACTIVE DAEMON STATUS: OFFLINE");
    EXPECT_EQ(view->daemonButton()->text(), "START DAEMON");
    bridge->connectReplies.push_back(R"({"seq":0})");
    QTest::mouseClick(view->daemonButton(), Qt::LeftButton);
    EXPECT_TRUE(core->isDaemonRunning());
    EXPECT_EQ(view->daemonButton()->text(), "STOP DAEMON");
    idle();
    // Online once the bridge to the started daemon is up, and offline again when it goes down
    // while the daemon is still said to run.
    EXPECT_EQ(view->statusLabel()->text(), "ACTIVE DAEMON STATUS: ONLINE");
    velkor::ui::testing::stateOf(core).setIsBridgeConnected(false);
    EXPECT_EQ(view->statusLabel()->text(), "ACTIVE DAEMON STATUS: OFFLINE");
    velkor::ui::testing::stateOf(core).setIsBridgeConnected(true);
    // Starting connects the model again (its event pull had been cancelled by an earlier stop).
    EXPECT_GE(callsNamed("bridgeConnect"), 1u);

    // Counted before the stop, so the later comparison sees only connects made after it and not
    // the one from the start.
    const auto connectsBefore = callsNamed("bridgeConnect");
    bridge->stopResult = false;
    QTest::mouseClick(view->daemonButton(), Qt::LeftButton);
    EXPECT_TRUE(core->isDaemonRunning());
    idle();
    // The stop failed, so the cancelled pull is started again.
    EXPECT_GT(callsNamed("bridgeConnect"), connectsBefore);

    bridge->stopResult = true;
    QTest::mouseClick(view->daemonButton(), Qt::LeftButton);
    // Read before idle(), so a successful stop has to show in the state, label and button within
    // the click itself.
    EXPECT_FALSE(core->isDaemonRunning());
    EXPECT_EQ(view->statusLabel()->text(), "ACTIVE DAEMON STATUS: OFFLINE");
    EXPECT_EQ(view->daemonButton()->text(), "START DAEMON");
    idle();
}
