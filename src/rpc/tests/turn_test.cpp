// The turn engine end to end through the dispatcher: admission, the turn start, the turn task's
// endings with their exact event order, and the abort with its watchdog.

#include "rpc/turn.hpp"
#include "test_state.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/counting_vfs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velkor::rpc {
namespace {

using testing::done;
using testing::FakeScript;
using testing::kinds;
using testing::StateFixture;
using testing::text;
using vendors::DispatchEvent;
using events::HarnessEvent;

// Reads with at(), so an error reply throws here and fails the test at once, instead of passing an
// empty id on to later lookups.
std::string turn_id_of(const Json& reply) { return reply.at("result").at("turn_id").get<std::string>(); }

// The status of a wire row, or "" for any other event.
std::string wire_status(const HarnessEvent& e) {
    if (const auto* w = std::get_if<events::WireAppended>(&e.body())) return w->entry.status;
    return "";
}
// Marks the end of a turn. The "started" row and the "rejected" row carry no turn id, so a wait on
// this predicate runs past the opening row and stops at the row that closes the turn.
bool closing_wire(const HarnessEvent& e) {
    const auto* w = std::get_if<events::WireAppended>(&e.body());
    return w != nullptr && w->entry.turn_id.has_value();
}
// The stop condition for the watchdog path, where the turn ends with TurnAborted and no closing
// wire row follows; closing_wire would not match there.
bool is_turn_aborted(const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TurnAborted; }

// A failed read is recorded as a test failure and gives an empty array. EXPECT is needed because
// ASSERT cannot be used in a function that returns a value.
Json turns(StateFixture& f, const std::string& conversation) {
    auto rows = f.state->audit().get_conversation_turns(conversation);
    EXPECT_TRUE(rows.has_value());
    return rows ? Json(*rows) : Json::array();
}

// Follows one successful turn through the three places it leaves traces: the event stream, the
// conversation's stored rows and the day's usage. The conversation is new, so the send also
// creates its track.
TEST(Turn, CompletedTurnEventsRowsAndUsage) {
    StateFixture f;
    // Taken before the send, because the track created by the send takes this position and the
    // next free one then moves on.
    const std::int64_t position = f.state->audit().track_next_position().value();
    f.fakes["fake"]->script({.events = {text("Hel"), text("lo"), done(7, 9)}});
    const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c1"}, {"prompt", "hi"}});
    ASSERT_TRUE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["result"]["type"], "ack");
    const std::string id = turn_id_of(reply);

    auto events = f.events_until(closing_wire);
    // The order is part of the contract: the track exists before its first wire row, the opening
    // row precedes TurnStarted, and the closing row follows TurnCompleted. The two text pieces
    // show up as a single TextDelta here.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"TrackChanged", "WireAppended", "TurnStarted", "TextDelta",
                                                       "TurnCompleted", "WireAppended"}));
    const auto& track = std::get<events::TrackChanged>(events[0].body()).track;
    // Compared as text, so the key order and the explicit null for grant are checked too. With no
    // name given, the track is named after its conversation id.
    EXPECT_EQ(util::dump(track),
              R"({"armed":false,"grant":null,"name":"c1","position":)" + std::to_string(position) +
                  R"(,"track_id":"c1","vendor_id":"fake"})");
    const auto& opening = std::get<events::WireAppended>(events[1].body()).entry;
    // The opening row has no turn id, and closing_wire depends on this to tell the two rows of a
    // turn apart.
    EXPECT_EQ(opening.turn_id, std::nullopt);
    EXPECT_EQ(opening.model, std::nullopt);
    EXPECT_EQ(opening.ms, 0);
    EXPECT_EQ(opening.status, "started");
    // The send named no model, and TurnStarted reports that as an empty string, while the opening
    // row above has no value at all.
    EXPECT_EQ(std::get<events::TurnStarted>(events[2].body()).model, "");
    const auto& completed = std::get<events::TurnCompleted>(events[4].body());
    EXPECT_EQ(completed.turn_id, id);
    // The final content is the pieces joined in order: "Hel" and "lo" give "Hello".
    EXPECT_EQ(completed.content, "Hello");
    EXPECT_EQ(completed.reasoning, std::nullopt);
    const auto& closing = std::get<events::WireAppended>(events[5].body()).entry;
    EXPECT_EQ(closing.status, "completed");
    // done(7, 9) sets both counts; the same 7 and 9 must turn up in the usage read from the ledger
    // below.
    EXPECT_EQ(closing.usage_in, 7);
    EXPECT_EQ(closing.usage_out, 9);
    EXPECT_EQ(closing.turn_id, id);

    // Seeing the closing event is not enough: the ledger is read once the engine is idle.
    ASSERT_TRUE(f.wait_idle());
    const Json rows = turns(f, "c1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["role"], "user");
    EXPECT_EQ(rows[0]["content"], "hi");
    EXPECT_EQ(rows[1]["turn_id"], id);
    // The stored row says "complete" where the wire row says "completed". These are two separate
    // sets of words, and a change to one must not be carried over to the other.
    EXPECT_EQ(rows[1]["status"], "complete");
    EXPECT_EQ(rows[1]["content"], "Hello");
    auto usage = f.state->audit().usage_today("fake", today_utc());
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->usage_in, 7);
    EXPECT_EQ(usage->usage_out, 9);
    EXPECT_EQ(usage->sends, 1);
}

