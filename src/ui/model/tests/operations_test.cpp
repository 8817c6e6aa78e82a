/*
 * Drives a VelkorCore through the ModelTest fixture and checks both what it sends and what it
 * makes of the answers. A test queues replies on the bridge, either in request order through
 * rpcReplies or under a method name through repliesFor, then calls an operation or feeds core
 * events. Replies have to be queued before the request that should receive them, and idle() stands
 * between an operation and the checks of its outcome. Requests are looked up by index in sending
 * order, so an extra request shifts the indices after it. Tests that need a particular starting
 * state write it through stateOf(core) instead of replaying events.
 */
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QRegularExpression>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

class Operations : public ModelTest {};

// A well-formed JSON-RPC failure shared by the tests that need a refused request.
// EveryFailedReplyIsReported expects its message, "busy", word for word, so changing the text here
// breaks that case.
const char* kError = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":"1"})";

TEST_F(Operations, RequestTextIsByteExact) {
    const std::string text = VelkorCore::buildRpcRequest("velkor.track.list", "{}", "ID");
    // The whole text is compared, so the four-space indent, the member order and the missing final
    // newline are all fixed. The params text "{}" is placed in it as given.
    EXPECT_EQ(text, "{\n    \"jsonrpc\": \"2.0\",\n    \"method\": \"velkor.track.list\",\n    \"params\": {},\n    \"id\": \"ID\"\n}");
    const std::string a = VelkorCore::newRequestId();
    // The pattern is an upper-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
                    .match(QString::fromStdString(a))
                    .hasMatch())
        << a;
    EXPECT_NE(a, VelkorCore::newRequestId());
    // A method name that would break out of its string is escaped, not pasted.
    EXPECT_TRUE(json::accept(VelkorCore::buildRpcRequest("a\",\"x\":\"", "{}", "1")));
    QString reply;
    // Empty params text leaves nothing between the colon and the comma, so the request is not
    // valid JSON. It still reaches the bridge, and the callback still gets a reply that is not
    // empty.
    core->sendRpc("velkor.nothing", "", [&](const QString& r) { reply = r; });
    idle();
    EXPECT_FALSE(reply.isEmpty());
    EXPECT_NE(bridge->calls().back().args[0].find("\"params\": ,"), std::string::npos);  // passed unchanged
}

TEST_F(Operations, TransmitParameters) {
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T1"},"id":"1"})");
    // The absent vendor is filled in as "deepseek", and the request goes to "main". The other
    // absent or empty arguments show up in the expected object neither as null nor as an empty
    // string. The quotes and the newline in the prompt have to survive JSON escaping.
    core->transmit("say \"hi\"\n", std::nullopt, QString(""), QString("gpt"), std::nullopt, 100, std::nullopt);
    idle();
    EXPECT_EQ(sentMethod(0), "velkor.llm.send");
    EXPECT_EQ(sentParams(0), json::parse(R"({"prompt":"say \"hi\"\n","vendor_id":"deepseek","conversation_id":"main","model":"gpt","max_tokens":100})"));
    // The active turn is the turn_id of the reply, so it is known only once the reply has been
    // applied.
    EXPECT_EQ(core->activeTurnId(), QString("T1"));
    // The prompt's row comes with the turn's start, as every turn's does.
    EXPECT_TRUE(core->conversationTurns().empty());

    bridge->rpcReplies.push_back(kError);
    core->transmit("again", QString(""));
    idle();
    // An empty vendor is a value and is sent as it is; only an absent one gets the default used in
    // the first send.
    EXPECT_EQ(sentParams(1)["vendor_id"], "");
}

// A send with its own parameters (the console's) takes the same path as transmit, and the caller
// learns whether the send went through.
TEST_F(Operations, SendTurnTellsItsOutcome) {
    // The callbacks append here in the order the sends finish, so the final comparison also proves
    // that each send reports exactly once.
    std::vector<bool> outcomes;
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T9"},"id":"1"})");
    core->sendTurn(json{{"prompt", "p"}, {"vendor_id", "fake"}, {"conversation_id", "main"}},
                   [&](bool sent) { outcomes.push_back(sent); });
    idle();
    EXPECT_EQ(core->activeTurnId(), QString("T9"));
    // Three ways for a send to fail: an error reply, text that is not JSON, and a result whose
    // turn_id is a number instead of a string. Each has to report false.
    for (const char* reply : {kError, "not json", R"({"jsonrpc":"2.0","result":{"turn_id":7},"id":"1"})"}) {
        bridge->rpcReplies.push_back(reply);
        core->sendTurn(json{{"prompt", "q"}, {"conversation_id", "main"}}, [&](bool sent) { outcomes.push_back(sent); });
        // Waiting inside the loop finishes one send before the next reply is queued, which keeps
        // each reply paired with its own send.
        idle();
    }
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false, false}));
}

