#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QSettings>
#include <QSignalSpy>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

class Reducer : public ModelTest {};

TEST_F(Reducer, UnhandledKindIsLoggedAndMovesTheWatermark) {
    feed(R"({"kind":"ToolExecRejected","event_seq":7,"turn_id":"t","tool_use_id":"u","reason":"not_armed"})");
    EXPECT_EQ(core->events().size(), 1u);
    EXPECT_EQ(core->lastEventSeq(), 7);
    EXPECT_EQ(QSettings(options.settingsFile, QSettings::IniFormat).value(VelkorCore::kWatermarkKey).toLongLong(), 7);
    EXPECT_FALSE(core->lastAutosaveAt());
    feed(R"({"kind":"TextDelta","turn_id":"t","offset":0,"text":"x"})");
    EXPECT_EQ(core->lastEventSeq(), 7);
}

TEST_F(Reducer, WatermarkNeverMovesBackAndReplaysAreDropped) {
    feed(R"({"kind":"TaskMutated","event_seq":10})");
    feed(R"({"kind":"TaskMutated","event_seq":4})");
    EXPECT_EQ(core->lastEventSeq(), 10);
    EXPECT_EQ(core->taskMutationTick(), 1);
    EXPECT_EQ(core->events().size(), 1u);
}

TEST_F(Reducer, AutosaveKinds) {
    feed(R"({"kind":"BudgetChanged","event_seq":1,"vendor_id":"v","budget":{}})");
    feed(R"({"kind":"TrackChanged","event_seq":2,"track":null})");
    EXPECT_FALSE(core->lastAutosaveAt());
    feed(R"({"kind":"WireAppended","event_seq":3,"entry":{"method":"m","status":"s","ms":1,"ts":"t"}})");
    EXPECT_TRUE(core->lastAutosaveAt());
}

TEST_F(Reducer, StreamingTurnOnFocusedTrack) {
    QSignalSpy textChanged(core.get(), &VelkorCore::currentTurnTextChanged);
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"openai","model":"m","ts":"x"})");
    EXPECT_EQ(core->streamingTurnByTrack().value("main"), "t1");
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"Hel"})");
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":3,"text":"lo"})");
    feed(R"({"kind":"ReasoningDelta","turn_id":"t1","offset":0,"text":"think"})");
    EXPECT_EQ(core->currentTurnText(), "Hello");
    EXPECT_GT(textChanged.count(), 1);
    EXPECT_NEAR(core->vuLevels().value("openai"), MixerStore::kAnswering + 2.0 / MixerStore::kFullScaleBytes, 1e-12);
    feed(R"({"kind":"TurnCompleted","event_seq":2,"turn_id":"t1","content":null,"usage_in":3,"usage_out":5})");
    ASSERT_EQ(core->conversationTurns().size(), 1u);
    const auto& row = core->conversationTurns()[0];
    EXPECT_EQ(row.content, "Hello");
    EXPECT_EQ(row.reasoning, "think");
    EXPECT_EQ(row.status, "complete");
    EXPECT_EQ(row.usageIn, 3);
    EXPECT_EQ(row.usageOut, 5);
    EXPECT_EQ(core->currentTurnText(), "");
    EXPECT_FALSE(core->streamingTurnByTrack().contains("main"));
    EXPECT_TRUE(core->unseenTracks().isEmpty());
}

