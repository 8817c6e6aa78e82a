#include "support/ui/core_state.hpp"
#include "support/ui/drawn_order.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/model/conversation_model.hpp"
#include "ui/panes/ops/conversation_rows.hpp"
#include "ui/panes/ops/conversation_view.hpp"
#include "ui/panes/ops/ops_widgets.hpp"
#include "ui/panes/ops/wire_log_view.hpp"
#include "ui/terminal/command_text.hpp"
#include "ops_fixture.hpp"

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

using namespace velkor::ui;
using namespace velkor::ui::ops;
using velkor::ui::testing::OpsTest;

namespace {
class ConsoleTest : public OpsTest {
protected:
    ConsoleTest() {
        velkor::ui::testing::stateOf(core).setIsDaemonRunning(true);
        view = std::make_unique<ConsoleView>(core.get());
        view->resize(900, 700);
        view->show();
    }
    ~ConsoleTest() override { view.reset(); }
    void type(const QString& prompt) { view->promptField()->setPlainText(prompt); }
    ConversationModel* rows() { return view->conversationModel(); }
    std::unique_ptr<ConsoleView> view;
};
}  // namespace

TEST_F(ConsoleTest, TransmitSendsTheTypedPromptAndTheFieldsAsJson) {
    view->setVendor(ConsoleVendor::rookwell);
    view->setProvider(RookwellProviderChoice::deepseek);
    EXPECT_EQ(view->modelField()->placeholderText(), "deepseek-chat");
    view->temperatureField()->setText("1e-1");
    view->maxTokensField()->setText("+512");
    type("  what \"is\" this?\n");
    EXPECT_EQ(core->consolePromptText(), "  what \"is\" this?\n");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T1"},"id":"1"})");
    QTest::mouseClick(view->transmitButton(), Qt::LeftButton);
    // The field empties before anything is answered.
    EXPECT_TRUE(core->consolePromptText().isEmpty());
    EXPECT_TRUE(view->promptField()->toPlainText().isEmpty());
    idle();
    auto req = lastRequest();
    EXPECT_EQ(req["method"], "velkor.llm.send");
    EXPECT_EQ(req["params"], nlohmann::json::parse(R"({"prompt":"  what \"is\" this?\n","vendor_id":"rookwell",
        "conversation_id":"main","provider":"openai","custom_endpoint":"https://api.deepseek.com",
        "max_tokens":512,"temperature":0.1})"));
    ASSERT_TRUE(core->activeTurnId());
    EXPECT_EQ(*core->activeTurnId(), "T1");
    EXPECT_FALSE(view->promptField()->isEnabled());
    EXPECT_TRUE(view->stopButton()->isVisible());
    EXPECT_FALSE(view->transmitButton()->isVisible());
    // The prompt shows as the core stores it, once the turn starts.
    bridge->repliesFor["velkor.conversation.get"].push_back(R"({"jsonrpc":"2.0","result":[
        {"turn_id":"u-T1","role":"user","content":"  what \"is\" this?\n","status":"complete","created_ts":"2026-01-01T00:00:00Z"},
        {"turn_id":"T1","role":"assistant","content":"","status":"streaming","created_ts":"2026-01-01T00:00:00Z"}],"id":"2"})");
    auto started = decodeHarnessEvent(std::string(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"T1","conversation_id":"main","vendor_id":"rookwell"})"));
    ASSERT_TRUE(started);
    core->handleHarnessEvent(*started, "");
    idle();
    ASSERT_EQ(rows()->size(), 1);
    EXPECT_EQ(rows()->index(0).data(ConversationModel::SpeakerRole).toString(), "user");
    EXPECT_TRUE(view->conversationRows()->summaryText(0).isEmpty());

    QTest::mouseClick(view->stopButton(), Qt::LeftButton);
    idle();
    EXPECT_EQ(lastRequest()["method"], "velkor.llm.abort");
    EXPECT_EQ(lastRequest()["params"], nlohmann::json::parse(R"({"turn_id":"T1"})"));
    velkor::ui::testing::stateOf(core).setActiveTurnId(std::nullopt);
    EXPECT_TRUE(view->transmitButton()->isVisible());
    EXPECT_TRUE(view->promptField()->isEnabled());
}

TEST_F(ConsoleTest, AFailedSendGivesThePromptBack) {
    view->setVendor(ConsoleVendor::fake);
    view->temperatureField()->setText(" 0.7");
    view->maxTokensField()->setText("5 12");
    type("keep me");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"vendor muted"},"id":"1"})");
    QTest::mouseClick(view->transmitButton(), Qt::LeftButton);
    EXPECT_TRUE(core->consolePromptText().isEmpty());
    idle();
    EXPECT_EQ(lastRequest()["params"], nlohmann::json::parse(R"({"prompt":"keep me","vendor_id":"fake","conversation_id":"main"})"));
    EXPECT_EQ(core->consolePromptText(), "keep me");
    EXPECT_EQ(view->promptField()->toPlainText(), "keep me");
    EXPECT_FALSE(core->activeTurnId());

    // Something typed while the send was on its way is not overwritten.
    bridge->rpcReplies.push_back("not json");
    QTest::mouseClick(view->transmitButton(), Qt::LeftButton);
    type("newer");
    idle();
    EXPECT_EQ(core->consolePromptText(), "newer");
}

TEST_F(ConsoleTest, TransmitNeedsARunningDaemonAndANonBlankPrompt) {
    type(" \n\t ");
    EXPECT_FALSE(view->transmitButton()->isEnabled());
    type(" x ");
    EXPECT_TRUE(view->transmitButton()->isEnabled());
    velkor::ui::testing::stateOf(core).setIsDaemonRunning(false);
    EXPECT_FALSE(view->transmitButton()->isEnabled());
    view->transmitNow();
    idle();
    EXPECT_TRUE(rpcCalls().empty());
    EXPECT_EQ(core->consolePromptText(), " x ");
}

TEST_F(ConsoleTest, VendorChoiceShowsItsBadgeAndKeepsTheProvider) {
    view->setProvider(RookwellProviderChoice::anthropic);
    view->vendorPicker()->setCurrentIndex(2);
    EXPECT_EQ(view->vendor(), ConsoleVendor::fake);
    EXPECT_TRUE(view->providerGroup()->isHidden());
    EXPECT_EQ(view->badge()->text(), QStringLiteral("SANDBOX \u00B7 BUFFERED"));
    EXPECT_EQ(view->badge()->tone(), Tone::idle);
    EXPECT_EQ(view->modelField()->placeholderText(), "n/a");
    view->vendorPicker()->setCurrentIndex(0);
    EXPECT_FALSE(view->providerGroup()->isHidden());
    EXPECT_EQ(view->provider(), RookwellProviderChoice::anthropic);
    EXPECT_EQ(view->badge()->tone(), Tone::cyan);
}