// What belongs together is stored together: a short turn (admission with its send count, the
// opening events, the end of the turn) reaches the disk in a few syncs, not several per step.
TEST(Turn, ShortTurnTakesFewDurableCommits) {
    // Must run before the ledger is opened: SQLite refuses to open a file whose URI names a VFS
    // that is not registered.
    velkor::testing::register_counting_vfs();
    velkor::testing::TempDir ledger;
    const std::string name = "file:" + (ledger / "audit.db").string() + "?vfs=velkor_count";
    StateFixture f({"fake"}, [&](ServerConfig& c) { c.audit = velkor::testing::open_ledger(name); });
    f.fakes["fake"]->script({.events = {text("Hel"), text("lo"), done(7, 9)}});
    // The first send of a conversation also creates its track: measure the second one.
    for (int turn = 0; turn < 2; ++turn) {
        // The baseline is taken anew in each pass, so the difference covers a single turn and
        // leaves out the syncs spent on opening the ledger.
        const std::uint64_t before = velkor::testing::syncs();
        const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c1"}, {"prompt", "hi"}});
        ASSERT_TRUE(reply.contains("result")) << reply;
        (void)f.events_until(closing_wire);
        // The turn has to be over before the counter is read, or syncs from its last writes could
        // be missed and the check would pass too easily.
        ASSERT_TRUE(f.wait_idle());
        if (turn == 1) {
            // An upper bound, not an exact count: fewer syncs are welcome, while splitting a
            // combined write into several commits can push the turn past 7.
            EXPECT_LE(velkor::testing::syncs() - before, 7u);
        }
    }
}