TEST_F(Reducer, TurnOnOtherTrackStaysOffTheConsole) {
    velkor::ui::testing::stateOf(core).setCurrentTurnText("mine");
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t2","conversation_id":"side","vendor_id":"v"})");
    feed(R"({"kind":"TextDelta","turn_id":"t2","offset":0,"text":"other"})");
    feed(R"({"kind":"TurnSnapshot","turn_id":"t2","partial_text":"other","partial_reasoning":"r"})");
    EXPECT_EQ(core->currentTurnText(), "mine");
    feed(R"({"kind":"TurnCompleted","event_seq":2,"turn_id":"t2"})");
    EXPECT_EQ(core->conversationsByTrack().value("side").at(0).content, "");
    EXPECT_TRUE(core->unseenTracks().contains("side"));
    EXPECT_TRUE(core->conversationTurns().empty());
    // A snapshot of the focused track's turn does replace its console; one of a turn of no known
    // track leaves it alone.
    feed(R"({"kind":"TurnSnapshot","turn_id":"unknown","partial_text":"not mine"})");
    EXPECT_EQ(core->currentTurnText(), "mine");
    feed(R"({"kind":"TurnStarted","event_seq":3,"turn_id":"m1","conversation_id":"main","vendor_id":"v"})");
    feed(R"({"kind":"TurnSnapshot","turn_id":"m1","partial_text":"p"})");
    EXPECT_EQ(core->currentTurnText(), "p");
    EXPECT_EQ(core->currentTurnReasoning(), "");
}

TEST_F(Reducer, RecordedStreamReplayedTwiceAddsNoDuplicateRows) {
    const std::vector<std::string> stream = {
        R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"v"})",
        R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"a"})",
        R"({"kind":"ToolUse","event_seq":2,"turn_id":"t1","tool_use_id":"u1","tool_name":"run_shell_command","input":{"command":"ls -la"}})",
        R"({"kind":"ToolResult","event_seq":3,"turn_id":"t1","tool_use_id":"u1"})",
        R"({"kind":"TurnCompleted","event_seq":4,"turn_id":"t1","content":"done"})",
        R"({"kind":"WireAppended","event_seq":5,"entry":{"method":"llm.send","status":"completed","ms":3,"ts":"t"}})",
    };
    for (const auto& e : stream) feed(e);
    // The replay carries sequence numbers at or below the watermark and is dropped whole.
    for (const auto& e : stream) feed(e);
    ASSERT_EQ(core->conversationTurns().size(), 2u);
    EXPECT_EQ(core->conversationTurns()[0].content, "\u25B8 run_shell_command: ls -la");
    EXPECT_EQ(core->conversationTurns()[1].content, "done");
    EXPECT_EQ(core->wireLog().size(), 1u);

    // Same rows arriving without sequence numbers (they are matched by turn).
    VelkorCore fresh(bridge, options);
    auto start = decodeHarnessEvent(std::string(R"({"kind":"TurnStarted","turn_id":"t1","conversation_id":"main"})"));
    fresh.handleHarnessEvent(*start, "{}");
    for (int round = 0; round < 2; ++round) {
        auto p = decodeHarnessEvent(std::string(R"({"kind":"TurnCompleted","turn_id":"t1","content":"done"})"));
        fresh.handleHarnessEvent(*p, "{}");
    }
    EXPECT_EQ(fresh.conversationTurns().size(), 1u);
}

TEST_F(Reducer, PiecesOfAnEndedTurnAreDropped) {
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"v"})");
    feed(R"({"kind":"TurnCompleted","event_seq":2,"turn_id":"t1","content":"one two three"})");
    // Pieces still on the bus when the stored row was handed over.
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":4,"text":"two three"})");
    feed(R"({"kind":"ReasoningDelta","turn_id":"t1","offset":0,"text":"r"})");
    feed(R"({"kind":"TurnSnapshot","turn_id":"t1","partial_text":"one two","partial_reasoning":"r"})");
    EXPECT_EQ(core->currentTurnText(), "");
    EXPECT_EQ(core->currentTurnReasoning(), "");
    ASSERT_EQ(core->conversationTurns().size(), 1u);
    EXPECT_EQ(core->conversationTurns()[0].content, "one two three");
}