TEST_F(ConsoleTest, StreamingPreviewAndEmptyState) {
    EXPECT_FALSE(view->emptyState()->isHidden());
    EXPECT_TRUE(view->previewRow()->isHidden());
    velkor::ui::testing::stateOf(core).setCurrentTurnReasoning("thinking");
    // Reasoning alone shows the preview, and the empty state still stands.
    EXPECT_FALSE(view->previewRow()->isHidden());
    EXPECT_FALSE(view->emptyState()->isHidden());
    EXPECT_TRUE(view->previewRow()->streamingLabel()->isHidden());
    velkor::ui::testing::stateOf(core).setActiveTurnId(QStringLiteral("T9"));
    velkor::ui::testing::stateOf(core).setCurrentTurnText("Hel");
    velkor::ui::testing::stateOf(core).setCurrentTurnText("Hello");
    EXPECT_TRUE(view->emptyState()->isHidden());
    EXPECT_EQ(view->previewRow()->text(), "Hello");
    EXPECT_FALSE(view->previewRow()->streamingLabel()->isHidden());
    EXPECT_FALSE(view->previewRow()->caret()->isHidden());
    // Closing the preview's reasoning keeps it closed for the next streamed answer.
    QTest::mouseClick(view->previewRow()->reasoningLane()->toggle(), Qt::LeftButton);
    EXPECT_FALSE(view->previewRow()->reasoningLane()->isExpanded());
    velkor::ui::testing::stateOf(core).setCurrentTurnReasoning("");
    velkor::ui::testing::stateOf(core).setCurrentTurnReasoning("again");
    EXPECT_FALSE(view->previewRow()->reasoningLane()->isExpanded());
    saveShot(view.get(), "console_streaming");
}

// The answer shows once: in the preview while it streams, then only as its conversation row, also
// after the conversation is reloaded from a snapshot.
TEST_F(ConsoleTest, OnlyAStreamingTurnHasAPreviewRow) {
    auto feed = [&](const std::string& text) {
        auto event = decodeHarnessEvent(text);
        ASSERT_TRUE(event) << text;
        core->handleHarnessEvent(*event, text);
    };
    auto previews = [&] { return view->previewRow()->isHidden() ? 0 : 1; };
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"deepseek"})");
    feed(R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"Hello"})");
    EXPECT_EQ(previews(), 1);
    EXPECT_EQ(view->previewRow()->text(), "Hello");
    EXPECT_EQ(rows()->size(), 0);

    feed(R"({"kind":"TurnCompleted","event_seq":2,"turn_id":"t1","content":"Hello","usage_in":1,"usage_out":2})");
    EXPECT_EQ(previews(), 0);
    ASSERT_EQ(rows()->size(), 1);

    const auto reloaded = nlohmann::json::parse(R"({"conversation":[
        {"turn_id":"t1","role":"assistant","content":"Hello","status":"complete"}]})");
    core->applySnapshot(reloaded);
    EXPECT_EQ(previews(), 0);
    EXPECT_EQ(rows()->size(), 1);

    const auto streaming = nlohmann::json::parse(R"({"conversation":[
        {"turn_id":"t1","role":"assistant","content":"Hello","status":"complete"},
        {"turn_id":"t2","role":"assistant","content":"Wor","status":"streaming"}]})");
    core->applySnapshot(streaming);
    EXPECT_EQ(previews(), 1);
    EXPECT_EQ(view->previewRow()->text(), "Wor");
}