// Every turn shows as the ledger keeps it, whoever sent it (this window, the socket, a paired
// device): its prompt, read when the turn starts, just before its answer, and the times the core
// recorded, whether the read comes back before the turn ends or after.
TEST_F(Operations, EveryTurnShowsItsStoredPromptAndTimes) {
    // Builds the answer to velkor.conversation.get for one turn: the user's row, whose id is the
    // turn's id with "u-" in front, then the assistant's row under the turn's own id. For "A" that
    // gives "u-A" and "A", both with the same stored time.
    auto stored = [](const std::string& turn, const char* prompt, const char* ts) {
        const json rows = json::array(
            {{{"turn_id", "u-" + turn}, {"role", "user"}, {"content", prompt}, {"status", "complete"}, {"created_ts", ts}},
             {{"turn_id", turn}, {"role", "assistant"}, {"content", ""}, {"status", "streaming"}, {"created_ts", ts}}});
        return json{{"jsonrpc", "2.0"}, {"result", rows}, {"id", "1"}}.dump();
    };
    auto started = [](const std::string& turn) {
        // The event's own time, 10:20:31.500, differs on purpose from the stored times, so a row
        // that kept it would fail the createdTs checks below.
        return json{{"kind", "TurnStarted"}, {"turn_id", turn}, {"conversation_id", "main"},
                    {"vendor_id", "fake"}, {"model", ""}, {"ts", "2025-03-01T10:20:31.500Z"}};
    };
    auto completed = [](const std::string& turn) {
        return json{{"kind", "TurnCompleted"}, {"turn_id", turn}, {"content", "answer " + turn}};
    };
    // The read comes back while the turn streams.
    bridge->repliesFor["velkor.conversation.get"].push_back(stored("A", "from the socket", "2025-03-01T10:20:30.123Z"));
    feedJson(started("A"));
    // Waiting here lets the read be answered before the completion is fed. Turn B has no such
    // wait, which gives the opposite order.
    idle();
    // The read names the turn as well as the track, unlike the read made by focusTrack, which
    // sends only the conversation_id.
    EXPECT_EQ(sentParams(0), json({{"conversation_id", "main"}, {"turn_id", "A"}}));
    feedJson(completed("A"));
    // The turn ends before the read comes back (a sandbox answer does).
    bridge->repliesFor["velkor.conversation.get"].push_back(stored("B", "from a paired device", "2025-03-01T11:00:00.000Z"));
    feedJson(started("B"));
    feedJson(completed("B"));
    idle();

    // The focused track's list and the list kept per track have to hold the same rows, so both go
    // through the same checks. The size is asserted first because the checks below index up to row
    // 3.
    for (const TurnList& rows : {core->conversationTurns(), core->conversationsByTrack().value("main")}) {
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].turnId, "u-A");
        EXPECT_EQ(rows[0].content, "from the socket");
        EXPECT_EQ(rows[1].turnId, "A");
        EXPECT_EQ(rows[2].turnId, "u-B");
        EXPECT_EQ(rows[2].content, "from a paired device");
        EXPECT_EQ(rows[3].content, "answer B");
        // Prompt and answer both carry the stored time, although the assistant's row was opened by
        // an event with another one.
        for (int i : {0, 1}) EXPECT_EQ(rows[i].createdTs, "2025-03-01T10:20:30.123Z");
        for (int i : {2, 3}) EXPECT_EQ(rows[i].createdTs, "2025-03-01T11:00:00.000Z");
    }
    // The item model behind the view has to follow the same changes as the plain lists.
    ConversationModel* shown = core->conversationModel();
    ASSERT_EQ(shown->rowCount(), 4);
    EXPECT_EQ(shown->row(2).turn.content, "from a paired device");
    EXPECT_EQ(shown->row(3).turn.createdTs, "2025-03-01T11:00:00.000Z");

    // A start replayed after a reconnect reads the rows again: nothing doubles.
    bridge->repliesFor["velkor.conversation.get"].push_back(stored("B", "from a paired device", "2025-03-01T11:00:00.000Z"));
    // Rows "u-B" and "B" are already present, so the second read has to match them by id.
    // Appending them would give six rows instead of four.
    feedJson(started("B"));
    idle();
    EXPECT_EQ(core->conversationTurns().size(), 4u);
    EXPECT_EQ(shown->rowCount(), 4);
}