TEST_F(Reducer, ReplayedEndingsKeepTheTimesOfStoredRows) {
    core->applySnapshot(json::parse(R"({"conversation":[
        {"turn_id":"a","role":"assistant","content":"x","status":"complete","created_ts":"2026-01-02T07:31:00Z"},
        {"turn_id":"b","role":"assistant","content":"","status":"aborted","created_ts":"2026-01-02T07:32:00Z"}]})"));
    ASSERT_EQ(core->conversationTurns().size(), 2u);
    feed(R"({"kind":"TurnCompleted","event_seq":1,"turn_id":"a","content":"x"})");
    feed(R"({"kind":"TurnAborted","event_seq":2,"turn_id":"b","partial_text":"","reason":"vendor unreachable"})");
    ASSERT_EQ(core->conversationTurns().size(), 2u);
    EXPECT_EQ(core->conversationTurns()[0].createdTs, "2026-01-02T07:31:00Z");
    EXPECT_EQ(core->conversationTurns()[1].createdTs, "2026-01-02T07:32:00Z");
    // An aborted turn carries why it ended.
    EXPECT_EQ(core->conversationTurns()[1].reason, "vendor unreachable");
}

TEST_F(Reducer, ToolUseProposalLifecycle) {
    feed(R"({"kind":"TurnStarted","turn_id":"t","conversation_id":"main","vendor_id":"v"})");
    feed(R"({"kind":"ToolUse","event_seq":1,"turn_id":"t","tool_use_id":"u1","tool_name":"run_shell_command"})");
    ASSERT_TRUE(core->pendingToolUse());
    EXPECT_EQ(core->conversationTurns().back().content, "\u25B8 run_shell_command");
    feed(R"({"kind":"ToolResult","event_seq":2,"turn_id":"t","tool_use_id":"other"})");
    EXPECT_TRUE(core->pendingToolUse());
    feed(R"({"kind":"ToolResult","event_seq":3,"turn_id":"t","tool_use_id":"u1"})");
    EXPECT_FALSE(core->pendingToolUse());
    // The same proposal replayed (its result already known) is not offered again.
    auto replay = decodeHarnessEvent(std::string(R"({"kind":"ToolUse","turn_id":"t","tool_use_id":"u1","tool_name":"x"})"));
    core->handleHarnessEvent(*replay, "{}");
    EXPECT_FALSE(core->pendingToolUse());
}

TEST_F(Reducer, ActiveTurnClearedAtItsEnd) {
    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t5"));
    feed(R"({"kind":"TurnStarted","turn_id":"t5","conversation_id":"main","vendor_id":"v"})");
    feed(R"({"kind":"TurnAborted","event_seq":1,"turn_id":"other","partial_text":"x"})");
    EXPECT_EQ(core->activeTurnId(), QString("t5"));
    feed(R"({"kind":"TurnAborted","event_seq":2,"turn_id":"t5","reason":"operator"})");
    EXPECT_FALSE(core->activeTurnId());
    EXPECT_EQ(core->conversationTurns().back().status, "aborted");
}

// A stream the core holds back while its checkpoints cannot be written (a full disk) says why
// until its text moves on again.
TEST_F(Reducer, AStalledStreamIsANoticeUntilItsTextMovesOn) {
    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t1"));
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"deepseek","model":"m","ts":"x"})");
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"Once "})");
    const QString why("Failed to save the answer so far (the rest is shown once it is saved; retrying): "
                      "Failed to append turn_checkpoint part: database or disk is full");
    feed(QString(R"({"kind":"TurnEndDelayed","turn_id":"t1","reason":"%1"})").arg(why).toStdString());
    EXPECT_EQ(core->endingDelay(), why);
    // Another turn's text says nothing of this one's stall.
    feed(R"({"kind":"TextDelta","turn_id":"o1","offset":0,"text":"elsewhere"})");
    EXPECT_EQ(core->endingDelay(), why);
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":5,"text":"upon"})");
    EXPECT_FALSE(core->endingDelay());
    EXPECT_EQ(core->activeTurnId(), QString("t1"));
}