// A turn that only proposes a command is its proposal's row (an ending without text adds no empty
// answer beside it, as the ledger keeps one row); every later refresh keeps exactly that row, with
// no stale copy left.
TEST_F(ConsoleTest, AToolUseTurnKeepsItsOneRowAcrossRefreshes) {
    auto feed = [&](const std::string& text) {
        auto event = decodeHarnessEvent(text);
        ASSERT_TRUE(event) << text;
        core->handleHarnessEvent(*event, text);
    };
    feed(R"({"kind":"TurnStarted","event_seq":1,"turn_id":"t1","conversation_id":"main","vendor_id":"fake"})");
    feed(R"({"kind":"ToolUse","event_seq":2,"turn_id":"t1","tool_use_id":"u1","tool_name":"run_shell_command","input":{"command":"ls"}})");
    feed(R"({"kind":"TurnCompleted","event_seq":3,"turn_id":"t1","content":"","usage_in":0,"usage_out":0})");
    feed(R"({"kind":"WireAppended","event_seq":4,"entry":{"method":"velkor.llm.send","status":"tool_use","turn_id":"t1","vendor_id":"fake","ms":4,"ts":"2025-03-01T10:20:30Z"}})");
    const QStringList keys{"t1#tool"};
    auto shownKeys = [&] {
        QStringList out;
        for (int i = 0; i < rows()->size(); ++i) out << rows()->index(i).data(ConversationModel::KeyRole).toString();
        return out;
    };
    EXPECT_EQ(shownKeys(), keys);
    QSignalSpy reset(rows(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(rows(), &QAbstractItemModel::rowsInserted);
    velkor::ui::testing::stateOf(core).setWireLog(core->wireLog());
    feed(R"({"kind":"WireAppended","event_seq":5,"entry":{"method":"velkor.llm.send","status":"started","vendor_id":"fake","ms":0,"ts":"2025-03-01T10:20:31Z"}})");
    EXPECT_EQ(shownKeys(), keys);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
}

// The console's row of a proposed command draws it as the terminal's proposal bar does: left to
// right in the order the shell reads it, right-to-left letters as escapes, so that `cp \u05D0 \u05D1`
// is not drawn as `cp \u05D1 \u05D0`.
TEST_F(ConsoleTest, AProposedCommandIsDrawnInTheOrderItRuns) {
    const std::vector<std::string> commands{"echo \u05D0 1 2 3 ; rm -f -- \u05D1 ; \u05D2", "cp \u05D0 \u05D1",
                                            "cat \u05D0 > \u05D1", "(ls -la .)"};
    int n = 0;
    for (const auto& command : commands) {
        const std::string turn = "t" + std::to_string(++n);
        const std::string start =
            nlohmann::json{{"kind", "TurnStarted"}, {"turn_id", turn}, {"conversation_id", "main"}, {"vendor_id", "v"}}.dump();
        core->handleHarnessEvent(*decodeHarnessEvent(start), start);
        const nlohmann::json event{{"kind", "ToolUse"},          {"event_seq", n},   {"turn_id", turn},
                                   {"tool_use_id", "u" + turn}, {"tool_name", "bash"}, {"input", {{"command", command}}}};
        const std::string text = event.dump();
        auto decoded = decodeHarnessEvent(text);
        ASSERT_TRUE(decoded) << text;
        core->handleHarnessEvent(*decoded, text);
    }
    ConversationRowsView* shown = view->conversationRows();
    ASSERT_EQ(rows()->size(), static_cast<int>(commands.size()));
    for (int row = 0; row < rows()->size(); ++row) {
        const QString expected = QStringLiteral("\u25B8 bash: ") + terminal::visibleText(commands[std::size_t(row)]);
        EXPECT_EQ(velkor::ui::testing::drawnOrder(shown->contentLayout(row)).toStdString(), expected.toStdString())
            << commands[std::size_t(row)];
    }
}

// One unbroken word (a URL, a hash) wider than the pane wraps inside itself: the row's META button
// and summary stay inside the pane, the word is kept whole in the text, and a META value uses the
// width the pane gives it instead of a fixed cut.
TEST_F(ConsoleTest, AnUnbrokenWordWrapsInsideItsRowAndMetaValuesUseTheWidth) {
    const std::string word(403, 'a');
    const std::string id = "turn-" + std::string(120, '7') + "-end";
    WireList log{{id, "velkor.llm.send", "deepseek", "deepseek-chat", "completed", 840, 120, 45, "2025-03-01T10:20:31Z"}};
    velkor::ui::testing::stateOf(core).setWireLog(log);
    velkor::ui::testing::stateOf(core).setConversationTurns(TurnList{{id, "assistant", "see https://x.example/" + word + " there", std::string(word), "completed",
                                         120, 45, "2025-03-01T10:20:30.5Z", {}, {}, {}}});
    ASSERT_EQ(rows()->size(), 1);
    ConversationRowsView* shown = view->conversationRows();
    QTest::mouseClick(shown, Qt::LeftButton, {}, shown->rowGeometry(0).metaButton.center());
    QCoreApplication::processEvents();
    const auto g = shown->rowGeometry(0);
    const auto inside = [&](const QRect& r) { return shown->mapTo(view.get(), r.topRight()).x() <= view->width(); };
    EXPECT_LT(shown->minimumSizeHint().width(), 100);
    EXPECT_TRUE(inside(g.frame)) << g.frame.width();
    EXPECT_TRUE(inside(g.metaButton));
    EXPECT_TRUE(inside(g.summary));
    EXPECT_TRUE(shown->contentText(0).contains(QString::fromStdString("see https://x.example/" + word + " there")));
    EXPECT_GT(g.content.height(), 3 * QFontMetrics(ForgeTheme::monoFont()).lineSpacing());
    EXPECT_TRUE(inside(g.reasoning));

    // The turn id's META value (the first line): cut in the middle to the line's width, whole in
    // its tooltip.
    ASSERT_FALSE(g.meta.isEmpty());
    ASSERT_FALSE(g.metaLines.empty());
    EXPECT_TRUE(inside(g.metaLines[0]));
    const QFontMetrics valueMetrics(ForgeTheme::mono(9.5));
    const int valueWidth = g.metaLines[0].width() - 80 - 6;
    EXPECT_TRUE(shown->shownMetaValue(0, 0).contains(QChar(0x2026)));
    EXPECT_GE(valueMetrics.horizontalAdvance(shown->shownMetaValue(0, 0)), valueWidth - 3 * valueMetrics.maxWidth());
    const QPoint onValue(g.metaLines[0].right() - 4, g.metaLines[0].center().y());
    QHelpEvent tip(QEvent::ToolTip, onValue, shown->mapToGlobal(onValue));
    QApplication::sendEvent(shown, &tip);
    EXPECT_EQ(QToolTip::text(), QString::fromStdString(id));
    view->resize(1400, 700);
    QCoreApplication::processEvents();
    EXPECT_GT(valueMetrics.horizontalAdvance(shown->shownMetaValue(0, 0)), 420);
    saveShot(view.get(), "console_long_word");
}

TEST_F(ConsoleTest, ConversationRowsAreMatchedToTheirFirstWireEntry) {
    WireList log{{"A1", "velkor.llm.send", "deepseek", "deepseek-chat", "completed", 840, 120, 45, "2025-03-01T10:20:31Z"},
                 {"A1", "velkor.llm.send", "other", {}, "started", 0, {}, {}, "2025-03-01T10:20:30Z"},
                 {{}, "term.exec", {}, {}, "error", 12, {}, {}, "2025-03-01T10:20:29Z"}};
    velkor::ui::testing::stateOf(core).setWireLog(log);
    TurnList turns{{"user-A1", "user", "hi", {}, "complete", {}, {}, "2025-03-01T10:20:30Z", {}, {}, {}},
                   {"A1", "assistant", "hello", std::string("why"), "completed", 120, 45, "2025-03-01T10:20:30.5Z", {}, {}, {}}};
    velkor::ui::testing::stateOf(core).setConversationTurns(turns);
    ASSERT_EQ(rows()->size(), 2);
    ConversationRowsView* shown = view->conversationRows();
    EXPECT_EQ(rows()->index(1).data(ConversationModel::SpeakerRole).toString(), "assistant");
    EXPECT_EQ(shown->summaryText(1), QStringLiteral("completed \u00B7 840ms \u00B7 120\u2192""45 tok \u00B7 deepseek"));
    EXPECT_EQ(shown->timeText(1), "2025-03-01 10:20:30");
    EXPECT_TRUE(shown->rowGeometry(1).meta.isEmpty());
    const int closedHeight = shown->rowGeometry(1).frame.height();
    QTest::mouseClick(shown, Qt::LeftButton, {}, shown->rowGeometry(1).metaButton.center());
    EXPECT_TRUE(rows()->index(1).data(ConversationModel::MetaExpandedRole).toBool());
    EXPECT_FALSE(shown->rowGeometry(1).meta.isEmpty());
    EXPECT_GT(shown->rowGeometry(1).frame.height(), closedHeight);
    ASSERT_FALSE(shown->rowGeometry(1).reasoning.isEmpty());
    // Its REASONING line closes the reasoning.
    EXPECT_FALSE(shown->rowGeometry(1).reasoningBody.isEmpty());
    QTest::mouseClick(shown, Qt::LeftButton, {}, shown->rowGeometry(1).reasoningToggle.center());
    EXPECT_FALSE(rows()->index(1).data(ConversationModel::ReasoningExpandedRole).toBool());
    EXPECT_TRUE(shown->rowGeometry(1).reasoningBody.isEmpty());
    QTest::mouseClick(shown, Qt::LeftButton, {}, shown->rowGeometry(1).reasoningToggle.center());
    // A newer value of the same turn is that row's dataChanged: it keeps its open META block.
    QSignalSpy changed(rows(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(rows(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(rows(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rows(), &QAbstractItemModel::rowsRemoved);
    turns[1].status = "aborted";
    velkor::ui::testing::stateOf(core).setConversationTurns(turns);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(reset.count() + inserted.count() + removed.count(), 0);
    EXPECT_TRUE(rows()->index(1).data(ConversationModel::MetaExpandedRole).toBool());
    EXPECT_TRUE(shown->summaryText(1).startsWith("aborted"));

    WireLogView* wire = view->wireView();
    ASSERT_EQ(wire->model()->rowCount(), 3);
    EXPECT_TRUE(view->wireEmptyState()->isHidden());
    // The term.exec row has no token counts; the first one has.
    const int width = wire->viewport()->width();
    EXPECT_TRUE(wireRowGeometry(log[2], false, width).tokens.isEmpty());
    EXPECT_FALSE(wireRowGeometry(log[0], false, width).tokens.isEmpty());
    EXPECT_EQ(methodFamily(log[2].method).text, "TERM");
    EXPECT_EQ(statusTone(log[2].status), Tone::red);
    const QModelIndex term = wire->model()->index(2, 0);
    wire->scrollTo(term);
    QApplication::processEvents();
    const int wireClosedHeight = wire->visualRect(term).height();
    EXPECT_FALSE(term.data(WireLogModel::ExpandedRole).toBool());
    QTest::mouseClick(wire->viewport(), Qt::LeftButton, {}, wire->headerRect(2).topLeft() + QPoint(4, 4));
    EXPECT_TRUE(term.data(WireLogModel::ExpandedRole).toBool());
    QApplication::processEvents();
    EXPECT_GT(wire->visualRect(term).height(), wireClosedHeight);
    EXPECT_EQ(wireRowGeometry(log[2], true, width).detailLines.size(), 1u);  // TIMESTAMP only
    // The list sizes rows by their height alone, which is the geometry's, at any width.
    EXPECT_EQ(wire->visualRect(term).height(), wireRowGeometry(log[2], true, width).height);
    EXPECT_EQ(wireClosedHeight, wireRowGeometry(log[2], false, width).height);
    for (const auto& entry : log)
        for (const bool open : {false, true})
            for (const int w : {width, 120})
                EXPECT_EQ(wireRowHeight(entry, open), wireRowGeometry(entry, open, w).height) << entry.method;
    saveShot(view.get(), "console_conversation");
}

// A finished row's text is selected by dragging across it and copied with Ctrl+C: the copy is the
// text as said (its line breaks kept, none of the direction marks the row shows it with); the
// drag clicks none of the row's controls, and a press elsewhere clears the selection.
TEST_F(ConsoleTest, AFinishedRowsTextIsSelectedAndCopied) {
    TurnList turns{{"A1", "assistant", "ls -la /tmp\nsecond line", std::string("why"), "completed", 1, 2,
                    "2025-03-01T10:20:30Z", {}, {}, {}}};
    velkor::ui::testing::stateOf(core).setConversationTurns(turns);
    ConversationRowsView* shown = view->conversationRows();
    QApplication::processEvents();
    const QRect text = shown->rowGeometry(0).content;
    ASSERT_FALSE(text.isEmpty());
    const QPoint start = text.topLeft() + QPoint(1, 3);
    QTest::mousePress(shown, Qt::LeftButton, {}, start);
    // Past the end of the text: the selection runs to its end.
    QMouseEvent drag(QEvent::MouseMove, QPointF(text.bottomRight() + QPoint(40, 40)),
                     shown->mapToGlobal(QPointF(text.bottomRight() + QPoint(40, 40))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(shown, &drag);
    QTest::mouseRelease(shown, Qt::LeftButton, {}, shown->rowGeometry(0).metaButton.center());
    EXPECT_EQ(shown->selectedText(), "ls -la /tmp\nsecond line");
    EXPECT_FALSE(rows()->index(0).data(ConversationModel::MetaExpandedRole).toBool());
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ls -la /tmp\nsecond line");

    QTest::mouseClick(shown, Qt::LeftButton, {}, shown->rowGeometry(0).roleChip.center());
    EXPECT_TRUE(shown->selectedText().isEmpty());
    // A newer value of the selected row drops its selection rather than pointing past its end.
    QTest::mousePress(shown, Qt::LeftButton, {}, start);
    QMouseEvent part(QEvent::MouseMove, QPointF(start + QPoint(40, 0)), shown->mapToGlobal(QPointF(start + QPoint(40, 0))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(shown, &part);
    QTest::mouseRelease(shown, Qt::LeftButton, {}, start + QPoint(40, 0));
    EXPECT_FALSE(shown->selectedText().isEmpty());
    turns[0].content = "x";
    velkor::ui::testing::stateOf(core).setConversationTurns(turns);
    EXPECT_TRUE(shown->selectedText().isEmpty());
}

TEST_F(ConsoleTest, TrackStripFocusesAndCreates) {
    TrackModel a;
    a.trackId = "t-a";
    a.name = "alpha";
    a.vendorId = "fake";
    a.armed = true;
    TrackModel b = a;
    b.trackId = "t-b";
    b.name = "Beta";
    b.armed = false;
    velkor::ui::testing::stateOf(core).setTracks({a, b});
    velkor::ui::testing::stateOf(core).setUnseenTracks({"t-a"});
    ASSERT_EQ(view->trackButtons().size(), 2);
    EXPECT_EQ(view->trackButtons()[0]->text(), QStringLiteral("\u25CF ALPHA \u25CF"));
    EXPECT_EQ(view->trackButtons()[1]->text(), "BETA");
    QTest::mouseClick(view->trackButtons()[1], Qt::LeftButton);
    EXPECT_EQ(core->focusedTrackId(), "t-b");
    QTest::mouseClick(view->addTrackButton(), Qt::LeftButton);
    idle();
    bool created = false;
    for (std::size_t i = 0; i < rpcCalls().size(); ++i) created |= request(i)["method"] == "velkor.track.create";
    EXPECT_TRUE(created);
}

// A track whose name is one long word keeps the strip for the others: its button shows the
// name's start, and the whole name in its tooltip.
TEST_F(ConsoleTest, ALongTrackNameLeavesRoomForTheOtherTracks) {
    TrackModel a;
    a.trackId = "t-long";
    a.name = std::string(300, 'x');
    a.vendorId = "fake";
    TrackModel b = a;
    b.trackId = "t-b";
    b.name = "Beta";
    velkor::ui::testing::stateOf(core).setTracks({a, b});
    view->resize(1100, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    idle();
    ASSERT_EQ(view->trackButtons().size(), 2);
    QPushButton* longButton = view->trackButtons()[0];
    EXPECT_LT(longButton->sizeHint().width(), 300);
    EXPECT_TRUE(longButton->text().endsWith(QChar(0x2026))) << longButton->text().toStdString();
    EXPECT_EQ(longButton->toolTip(), QString(300, 'X'));
    EXPECT_EQ(view->trackButtons()[1]->text(), "BETA");
    EXPECT_TRUE(view->trackButtons()[1]->toolTip().isEmpty());
}

TEST_F(ConsoleTest, ATrackChangeTouchesThatTrackButtonOnly) {
    TrackModel a;
    a.trackId = "t-a";
    a.name = "alpha";
    a.vendorId = "fake";
    a.position = 0;
    TrackModel b = a;
    b.trackId = "t-b";
    b.name = "beta";
    b.position = 1;
    TrackModel c = a;
    c.trackId = "t-c";
    c.name = "gamma";
    c.position = 2;
    velkor::ui::testing::stateOf(core).setTracks({a, b, c});
    const auto before = view->trackButtons();
    ASSERT_EQ(before.size(), 3);
    auto* plus = view->addTrackButton();

    nlohmann::json changed = {{"kind", "TrackChanged"},
                              {"track", {{"track_id", "t-b"}, {"name", "Beta Two"}, {"vendor_id", "fake"},
                                         {"position", 1}, {"armed", true}, {"grant", nullptr}, {"autonomy_armed", false},
                                         {"autonomy", nullptr}}}};
    const std::string raw = changed.dump();
    auto payload = decodeHarnessEvent(raw);
    ASSERT_TRUE(payload);
    core->handleHarnessEvent(*payload, raw);
    core->focusTrack("t-c");
    velkor::ui::testing::stateOf(core).setUnseenTracks({"t-a"});

    EXPECT_EQ(view->trackButtons(), before);  // the same buttons, updated in place
    EXPECT_EQ(view->addTrackButton(), plus);
    QStringList titles;
    for (auto* button : view->trackButtons()) titles << button->text();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("ALPHA \u25CF"), QStringLiteral("\u25CF BETA TWO"), "GAMMA"}));
    EXPECT_FALSE(qobject_cast<RackButton*>(before[0])->isOn());
    EXPECT_TRUE(qobject_cast<RackButton*>(before[2])->isOn());
}

// New, moved and dropped tracks: the strip shows the buttons left to right in the model's order,
// "+" after them, and a track that stays keeps its button.
TEST_F(ConsoleTest, TheTrackStripFollowsNewMovedAndDroppedTracks) {
    TrackList tracks;
    for (const char* id : {"a", "b", "c", "d"}) {
        TrackModel t;
        t.trackId = id;
        t.name = id;
        t.vendorId = "fake";
        t.position = std::int64_t(tracks.size());
        tracks.push_back(t);
    }
    velkor::ui::testing::stateOf(core).setTracks(tracks);
    QHash<QString, QPushButton*> before;
    for (auto* b : view->trackButtons()) before.insert(b->property("trackId").toString(), b);
    auto apply = [&](TrackModel t) {
        nlohmann::json changed = {{"kind", "TrackChanged"},
                                  {"track", {{"track_id", t.trackId}, {"name", t.name}, {"vendor_id", t.vendorId},
                                             {"position", t.position}, {"armed", t.armed}}}};
        const std::string raw = changed.dump();
        core->handleHarnessEvent(*decodeHarnessEvent(raw), raw);
    };
    TrackModel e = tracks[1];
    e.trackId = "e";
    e.name = "e";
    apply(e);  // after b (same position, later id)
    TrackModel d = tracks[3];
    d.position = -1;
    apply(d);  // to the front
    velkor::ui::testing::stateOf(core).setTracks({d, tracks[0], e, tracks[2]});  // b is gone
    velkor::ui::testing::stateOf(core).setUnseenTracks({"c"});
    core->focusTrack("e");
    view->resize(1200, 700);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();

    QStringList titles;
    int x = -1;
    for (auto* b : view->trackButtons()) {
        titles << b->text();
        EXPECT_GT(b->x(), x) << b->text().toStdString();
        x = b->x();
    }
    EXPECT_EQ(titles, (QStringList{"D", "A", "E", QStringLiteral("C \u25CF")}));
    EXPECT_GT(view->addTrackButton()->x(), x);
    for (const char* id : {"a", "c", "d"}) EXPECT_EQ(view->trackButtons().count(before.value(id)), 1) << id;
    EXPECT_FALSE(view->trackButtons().contains(before.value("b")));
    EXPECT_TRUE(qobject_cast<RackButton*>(view->trackButtons()[2])->isOn());
    EXPECT_FALSE(qobject_cast<RackButton*>(view->trackButtons()[1])->isOn());
}

// A track with more rows than the model keeps: scrolling back to the top of its conversation asks
// the core for the page before the oldest row shown, once while that request is out; the page
// shows above and the rows in view stay where they were.
TEST_F(ConsoleTest, ScrollingToTheTopReadsOlderRowsOnceAndKeepsTheRowsInPlace) {
    view.reset();
    const int stored = int(VelkorCore::kConversationWindow) + 10;
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < stored; ++i) {
        ConversationTurn t;
        t.turnId = "turn-" + std::to_string(i);
        t.role = "assistant";
        t.content = "answer " + std::to_string(i);
        t.status = "completed";
        core->recordConversationTurn(t, "main", true);
        rows.push_back({{"turn_id", t.turnId}, {"role", "assistant"}, {"content", t.content}, {"reasoning", nullptr},
                        {"status", "completed"}, {"usage_in", 1}, {"usage_out", 2},
                        {"created_ts", "2026-01-01T00:00:00Z"}, {"origin", nullptr}});
    }
    ASSERT_TRUE(core->hasOlderRows("main"));
    bridge->repliesFor["velkor.conversation.get"].push_back(
        nlohmann::json({{"jsonrpc", "2.0"}, {"result", rows}, {"id", "1"}}).dump());
    view = std::make_unique<ConsoleView>(core.get());
    view->resize(900, 700);
    view->show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(view->conversationModel()->size(), int(VelkorCore::kConversationWindow));
    auto* bar = view->conversationScroll()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    std::vector<nlohmann::json> sent;
    auto reads = [&] {
        sent.clear();
        for (std::size_t i = 0; i < rpcCalls().size(); ++i)
            if (request(i)["method"] == "velkor.conversation.get") sent.push_back(request(i)["params"]);
        return int(sent.size());
    };

    bar->setValue(bar->maximum());
    EXPECT_EQ(reads(), 0);
    bar->setValue(40);
    bar->setValue(0);  // the top
    bar->setValue(10);
    bar->setValue(0);  // again, while the first request is out
    ConversationRowsView* shownRows = view->conversationRows();
    QWidget* viewport = view->conversationScroll()->viewport();
    const int shownAt = shownRows->mapTo(viewport, QPoint(0, shownRows->rowTop(0))).y();
    QSignalSpy inserted(view->conversationModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(view->conversationModel(), &QAbstractItemModel::modelReset);
    idle();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(reads(), 1);
    EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"conversation_id":"main"})"));

    ASSERT_EQ(view->conversationModel()->size(), stored);
    for (int i = 0; i < stored; ++i) ASSERT_EQ(view->conversationModel()->row(i).turn.turnId, "turn-" + std::to_string(i)) << i;
    // The page came in above the rows kept: one insert of ten rows at the top.
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 9);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(shownRows->mapTo(viewport, QPoint(0, shownRows->rowTop(10))).y(), shownAt);
    EXPECT_GT(bar->value(), 0);
    // The model's rows did not change.
    EXPECT_EQ(core->conversationTurns().size(), VelkorCore::kConversationWindow);
}

// The prompt field grows with its text up to a limit (then scrolls) and shrinks back; the wire
// log keeps room for at least three rows however short the pane.
TEST_F(ConsoleTest, ThePromptGrowsWithItsTextAndTheWireLogKeepsRoom) {
    for (const QSize size : {QSize(430, 520), QSize(900, 700)}) {
        SCOPED_TRACE(size.height());
        view->resize(size);
        type(QString());
        QApplication::processEvents();
        EXPECT_EQ(view->promptField()->height(), 64);
        type(QStringLiteral("one\ntwo\nthree\nfour\nfive\nsix"));
        QApplication::processEvents();
        const int six = view->promptField()->height();
        EXPECT_GT(six, 64);
        type(QString(40, QLatin1Char('x')).append(QLatin1Char('\n')).repeated(30));
        QApplication::processEvents();
        EXPECT_GT(view->promptField()->height(), six);
        EXPECT_EQ(view->promptField()->height(), 160);
        type(QStringLiteral("short"));
        QApplication::processEvents();
        EXPECT_EQ(view->promptField()->height(), 64);
        const int row = QFontMetrics(ForgeTheme::mono(10)).height();
        EXPECT_GE(view->wireView()->viewport()->height(), 3 * row);
    }
}

// The wire log holds no widget per dispatch: after more dispatches than its ring keeps, the
// console has the widgets it had with none, and the log shows the ring's rows.
TEST_F(ConsoleTest, WireDispatchesAddNoWidgets) {
    QApplication::processEvents();
    const auto before = view->findChildren<QWidget*>().size();
    const int dispatches = int(VelkorCore::kWireLogCapacity) + 10;
    for (int i = 0; i < dispatches; ++i) {
        HarnessEventPayload e;
        e.kind = "WireAppended";
        e.entry = WireEntryPayload{"turn-" + std::to_string(i), "velkor.llm.send", "fake", {}, "completed", i, 3, 4,
                                   "2026-01-01T00:00:" + std::to_string(i)};
        core->handleHarnessEvent(e, "");
    }
    QApplication::processEvents();
    EXPECT_EQ(view->wireView()->model()->rowCount(), int(VelkorCore::kWireLogCapacity));
    EXPECT_TRUE(view->wireEmptyState()->isHidden());
    EXPECT_EQ(view->findChildren<QWidget*>().size(), before);
}

// Finished rows hold no widget each: after more turns than the window keeps, the console has the
// widgets it had with none, and its conversation the window's rows.
TEST_F(ConsoleTest, ConversationTurnsAddNoWidgets) {
    QApplication::processEvents();
    const auto before = view->findChildren<QWidget*>().size();
    const int turns = int(VelkorCore::kConversationWindow) + 20;
    for (int i = 0; i < turns; ++i) {
        ConversationTurn t;
        t.turnId = "turn-" + std::to_string(i);
        t.role = i % 2 ? "assistant" : "user";
        t.content = "row " + std::to_string(i);
        t.reasoning = i % 2 ? std::optional<std::string>("because") : std::nullopt;
        t.status = "completed";
        t.createdTs = "2026-01-01T00:00:00Z";
        core->recordConversationTurn(t, "main", true);
    }
    QApplication::processEvents();
    EXPECT_EQ(rows()->size(), int(VelkorCore::kConversationWindow));
    EXPECT_EQ(view->findChildren<QWidget*>().size(), before);
    EXPECT_FALSE(view->conversationRows()->isHidden());
}

// A burst of turns with the console showing their track costs work in proportion to what changed:
// with the window of rows full and the wire log full, a new row and its dispatch lay out that row
// alone (at the one or two widths the layout asks for), however many rows are shown.
TEST_F(ConsoleTest, ANewRowInAFullConversationLaysOutThatRowAlone) {
    const int window = int(VelkorCore::kConversationWindow);
    std::int64_t seq = 0;
    auto turn = [&](int i) {
        const std::string id = "turn-" + std::to_string(i);
        core->applyEvent(*decodeUiEvent(
            nlohmann::json{{"kind", "TurnStarted"}, {"turn_id", id}, {"conversation_id", "main"}, {"vendor_id", "fake"}}
                .dump()));
        core->applyEvent(*decodeUiEvent(nlohmann::json{{"kind", "TurnCompleted"}, {"event_seq", ++seq}, {"turn_id", id},
                                                       {"content", "answer " + std::to_string(i) + ", a line of text"}}
                                             .dump()));
        core->applyEvent(*decodeUiEvent(
            nlohmann::json{{"kind", "WireAppended"},
                           {"event_seq", ++seq},
                           {"entry", {{"turn_id", id}, {"method", "velkor.llm.send"}, {"vendor_id", "fake"},
                                      {"status", "completed"}, {"ms", 3}, {"ts", std::to_string(seq)}}}}
                .dump()));
    };
    for (int i = 0; i < int(VelkorCore::kWireLogCapacity) / 2 + window; ++i) turn(i);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(rows()->size(), window);
    const int before = view->conversationRows()->layoutsMade();
    for (int i = 0; i < 10; ++i) {
        turn(100000 + i);
        QApplication::processEvents();
    }
    EXPECT_LE(view->conversationRows()->layoutsMade() - before, 10 * 3);
}

// A streaming answer is as tall as its wrapped lines and grows with them: a long paragraph shows
// whole in its row (no inner scroll bar), more text adds lines, and a narrower pane wraps it anew.
TEST_F(ConsoleTest, AStreamingAnswerGrowsWithItsWrappedLines) {
    auto state = velkor::ui::testing::stateOf(core);
    state.setActiveTurnId(QStringLiteral("T1"));
    state.setCurrentTurnText(QStringLiteral("Once"));
    QApplication::processEvents();
    QPlainTextEdit* answer = view->previewRow()->textView();
    const int line = QFontMetrics(answer->font()).lineSpacing();
    auto showsAll = [&] {
        QApplication::processEvents();
        return answer->verticalScrollBar()->maximum() == 0 && !answer->verticalScrollBar()->isVisible();
    };
    EXPECT_TRUE(showsAll());
    EXPECT_LT(answer->height(), 2 * line);

    QString text = QStringLiteral("Once");
    int before = answer->height();
    for (int piece = 0; piece < 6; ++piece) {
        text += QStringLiteral(" upon a time there was a word that wrapped").repeated(6);
        state.setCurrentTurnText(text);
        SCOPED_TRACE(piece);
        EXPECT_TRUE(showsAll());
        EXPECT_GT(answer->height(), before);
        before = answer->height();
    }
    EXPECT_GE(answer->height(), 10 * line);
    // A new paragraph is a line more.
    state.setCurrentTurnText(text + QStringLiteral("\nThe end."));
    EXPECT_TRUE(showsAll());
    EXPECT_GE(answer->height(), before + line);
    before = answer->height();

    view->resize(520, 700);
    EXPECT_TRUE(showsAll());
    EXPECT_GT(answer->height(), before);
    saveShot(view.get(), "console_streaming_wrapped");
}

// The conversation follows its newest row while the view is at its bottom; scrolled up, it stays
// where the operator reads and shows that rows came below, and that button (or a send) brings
// the view to the newest row.
TEST_F(ConsoleTest, TheConversationFollowsTheNewestRowOnlyFromTheBottom) {
    auto* bar = view->conversationScroll()->verticalScrollBar();
    int n = 0;
    auto addRow = [&] {
        ConversationTurn t;
        t.turnId = "turn-" + std::to_string(n);
        t.role = n % 2 ? "assistant" : "user";
        t.content = "row " + std::to_string(n) + " " + std::string(300, 'x');
        t.status = "completed";
        t.createdTs = "2026-01-01T00:00:00Z";
        ++n;
        core->recordConversationTurn(t, "main", true);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    };
    for (int i = 0; i < 12; ++i) addRow();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->newRowsBelow()->isHidden());
    addRow();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->newRowsBelow()->isHidden());

    // Scrolled up: the view stays, and says that rows came below.
    bar->setValue(bar->maximum() / 2);
    const int readingAt = bar->value();
    addRow();
    EXPECT_EQ(bar->value(), readingAt);
    EXPECT_LT(bar->value(), bar->maximum());
    EXPECT_TRUE(view->newRowsBelow()->isVisible());
    // A streamed answer coming in is a row below too, and the view still stays.
    auto state = velkor::ui::testing::stateOf(core);
    state.setActiveTurnId(QStringLiteral("T9"));
    state.setCurrentTurnText(QStringLiteral("streaming ").repeated(80));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(bar->value(), readingAt);
    EXPECT_TRUE(view->newRowsBelow()->isVisible());
    const QRect button = view->newRowsBelow()->geometry();
    EXPECT_TRUE(view->conversationScroll()->rect().contains(button)) << button.x() << "," << button.y();
    saveShot(view.get(), "console_new_rows_below");

    QTest::mouseClick(view->newRowsBelow(), Qt::LeftButton);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->newRowsBelow()->isHidden());
    // Back at the bottom, it follows the stream again.
    state.setCurrentTurnText(QStringLiteral("streaming ").repeated(400));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());

    // Scrolled up, the operator's own send brings the view down.
    state.setActiveTurnId(std::nullopt);
    state.setCurrentTurnText(QString());
    bar->setValue(bar->maximum() / 2);
    type("next");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T10"},"id":"1"})");
    view->transmitNow();
    idle();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->newRowsBelow()->isHidden());
}