// The stage name is matched byte for byte. "Reasoning" with a capital and "reasoning " with a
// trailing space are not reasoning, so "think" stands alone; a match that ignored case or trimmed
// spaces would add "no" to it. None of the three texts reaches the content.
TEST(Turn, ReasoningOnlyFromTheExactStage) {
    StateFixture f;
    f.fakes["fake"]->script({.events = {DispatchEvent::Progress{"reasoning", "think"},
                                        DispatchEvent::Progress{"Reasoning", "no"},
                                        DispatchEvent::Progress{"reasoning ", "no"}, done(0, 0)}});
    f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    auto events = f.events_until(closing_wire);
    // Without this flag the test would pass with nothing checked if no TurnCompleted came.
    bool seen = false;
    for (const auto& e : events) {
        if (const auto* c = std::get_if<events::TurnCompleted>(&e.body())) {
            EXPECT_EQ(c->reasoning, "think");
            EXPECT_EQ(c->content, "");
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

// Each case scripts a different end of the vendor's stream and compares what follows TurnStarted,
// the status of the closing wire row and the status stored for the assistant turn. Whatever the
// ending, the conversation must accept a new send afterwards.
TEST(Turn, EndingsTable) {
    struct Case {
        const char* name;
        FakeScript script;
        std::vector<std::string> tail;  // kinds after TurnStarted
        std::string row_status;
        std::string reason;  // TurnAborted reason, when one is expected
    };
    // A tool use ends the turn by itself, so the text "late" must produce no second TextDelta. An
    // error marked recoverable still aborts the turn, with the vendor's message as the reason. A
    // failed dispatch comes after TurnStarted, so that event is present even though nothing was
    // streamed.
    const std::vector<Case> cases = {
        {"tool use then more text",
         {.events = {text("a"), DispatchEvent::ToolUse{"run_shell_command", Json{{"cmd", "ls"}}}, text("late")}},
         {"TextDelta", "ToolUse", "TurnCompleted", "WireAppended"}, "tool_use", ""},
        {"recoverable error",
         {.events = {text("part"), DispatchEvent::Error{vendors::ErrorKind::RateLimit, true, "slow down"}}},
         {"TextDelta", "TurnAborted", "WireAppended"}, "error", "slow down"},
        {"dispatch failure", {.dispatch_error = vendors::VendorError::auth("No token - use velkor.vault.set")},
         {"TurnAborted", "WireAppended"}, "error", "authentication failed: No token - use velkor.vault.set"},
        {"stream closed without a final event", {.events = {text("kept")}},
         {"TextDelta", "TurnAborted", "WireAppended"}, "error", std::string(kStreamClosedReason)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case: the row index used below counts from an empty
        // conversation.
        StateFixture f;
        f.fakes["fake"]->script(c.script);
        const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
        auto events = f.events_until(closing_wire);
        std::vector<std::string> k = kinds(events);
        // The events up to TurnStarted are cut off, which leaves only the part that differs
        // between the cases.
        auto started = std::find(k.begin(), k.end(), "TurnStarted");
        ASSERT_NE(started, k.end());
        EXPECT_EQ(std::vector<std::string>(started + 1, k.end()), c.tail);
        EXPECT_EQ(wire_status(events.back()), c.row_status == "tool_use" ? "tool_use" : "error");
        for (const auto& e : events) {
            if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) {
                EXPECT_EQ(a->reason, c.reason);
            }
            if (const auto* t = std::get_if<events::TurnCompleted>(&e.body())) {
                // In this table only the tool use case completes. No done event came before its
                // end, so the usage is still zero, and the content "a" shows that the later text
                // was left out.
                EXPECT_EQ(t->usage_in, 0);
                EXPECT_EQ(t->content, "a");
            }
        }
        ASSERT_TRUE(f.wait_idle());
        // The send named no conversation, so it went to "main". Row 0 is the user's turn and row 1
        // the assistant's, which carries the ending.
        EXPECT_EQ(turns(f, "main")[1]["status"], c.row_status);
        // The conversation is free again.
        f.fakes["fake"]->script({.events = {done(1, 1)}});
        EXPECT_TRUE(f.call("velkor.llm.send", {{"vendor_id", "fake"}}).contains("result"));
        f.events_until(closing_wire);
    }
}

// A stream that closes without a final event is an error, but the text already received is kept
// whole in the stored row.
TEST(Turn, StreamClosedKeepsTheReceivedText) {
    StateFixture f;
    f.fakes["fake"]->script({.events = {text(std::string(300, 'x'))}});
    f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    auto events = f.events_until(closing_wire);
    ASSERT_TRUE(f.wait_idle());
    const Json rows = turns(f, "main");
    EXPECT_EQ(rows[1]["status"], "error");
    EXPECT_EQ(rows[1]["content"], std::string(300, 'x'));
}

// The tool use ends the turn before the done event with its 100 and 50 arrives. The rest of the
// stream is still read for its usage, so those tokens count towards the day although the turn is
// over.
TEST(Turn, UsageAfterAToolUseIsCharged) {
    StateFixture f;
    f.fakes["fake"]->script({.events = {DispatchEvent::ToolUse{"run_shell_command", Json::object()}, done(100, 50)}});
    f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    f.events_until(closing_wire);
    ASSERT_TRUE(f.wait_idle());
    // The drain runs after deregistration; wait for the stream to end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t charged = 0;
    // Polls because the charge lands at some point after the engine is idle. If it does not come
    // within 20 seconds, charged stays 0 and the check below fails instead of hanging.
    while (std::chrono::steady_clock::now() < limit) {
        charged = f.state->audit().usage_today("fake", today_utc())->usage_in;
        if (charged != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(charged, 100);
}

// Sends that lack usable parameters fall back to defaults, while a vendor that is named but
// unknown is refused before a row is written.
TEST(Admission, UnknownVendorAndEmptyParams) {
    StateFixture f;
    EXPECT_EQ(util::dump(f.call("velkor.llm.send", {{"vendor_id", "nope"}}, 4)),
              R"({"error":{"code":-32602,"message":"Vendor nope not found"},"id":4,"jsonrpc":"2.0"})");
    EXPECT_TRUE(turns(f, "main").empty());
    // Empty params (and params that are not an object): conversation "main", vendor "deepseek".
    f.fakes["deepseek"]->script({.events = {done(0, 0)}});
    for (const Json& p : {Json::object(), Json::array({1}), Json("x")}) {
        const Json reply = f.call("velkor.llm.send", p);
        ASSERT_TRUE(reply.contains("result")) << reply;
        f.events_until(closing_wire);
        // All three sends use "main", so each must be over before the next one, which would
        // otherwise be answered with busy.
        ASSERT_TRUE(f.wait_idle());
    }
    // Three sends with a user row and an assistant row each make 6. The user row is stored even
    // when the prompt is empty.
    EXPECT_EQ(turns(f, "main").size(), 6u);
    EXPECT_EQ(f.fakes["deepseek"]->calls().back().prompt, "");
}

// Checks the limit and also the order of the admission checks: mute first, then budget, then the
// continuation. A refusal leaves two events and a rejection count, but no rows in the
// conversation.
TEST(Admission, BudgetTable) {
    struct Case {
        bool muted;
        std::optional<std::int64_t> max;
        std::int64_t in, out;
        // Empty when the send is to be admitted.
        std::optional<std::string> reason;
    };
    // Input and output tokens are added and must stay below the limit: 600 + 399 = 999 passes
    // under 1000, while 600 + 400 = 1000 is refused. A limit of 0 refuses even with no usage, and
    // no limit at all admits any amount. When mute and budget both apply, the reason is "muted".
    const std::vector<Case> cases = {
        {true, std::nullopt, 0, 0, "muted"}, {false, 0, 0, 0, "budget"},     {false, 1000, 600, 399, std::nullopt},
        {false, 1000, 600, 400, "budget"},  {true, 1000, 600, 400, "muted"}, {false, std::nullopt, 9, 9, std::nullopt},
    };
    for (const auto& c : cases) {
        StateFixture f;
        const auto& audit = f.state->audit();
        ASSERT_TRUE(audit.budget_set("fake", c.muted, c.max));
        ASSERT_TRUE(audit.usage_accrue("fake", today_utc(), c.in, c.out));
        f.fakes["fake"]->script({.events = {done(0, 0)}});
        // A bad continuation is looked at only after the budget.
        Json p = {{"vendor_id", "fake"}, {"conversation_id", "b"}};
        // An unknown turn would be answered with -32602. Getting -32002 instead shows that the
        // budget was checked first.
        if (c.reason) p["continue_from"] = "no-such-turn";
        const Json reply = f.call("velkor.llm.send", p);
        if (!c.reason) {
            EXPECT_TRUE(reply.contains("result")) << reply;
            continue;
        }
        EXPECT_EQ(util::dump(reply["error"]),
                  R"({"code":-32002,"data":{"reason":")" + *c.reason + R"("},"message":"budget"})");
        // No waiting is needed: a refusal has no turn task behind it, and its events are already
        // there when the reply arrives.
        auto events = f.pending_events();
        ASSERT_EQ(kinds(events), (std::vector<std::string>{"SendRejected", "WireAppended"}));
        EXPECT_EQ(std::get<events::SendRejected>(events[0].body()).reason, *c.reason);
        const auto& wire = std::get<events::WireAppended>(events[1].body()).entry;
        EXPECT_EQ(wire.status, "rejected");
        EXPECT_EQ(wire.turn_id, std::nullopt);
        EXPECT_EQ(audit.usage_today("fake", today_utc())->rejections, 1);
        EXPECT_TRUE(turns(f, "b").empty());
    }
}

// A send may continue only an aborted turn of its own conversation. The turns are put straight
// into the ledger, so each has exactly the status and conversation its case needs.
TEST(Admission, Continuation) {
    StateFixture f;
    const auto& audit = f.state->audit();
    ASSERT_TRUE(audit.insert_turn("done-turn", "c", "assistant", "x", "complete"));
    ASSERT_TRUE(audit.insert_turn("other-turn", "other", "assistant", "x", "aborted"));
    ASSERT_TRUE(audit.insert_turn("cut-turn", "c", "assistant", "half an ans", "aborted"));
    // Each entry breaks one rule only: "done-turn" is in the right conversation but complete, and
    // "other-turn" is aborted but belongs elsewhere. This ties each message to its own check.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"nope", "Unknown continue_from turn nope"},
        {"done-turn", "continue_from turn is not aborted"},
        {"other-turn", "continue_from turn belongs to another conversation"},
    };
    for (const auto& [from, message] : refused) {
        const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c"}, {"continue_from", from}});
        EXPECT_EQ(reply["error"]["code"], -32602);
        EXPECT_EQ(reply["error"]["message"], message);
    }
    f.fakes["fake"]->script({.events = {done(0, 0)}});
    const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c"},
                                                  {"continue_from", "cut-turn"}, {"prompt", "ignored"}});
    ASSERT_TRUE(reply.contains("result")) << reply;
    f.events_until(closing_wire);
    const auto call = f.fakes["fake"]->calls().back();
    // The caller's prompt "ignored" is dropped and the fixed instruction is sent in its place.
    EXPECT_EQ(call.prompt, kContinuationInstruction);
    // Pins the length of the instruction, so an edit that changes it has to be made here as well.
    EXPECT_EQ(kContinuationInstruction.size(), 92u);
    ASSERT_FALSE(call.opts.history.empty());
    // The cut text comes last in the history, as the assistant's own words, right before the
    // instruction to go on.
    EXPECT_EQ(call.opts.history.back(), (vendors::HistoryTurn{"assistant", "half an ans"}));
}

TEST(Admission, OptionsAreReadWithoutCoercionAndMaxTokensSaturates) {
    struct Case {
        Json max_tokens;
        std::optional<std::uint32_t> expected;
    };
    // Only a non-negative JSON integer counts: 5.0, -1 and "5" are treated as if nothing was
    // given. Values too big for 32 bits become 4294967295. A plain cast would turn both 2^40 and
    // 4294967296 into 0, which is why these two are in the table.
    const std::vector<Case> cases = {{5, 5u}, {5.0, std::nullopt}, {-1, std::nullopt}, {"5", std::nullopt},
                                     {Json(1ULL << 40), std::numeric_limits<std::uint32_t>::max()},
                                     {Json(4294967296ULL), std::numeric_limits<std::uint32_t>::max()}};
    StateFixture f;
    for (const auto& c : cases) {
        f.fakes["fake"]->script({.events = {done(0, 0)}});
        f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"max_tokens", c.max_tokens}, {"temperature", 1},
                                   {"model", "m"}, {"tools_enabled", true}});
        f.events_until(closing_wire);
        ASSERT_TRUE(f.wait_idle());
        const auto call = f.fakes["fake"]->calls().back();
        EXPECT_EQ(call.opts.max_tokens, c.expected) << c.max_tokens;
        // The integer 1 is accepted as a temperature and becomes 1.0f; the strictness about number
        // types applies to max_tokens.
        EXPECT_EQ(call.opts.temperature, 1.0f);
        EXPECT_EQ(call.opts.model, "m");
        EXPECT_TRUE(call.opts.tools_enabled);
    }
}