// While the core retries writing an ending, the console says why and the turn is not over; an
// answer the vendor cut at its token limit keeps that reason.
TEST_F(Reducer, ADelayedEndingIsANoticeAndACutAnswerKeepsItsReason) {
    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t1"));
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"deepseek","model":"m","ts":"x"})");
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"Once upon"})");
    feed(R"({"kind":"TurnEndDelayed","turn_id":"t1","reason":"Failed to record the end of the turn: database or disk is full"})");
    EXPECT_EQ(core->endingDelay(), QString("Failed to record the end of the turn: database or disk is full"));
    EXPECT_EQ(core->activeTurnId(), QString("t1"));
    EXPECT_TRUE(core->conversationTurns().empty());
    // A notice for a turn of another track is not this console's.
    feed(R"({"kind":"TurnStarted","event_seq":2,"turn_id":"o1","conversation_id":"other","vendor_id":"deepseek","model":"m","ts":"x"})");
    feed(R"({"kind":"TurnEndDelayed","turn_id":"o1","reason":"elsewhere"})");
    EXPECT_EQ(core->endingDelay(), QString("Failed to record the end of the turn: database or disk is full"));

    feed(R"({"kind":"TurnCompleted","event_seq":3,"turn_id":"t1","content":"Once upon","usage_in":3,"usage_out":512,"finish_reason":"length"})");
    EXPECT_FALSE(core->endingDelay());
    EXPECT_FALSE(core->activeTurnId());
    ASSERT_EQ(core->conversationTurns().size(), 1u);
    EXPECT_EQ(core->conversationTurns()[0].finishReason, "length");
    // A late notice for an ended turn is dropped.
    feed(R"({"kind":"TurnEndDelayed","turn_id":"t1","reason":"late"})");
    EXPECT_FALSE(core->endingDelay());
}

// A turn that only proposed a command is one row; one that also answered keeps its answer.
TEST_F(Reducer, AProposalWithoutTextIsOneRow) {
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t","conversation_id":"main","vendor_id":"fake","model":"","ts":"x"})");
    feed(R"({"kind":"ToolUse","event_seq":2,"turn_id":"t","tool_use_id":"u1","tool_name":"run_shell_command","input":{"command":"ls"}})");
    feed(R"({"kind":"TurnCompleted","event_seq":3,"turn_id":"t","content":"","usage_in":0,"usage_out":0})");
    ASSERT_EQ(core->conversationTurns().size(), 1u);
    EXPECT_EQ(core->conversationTurns()[0].status, "tool_use");
    EXPECT_EQ(core->conversationTurns()[0].content, "\u25B8 run_shell_command: ls");

    feed(R"({"kind":"TurnStarted","event_seq":4,"turn_id":"t2","conversation_id":"main","vendor_id":"fake","model":"","ts":"x"})");
    feed(R"({"kind":"ToolUse","event_seq":5,"turn_id":"t2","tool_use_id":"u2","tool_name":"run_shell_command","input":{"command":"pwd"}})");
    feed(R"({"kind":"TurnCompleted","event_seq":6,"turn_id":"t2","content":"Let me look first.","usage_in":1,"usage_out":2})");
    ASSERT_EQ(core->conversationTurns().size(), 3u);
    EXPECT_EQ(core->conversationTurns()[2].content, "Let me look first.");
}