// Enter sends (Ctrl+Enter and the keypad's Enter too); Shift+Enter starts a new line.
TEST_F(ConsoleTest, EnterSendsAndShiftEnterStartsANewLine) {
    view->setVendor(ConsoleVendor::fake);
    QPlainTextEdit* field = view->promptField();
    field->setFocus();
    const std::pair<Qt::Key, Qt::KeyboardModifiers> sends[] = {
        {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Return, Qt::ControlModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
    int sent = 0;
    for (const auto& [key, modifiers] : sends) {
        SCOPED_TRACE(int(modifiers));
        field->clear();
        QTest::keyClicks(field, "one");
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(field, "two");
        EXPECT_EQ(field->toPlainText(), "one\ntwo");
        EXPECT_EQ(int(rpcCalls().size()), sent);
        bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"later"},"id":"1"})");
        QTest::keyClick(field, key, modifiers);
        idle();
        ASSERT_EQ(int(rpcCalls().size()), ++sent);
        EXPECT_EQ(lastRequest()["params"]["prompt"], "one\ntwo");
    }
}

// While a turn sent with Enter runs, the keys stay with the console (not the widget after the
// closed field, a terminal among them), and the field has them again once the turn ends.
TEST_F(ConsoleTest, TheFieldSentFromKeepsTheKeysAcrossItsTurn) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* console = new ConsoleView(core.get(), &window);
    auto* neighbour = new QLineEdit(&window);  // stands in for the pane after the console
    column->addWidget(console);
    column->addWidget(neighbour);
    window.resize(900, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPlainTextEdit* field = console->promptField();
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());

    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t1"));
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(neighbour->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "ls");
    EXPECT_TRUE(neighbour->text().isEmpty());

    velkor::ui::testing::stateOf(core).setActiveTurnId(std::nullopt);
    EXPECT_TRUE(field->hasFocus());

    // An operator who went elsewhere during the turn stays there.
    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t2"));
    neighbour->setFocus();
    velkor::ui::testing::stateOf(core).setActiveTurnId(std::nullopt);
    EXPECT_TRUE(neighbour->hasFocus());
}

