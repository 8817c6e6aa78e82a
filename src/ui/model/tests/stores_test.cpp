// Each store fed events through the reducer, as the event loop feeds them: what it holds after
// them, what its item model tells a view (checked by QAbstractItemModelTester and followed by a
// view's copy), and that each change of a published value is announced and reported once.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"
#include "support/ui/row_follower.hpp"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>

#include <thread>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::Follower;
using testing::ModelTest;
using Tester = QAbstractItemModelTester;

class Stores : public ModelTest {
protected:
    json turnStarted(const std::string& turn, const std::string& track, std::int64_t seq) {
        return {{"kind", "TurnStarted"}, {"event_seq", seq}, {"turn_id", turn}, {"conversation_id", track},
                {"vendor_id", "openai"}};
    }
    json delta(const std::string& turn, const std::string& text) {
        return {{"kind", "TextDelta"}, {"turn_id", turn}, {"offset", 0}, {"text", text}};
    }
    json completed(const std::string& turn, std::int64_t seq, const std::string& content) {
        return {{"kind", "TurnCompleted"}, {"event_seq", seq}, {"turn_id", turn}, {"content", content},
                {"usage_in", 1}, {"usage_out", 2}};
    }
    json wire(const std::string& turn, std::int64_t seq, const std::string& status) {
        return {{"kind", "WireAppended"},
                {"event_seq", seq},
                {"entry", {{"turn_id", turn}, {"method", "velkor.llm.send"}, {"vendor_id", "openai"},
                           {"status", status}, {"ms", seq}, {"ts", std::to_string(seq)}}}};
    }
};

// Every kind the interface knows decodes to its own type; another kind is logged only; a text that
// does not read is a failure, not an event.
TEST(UiEvents, EachKindDecodesToItsTypeOnce) {
    struct Case {
        const char* text;
        std::size_t alternative;
    };
    const Case cases[] = {
        {R"({"kind":"TurnStarted","turn_id":"t"})", UiEventBody(events::TurnStarted{}).index()},
        {R"({"kind":"TextDelta","turn_id":"t","text":"x"})", UiEventBody(events::TextDelta{}).index()},
        {R"({"kind":"ToolUse","turn_id":"t","tool_use_id":"u","tool_name":"n","input":{"command":"ls"}})",
         UiEventBody(events::ToolUse{}).index()},
        {R"({"kind":"BudgetChanged","vendor_id":"v","budget":{"muted":true}})", UiEventBody(events::BudgetChanged{}).index()},
        {R"({"kind":"BridgeDown","reason":"daemon stopped"})", UiEventBody(events::BridgeDown{}).index()},
        {R"({"kind":"SomethingNew","turn_id":"t"})", UiEventBody(events::Other{}).index()},
    };
    for (const auto& c : cases) {
        auto e = decodeUiEvent(c.text);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->body.index(), c.alternative) << c.text;
    }
    auto tool = decodeUiEvent(R"({"kind":"ToolUse","turn_id":"t","tool_use_id":"u","tool_name":"n","input":{"command":"ls"}})");
    ASSERT_TRUE(std::get<events::ToolUse>(tool->body).proposal);
    EXPECT_EQ(std::get<events::ToolUse>(tool->body).proposal->command, "ls");
    // The texts travel in the kind's type; the record the log keeps has none.
    auto text = decodeUiEvent(R"({"kind":"TextDelta","turn_id":"t","text":"piece"})");
    EXPECT_EQ(std::get<events::TextDelta>(text->body).text, "piece");
    EXPECT_FALSE(text->record.text);
    auto budget = decodeUiEvent(R"({"kind":"BudgetChanged","vendor_id":"v","budget":{"muted":true,"max_tokens_day":null}})");
    const auto& change = std::get<events::BudgetChanged>(budget->body).change;
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->budget.muted);
    EXPECT_FALSE(change->budget.maxTokensDay);
    EXPECT_FALSE(decodeUiEvent("not json"));
    EXPECT_FALSE(decodeUiEvent(R"({"kind":"TextDelta","turn_id":7})"));
    EXPECT_TRUE(decodeUiEvent(R"({"kind":"AtlasChanged","atlas":{"sections":[]}})")->autosaves());
    EXPECT_FALSE(decodeUiEvent(R"({"kind":"TrackChanged","track":null})")->autosaves());
}