// A turn the operator stopped, or that a restart found unfinished, is "aborted"; one that ended
// on an error is "error" (as the ledger and the wire log say) and keeps its cause.
TEST_F(Reducer, AnErrorEndingIsAnErrorWithItsCause) {
    struct Case {
        const char* reason;  // null: the event gives none
        const char* status;
    };
    const Case cases[] = {{"operator", "aborted"},
                          {"daemon restart", "aborted"},
                          {nullptr, "aborted"},
                          {"authentication failed: No token - use velkor.vault.set", "error"},
                          {"vendor stream closed without a final event", "error"}};
    int seq = 0;
    for (const auto& c : cases) {
        const std::string turn = "t" + std::to_string(seq + 1);
        feedJson({{"kind", "TurnStarted"}, {"turn_id", turn}, {"conversation_id", "main"}, {"vendor_id", "v"}});
        json e{{"kind", "TurnAborted"}, {"event_seq", ++seq}, {"turn_id", turn}, {"partial_text", ""}};
        if (c.reason) e["reason"] = c.reason;
        feedJson(e);
        const ConversationTurn& row = core->conversationTurns().back();
        EXPECT_EQ(row.status, c.status) << (c.reason ? c.reason : "no reason");
        EXPECT_EQ(row.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    }
}

// The rows of one turn as the window shows them: the track's, the console's mirror and the
// console's item model agree, and no card is left saying the turn streams once it has ended.
struct Card {
    std::string status;
    std::string content;
    bool operator==(const Card&) const = default;
};
std::vector<Card> cardsOf(const TurnList& rows, const std::string& turnId) {
    std::vector<Card> out;
    for (const auto& t : rows)
        if (t.turnId == turnId) out.push_back({t.status, t.content});
    return out;
}

// A turn on "main" (prompt "u1", answer "t1"), learnt in each way the window learns of turns:
// live events only; a connect whose stored rows were read while the turn streamed, its start
// before the watermark or replayed after it; a reconnect of the bridge after the ending, whose
// stored rows say how the turn ended; and a stored list read while it streamed that arrives after
// the window saw the ending; and a connect after a restart, which knows the turn only by its
// stored rows. Whichever way, the turn is the same cards, showing how it ended.
TEST_F(Reducer, OneCardPerTurnWhicheverWayTheWindowLearntOfIt) {
    struct Ending {
        const char* name;
        std::vector<json> events;  // after the start
        json storedRow;            // the answer's row the core keeps once it ended
        std::vector<Card> cards;
    };
    const json proposal = {{"kind", "ToolUse"}, {"turn_id", "t1"}, {"tool_use_id", "u"}, {"tool_name", "run_shell_command"},
                           {"input", {{"command", "ls"}}}};
    auto completed = [](const char* text) {
        return json{{"kind", "TurnCompleted"}, {"turn_id", "t1"}, {"content", text}, {"usage_in", 0}, {"usage_out", 0}};
    };
    auto stored = [&](const char* status, const char* text) {
        json row = {{"turn_id", "t1"}, {"role", "assistant"}, {"content", text}, {"status", status},
                    {"created_ts", "2026-03-01T10:00:00Z"}};
        // The core gives a proposal's row the proposal its ToolUse stored.
        if (std::string_view(status) == "tool_use")
            row["proposal"] = {{"tool_use_id", "u"}, {"tool_name", "run_shell_command"}, {"input", proposal["input"]}};
        return row;
    };
    const std::vector<Ending> endings = {
        {"a proposal alone", {proposal, completed("")}, stored("tool_use", ""), {{"tool_use", "\u25B8 run_shell_command: ls"}}},
        {"a proposal after text",
         {proposal, completed("Let me look.")},
         stored("tool_use", "Let me look."),
         {{"tool_use", "\u25B8 run_shell_command: ls"}, {"complete", "Let me look."}}},
        {"an answer", {completed("Hello.")}, stored("complete", "Hello."), {{"complete", "Hello."}}},
        {"a stop",
         {json{{"kind", "TurnAborted"}, {"turn_id", "t1"}, {"partial_text", "Hel"}, {"reason", "operator"}}},
         stored("aborted", "Hel"),
         {{"aborted", "Hel"}}},
    };
    const json prompt = {{"turn_id", "u1"}, {"role", "user"}, {"content", "list it"}, {"status", "complete"},
                         {"created_ts", "2026-03-01T10:00:00Z"}};
    const json start = {{"kind", "TurnStarted"}, {"turn_id", "t1"}, {"conversation_id", "main"}, {"vendor_id", "deepseek"},
                        {"model", "m"}, {"ts", "2026-03-01T10:00:00Z"}};
    enum class Way {
        live,
        connectWhileStreaming,
        connectWithTheStartReplayed,
        reconnectAfterTheEnd,
        staleListAfterTheEnd,
        connectAfterARestart
    };
    const std::pair<Way, const char*> ways[] = {{Way::live, "live"},
                                                {Way::connectWhileStreaming, "connect while it streams"},
                                                {Way::connectWithTheStartReplayed, "connect, its start replayed"},
                                                {Way::reconnectAfterTheEnd, "reconnect after the end"},
                                                {Way::staleListAfterTheEnd, "list read while it streamed, after the end"},
                                                {Way::connectAfterARestart, "connect after a restart"}};
    int windows = 0;
    for (const auto& ending : endings) {
        for (const auto& [way, wayName] : ways) {
            SCOPED_TRACE(std::string(ending.name) + ", " + wayName);
            bridge->repliesFor["velkor.conversation.get"].clear();
            VelkorCore::Options own = options;  // a watermark of its own
            own.settingsFile = dir.filePath(QString("settings-%1.ini").arg(++windows));
            VelkorCore window(bridge, own);
            qint64 seq = 0;
            auto feedTo = [&](json e) {
                if (e["kind"] != "TextDelta") e["event_seq"] = ++seq;
                const std::string text = e.dump();
                window.handleHarnessEvent(*decodeHarnessEvent(text), text);
            };
            auto snapshot = [&](const json& answer) {
                window.applySnapshot(json{{"conversation", json::array({prompt, answer})}});
            };
            const json streaming = stored("streaming", "");
            switch (way) {
                case Way::connectAfterARestart: snapshot(ending.storedRow); break;
                case Way::live: feedTo(start); break;
                case Way::connectWhileStreaming: snapshot(streaming); break;
                case Way::connectWithTheStartReplayed:
                    snapshot(streaming);
                    feedTo(start);
                    break;
                default: feedTo(start);
            }
            if (way != Way::connectAfterARestart) {
                feedTo({{"kind", "TextDelta"}, {"turn_id", "t1"}, {"offset", 0}, {"text", "Hel"}});
                for (const auto& e : ending.events) feedTo(e);
            }
            if (way == Way::reconnectAfterTheEnd) snapshot(ending.storedRow);
            if (way == Way::staleListAfterTheEnd) snapshot(streaming);
            QCoreApplication::processEvents();

            EXPECT_EQ(cardsOf(window.conversationsByTrack().value("main"), "t1"), ending.cards);
            EXPECT_EQ(cardsOf(window.conversationTurns(), "t1"), ending.cards);
            const ConversationModel& model = *window.conversationModel();
            std::vector<Card> shown;
            for (int i = 0; i < model.size(); ++i)
                if (model.row(i).turn.turnId == "t1") shown.push_back({model.row(i).turn.status, model.row(i).turn.content});
            EXPECT_EQ(shown, ending.cards);
            EXPECT_FALSE(window.streamingTurnByTrack().contains("main"));
        }
    }
}

// After a restart the window's watermark is past the start of a turn that was streaming on
// another track; the restart's ending of it is replayed. It is shown in its own track, from the
// core's rows when that track is read, and never in another track's conversation or console.
TEST_F(Reducer, AReplayedEndingOfAnUnseenTurnStaysInItsOwnTrack) {
    core->applySnapshot(json::parse(R"({"conversation":[
        {"turn_id":"m0","role":"assistant","content":"main's own","status":"complete","created_ts":"2026-03-01T09:00:00Z"}]})"));
    const TurnList mainBefore = core->conversationTurns();
    feed(R"({"kind":"TurnSnapshot","turn_id":"k1","partial_text":"half of it","partial_reasoning":""})");
    feed(R"({"kind":"ToolUse","event_seq":40,"turn_id":"k0","tool_use_id":"u0","tool_name":"run_shell_command","input":{"command":"ls"}})");
    feed(R"({"kind":"TurnAborted","event_seq":41,"turn_id":"k1","partial_text":"half of it","reason":"daemon restart"})");
    EXPECT_EQ(core->conversationTurns(), mainBefore);
    EXPECT_EQ(core->conversationsByTrack().value("main"), mainBefore);
    EXPECT_EQ(core->currentTurnText(), "");
    EXPECT_FALSE(core->unseenTracks().contains("main"));
    EXPECT_EQ(core->trackIdForTurn(std::string("k1")), std::nullopt);

    // The track is read when the operator opens it: its prompt and its answer as the core keeps
    // them, the cause with it.
    bridge->repliesFor["velkor.conversation.get"].push_back(R"({"jsonrpc":"2.0","id":"x","result":[
        {"turn_id":"ku","role":"user","content":"go on","status":"complete","created_ts":"2026-03-01T10:00:00Z"},
        {"turn_id":"k1","role":"assistant","content":"half of it","status":"aborted","reason":"daemon restart",
         "created_ts":"2026-03-01T10:00:00Z"}]})");
    core->focusTrack("killed");
    idle();
    ASSERT_EQ(core->conversationTurns().size(), 2u);
    EXPECT_EQ(core->conversationTurns()[0].content, "go on");
    EXPECT_EQ(core->conversationTurns()[1].content, "half of it");
    EXPECT_EQ(core->conversationTurns()[1].reason, "daemon restart");
    EXPECT_EQ(sentParams(0)["conversation_id"], "killed");

    // A turn of a track the window holds rows of is found by them, though its start was not seen.
    feed(R"({"kind":"TurnCompleted","event_seq":42,"turn_id":"m0","content":"main's own, settled"})");
    EXPECT_EQ(core->conversationsByTrack().value("main").back().content, "main's own, settled");
    EXPECT_EQ(core->conversationTurns().size(), 2u);
}