// The mixer's usage follows each turn's end (its charge is stored with it): one read at a time,
// and one more for the endings that came while it was out.
TEST_F(Operations, TheMixerReadsUsageAfterEachEnding) {
    MixerVendorModel fake;
    // The seeded strip has nothing but its id, so the usage checked below can only have come from
    // a read.
    fake.vendorId = "fake";
    velkor::ui::testing::stateOf(core).setMixerVendors({fake});
    // Only the two usage numbers vary between replies, which makes it possible to tell from the
    // final state which reply was applied last.
    auto mixerReply = [](int usageIn, int usageOut) {
        return json{{"jsonrpc", "2.0"},
                    {"result", {{"vendors", json::array({{{"vendor_id", "fake"}, {"display_name", "Fake"},
                                                          {"cost_profile", {{"input_cost_per_mtok", 0.0}, {"output_cost_per_mtok", 0.0}, {"latency_floor_ms", 0}}},
                                                          {"budget", {{"muted", false}, {"max_tokens_day", nullptr}}},
                                                          {"today", {{"day_iso", "2025-03-01"}, {"usage_in", usageIn}, {"usage_out", usageOut},
                                                                     {"sends", 1}, {"rejections", 0}, {"est_usd", 0.0}}}}})}}},
                    {"id", "1"}}
            .dump();
    };
    auto mixerReads = [&] {
        int n = 0;
        // The comparison adds 0 or 1, so other requests sent in the meantime do not disturb the
        // count.
        for (std::size_t i = 0; i < sentCount(); ++i) n += sentMethod(i) == "velkor.mixer.get";
        return n;
    };
    bridge->repliesFor["velkor.mixer.get"].push_back(mixerReply(40, 44));
    feed(R"({"kind":"TurnCompleted","event_seq":1,"turn_id":"a","content":"x","usage_in":40,"usage_out":44})");
    idle();
    EXPECT_EQ(mixerReads(), 1);
    ASSERT_EQ(core->mixerVendors().size(), 1u);
    // 40 tokens in plus 44 out from the first reply make 84.
    EXPECT_EQ(core->mixerVendors()[0].today.usageIn + core->mixerVendors()[0].today.usageOut, 84);

    bridge->repliesFor["velkor.mixer.get"].push_back(mixerReply(80, 88));
    bridge->repliesFor["velkor.mixer.get"].push_back(mixerReply(120, 132));
    // Five endings arrive without a wait between them. The first starts a read and the other four
    // share a single follow-up, so the total goes from 1 to 3 and not to 6. Two replies are queued
    // to match.
    for (int i = 2; i <= 6; ++i)
        feedJson({{"kind", "TurnCompleted"}, {"event_seq", i}, {"turn_id", "t" + std::to_string(i)}, {"content", "x"}});
    idle();
    EXPECT_EQ(mixerReads(), 3);
    // The last reply wins: 120 comes from the follow-up read, while 80 would mean that the first
    // of the two had stayed.
    EXPECT_EQ(core->mixerVendors()[0].today.usageIn, 120);
}