TEST_F(Stores, TheTurnStreamFollowsATurnFromItsStartToItsEnd) {
    const TurnStreamStore& stream = core->turnStreamStore();
    Tester tester(stream.wireModel(), Tester::FailureReportingMode::Fatal);
    Follower<WireLogModel> wireRows(stream.wireModel());
    QSignalSpy will(&stream, &Store::aboutToChange);
    QSignalSpy text(&stream, &TurnStreamStore::currentTurnTextChanged);
    QSignalSpy streaming(&stream, &TurnStreamStore::streamingTurnByTrackChanged);
    feedJson(turnStarted("t1", "main", 1));
    EXPECT_EQ(stream.streamingTurnByTrack().value("main"), "t1");
    EXPECT_TRUE(stream.isLive("t1"));
    feedJson(delta("t1", "Hel"));
    feedJson(delta("t1", "lo"));
    EXPECT_EQ(stream.text(), "Hello");
    EXPECT_EQ(text.count(), 2);
    feedJson(wire("t1", 2, "started"));
    feedJson(completed("t1", 3, "Hello"));
    feedJson(wire("t1", 4, "completed"));
    EXPECT_EQ(stream.text(), "");
    EXPECT_TRUE(stream.streamingTurnByTrack().isEmpty());
    EXPECT_EQ(streaming.count(), 2);
    EXPECT_TRUE(stream.hasEnded("t1"));
    EXPECT_FALSE(stream.isLive("t1"));
    // A piece that comes after the end is not shown again.
    feedJson(delta("t1", "late"));
    EXPECT_EQ(stream.text(), "");
    // Two dispatches at the top of the wire log; the log keeps the event records without texts.
    ASSERT_EQ(stream.wireLog().size(), 2u);
    EXPECT_EQ(stream.wireLog().front().status, "completed");
    EXPECT_EQ(wireRows.rows, stream.wireLog());
    EXPECT_EQ(wireRows.resets, 0);
    EXPECT_EQ(stream.wireModel()->turnIndex().latest("t1")->status, "completed");
    ASSERT_EQ(stream.events().size(), 7u);  // the late piece too: every event is logged
    for (const auto& e : stream.events()) EXPECT_FALSE(e.text || e.content) << e.kind;
    EXPECT_GE(will.count(), text.count() + streaming.count());
}

TEST_F(Stores, TheTurnStreamOffersAProposalUntilItsOutcomeIsKnown) {
    const TurnStreamStore& stream = core->turnStreamStore();
    QSignalSpy proposals(&stream, &TurnStreamStore::pendingToolUseChanged);
    const std::string toolUse =
        R"({"kind":"ToolUse","event_seq":1,"turn_id":"t","tool_use_id":"u1","tool_name":"run_shell_command","input":{"command":"ls","cwd":"/tmp"}})";
    feed(toolUse);
    ASSERT_TRUE(stream.pendingToolUse());
    EXPECT_EQ(stream.pendingToolUse()->command, "ls");
    EXPECT_EQ(stream.pendingToolUse()->cwd, "/tmp");
    EXPECT_TRUE(stream.isLive("t"));
    feed(R"({"kind":"ToolResult","event_seq":2,"turn_id":"t","tool_use_id":"u1"})");
    EXPECT_FALSE(stream.pendingToolUse());
    EXPECT_TRUE(stream.isAnswered("u1"));
    // Offered again by a replay without a sequence number: its outcome is known, it stays away.
    auto replay = decodeUiEvent(R"({"kind":"ToolUse","turn_id":"t","tool_use_id":"u1","tool_name":"x"})");
    core->applyEvent(*replay);
    EXPECT_FALSE(stream.pendingToolUse());
    EXPECT_EQ(proposals.count(), 2);
}

