/*
 * Drives the core's connection through a scripted bridge: connectReplies holds the answers to the
 * connect attempts, pushEvent feeds the event loop, and callsNamed tells what the core asked of
 * the bridge. The tests follow a connection from its attempts through the snapshot to the loop's
 * end, and check that the daemon and bridge flags and the down reason agree at each stage. Work
 * that goes on in the background is awaited with until() or idle() before it is checked; what is
 * checked without a wait must hold as soon as the call returns.
 */
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QSettings>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

class Connection : public ModelTest {};

// Mixes filled parts with a null (`tracks`) and an empty list (`triggers`). Its last turn is
// completed, so it must not reach the streaming mirror.
const char* kSnapshot = R"({"atlas":{"sections":[{"id":"s"}]},"connectors":[{"id":"c"}],
  "conversation":[{"turn_id":"t0","role":"assistant","content":"last","reasoning":"why","status":"completed"}],
  "tracks":null,"mixer":{"other":1},"triggers":[],"event_seq_watermark":3})";

TEST_F(Connection, ReadyOnFirstAttemptAppliesSnapshotAndRunsTheLoop) {
    // Stored before the connect, since the connect request has to carry it: the 12 comes back
    // below as the first argument of bridgeConnect, as text.
    QSettings(options.settingsFile, QSettings::IniFormat).setValue(VelkorCore::kWatermarkKey, 12);
    bridge->connectReplies.push_back(kSnapshot);
    TrackModel kept;
    kept.trackId = "kept";
    // Put in beforehand so that a null `tracks` in the snapshot can be told from an empty list,
    // which would leave no track.
    velkor::ui::testing::stateOf(core).setTracks({kept});
    core->connectBridge();
    until([&] { return core->isBridgeConnected(); });
    EXPECT_TRUE(core->isDaemonRunning());
    EXPECT_FALSE(core->bridgeDownReason());
    auto connects = bridge->callsNamed("bridgeConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].args[0], "12");
    EXPECT_EQ(bridge->callsNamed("startDaemonAsync")[0].args[0], "8787");
    EXPECT_EQ(core->atlasJson(), R"({"sections":[{"id":"s"}]})");
    EXPECT_EQ(core->connectorsJson(), R"([{"id":"c"}])");
    // The last turn is finished: its row shows it, the console's streaming mirror stays empty.
    EXPECT_EQ(core->currentTurnText(), "");
    EXPECT_EQ(core->currentTurnReasoning(), "");
    EXPECT_EQ(core->tracks().size(), 1u);  // null tracks skipped
    EXPECT_TRUE(core->isEventLoopRunning());

    std::vector<std::pair<QString, QString>> failures;
    QObject::connect(core.get(), &VelkorCore::operationFailed,
                     [&](const QString& what, const QString& why) { failures.emplace_back(what, why); });
    bridge->pushEvent("not json");
    // The wait is for this second event's tick, so the unreadable one before it has been dealt
    // with by the time the failures are counted.
    bridge->pushEvent(R"({"kind":"TaskMutated","event_seq":13})");
    until([&] { return core->taskMutationTick() == 1; });
    // The unreadable event was told to the operator, and the loop went on with the next one.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, "event stream");
    EXPECT_TRUE(failures[0].second.startsWith("unreadable answer: ")) << failures[0].second.toStdString();
    bridge->pushEvent(R"({"kind":"BridgeDown","reason":"daemon stopped"})");
    until([&] { return !core->isBridgeConnected(); });
    EXPECT_EQ(core->bridgeDownReason(), QString("daemon stopped"));
    EXPECT_FALSE(core->isDaemonRunning());  // what the popover and the status read
    // Three events were pushed, but the unreadable one is not kept: TaskMutated and BridgeDown
    // remain.
    EXPECT_EQ(core->events().size(), 2u);
    idle();
    EXPECT_FALSE(core->isEventLoopRunning());
}

TEST_F(Connection, ReadyOnFourthAttempt) {
    // Three answers that must each lead to another attempt: plain text, valid JSON that is not an
    // object, and broken JSON. The fourth, an empty object, is enough to count as connected.
    bridge->connectReplies = {"daemon not started", "[1]", "{broken", R"({})"};
    core->connectBridge();
    until([&] { return core->isBridgeConnected(); });
    EXPECT_EQ(bridge->callsNamed("bridgeConnect").size(), 4u);
}

TEST_F(Connection, GivesUpAfterTenAttempts) {
    // No reply is queued, so no attempt succeeds; the number in the reason and the number of calls
    // must both be 10.
    core->connectBridge();
    until([&] { return core->bridgeDownReason().has_value(); });
    EXPECT_EQ(core->bridgeDownReason(), QString("daemon did not become ready after 10 attempts"));
    EXPECT_EQ(bridge->callsNamed("bridgeConnect").size(), 10u);
    EXPECT_FALSE(core->isEventLoopRunning());
}

TEST_F(Connection, AStartUpThatFailedIsShownWithItsCauseAtOnce) {
    const std::string failure = "daemon failed: VELKOR is already running: the data folder \"/d\" is in use by process 7";
    // The first answer means "try again", the second ends the attempts: two calls instead of ten,
    // with the whole answer, prefix included, as the reason.
    bridge->connectReplies = {"daemon not started", failure};
    core->connectBridge();
    until([&] { return core->bridgeDownReason().has_value(); });
    EXPECT_EQ(core->bridgeDownReason(), QString::fromStdString(failure));
    EXPECT_EQ(bridge->callsNamed("bridgeConnect").size(), 2u);
    EXPECT_FALSE(core->isDaemonRunning());
    EXPECT_FALSE(core->isBridgeConnected());
    EXPECT_FALSE(core->isEventLoopRunning());
}

// The shell's launch, the model's own connect and RECONNECT each make sure the daemon runs: the
// bridge is asked to start it once while it runs (a second start only warns that it already
// does), and again once it is reported gone.
TEST_F(Connection, ARunningDaemonIsStartedOnce) {
    // Counts anew at each call, so the same lambda serves before and after every reconnect.
    auto starts = [&] { return bridge->callsNamed("startDaemonAsync").size(); };
    bridge->connectReplies.push_back("{}");
    // Three requests for a running daemon, one before the connect, one within it and one after,
    // must come to a single start.
    core->startDaemon();
    core->connectBridge();
    until([&] { return core->isBridgeConnected(); });
    core->startDaemon();
    EXPECT_EQ(starts(), 1u);

    bridge->pushEvent(R"({"kind":"BridgeDown","reason":"daemon connection closed"})");
    until([&] { return !core->isBridgeConnected(); });
    core->reconnect();
    until([&] { return core->isBridgeConnected(); });
    EXPECT_EQ(starts(), 1u);  // the connection went, the daemon did not

    // The reason text decides what is gone. "daemon connection closed" above left the daemon
    // counted as running, so reconnecting started nothing; "daemon stopped" clears that, and the
    // next reconnect makes the second start.
    bridge->pushEvent(R"({"kind":"BridgeDown","reason":"daemon stopped"})");
    until([&] { return !core->isBridgeConnected(); });
    core->reconnect();
    until([&] { return core->isBridgeConnected(); });
    EXPECT_EQ(starts(), 2u);
    EXPECT_TRUE(core->isDaemonRunning());
}

TEST_F(Connection, DownWithoutReason) {
    bridge->connectReplies.push_back("{}");
    core->connectBridge();
    until([&] { return core->isBridgeConnected(); });
    // An event without a reason gets the text of a lost connection, not that of a stopped daemon.
    bridge->pushEvent(R"({"kind":"BridgeDown"})");
    until([&] { return !core->isBridgeConnected(); });
    EXPECT_EQ(core->bridgeDownReason(), QString("daemon connection closed"));
}

TEST_F(Connection, SnapshotWhileAnotherTrackIsFocused) {
    velkor::ui::testing::stateOf(core).setConversationTurns({});
    core->focusTrack("side");
    idle();
    // Taken after idle(), so that whatever focusing the track brings in is not mistaken for an
    // effect of the snapshot.
    const std::size_t before = core->conversationTurns().size();
    core->applySnapshot(json::parse(kSnapshot));
    // The snapshot's conversation goes to "main" although "side" is focused; the rows on show must
    // keep their count.
    EXPECT_EQ(core->conversationsByTrack().value("main").size(), 1u);
    EXPECT_EQ(core->conversationTurns().size(), before);
    EXPECT_EQ(core->currentTurnText(), "");
}

TEST_F(Connection, SnapshotMirrorsOnlyAStreamingLastTurn) {
    struct Case {
        const char* status;
        const char* text;
        const char* reasoning;
    };
    for (const Case& c : {Case{"complete", "", ""}, Case{"aborted", "", ""}, Case{"streaming", "part", "why"}}) {
        SCOPED_TRACE(c.status);
        // Old text is set before each case, so the empty results prove that the snapshot clears
        // the mirror rather than just leaving it alone.
        velkor::ui::testing::stateOf(core).setCurrentTurnText("left over from before");
        velkor::ui::testing::stateOf(core).setCurrentTurnReasoning("old");
        json snapshot = {{"conversation", json::array({{{"turn_id", std::string("t-") + c.status}, {"role", "assistant"}, {"content", "part"},
                                                        {"reasoning", "why"}, {"status", c.status}}})}};
        core->applySnapshot(snapshot);
        // Each case brings a different turn id, such as t-aborted after t-complete, yet one row is
        // left: a snapshot replaces the conversation and does not add to it.
        EXPECT_EQ(core->conversationTurns().size(), 1u);
        EXPECT_EQ(core->currentTurnText(), c.text);
        EXPECT_EQ(core->currentTurnReasoning(), c.reasoning);
    }
}

TEST_F(Connection, StopDaemon) {
    // Nothing has been started yet, and the bridge is still asked to stop.
    core->stopDaemon();
    EXPECT_EQ(bridge->callsNamed("stopDaemon").size(), 1u);
    core->startDaemon();
    // Checked without a wait: the flag follows startDaemon and stopDaemon directly, not an event
    // from the bridge.
    EXPECT_TRUE(core->isDaemonRunning());
    core->stopDaemon();
    EXPECT_FALSE(core->isDaemonRunning());
    EXPECT_EQ(bridge->callsNamed("startDaemonAsync")[0].args[1], options.dbPath.toStdString());
}

// STOP DAEMON takes the bridge down with it, whatever the loop's last pull brings (here an event
// from before the stop, after which the loop ends unheard): the command bar and the popover agree.
TEST_F(Connection, AStoppedDaemonTakesTheBridgeDown) {
    bridge->connectReplies.push_back("{}");
    core->connectBridge();
    until([&] { return core->isBridgeConnected(); });
    ASSERT_TRUE(core->isOnline());
    core->stopDaemon();
    // No event has come in since the stop, so these three values must be set by stopDaemon itself.
    EXPECT_FALSE(core->isDaemonRunning());
    EXPECT_FALSE(core->isBridgeConnected());
    EXPECT_EQ(core->bridgeDownReason(), QString("daemon stopped"));
    // Gives the loop's last pull something to return. The event is still applied, as the tick
    // shows, but it must not bring the bridge back up, and the loop ends after it.
    bridge->pushEvent(R"({"kind":"TaskMutated","event_seq":1})");
    until([&] { return core->taskMutationTick() == 1; });
    idle();
    EXPECT_FALSE(core->isBridgeConnected());
    EXPECT_FALSE(core->isEventLoopRunning());

    // Started again, it is connected to again.
    core->startDaemon();
    core->reconnect();
    until([&] { return core->isBridgeConnected(); });
    // The "daemon stopped" left by the stop must go on connecting again, or the operator would see
    // a reason for a bridge that is up.
    EXPECT_FALSE(core->bridgeDownReason());
    EXPECT_TRUE(core->isOnline());
}

}  // namespace
}  // namespace velkor::ui