// The vendor and provider stay as chosen when the console is made anew (a workspace switch) and
// when the application starts again.
TEST_F(ConsoleTest, TheChosenRouteSurvivesAWorkspaceSwitchAndARestart) {
    view->setVendor(ConsoleVendor::fake);
    view->setProvider(RookwellProviderChoice::anthropic);
    auto shows = [&](ConsoleVendor vendor) {
        EXPECT_EQ(view->vendor(), vendor);
        EXPECT_EQ(view->vendorPicker()->currentData().toString(), rawValue(vendor));
        EXPECT_EQ(view->provider(), RookwellProviderChoice::anthropic);
        EXPECT_EQ(view->providerPicker()->currentData().toString(), rawValue(RookwellProviderChoice::anthropic));
    };
    view = std::make_unique<ConsoleView>(core.get());
    shows(ConsoleVendor::fake);
    EXPECT_EQ(view->badge()->text(), QStringLiteral("SANDBOX \u00B7 BUFFERED"));

    view.reset();
    core.reset();
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = dir.filePath("audit.db");
    o.settingsFile = dir.filePath("settings.ini");
    core = std::make_unique<VelkorCore>(bridge, o);
    velkor::ui::testing::stateOf(core).setIsDaemonRunning(true);
    view = std::make_unique<ConsoleView>(core.get());
    shows(ConsoleVendor::fake);
    // And a send goes where the console says.
    type("hi");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T1"},"id":"1"})");
    view->transmitNow();
    idle();
    EXPECT_EQ(lastRequest()["params"]["vendor_id"], "fake");
}