TEST_F(Stores, ConversationsKeepEachTrackAndShowTheFocusedOneRowByRow) {
    const ConversationStore& conversations = core->conversationStore();
    ConversationModel* shown = conversations.model();
    Tester tester(shown, Tester::FailureReportingMode::Fatal);
    Follower<ConversationModel> rows(shown);
    QSignalSpy unseen(&conversations, &ConversationStore::unseenTracksChanged);
    std::int64_t seq = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string turn = "m" + std::to_string(i);
        feedJson(turnStarted(turn, "main", ++seq));
        feedJson(completed(turn, ++seq, "answer " + std::to_string(i)));
    }
    feedJson(turnStarted("s0", "side", ++seq));
    feedJson(completed("s0", ++seq, "aside"));
    ASSERT_EQ(conversations.focused().size(), 3u);
    EXPECT_EQ(conversations.byTrack().value("side").size(), 1u);
    EXPECT_TRUE(conversations.unseenTracks().contains("side"));
    EXPECT_EQ(unseen.count(), 1);
    EXPECT_EQ(conversations.turnTrack().value("s0"), "side");
    EXPECT_EQ(conversations.trackOf(std::string("s0")), "side");
    // A turn neither seen start nor held in a track belongs to no track (not to "main").
    EXPECT_EQ(conversations.trackOf(std::string("never-seen")), std::nullopt);
    // Each row came in as one insert at the end, none was reset.
    EXPECT_EQ(rows.inserts, 3);
    EXPECT_EQ(rows.resets, 0);
    ASSERT_EQ(shown->size(), 3);
    EXPECT_EQ(shown->index(2).data(ConversationModel::ContentRole).toString(), "answer 2");
    // A wire entry of one answer's turn is that row's dataChanged.
    const int changedBefore = rows.changedRows;
    feedJson(wire("m1", ++seq, "completed"));
    EXPECT_EQ(rows.changedRows, changedBefore + 1);
    EXPECT_EQ(rows.lastChanged, std::make_pair(1, 1));
    ASSERT_TRUE(shown->row(1).matched);
    EXPECT_EQ(rows.rows, shown->rows());
    // Focusing the side track shows its rows and marks it seen.
    core->focusTrack("side");
    EXPECT_FALSE(conversations.unseenTracks().contains("side"));
    ASSERT_EQ(shown->size(), 1);
    EXPECT_EQ(shown->index(0).data(ConversationModel::TurnIdRole).toString(), "s0");
    EXPECT_EQ(rows.rows, shown->rows());
    EXPECT_EQ(rows.resets, 0);
}

TEST_F(Stores, AFullWindowDropsItsOldestRowAsOneRemoveAndAnOlderPageJoinsItsFront) {
    const ConversationStore& conversations = core->conversationStore();
    ConversationModel* shown = conversations.model();
    Tester tester(shown, Tester::FailureReportingMode::Fatal);
    const int window = int(ConversationStore::kWindow);
    std::int64_t seq = 0;
    // Turns of the focused track, each seen start.
    auto answer = [&](const std::string& turn, const std::string& content) {
        feedJson(turnStarted(turn, "main", ++seq));
        feedJson(completed(turn, ++seq, content));
    };
    for (int i = 0; i < window; ++i) answer("t" + std::to_string(i), "a");
    Follower<ConversationModel> rows(shown);
    answer("t" + std::to_string(window), "newest");
    EXPECT_EQ(shown->size(), window);
    EXPECT_EQ(rows.removes, 1);
    EXPECT_EQ(rows.inserts, 1);
    EXPECT_EQ(shown->row(0).turn.turnId, "t1");
    EXPECT_TRUE(conversations.hasOlderRows("main"));
    // An older page read back goes before the oldest row it was asked for, and only then.
    ConversationTurn older;
    older.turnId = "t0";
    older.role = "assistant";
    older.status = "complete";
    core->showOlderRows("main", "not-the-oldest", {older});
    EXPECT_EQ(shown->size(), window);
    core->showOlderRows("main", "t1", {older});
    ASSERT_EQ(shown->size(), window + 1);
    EXPECT_EQ(shown->row(0).turn.turnId, "t0");
    EXPECT_EQ(rows.rows, shown->rows());
    // The next row pushes the mirror's oldest out: the page no longer joins it and goes too.
    answer("t" + std::to_string(window + 1), "newer");
    EXPECT_EQ(shown->size(), window);
    EXPECT_EQ(shown->row(0).turn.turnId, "t2");
    EXPECT_TRUE(conversations.olderRows().empty());
    EXPECT_EQ(rows.rows, shown->rows());
    EXPECT_EQ(rows.resets, 0);
}