// The vendor gets at most 40 earlier turns, the newest ones in order. The text of a continued turn
// is added on top of that cap.
TEST(TurnStart, HistoryIsCappedAndContinuationAppended) {
    StateFixture f;
    const auto& audit = f.state->audit();
    // Fills the conversation with "m0" to "m49", 10 more than the cap lets through.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(audit.insert_turn("t" + std::to_string(100 + i), "h", "user", "m" + std::to_string(i), "complete"));
    ASSERT_TRUE(audit.insert_turn("ab", "h", "assistant", "partial", "aborted"));
    f.fakes["fake"]->script({.events = {done(0, 0)}});
    f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "h"}});
    f.events_until(closing_wire);
    ASSERT_TRUE(f.wait_idle());
    auto history = f.fakes["fake"]->calls().back().opts.history;
    ASSERT_EQ(history.size(), 40u);
    // 50 turns less the 10 oldest leave "m10" to "m49". The aborted "partial" is newer than all of
    // them but is left out, and so is the user row of this send itself.
    EXPECT_EQ(history.front().content, "m10");
    EXPECT_EQ(history.back().content, "m49");
    f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "h"}, {"continue_from", "ab"}});
    f.events_until(closing_wire);
    history = f.fakes["fake"]->calls().back().opts.history;
    // The 40 capped turns plus the continued one. Applying the cap after adding it would give 40
    // here.
    ASSERT_EQ(history.size(), 41u);
    EXPECT_EQ(history.back(), (vendors::HistoryTurn{"assistant", "partial"}));
}