// A track that so far holds only the turns that came live (sent from the socket, fired by a
// trigger) is read whole when it is opened; the rows it held in a later state than the stored
// list stay as the window knew them.
TEST_F(Reducer, ATrackHoldingOnlyLiveTurnsIsReadWholeWhenOpened) {
    core->applySnapshot(json{{"conversation", json::array()}});
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"s2","conversation_id":"side","vendor_id":"v"})");
    feed(R"({"kind":"ToolUse","event_seq":2,"turn_id":"s2","tool_use_id":"u","tool_name":"run_shell_command","input":{"command":"pwd"}})");
    feed(R"({"kind":"TurnCompleted","event_seq":3,"turn_id":"s2","content":""})");
    idle();
    ASSERT_EQ(core->conversationsByTrack().value("side").size(), 1u);
    const std::size_t before = sentCount();
    bridge->repliesFor["velkor.conversation.get"].push_back(R"({"jsonrpc":"2.0","id":"x","result":[
        {"turn_id":"s1","role":"assistant","content":"older answer","status":"complete","created_ts":"2026-03-01T09:00:00Z"},
        {"turn_id":"s2","role":"assistant","content":"","status":"tool_use","created_ts":"2026-03-01T10:00:00Z"}]})");
    core->focusTrack("side");
    idle();
    EXPECT_EQ(sentCount(), before + 1);
    EXPECT_EQ(cardsOf(core->conversationTurns(), "s1"), (std::vector<Card>{{"complete", "older answer"}}));
    EXPECT_EQ(cardsOf(core->conversationTurns(), "s2"), (std::vector<Card>{{"tool_use", "\u25B8 run_shell_command: pwd"}}));
    // Once read, opening it again reads nothing more.
    core->focusTrack("main");
    core->focusTrack("side");
    idle();
    EXPECT_EQ(sentCount(), before + 1);
}