TEST_F(Stores, TracksFollowTheirChangesAndAutonomyGrants) {
    const TrackStore& tracks = core->trackStore();
    Tester tester(tracks.model(), Tester::FailureReportingMode::Fatal);
    Follower<TrackListModel> rows(tracks.model());
    auto trackJson = [](const char* id, int position) {
        return json{{"track_id", id}, {"name", id}, {"vendor_id", "deepseek"}, {"position", position},
                    {"armed", false}, {"grant", nullptr}, {"autonomy_armed", false}, {"autonomy", nullptr}};
    };
    feedJson({{"kind", "TrackChanged"}, {"event_seq", 1}, {"track", trackJson("b", 2)}});
    feedJson({{"kind", "TrackChanged"}, {"event_seq", 2}, {"track", trackJson("a", 1)}});
    ASSERT_EQ(tracks.tracks().size(), 2u);
    EXPECT_EQ(tracks.tracks()[0].trackId, "a");
    EXPECT_EQ(tracks.vendorOf("b"), "deepseek");
    feedJson({{"kind", "AutonomyChanged"}, {"event_seq", 3}, {"track_id", "b"},
              {"autonomy", {{"grant_id", "g"}, {"charge_max", 3}, {"charge_used", 0}, {"expires_ts", "x"}}}});
    EXPECT_TRUE(tracks.tracks()[1].autonomyArmed);
    EXPECT_EQ(rows.lastChanged, std::make_pair(1, 1));
    // A grant that does not read is told to the operator and disarms.
    QSignalSpy failed(core.get(), &VelkorCore::operationFailed);
    feedJson({{"kind", "AutonomyChanged"}, {"event_seq", 4}, {"track_id", "b"}, {"autonomy", {{"grant_id", 7}}}});
    EXPECT_EQ(failed.count(), 1);
    EXPECT_FALSE(tracks.tracks()[1].autonomyArmed);
    EXPECT_EQ(rows.rows, tracks.tracks());
    EXPECT_EQ(rows.resets, 0);
}

TEST_F(Stores, TheMixerTakesBudgetsRejectionsAndMeterLevels) {
    const MixerStore& mixer = core->mixerStore();
    Tester tester(mixer.model(), Tester::FailureReportingMode::Fatal);
    MixerVendorModel openai;
    openai.vendorId = "openai";
    openai.displayName = "OpenAI";
    testing::stateOf(core).setMixerVendors({openai});
    Follower<MixerModel> rows(mixer.model());
    feedJson({{"kind", "BudgetChanged"}, {"event_seq", 1}, {"vendor_id", "openai"},
              {"budget", {{"muted", true}, {"max_tokens_day", 500}}}});
    EXPECT_TRUE(mixer.vendors()[0].budget.muted);
    EXPECT_EQ(mixer.vendors()[0].budget.maxTokensDay, 500);
    feedJson({{"kind", "SendRejected"}, {"event_seq", 2}, {"vendor_id", "openai"}, {"conversation_id", "main"}});
    EXPECT_EQ(mixer.vendors()[0].today.rejections, 1);
    EXPECT_TRUE(mixer.rejectionFlash().contains("openai"));
    EXPECT_TRUE(mixer.rejectionFlashByTrack().contains("main"));
    EXPECT_TRUE(mixer.model()->index(0).data(MixerModel::RejectedAtRole).isValid());
    // A streamed piece raises its vendor's meter; the fall takes it back to rest.
    feedJson({{"kind", "TurnStarted"}, {"event_seq", 3}, {"turn_id", "t"}, {"conversation_id", "main"}, {"vendor_id", "openai"}});
    feedJson(delta("t", std::string(90, 'x')));
    EXPECT_NEAR(mixer.levels().value("openai"), 0.5, 1e-12);
    EXPECT_TRUE(mixer.model()->index(0).data(MixerModel::LevelLiveRole).toBool());
    for (int i = 0; i < 40; ++i) core->decayVu();
    EXPECT_TRUE(mixer.levels().isEmpty());
    EXPECT_EQ(rows.rows, mixer.vendors());
    EXPECT_EQ(rows.resets, 0);
    idle();
}

TEST_F(Stores, TriggersMarkTheirTurnsAndSkipsAndPresetsAreReadAgain) {
    const TriggerStore& triggers = core->triggerStore();
    Tester triggerTester(triggers.triggerModel(), Tester::FailureReportingMode::Fatal);
    Tester presetTester(triggers.presetModel(), Tester::FailureReportingMode::Fatal);
    bridge->repliesFor["velkor.trigger.list"].push_back(
        R"({"jsonrpc":"2.0","result":[{"trigger_id":"tr","kind":"interval","track_id":"main","prompt":"p","vendor_id":null,"when_spec":"60","status":"active","created_ts":"x","last_fired_ts":null}],"id":"1"})");
    feed(R"({"kind":"TriggerFired","event_seq":1,"turn_id":"t9","track_id":"side","trigger_id":"tr"})");
    EXPECT_TRUE(triggers.firedTurnIds().contains("t9"));
    EXPECT_EQ(core->conversationStore().turnTrack().value("t9"), "side");
    until([&] { return triggers.triggers().size() == 1; });
    EXPECT_EQ(triggers.triggerModel()->index(0).data(TriggerListModel::TriggerIdRole).toString(), "tr");
    bridge->repliesFor["velkor.trigger.list"].push_back(R"({"jsonrpc":"2.0","result":[],"id":"1"})");
    feed(R"({"kind":"TriggerSkipped","event_seq":2,"trigger_id":"tr","track_id":"main"})");
    EXPECT_EQ(triggers.skipReason().value("main"), "skipped");
    EXPECT_TRUE(triggers.skipFlash().contains("main"));
    bridge->repliesFor["velkor.preset.list"].push_back(
        R"({"jsonrpc":"2.0","result":[{"preset_id":"p1","label":"L","prompt":"x","vendor_id":null,"position":0}],"id":"1"})");
    feed(R"({"kind":"PresetsChanged","event_seq":3,"preset_id":"p1","change":"saved"})");
    until([&] { return triggers.presets().size() == 1 && triggers.triggers().empty(); });
    EXPECT_EQ(triggers.presetModel()->index(0).data(PresetListModel::LabelRole).toString(), "L");
}