// One conversation runs one turn at a time. The second send must be refused without leaving a row
// or raising the send count.
TEST(TurnStart, BusyConversationAddsNothing) {
    StateFixture f;
    // With hold the stream stays open after "a", so the first turn is still in flight when the
    // second send arrives.
    f.fakes["fake"]->script({.events = {text("a")}, .hold = true});
    const std::string first = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    EXPECT_EQ(util::dump(reply["error"]), R"({"code":-32001,"message":"busy"})");
    // The user and assistant rows of the first send; the refused one would have made it 4.
    EXPECT_EQ(turns(f, "main").size(), 2u);
    EXPECT_EQ(f.state->audit().usage_today("fake", today_utc())->sends, 1);
    EXPECT_TRUE(f.state->in_flight(first));
    EXPECT_EQ(f.state->in_flight_count(), 1u);
}

// A lookup that fails must not be taken for "no such track". Otherwise the send would go on to
// create the track and could replace the name and vendor the user had set.
TEST(TurnStart, FailedTrackLookupFailsTheSend) {
    StateFixture f;
    // Name and vendor both differ from what this send would give a new track, "keep" and "fake",
    // so an overwrite would show up below.
    ASSERT_TRUE(f.state->audit().track_upsert("keep", "My name", "deepseek", 3));
    testing::exec_sql(f.dir / "audit.db", "ALTER TABLE tracks RENAME TO tracks_gone;");
    const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "keep"}});
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["error"]["code"], -32603);
    EXPECT_TRUE(f.pending_events().empty());
    // The table gets its name back so that the stored track can be read and compared.
    testing::exec_sql(f.dir / "audit.db", "ALTER TABLE tracks_gone RENAME TO tracks;");
    auto rows = f.state->audit().tracks_list();
    ASSERT_TRUE(rows.has_value());
    bool found = false;
    for (const auto& row : *rows) {
        if (row["track_id"] != "keep") continue;
        found = true;
        EXPECT_EQ(row["name"], "My name");
        EXPECT_EQ(row["vendor_id"], "deepseek");
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(turns(f, "keep").empty());
}