TEST_F(Reducer, TracksSortedAndAutonomyApplied) {
    auto track = [](const char* id, int pos) {
        return json{{"kind", "TrackChanged"}, {"track", {{"track_id", id}, {"name", id}, {"vendor_id", "v"}, {"position", pos}, {"armed", false}}}};
    };
    feedJson(track("b", 2));
    feedJson(track("c", 1));
    feedJson(track("a", 1));
    ASSERT_EQ(core->tracks().size(), 3u);
    EXPECT_EQ(core->tracks()[0].trackId, "a");
    EXPECT_EQ(core->tracks()[1].trackId, "c");
    EXPECT_EQ(core->tracks()[2].trackId, "b");
    feedJson(track("b", 0));
    EXPECT_EQ(core->tracks()[0].trackId, "b");
    feed(R"({"kind":"AutonomyChanged","track_id":"c","autonomy":{"grant_id":"g","charge_max":3,"charge_used":0,"expires_ts":"x"}})");
    EXPECT_TRUE(core->tracks()[2].autonomyArmed);
    feed(R"({"kind":"AutonomyChanged","track_id":"c","autonomy":null})");
    EXPECT_FALSE(core->tracks()[2].autonomyArmed);
    EXPECT_FALSE(core->tracks()[2].autonomy);
}