// A turn that ended on an error looks like one and names its cause after what it brought; a turn
// the operator stopped stays grey with its reason.
TEST_F(ConsoleTest, AnErrorTurnLooksLikeAnErrorAndNamesItsCause) {
    auto add = [&](const char* id, const char* content, const char* status, const char* reason) {
        ConversationTurn t;
        t.turnId = id;
        t.role = "assistant";
        t.content = content;
        t.status = status;
        t.reason = std::string(reason);
        t.createdTs = "2026-01-01T00:00:00Z";
        core->recordConversationTurn(t, "main", true);
    };
    add("stopped", "", "aborted", "operator");
    add("failed", "half an answ", "error", "vendor timed out after 30 s");
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ConversationRowsView* shown = view->conversationRows();
    EXPECT_TRUE(shown->contentText(0).contains("operator"));
    EXPECT_FALSE(shown->contentText(0).contains("ERROR"));
    EXPECT_TRUE(shown->contentText(1).contains("half an answ")) << shown->contentText(1).toStdString();
    EXPECT_TRUE(shown->contentText(1).contains(QStringLiteral("ERROR \u2014 vendor timed out after 30 s")))
        << shown->contentText(1).toStdString();

    const QImage image = shown->grab().toImage();
    auto outline = [&](int row) {
        const QRect frame = shown->rowGeometry(row).frame;
        return image.pixelColor(frame.center().x(), frame.top());
    };
    auto reddish = [](const QColor& c) { return c.red() > c.green() + 40 && c.red() > c.blue() + 40; };
    EXPECT_TRUE(reddish(outline(1))) << outline(1).name().toStdString();
    EXPECT_FALSE(reddish(outline(0))) << outline(0).name().toStdString();
    saveShot(view.get(), "console_error_turn");
}