// The abort call only asks for the end; the turn's own task carries it out and reports the text
// received so far. The watchdog is a second line that must then stay quiet.
TEST(Abort, RunningTurnIsEndedByItsTaskWithItsText) {
    StateFixture f;
    f.fakes["fake"]->script({.events = {text("so far")}, .hold = true});
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    // The text is in the stream before the cancel: it is taken in first.
    ASSERT_TRUE(StateFixture::wait_until([&] { return f.fakes["fake"]->events_sent() == 1; }));
    EXPECT_EQ(util::dump(f.call("velkor.llm.abort", {{"turn_id", id}})["result"]), R"({"type":"ack"})");
    auto events = f.events_until(closing_wire);
    ASSERT_GE(events.size(), 2u);
    // What comes before depends on timing, so only the last two events are compared. The size
    // check above keeps end() - 2 inside the vector.
    events.erase(events.begin(), events.end() - 2);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"TurnAborted", "WireAppended"}));
    const auto& aborted = std::get<events::TurnAborted>(events[0].body());
    EXPECT_EQ(aborted.partial_text, "so far");
    EXPECT_EQ(aborted.reason, "operator");
    EXPECT_EQ(wire_status(events[1]), "aborted");
    ASSERT_TRUE(f.wait_idle());
    // The watchdog finds nothing to do.
    ASSERT_TRUE(f.sleeper.wait_for_sleepers(1));
    // The watchdog waits 3 seconds, but in the test its sleep ends when fire() is called, so no
    // real time passes.
    EXPECT_EQ(f.sleeper.delays().at(0), std::chrono::milliseconds(3000));
    f.sleeper.fire();
    // A second abort of the same turn is still an ack, now marked already_terminal, and it must
    // not send another TurnAborted.
    EXPECT_EQ(util::dump(f.call("velkor.llm.abort", {{"turn_id", id}})["result"]),
              R"({"already_terminal":true,"type":"ack"})");
    EXPECT_TRUE(f.pending_events().empty());
    EXPECT_EQ(turns(f, "main")[1]["status"], "aborted");
}