// A read of the mixer that was out while an event set a budget (a mute right after a turn's end)
// never puts the older budget back: the mixer is read again and shows the mute.
TEST_F(Operations, AMixerReadOutDuringABudgetChangeNeverUndoesIt) {
    MixerVendorModel fake;
    fake.vendorId = "fake";
    velkor::ui::testing::stateOf(core).setMixerVendors({fake});
    auto mixerReply = [](bool muted) {
        return json{{"jsonrpc", "2.0"},
                    {"result", {{"vendors", json::array({{{"vendor_id", "fake"}, {"display_name", "Fake"},
                                                          {"cost_profile", {{"input_cost_per_mtok", 0.0}, {"output_cost_per_mtok", 0.0}, {"latency_floor_ms", 0}}},
                                                          {"budget", {{"muted", muted}, {"max_tokens_day", nullptr}}},
                                                          {"today", {{"day_iso", "2025-03-01"}, {"usage_in", 1}, {"usage_out", 1},
                                                                     {"sends", 1}, {"rejections", 0}, {"est_usd", 0.0}}}}})}}},
                    {"id", "1"}}
            .dump();
    };
    // The rounds repeat one sequence of events, which gives a result that depends on timing more
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Puts the seeded strip back, so that the mute left by the previous round cannot satisfy
        // this round's check.
        velkor::ui::testing::stateOf(core).setMixerVendors({fake});
        // A reply left over from an earlier round would be taken first and break the order of
        // unmuted, then muted.
        bridge->repliesFor["velkor.mixer.get"].clear();
        bridge->repliesFor["velkor.mixer.get"].push_back(mixerReply(false));  // read before the mute
        bridge->repliesFor["velkor.mixer.get"].push_back(mixerReply(true));
        // The sequence numbers keep rising across rounds: round 0 uses 1 and 2, round 1 uses 3 and
        // 4. The ending comes first, so its read is already due when the budget event arrives.
        feedJson({{"kind", "TurnCompleted"}, {"event_seq", 2 * round + 1}, {"turn_id", "t" + std::to_string(round)}, {"content", "x"}});
        feedJson({{"kind", "BudgetChanged"}, {"event_seq", 2 * round + 2}, {"vendor_id", "fake"},
                  {"budget", {{"muted", true}, {"max_tokens_day", nullptr}}}});
        idle();
        ASSERT_EQ(core->mixerVendors().size(), 1u);
        // The first queued reply still says unmuted. Applying it over the event without reading
        // again would leave this false.
        EXPECT_TRUE(core->mixerVendors()[0].budget.muted);
    }
}

// A full window stays full: the prompt of a new turn takes the place of the oldest row.
TEST_F(Operations, APromptKeepsTheWindow) {
    // Fills the window to exactly its limit with "old-0", "old-1" and so on, so that a single
    // further row has to push one out.
    for (std::size_t i = 0; i < VelkorCore::kConversationWindow; ++i) {
        ConversationTurn t;
        t.turnId = "old-" + std::to_string(i);
        t.role = "assistant";
        t.status = "complete";
        core->recordConversationTurn(t, "main", true);
    }
    bridge->repliesFor["velkor.conversation.get"].push_back(
        R"({"jsonrpc":"2.0","result":[{"turn_id":"u9","role":"user","content":"p","status":"complete","created_ts":"2025-03-01T10:20:30Z"}],"id":"1"})");
    feed(R"({"kind":"TurnStarted","turn_id":"T9","conversation_id":"main","vendor_id":"fake","model":"","ts":"x"})");
    idle();
    for (const TurnList& rows : {core->conversationTurns(), core->conversationsByTrack().value("main")}) {
        EXPECT_EQ(rows.size(), VelkorCore::kConversationWindow);
        // One row came in and one went out: "old-0" is gone, "old-1" is now the oldest, and the
        // stored prompt "u9" stands last.
        EXPECT_EQ(rows.front().turnId, "old-1");
        EXPECT_EQ(rows.back().turnId, "u9");
    }
    EXPECT_EQ(core->conversationModel()->rowCount(), int(VelkorCore::kConversationWindow));
}

TEST_F(Operations, TurnEndingBeforeTheSendReplyIsNotActive) {
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"turn_id":"T2"},"id":"1"})");
    // The turn's end is reduced before the reply is applied.
    feed(R"({"kind":"TurnCompleted","event_seq":1,"turn_id":"T2","content":"fast"})");
    // The reply to this send names T2, which has already completed. Making it active would leave a
    // turn that no later event ends.
    core->transmit("q");
    idle();
    EXPECT_FALSE(core->activeTurnId());
}

TEST_F(Operations, APromptJoinsTheTrackOfItsTurn) {
    // Answers the fetch that focusing "side" causes. An empty list is a valid result and leaves
    // the focused view without rows.
    bridge->repliesFor["velkor.conversation.get"].push_back(R"({"jsonrpc":"2.0","result":[],"id":"2"})");
    core->focusTrack("side");
    idle();
    bridge->repliesFor["velkor.conversation.get"].push_back(
        R"({"jsonrpc":"2.0","result":[{"turn_id":"u3","role":"user","content":"q","status":"complete","created_ts":"t"}],"id":"1"})");
    feed(R"({"kind":"TurnStarted","turn_id":"T3","conversation_id":"main","vendor_id":"fake","model":"","ts":"t"})");
    idle();
    // The prompt is filed under the conversation named by the turn's start, "main", although
    // "side" has the focus. The visible list therefore stays empty.
    EXPECT_EQ(core->conversationsByTrack().value("main").size(), 1u);
    EXPECT_TRUE(core->conversationTurns().empty());
}