// An answer the vendor cut at its token limit says so, in its summary and after its text; while
// the core cannot yet write a turn's ending, the streaming row says why instead of STREAMING.
TEST_F(ConsoleTest, ACutAnswerAndADelayedEndingSayWhatHappened) {
    ConversationTurn cut;
    cut.turnId = "cut";
    cut.role = "assistant";
    cut.content = "The first half of a long story";
    cut.status = "complete";
    cut.finishReason = "length";
    cut.createdTs = "2026-01-01T00:00:00Z";
    core->recordConversationTurn(cut, "main", true);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ConversationRowsView* shown = view->conversationRows();
    EXPECT_TRUE(shown->summaryText(0).startsWith("cut at token limit")) << shown->summaryText(0).toStdString();
    EXPECT_TRUE(shown->contentText(0).contains("CUT AT THE TOKEN LIMIT")) << shown->contentText(0).toStdString();

    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t1"));
    velkor::ui::testing::stateOf(core).stream().appendText("Once upon");
    velkor::ui::testing::stateOf(core).stream().setEndingDelay("t1", "database or disk is full");
    QApplication::processEvents();
    const QString label = view->previewRow()->streamingLabel()->text();
    EXPECT_TRUE(view->previewRow()->streamingLabel()->isVisibleTo(view.get()));
    EXPECT_TRUE(label.contains("ENDING NOT YET RECORDED")) << label.toStdString();
    EXPECT_TRUE(label.contains("database or disk is full")) << label.toStdString();
    saveShot(view.get(), "console_cut_and_delayed");
    // An answer the core holds back because its checkpoints cannot be written says so, until its
    // text moves on.
    velkor::ui::testing::stateOf(core).stream().setEndingDelay(
        "t1", "Failed to save the answer so far (the rest is shown once it is saved; retrying): "
              "Failed to append turn_checkpoint part: database or disk is full");
    QApplication::processEvents();
    const QString held = view->previewRow()->streamingLabel()->text();
    EXPECT_TRUE(held.startsWith("ANSWER NOT YET SAVED")) << held.toStdString();
    EXPECT_TRUE(held.contains("database or disk is full")) << held.toStdString();
    velkor::ui::testing::stateOf(core).stream().delayOver("t1");
    QApplication::processEvents();
    EXPECT_EQ(view->previewRow()->streamingLabel()->text(), "STREAMING");
    velkor::ui::testing::stateOf(core).stream().setEndingDelay("t1", "database or disk is full");
    velkor::ui::testing::stateOf(core).stream().markEnded("t1");
    QApplication::processEvents();
    EXPECT_EQ(view->previewRow()->streamingLabel()->text(), "STREAMING");
}