// The dispatch hangs and does not react to the cancel, so the task cannot end the turn itself. The
// watchdog has to do it once its delay is over.
TEST(Abort, WatchdogStopsATaskStuckInDispatch) {
    StateFixture f;
    f.fakes["fake"]->script({.dispatch_hangs = true});
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    f.events_until([](const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TurnStarted; });
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", id}})["result"], ack());
    ASSERT_TRUE(f.sleeper.wait_for_sleepers(1));
    // The ack came while the turn was still registered: the abort does not wait for the end.
    EXPECT_TRUE(f.state->in_flight(id));
    f.sleeper.fire();
    auto events = f.events_until(is_turn_aborted);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"TurnAborted"}));
    EXPECT_EQ(std::get<events::TurnAborted>(events[0].body()).partial_text, "");
    EXPECT_FALSE(f.state->in_flight(id));
    EXPECT_EQ(turns(f, "main")[1]["status"], "aborted");
    // Exactly one TurnAborted and no closing wire row, unlike an abort that the task handles
    // itself.
    EXPECT_TRUE(f.pending_events().empty());
}

// Aborts that have nothing to stop: ids that do not exist, turns that are already over and a
// ledger that cannot be read. None of the first two kinds may send an event.
TEST(Abort, RefusalsAndTerminalTurns) {
    StateFixture f;
    for (const Json& p : {Json::object(), Json{{"turn_id", 5}}, Json{{"turn_id", "never"}}}) {
        const Json reply = f.call("velkor.llm.abort", p);
        // A missing id and one that is not a string are both read as the empty id, so their
        // message ends right after "turn_id ".
        const std::string id = p.contains("turn_id") && p["turn_id"].is_string() ? "never" : "";
        EXPECT_EQ(util::dump(reply["error"]), R"({"code":-32602,"message":"Unknown turn_id )" + id + R"("})");
    }
    for (const std::string status : {"complete", "tool_use", "error", "aborted"}) {
        ASSERT_TRUE(f.state->audit().insert_turn("t-" + status, "c", "assistant", "", status));
        EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", "t-" + status}})["result"]["already_terminal"], true);
    }
    EXPECT_TRUE(f.pending_events().empty());
    // Comes last because the table is not renamed back. A failed lookup must answer with an
    // internal error and not claim that the turn is unknown.
    testing::exec_sql(f.dir / "audit.db", "ALTER TABLE conversation_turns RENAME TO gone;");
    EXPECT_EQ(util::dump(f.call("velkor.llm.abort", {{"turn_id", "x"}})["error"]),
              R"({"code":-32603,"message":"Failed to look up turn status"})");
}

// The row says "streaming", yet no task runs for it, so there is nobody to cancel. The abort then
// ends the turn itself, with the checkpoint's text both in the event and in the row, whose own
// content was empty.
TEST(Abort, StreamingTurnWithoutTaskIsSettledFromItsCheckpoint) {
    StateFixture f;
    const auto& audit = f.state->audit();
    ASSERT_TRUE(audit.insert_turn("orphan", "c", "assistant", "", "streaming"));
    ASSERT_TRUE(audit.upsert_checkpoint("orphan", "c", "saved text", "", 10, 0));
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", "orphan"}})["result"], ack());
    // The turn is settled before the reply, so the event is already there, with no watchdog to
    // fire.
    auto events = f.pending_events();
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"TurnAborted"}));
    EXPECT_EQ(std::get<events::TurnAborted>(events[0].body()).partial_text, "saved text");
    EXPECT_EQ(turns(f, "c")[0]["content"], "saved text");
    // The conversation takes new sends again.
    f.fakes["fake"]->script({.events = {done(0, 0)}});
    EXPECT_TRUE(f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c"}}).contains("result"));
}