TEST_F(Stores, ConnectorsAndTheAtlasAreReadOnceIntoRecords) {
    const ConnectorStore& connectors = core->connectorStore();
    const AtlasStore& atlas = core->atlasStore();
    core->applySnapshot(json::parse(R"({"connectors":[{"connector_id":"gh","name":"GitHub","health":"unhealthy"},
      {"connector_id":7}],"atlas":{"title":"Board","sections":[{"id":"s","name":"S","cards":[]}]}})"));
    ASSERT_TRUE(connectors.connectors());
    ASSERT_EQ(connectors.connectors()->size(), 2u);
    EXPECT_EQ((*connectors.connectors())[0].name, "GitHub");
    EXPECT_FALSE((*connectors.connectors())[1].connectorId);  // not text: absent
    EXPECT_EQ(connectors.healthOf((*connectors.connectors())[0]), "unhealthy");
    feed(R"({"kind":"ConnectorHealth","event_seq":1,"connector_id":"gh","health":"healthy"})");
    EXPECT_EQ(connectors.healthOf((*connectors.connectors())[0]), "healthy");
    EXPECT_EQ(connectors.healthOf((*connectors.connectors())[1]), "unchecked");
    ASSERT_TRUE(atlas.document());
    EXPECT_EQ(atlas.document()->title, "Board");
    QSignalSpy atlasChanged(&atlas, &AtlasStore::atlasJsonChanged);
    feed(R"({"kind":"AtlasChanged","event_seq":2,"atlas":{"sections":"not a list"}})");
    EXPECT_EQ(atlasChanged.count(), 1);
    EXPECT_FALSE(atlas.document());  // the text is kept; it reads as no document
    EXPECT_EQ(core->atlasJson(), R"({"sections":"not a list"})");
}

TEST_F(Stores, TheSessionMovesTheWatermarkAndStampsTheAutosave) {
    const SessionStore& session = core->sessionStore();
    QSignalSpy seq(&session, &SessionStore::lastEventSeqChanged);
    feed(R"({"kind":"TaskMutated","event_seq":5})");
    feed(R"({"kind":"TaskMutated","event_seq":3})");  // a replay: dropped
    EXPECT_EQ(session.lastEventSeq(), 5);
    EXPECT_EQ(session.taskMutationTick(), 1);
    EXPECT_EQ(seq.count(), 1);
    EXPECT_TRUE(session.lastAutosaveAt());
    EXPECT_EQ(session.storedWatermark(), 5);
}

// The watermark is kept for the next connect without a file written after every event: a burst
// of events reaches the disk as one write, within a second.
TEST_F(Stores, TheWatermarkReachesTheDiskOnceForABurst) {
    auto onDisk = [&] {
        QFile file(options.settingsFile);
        if (!file.open(QIODevice::ReadOnly)) return QByteArray();
        return file.readAll();
    };
    for (int seq = 1; seq <= 50; ++seq) {
        feedJson({{"kind", "TaskMutated"}, {"event_seq", seq}});
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(core->sessionStore().storedWatermark(), 50);  // at once for this process
    EXPECT_FALSE(onDisk().contains("=50")) << onDisk().toStdString();
    until([&] { return onDisk().contains("=50"); });
}

// A store written from a thread other than its own would race the views reading it: the write
// ends the process with a message instead.
TEST(StoreThreads, AWriteFromAnotherThreadIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TurnStreamStore stream;
            std::thread([&] { stream.setText(QStringLiteral("from elsewhere")); }).join();
        },
        "written on a thread that does not own it");
}

}  // namespace
}  // namespace velkor::ui