TEST_F(Reducer, BudgetAndRejection) {
    MixerVendorModel strip;
    strip.vendorId = "v";
    strip.budget.muted = true;
    strip.budget.maxTokensDay = 100;
    velkor::ui::testing::stateOf(core).setMixerVendors({strip});
    feed(R"({"kind":"BudgetChanged","vendor_id":"v","budget":{"max_tokens_day":null}})");
    EXPECT_FALSE(core->mixerVendors()[0].budget.muted);
    EXPECT_FALSE(core->mixerVendors()[0].budget.maxTokensDay);
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"},"id":"1"})");
    feed(R"({"kind":"SendRejected","vendor_id":"nostrip","conversation_id":"main","reason":"budget"})");
    EXPECT_TRUE(core->rejectionFlash().contains("nostrip"));
    EXPECT_TRUE(core->rejectionFlashByTrack().contains("main"));
    idle();
    EXPECT_EQ(sentMethod(0), "velkor.mixer.get");
}

TEST_F(Reducer, TriggersAndConnectors) {
    feed(R"({"kind":"TriggerFired","trigger_id":"x","track_id":"side","turn_id":"t7","grant_id":"g"})");
    EXPECT_TRUE(core->triggerFiredTurnIds().contains("t7"));
    EXPECT_EQ(core->trackIdForTurn(std::string("t7")), "side");
    feed(R"({"kind":"TriggerSkipped","trigger_id":"x","track_id":"side"})");
    EXPECT_EQ(core->triggerSkipReason().value("side"), "skipped");
    feed(R"({"kind":"ConnectorHealth","connector_id":"c","health":"ok"})");
    EXPECT_EQ(core->connectorHealthUpdates().value("c"), "ok");
    feed(R"({"kind":"AtlasChanged","atlas":{"sections":[1]}})");
    EXPECT_EQ(core->atlasJson(), R"({"sections":[1]})");
    idle();
    EXPECT_EQ(sentCount(), 2u);  // two trigger refreshes
}

TEST_F(Reducer, LogsAreBounded) {
    for (std::size_t i = 0; i < VelkorCore::kEventLogCapacity + 10; ++i) {
        feedJson(json{{"kind", "WireAppended"}, {"event_seq", i + 1},
                  {"entry", {{"method", "m"}, {"status", "s"}, {"ms", 1}, {"ts", std::to_string(i)}}}});
    }
    EXPECT_EQ(core->events().size(), VelkorCore::kEventLogCapacity);
    EXPECT_EQ(core->events().back().eventSeq, static_cast<std::int64_t>(VelkorCore::kEventLogCapacity + 10));
    EXPECT_EQ(core->wireLog().size(), VelkorCore::kWireLogCapacity);
    EXPECT_EQ(core->wireLog().front().ts, std::to_string(VelkorCore::kEventLogCapacity + 9));
}

TEST_F(Reducer, MeterDecay) {
    QSignalSpy changed(core.get(), &VelkorCore::vuLevelsChanged);
    core->decayVu();
    EXPECT_EQ(changed.count(), 0);
    core->bumpVu("v", 400);
    EXPECT_DOUBLE_EQ(core->vuLevels().value("v"), 1.0);
    int steps = 0;
    while (core->vuLevels().contains("v")) {
        core->decayVu();
        ++steps;
    }
    EXPECT_EQ(steps, 15);
    // A vendor that answers at all shows; the meter adds what streams in, an empty piece nothing.
    core->bumpVu("w", 18);
    EXPECT_DOUBLE_EQ(core->vuLevels().value("w"), MixerStore::kAnswering);
    core->bumpVu("w", 0);
    EXPECT_DOUBLE_EQ(core->vuLevels().value("w"), MixerStore::kAnswering);
    core->bumpVu("w", 90);
    EXPECT_DOUBLE_EQ(core->vuLevels().value("w"), MixerStore::kAnswering + 0.5);
    core->bumpVu("idle", 0);
    EXPECT_DOUBLE_EQ(core->vuLevels().value("idle"), 0.0);
}

}  // namespace
}  // namespace velkor::ui