// When a router lists the requested vendor as usable, the send goes to the router's connector and
// the vendor becomes the provider option. A provider named by the caller switches this choice off.
TEST(Routing, RouterServesARoutedVendor) {
    test::FakeHttpServer router;
    // "deepseek" is listed twice, first as not usable and then as usable. One usable entry is
    // enough, so the search must not stop at the first match.
    router.on("GET", "/v1/providers",
              test::FakeResponse::json(200, R"({"providers":[{"provider":"deepseek","usable":false},{"provider":"deepseek","usable":true}]})"));
    StateFixture f;
    // The base URL ends in extra slashes on purpose: the target checked below must still be
    // exactly "/v1/providers".
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "Rookwell", "rookwell", router.base_url() + "//"));
    f.vault.tokens["rookwell"] = "router-secret";
    f.fakes["rookwell"]->script({.events = {done(0, 0)}});
    ASSERT_TRUE(f.call("velkor.llm.send", {{"vendor_id", "deepseek"}}).contains("result"));
    f.events_until(closing_wire);
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.fakes["deepseek"]->dispatches(), 0);
    ASSERT_EQ(f.fakes["rookwell"]->dispatches(), 1);
    const auto call = f.fakes["rookwell"]->calls().back();
    EXPECT_EQ(call.opts.provider, "deepseek");
    // No model was given, so the routed send carries a default one for the provider.
    EXPECT_EQ(call.opts.model, "deepseek-chat");
    // With a model given it stays; the list comes from the cache (one request only).
    f.call("velkor.llm.send", {{"vendor_id", "deepseek"}, {"model", "x"}});
    f.events_until(closing_wire);
    EXPECT_EQ(f.fakes["rookwell"]->calls().back().opts.model, "x");
    auto requests = router.requests();
    // Two routed sends, but a single request for the provider list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/providers");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer router-secret");
    // A provider given, or the ids "fake" and "rookwell": no route decision.
    f.call("velkor.llm.send", {{"vendor_id", "deepseek"}, {"provider", "p"}, {"conversation_id", "other"}});
    f.events_until(closing_wire);
    EXPECT_EQ(f.fakes["deepseek"]->calls().back().opts.provider, "p");
}

}  // namespace
}  // namespace velkor::rpc

namespace velkor::rpc {
namespace {

// An abort that lands after the admission but before the task has run: the turn ends, its start
// (stored with its admission) before its end, and the vendor is never asked.
TEST(Abort, BeforeTheTaskRunsTheVendorIsNeverAsked) {
    // Declared before the fixture, so it outlives the server state that holds its executor.
    asio::io_context held;  // the turn task waits here until the test runs it
    StateFixture f({"fake"}, [&](ServerConfig& c) { c.executor = held.get_executor(); });
    f.fakes["fake"]->script({.events = {testing::text("never"), testing::done(1, 1)}});
    const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    ASSERT_TRUE(reply.contains("result")) << reply;
    const std::string id = reply["result"]["turn_id"];
    // The turn counts as running from its admission on, so the abort is accepted although its task
    // has not taken a step.
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", id}})["result"], ack());
    // From here on the waiting task runs and finds the abort already in place. run() returns once
    // the context has no work left, and the join below waits for that.
    std::thread runner([&] { held.run(); });
    auto events = f.events_until([](const events::HarnessEvent& e) {
        const auto* w = std::get_if<events::WireAppended>(&e.body());
        return w != nullptr && w->entry.turn_id.has_value();
    });
    f.sleeper.fire();  // the watchdog finds nothing left to do
    runner.join();
    std::vector<std::string> k = testing::kinds(events);
    EXPECT_EQ(k.back(), "WireAppended");
    EXPECT_EQ(std::count(k.begin(), k.end(), "TurnStarted"), 1);
    // find() gives end() for a missing kind, so this comparison means something only together with
    // the two counts of 1.
    EXPECT_LT(std::find(k.begin(), k.end(), "TurnStarted"), std::find(k.begin(), k.end(), "TurnAborted"));
    EXPECT_EQ(std::count(k.begin(), k.end(), "TextDelta"), 0);
    EXPECT_EQ(std::count(k.begin(), k.end(), "TurnAborted"), 1);
    // The script had text and a final event ready; no dispatch and no TextDelta show that it was
    // not touched.
    EXPECT_EQ(f.fakes["fake"]->dispatches(), 0);
    EXPECT_EQ(f.state->in_flight_count(), 0u);
    EXPECT_TRUE(f.pending_events().empty());
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "aborted");
}

}  // namespace
}  // namespace velkor::rpc