TEST_F(Operations, FocusTrackUsesCacheOrFetches) {
    // This costs no request although "main" has not been fetched yet; the same call further down,
    // after "side" had the focus, does fetch it.
    core->focusTrack("main");
    EXPECT_EQ(sentCount(), 0u);
    bridge->rpcReplies.push_back(
        R"({"jsonrpc":"2.0","result":[{"turn_id":"a","role":"user","content":"c","status":"complete"}],"id":"1"})");
    velkor::ui::testing::stateOf(core).setCurrentTurnText("x");
    // The streaming text belongs to the track being left, so it is cleared at once. That is why it
    // is checked before idle().
    core->focusTrack("side");
    EXPECT_EQ(core->currentTurnText(), "");
    idle();
    EXPECT_EQ(sentParams(0), json::parse(R"({"conversation_id":"side"})"));
    EXPECT_EQ(core->conversationTurns().size(), 1u);
    core->focusTrack("main");  // never fetched: fetched now
    idle();
    core->focusTrack("side");  // cached
    idle();
    // One request for "side" and one for "main"; going back to "side" adds none.
    EXPECT_EQ(sentCount(), 2u);
}

TEST_F(Operations, AbortAndCreateTrack) {
    // Without an active turn there is nothing to abort, so no request may go out.
    core->abortActiveTurn();
    idle();
    EXPECT_EQ(sentCount(), 0u);
    // The quote inside the id shows that it is escaped when the request is built.
    velkor::ui::testing::stateOf(core).setActiveTurnId(QString("t\"1"));
    core->abortActiveTurn();
    // Queued under its method name, so the abort request, which goes out first, does not use it
    // up.
    bridge->repliesFor["velkor.track.create"].push_back(R"({"jsonrpc":"2.0","result":{"track_id":"k9"},"id":"1"})");
    idle();
    EXPECT_EQ(sentParams(0), json::parse(R"({"turn_id":"t\"1"})"));
    core->createTrack();
    idle();
    EXPECT_EQ(sentParams(1), json::parse(R"({"name":"TRK 1"})"));
    // The new track takes the focus under the id from the reply, and it has an entry in the map
    // even though it has no turns yet.
    EXPECT_EQ(core->focusedTrackId(), "k9");
    EXPECT_TRUE(core->conversationsByTrack().contains("k9"));
}

TEST_F(Operations, ToolResultRefusedKeepsProposalAndTellsOperator) {
    feed(R"({"kind":"ToolUse","event_seq":1,"turn_id":"t","tool_use_id":"u","tool_name":"run_shell_command","input":{"command":"ls"}})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"not_armed"},"id":"1"})");
    // The time-out travels inside the output object beside the text, while executed and exit_code
    // are members of the request itself. An exit code of 0 is sent, not dropped as empty.
    core->sendToolResult("t", "u", "out", 0, true, true);
    idle();
    EXPECT_EQ(sentParams(0), json::parse(R"({"turn_id":"t","tool_use_id":"u","output":{"text":"out","timed_out":true},"executed":true,"exit_code":0})"));
    // A refusal must not lose the proposal: it stays pending so that the operator can still answer
    // it, and the notice carries the reason from the reply.
    ASSERT_TRUE(core->pendingToolUse());
    ASSERT_TRUE(core->toolResultNotice());
    EXPECT_TRUE(core->toolResultNotice()->contains("not_armed"));

    core->dismissToolUse(*core->pendingToolUse());
    idle();
    // A dismissal is a tool result with a fixed text, executed set to false and no exit_code. The
    // text is pasted into a JSON literal here, so it must not contain characters that need
    // escaping.
    EXPECT_EQ(sentParams(1), json::parse(std::string(R"({"turn_id":"t","tool_use_id":"u","output":{"text":")") +
                                         VelkorCore::kDismissText + R"("},"executed":false})"));
    EXPECT_FALSE(core->pendingToolUse());
    EXPECT_FALSE(core->toolResultNotice());
}

TEST_F(Operations, DismissDoesNotClearANewerProposal) {
    feed(R"({"kind":"ToolUse","event_seq":1,"turn_id":"t","tool_use_id":"old","tool_name":"x"})");
    // Kept as a copy, because the next event replaces the pending proposal in the core.
    PendingToolUse old = *core->pendingToolUse();
    feed(R"({"kind":"ToolUse","event_seq":2,"turn_id":"t","tool_use_id":"new","tool_name":"x"})");
    core->dismissToolUse(old);
    idle();
    ASSERT_TRUE(core->pendingToolUse());
    // Clearing goes by the identity of the dismissed proposal: answering "old" leaves "new"
    // waiting.
    EXPECT_EQ(core->pendingToolUse()->toolUseId, "new");
}

TEST_F(Operations, ConditionalMembers) {
    // One call with the single request it should produce. Case i is checked against request i, so
    // a call that sends a second request would shift the cases after it and belongs at the end of
    // the table.
    struct Case {
        std::function<void(VelkorCore&)> call;
        const char* method;
        const char* params;
    };
    // An absent optional leaves its member out, while false and 0 are values and are sent. For the
    // token cap there are three states: no update sends nothing, clear() sends null and set(0)
    // sends 0. An empty string depends on the operation: savePreset sends the vendor as "",
    // whereas triggerCreate leaves its empty fourth argument out.
    const std::vector<Case> cases = {
        {[](VelkorCore& c) { c.logTermExec("t", 0, false, 12); }, "velkor.term.log", R"({"turn_id":"t","ms":12,"exit_code":0})"},
        {[](VelkorCore& c) { c.logTermExec("t", std::nullopt, true, 5); }, "velkor.term.log", R"({"turn_id":"t","ms":5,"timed_out":true})"},
        {[](VelkorCore& c) { c.mixerSet("v", std::nullopt, CapUpdate::clear()); }, "velkor.mixer.set", R"({"vendor_id":"v","max_tokens_day":null})"},
        {[](VelkorCore& c) { c.mixerSet("v", false, CapUpdate::set(0)); }, "velkor.mixer.set", R"({"vendor_id":"v","muted":false,"max_tokens_day":0})"},
        {[](VelkorCore& c) { c.mixerSet("v", std::nullopt, std::nullopt); }, "velkor.mixer.set", R"({"vendor_id":"v"})"},
        {[](VelkorCore& c) { c.armTrack("k", std::nullopt, std::nullopt); }, "velkor.track.arm", R"({"track_id":"k"})"},
        {[](VelkorCore& c) { c.armTrack("k", 60, 2); }, "velkor.track.arm", R"({"track_id":"k","ttl_secs":60,"max_runs":2})"},
        {[](VelkorCore& c) { c.disarmTrack("k"); }, "velkor.track.disarm", R"({"track_id":"k"})"},
        {[](VelkorCore& c) { c.autonomyArm("k", 0, std::nullopt); }, "velkor.autonomy.arm", R"({"track_id":"k","max_runs":0})"},
        {[](VelkorCore& c) { c.autonomyDisarm("k"); }, "velkor.autonomy.disarm", R"({"track_id":"k"})"},
        {[](VelkorCore& c) { c.autonomyFreeze(); }, "velkor.autonomy.freeze", "{}"},
        {[](VelkorCore& c) { c.savePreset(std::nullopt, "L", "P", std::nullopt); }, "velkor.preset.save", R"({"label":"L","prompt":"P"})"},
        {[](VelkorCore& c) { c.savePreset(QString("p1"), "L", "P", QString("")); }, "velkor.preset.save", R"({"label":"L","prompt":"P","preset_id":"p1","vendor_id":""})"},
        {[](VelkorCore& c) { c.createTask("T", "medium", std::nullopt, "default"); }, "velkor.schedule.createTask", R"({"user_id":"default","title":"T","priority":"medium"})"},
        {[](VelkorCore& c) { c.createTask("T", "medium", 30, "default"); }, "velkor.schedule.createTask", R"({"user_id":"default","title":"T","priority":"medium","estimated_minutes":30})"},
        {[](VelkorCore& c) { c.generateDayPlan("default", "2026-12-17"); }, "velkor.schedule.generateDayPlan", R"({"user_id":"default","day_iso":"2026-12-17"})"},
        {[](VelkorCore& c) { c.acceptProposal("p"); }, "velkor.schedule.acceptProposal", R"({"proposal_id":"p"})"},
        {[](VelkorCore& c) { c.testConnector("c1"); }, "velkor.connectors.test", R"({"connector_id":"c1"})"},
        {[](VelkorCore& c) { c.continueFrom("main", "t0"); }, "velkor.llm.send", R"({"conversation_id":"main","continue_from":"t0","vendor_id":"deepseek"})"},
        {[](VelkorCore& c) { c.triggerCreate("schedule", "k", "p", QString(""), "in 5m"); }, "velkor.trigger.create", R"({"kind":"schedule","track_id":"k","prompt":"p","when_spec":"in 5m"})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].call(*core);
        idle();
        ASSERT_GE(sentCount(), i + 1) << cases[i].method;
        EXPECT_EQ(sentMethod(i), cases[i].method);
        EXPECT_EQ(sentParams(i), json::parse(cases[i].params)) << cases[i].method;
    }
    // The two-member planner objects keep their member order.
    auto calls = bridge->callsNamed("dispatchRpc");
    // Comparing parsed JSON ignores member order, so the raw text is searched instead. Index 15 is
    // the position of the generateDayPlan case counted from 0, and it has to move when cases are
    // added before it.
    EXPECT_NE(calls[15].args[0].find(R"("params": {"user_id":"default","day_iso":"2026-12-17"})"), std::string::npos);
}

TEST_F(Operations, TriggerChangesReloadTheListEvenWhenRefused) {
    // The error answers the delete and the list answers the read that follows it, so the two
    // replies have to be queued in this order.
    bridge->rpcReplies.push_back(kError);
    bridge->rpcReplies.push_back(
        R"({"jsonrpc":"2.0","result":[{"trigger_id":"x","kind":"schedule","track_id":"k","prompt":"p","when_spec":"w","status":"armed","created_ts":"c"}],"id":"2"})");
    core->triggerDelete("nope");
    idle();
    EXPECT_EQ(sentMethod(1), "velkor.trigger.list");
    EXPECT_EQ(core->triggers().size(), 1u);
}

TEST_F(Operations, ReadingReplies) {
    // Five replies for five operations, one each in order. The acknowledgement counts only with
    // type "ack", the document only when its content is a string, and the day only when the result
    // is an object.
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"type":"ack","id":"c"},"id":"1"})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"id":"c"},"id":"1"})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"content":"# Doc"},"id":"1"})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"content":5},"id":"1"})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":[1],"id":"1"})");
    std::vector<bool> acks;
    std::vector<OptionalText> docs;
    // The outer optional tells whether the callback ran, the inner one whether the day could be
    // read. One level could not tell a missing call from an unreadable reply.
    std::optional<std::optional<json>> day;
    core->upsertConnector("c", "n", "k", "http://x", [&](bool ok) { acks.push_back(ok); });
    idle();
    core->upsertConnector("c", "n", "k", "http://x", [&](bool ok) { acks.push_back(ok); });
    idle();
    core->fetchSpec([&](const OptionalText& t) { docs.push_back(t); });
    idle();
    core->fetchSpec([&](const OptionalText& t) { docs.push_back(t); });
    idle();
    core->getScheduleDay("default", "bad", [&](const std::optional<json>& d) { day = d; });
    idle();
    EXPECT_EQ(acks, (std::vector<bool>{true, false}));
    EXPECT_EQ(docs[0], QString("# Doc"));
    EXPECT_FALSE(docs[1]);
    ASSERT_TRUE(day);
    // The result [1] is an array, so the callback runs but receives no value.
    EXPECT_FALSE(*day);
    EXPECT_EQ(sentParams(0), json::parse(R"({"connector_id":"c","name":"n","kind":"k","base_url":"http://x"})"));
}

TEST_F(Operations, EveryFailedReplyIsReported) {
    struct Case {
        const char* reply;
        const char* message;  // none: the reply is a success
    };
    // Each case pairs a raw reply with the message the operator sees. An error that is not an
    // object is shown as its JSON text, which is why "refused" keeps its quotes. An empty result
    // object still counts as success.
    const Case cases[] = {
        {kError, "busy"},
        {"", "no reply from the core"},
        {"not json", "unreadable reply from the core"},
        {R"({"jsonrpc":"2.0","error":"refused","id":"1"})", "\"refused\""},
        {R"({"jsonrpc":"2.0","id":"1"})", "reply without a result"},
        {R"({"jsonrpc":"2.0","result":{},"id":"1"})", nullptr},
    };
    QList<QPair<QString, QString>> failures;
    QObject::connect(core.get(), &VelkorCore::operationFailed,
                     [&](const QString& method, const QString& message) { failures.append({method, message}); });
    for (const auto& c : cases) {
        // Starting from an empty list in each case lets the size check prove that one bad reply
        // gives exactly one report.
        failures.clear();
        bridge->rpcReplies.push_back(c.reply);
        core->mixerSet("deepseek", true, std::nullopt);  // an operation that reads nothing back
        idle();
        if (c.message == nullptr) {
            EXPECT_TRUE(failures.isEmpty()) << c.reply;
        } else {
            ASSERT_EQ(failures.size(), 1) << c.reply;
            EXPECT_EQ(failures[0].first, "velkor.mixer.set");
            EXPECT_EQ(failures[0].second, QString::fromUtf8(c.message)) << c.reply;
        }
    }
}

TEST_F(Operations, RefreshesReplaceLists) {
    QList<QPair<QString, QString>> failures;
    QObject::connect(core.get(), &VelkorCore::operationFailed,
                     [&](const QString& method, const QString& message) { failures.append({method, message}); });
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":{"vendors":[],"tracks":[{"bad":1}]},"id":"1"})");
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","result":[{"vendor_id":"a","reachable":true,"authenticated":false},
        {"vendor_id":"a","reachable":false,"authenticated":false},{"vendor_id":7}],"id":"1"})");
    TrackModel t;
    t.trackId = "keep";
    velkor::ui::testing::stateOf(core).setTracks({t});
    MixerVendorModel m;
    m.vendorId = "gone";
    velkor::ui::testing::stateOf(core).setMixerVendors({m});
    // The empty vendor list is a valid answer and replaces the seeded strip. The only track in the
    // same reply has no track_id, and the track count stays at one.
    core->refreshMixer();
    idle();
    EXPECT_TRUE(core->mixerVendors().empty());
    EXPECT_EQ(core->tracks().size(), 1u);
    core->refreshVendorHealth();
    idle();
    // Two rows name vendor "a" and the later one wins, so it ends up unreachable. The row whose
    // vendor is a number adds no entry.
    EXPECT_EQ(core->vendorHealth().size(), 1);
    EXPECT_FALSE(core->vendorHealth().value("a").reachable);
    EXPECT_TRUE(core->vendorHealthProbedAt());
    // What did not read (the track without an id, the health row with a number for its vendor) is
    // told to the operator; what did read is applied.
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0].first, "velkor.mixer.get");
    EXPECT_EQ(failures[1].first, "velkor.vendor.health");
    for (const auto& f : failures) EXPECT_TRUE(f.second.startsWith("unreadable answer: ")) << f.second.toStdString();
}

TEST_F(Operations, PairingAndAudit) {
    // The audit log is handed over as a bare JSON array, without the JSON-RPC envelope that the
    // other replies have.
    bridge->auditJson = R"([{"id":"1","vendor_id":"v","principal":{"name":"cli"},"prompt":"p","status":"done","created_at":"c"}])";
    core->refreshAuditLogs(50);
    core->generatePairingQr();
    idle();
    EXPECT_EQ(core->auditLogs().size(), 1u);
    EXPECT_EQ(core->pairingQrCodeJson(), R"({"v":1})");
    EXPECT_EQ(bridge->callsNamed("tailAuditLogs")[0].args, (std::vector<std::string>{options.dbPath.toStdString(), "50"}));
    EXPECT_EQ(bridge->callsNamed("generatePairingQrPayload")[0].args[0], "8787");
    bridge->auditJson = "{}";
    core->refreshAuditLogs(50);
    idle();
    // An object where a list is expected does not read, and the list loaded before is kept instead
    // of being emptied.
    EXPECT_EQ(core->auditLogs().size(), 1u);
    EXPECT_TRUE(core->exportLogs("/tmp/out.json"));
}

TEST_F(Operations, PairingAdvertisesTheDaemonsOwnPort) {
    // Works on a copy, so the fixture's own core keeps its port. Both cores record their calls on
    // the same bridge, which is why the check below looks at the latest one.
    VelkorCore::Options o = options;
    o.daemonPort = 18899;
    VelkorCore other(bridge, o);
    other.generatePairingQr();
    QCoreApplication::processEvents();
    EXPECT_EQ(bridge->callsNamed("generatePairingQrPayload").back().args[0], "18899");
}

}  // namespace
}  // namespace velkor::ui
