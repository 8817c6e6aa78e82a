// Tracks, conversations, tool-exec grants with tool results, autonomy grants, and the track and
// grant wire records, against a real ledger in a temporary folder.

#include "methods_support.hpp"
#include "rpc/grants_methods.hpp"
#include "rpc/wire_records.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace velkor::rpc {
namespace {

using testing::error_of;
using testing::exec_sql;
using testing::MethodsFixture;

// Joins the gtest fixture to MethodsFixture, whose `ok`, `err` and `call` send methods and whose
// `ledger()` gives the events recorded so far. The helpers seed rows straight through the audit
// store, which records no event, so tests can count events from the methods alone.
class TracksTest : public ::testing::Test, public MethodsFixture {
protected:
    void add_track(const std::string& id, std::int64_t position = 1) {
        // ASSERT_TRUE returns from this helper only. A failed upsert marks the test failed, but
        // the calling test carries on.
        ASSERT_TRUE(state->audit().track_upsert(id, id + "-name", "fake", position));
    }
    // A turn in conversation `track` to answer tool results for.
    std::string add_turn(const std::string& track) {
        // The id is derived from the track, "turn-t1" for "t1", so a second call for the same
        // track would ask for the same id again.
        const std::string turn = "turn-" + track;
        // EXPECT rather than ASSERT, because ASSERT macros return void and do not compile in a
        // function that returns a string.
        EXPECT_TRUE(state->audit().insert_turn(turn, track, "assistant", "", "tool_use"));
        return turn;
    }
    Json track_row(const std::string& id) {
        for (const Json& t : ok("velkor.track.list"))
            if (t["track_id"] == id) return t;
        // ADD_FAILURE does not leave the function, so a value must still be returned; null stands
        // in for the row.
        ADD_FAILURE() << "no track " << id;
        return nullptr;
    }
    // Returns the whole reply, since callers look for a result in some cases and an error in
    // others. The tool_use_id is the same on each call, and repeats are not merged: with a grant
    // of two runs, two calls spend both charges.
    Json executed(const std::string& turn, int exit_code = 0) {
        return call("velkor.tool.result", {{"turn_id", turn}, {"tool_use_id", "tu"}, {"output", "out"},
                                           {"exit_code", exit_code}, {"executed", true}});
    }
    std::int64_t tool_result_turns(const std::string& track) {
        std::int64_t n = 0;
        // A named local keeps the turns alive for the loop; looping over the value of a temporary
        // result directly could leave a reference into a destroyed object.
        const auto turns = state->audit().get_conversation_turns(track).value();
        // Tool results are stored as user turns, so role alone would also count prompts. The
        // content is compact JSON with sorted keys, which puts "executed" before "exit_code" and
        // "output". The prefix matches dismissals as well as executed results.
        for (const Json& t : turns)
            if (t["role"] == "user" && t["content"].get<std::string>().starts_with(R"({"executed")")) ++n;
        return n;
    }
};

// --- Tracks and conversations --------------------------------------------------------------------

TEST_F(TracksTest, CreateRefusesAMissingNameAndWritesNothing) {
    // Compared with a count taken first rather than with zero, so the test does not depend on
    // which tracks a new state holds.
    const auto before = state->audit().tracks_list().value().size();
    // Absent, null, wrongly typed and empty names, and params that are not an object at all, must
    // give one and the same answer.
    for (const Json& params : {Json::object(), Json{{"name", nullptr}}, Json{{"name", 5}}, Json{{"name", ""}},
                               Json::array({"name"}), Json("name")}) {
        EXPECT_EQ(err("velkor.track.create", params), error_of(-32602, "name is required")) << params;
    }
    EXPECT_EQ(state->audit().tracks_list().value().size(), before);
    EXPECT_TRUE(ledger().empty());
}

// Positions 0, 1 and 4 lead to 5: the next position is the highest plus one, not the number of
// tracks, which would give 3. A name of one space passes, so only the empty string counts as
// missing.
TEST_F(TracksTest, CreateTakesTheNextPositionAndAnnouncesTheSixMemberNotice) {
    add_track("a", 0);
    add_track("b", 1);
    add_track("c", 4);
    const Json result = ok("velkor.track.create", {{"name", " "}});
    const std::string id = result["track_id"];
    EXPECT_EQ(result["type"], "ack");
    EXPECT_EQ(id.size(), 36u);

    auto events = ledger();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "TrackChanged");
    // Whole objects are compared, so a member too many fails as surely as one missing. The notice
    // leaves out the two autonomy members that the list row below carries. An absent vendor_id
    // becomes "deepseek".
    EXPECT_EQ(events[0].second["track"], (Json{{"track_id", id}, {"name", " "}, {"vendor_id", "deepseek"},
                                               {"position", 5}, {"armed", false}, {"grant", nullptr}}));

    const Json listed = ok("velkor.track.list", Json::array({1, 2}));
    EXPECT_EQ(listed.back(), (Json{{"track_id", id}, {"name", " "}, {"vendor_id", "deepseek"}, {"position", 5},
                                   {"armed", false}, {"grant", nullptr}, {"autonomy_armed", false},
                                   {"autonomy", nullptr}}));
    // The list method ignores its params: an array, a string and an object with an unknown member
    // all give the same rows.
    EXPECT_EQ(listed, ok("velkor.track.list", Json("text")));
    EXPECT_EQ(listed, ok("velkor.track.list", Json{{"other", 1}}));

    // The default vendor applies only when vendor_id is absent; an empty string is stored as
    // given.
    EXPECT_EQ(ok("velkor.track.create", {{"name", "x"}, {"vendor_id", ""}}).size(), 2u);
    EXPECT_EQ(ok("velkor.track.list").back()["vendor_id"], "");
}

TEST_F(TracksTest, FailedListReadsAnswerInternalErrorNotAnEmptyList) {
    // Dropping the tables makes each read below fail while the state stays up. A client must be
    // able to tell that failure from a store with no rows.
    exec_sql(dir / "audit.db", "DROP TABLE tracks; DROP TABLE prompt_presets; DROP TABLE connectors;");
    for (const char* method : {"velkor.track.list", "velkor.preset.list", "velkor.connectors.list",
                               "velkor.connectors.test", "velkor.atlas.pollLive"}) {
        const Json e = err(method);
        EXPECT_EQ(e["code"], -32603) << method;
        EXPECT_FALSE(e["message"].get<std::string>().empty()) << e;
    }
}

TEST_F(TracksTest, ConversationGetChecksItsIdAndListsEveryTurn) {
    for (const Json& params : {Json::object(), Json{{"conversation_id", ""}}, Json{{"conversation_id", 7}}})
        EXPECT_EQ(err("velkor.conversation.get", params), error_of(-32602, "conversation_id is required"));
    // An unknown conversation is not an error; it reads as one without turns.
    EXPECT_EQ(ok("velkor.conversation.get", {{"conversation_id", "nobody"}}), Json::array());

    // One admission writes two rows: the user's prompt u1 and the reply row a1, which is still
    // streaming because nothing has finished it. Usage not yet known is sent as null.
    ASSERT_TRUE(state->audit().admit_turn("c1", "u1", "hello", "a1", "operator").value());
    const Json turns = ok("velkor.conversation.get", {{"conversation_id", "c1"}});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["role"], "user");
    EXPECT_EQ(turns[0]["usage_in"], nullptr);
    EXPECT_EQ(turns[1]["status"], "streaming");
}

// A client that sees a turn start reads that turn's prompt and row as stored, whoever sent it.
TEST_F(TracksTest, ConversationGetWithATurnIdGivesThatTurnsPromptAndRow) {
    // Builds c1 as u1, a1, r1, u2, a2 and puts a3 in c2. The tool result r1 is also a user row, so
    // role alone cannot tell which row is a turn's prompt. a1 is finished before a2 is admitted,
    // in keeping with one running turn per conversation.
    ASSERT_TRUE(state->audit().admit_turn("c1", "u1", "first", "a1", "operator").value());
    ASSERT_TRUE(state->audit().finish_turn("a1", "complete", "one", std::nullopt, std::nullopt));
    ASSERT_TRUE(state->audit().insert_turn("r1", "c1", "user", "{\"tool\":1}", "complete"));
    ASSERT_TRUE(state->audit().admit_turn("c1", "u2", "second", "a2", "trigger").value());
    ASSERT_TRUE(state->audit().admit_turn("c2", "u3", "elsewhere", "a3", "operator").value());

    const Json rows = ok("velkor.conversation.get", {{"conversation_id", "c1"}, {"turn_id", "a2"}});
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0]["turn_id"], "u2");
    EXPECT_EQ(rows[0]["content"], "second");
    EXPECT_EQ(rows[1]["turn_id"], "a2");
    EXPECT_EQ(rows[1]["origin"], "trigger");
    // Prompt and reply row come from a single admit_turn call and carry the same timestamp.
    EXPECT_EQ(rows[0]["created_ts"], rows[1]["created_ts"]);
    EXPECT_EQ(ok("velkor.conversation.get", {{"conversation_id", "c1"}, {"turn_id", "a1"}})[0]["content"], "first");
    // A row without a prompt of its own (the tool result before a2) comes alone; a turn of another
    // conversation, or none at all, gives nothing.
    const Json result = ok("velkor.conversation.get", {{"conversation_id", "c1"}, {"turn_id", "r1"}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["turn_id"], "r1");
    // a3 exists, but in c2: the row must match both ids, and a mismatch gives an empty list rather
    // than an error.
    EXPECT_EQ(ok("velkor.conversation.get", {{"conversation_id", "c1"}, {"turn_id", "a3"}}), Json::array());
    EXPECT_EQ(ok("velkor.conversation.get", {{"conversation_id", "c1"}, {"turn_id", "nope"}}), Json::array());
}

// --- Tool-exec grants ----------------------------------------------------------------------------

TEST_F(TracksTest, ArmChecksTheTrackFirstThenTtl) {
    add_track("t1");
    // Both the track and the ttl are bad here, and the error names the track, which fixes the
    // order of the checks.
    EXPECT_EQ(err("velkor.track.arm", {{"track_id", "nope"}, {"ttl_secs", -5}}),
              error_of(-32602, "Unknown track_id nope"));
    // A missing track_id is treated as the empty id, hence the message that ends in a space.
    EXPECT_EQ(err("velkor.track.disarm", Json::object()), error_of(-32602, "Unknown track_id "));

    // Armed before the bad requests, so that the end of the test can show that a refused arm
    // leaves the existing grant in place.
    const Json first = ok("velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 3}});
    const std::string ttl_message = "ttl_secs must be a positive integer — no unbounded arm exists";
    // An absent ttl_secs takes the default, but an explicit null is refused. 3600.0 parses as a
    // floating-point number and so is no integer, despite its whole value. The largest 64-bit
    // value is an integer, yet adding that many seconds to the clock would overflow, so it gets
    // the same answer.
    for (const Json& ttl : {Json(0), Json(-1), Json(3600.5), Json::parse("3600.0"), Json("3600"), Json(nullptr),
                            Json(true), Json(std::numeric_limits<std::int64_t>::max())}) {
        EXPECT_EQ(err("velkor.track.arm", {{"track_id", "t1"}, {"ttl_secs", ttl}}), error_of(-32602, ttl_message))
            << ttl;
    }
    // The first grant is still in force.
    EXPECT_EQ(track_row("t1")["grant"]["grant_id"], first["grant_id"]);
    EXPECT_EQ(track_row("t1")["grant"]["charge_max"], 3);
}

TEST_F(TracksTest, ArmWritesExpiryFromTheClockAndRearmRevokesTheOldGrant) {
    add_track("t1");
    const Json a = ok("velkor.track.arm", {{"track_id", "t1"}});
    // Without ttl_secs the grant lasts four hours, counted from the fixture's clock and not from
    // real time, so the text can be compared exactly.
    EXPECT_EQ(a["expires_ts"], util::format_rfc3339(clock.now() + std::chrono::hours(4)));
    const Json b = ok("velkor.track.arm", {{"track_id", "t1"}, {"ttl_secs", 60}, {"max_runs", "3"}});
    EXPECT_EQ(b["expires_ts"], util::format_rfc3339(clock.now() + std::chrono::seconds(60)));
    EXPECT_NE(a["grant_id"], b["grant_id"]);
    const auto active = state->audit().grants_active_for_track("tool_exec", "t1").value();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].grant_id, b["grant_id"]);
    // max_runs was sent as the string "3". It is neither refused nor converted: the grant has no
    // run limit, shown as a null charge_max. An integer zero, as below, does count as a limit.
    EXPECT_EQ(track_row("t1")["grant"], (Json{{"grant_id", b["grant_id"]}, {"charge_max", nullptr},
                                              {"charge_used", 0}, {"expires_ts", b["expires_ts"]}}));

    // max_runs 0 replaces the grant but covers nothing.
    ok("velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 0}});
    EXPECT_EQ(ledger().back().second["track"]["armed"], false);
    EXPECT_EQ(executed(add_turn("t1"))["error"], error_of(-32003, "not_armed"));
}

TEST_F(TracksTest, GrantOfTwoRunsIsSpentToExhaustion) {
    add_track("t1");
    const std::string turn = add_turn("t1");
    ok("velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 2}});
    // Later counts are relative to this, as arming has already recorded events of its own.
    const auto armed_events = ledger().size();

    // Every charge is told with the track's new count, the last one with the track disarmed.
    EXPECT_EQ(executed(turn)["result"], (Json{{"type", "ack"}}));
    auto events = ledger();
    // An accepted result adds two events in a fixed order, TrackChanged and then ToolResult. The
    // first run leaves 1 of 2 charges used and the track armed; the second uses the last one, so
    // its TrackChanged already shows the track disarmed.
    ASSERT_EQ(events.size(), armed_events + 2);
    EXPECT_EQ(events[armed_events].first, "TrackChanged");
    EXPECT_EQ(events[armed_events].second["track"]["armed"], true);
    EXPECT_EQ(events[armed_events].second["track"]["grant"]["charge_used"], 1);
    EXPECT_EQ(events[armed_events + 1].first, "ToolResult");
    EXPECT_EQ(track_row("t1")["grant"]["charge_used"], 1);

    EXPECT_EQ(executed(turn)["result"], (Json{{"type", "ack"}}));
    events = ledger();
    ASSERT_EQ(events.size(), armed_events + 4);
    EXPECT_EQ(events[armed_events + 2].first, "TrackChanged");
    EXPECT_EQ(events[armed_events + 2].second["track"]["armed"], false);
    EXPECT_EQ(events[armed_events + 3].first, "ToolResult");
    // The event carries neither exit_code nor executed, although both were sent.
    EXPECT_EQ(events[armed_events + 3].second,
              (Json{{"kind", "ToolResult"}, {"turn_id", turn}, {"tool_use_id", "tu"}, {"output", "out"}}));

    EXPECT_EQ(executed(turn)["error"], error_of(-32003, "not_armed"));
    events = ledger();
    EXPECT_EQ(events.back().first, "ToolExecRejected");
    EXPECT_EQ(events.back().second["reason"], "not_armed");
    // The third call was refused, so it left a ToolExecRejected event but no turn in the
    // conversation.
    EXPECT_EQ(tool_result_turns("t1"), 2);
}

TEST_F(TracksTest, GrantExpiresAtItsExpiryTextUnderTheClock) {
    add_track("t1");
    const std::string turn = add_turn("t1");
    ok("velkor.track.arm", {{"track_id", "t1"}, {"ttl_secs", 60}});
    // At 59 of 60 seconds the grant still covers a run. One second later the clock equals the
    // expiry, and the grant must already be refused.
    clock.advance(std::chrono::seconds(59));
    EXPECT_TRUE(executed(turn).contains("result"));
    EXPECT_EQ(track_row("t1")["armed"], true);
    clock.advance(std::chrono::seconds(1));  // expiry equal to now no longer covers
    EXPECT_EQ(track_row("t1")["armed"], false);
    EXPECT_EQ(executed(turn)["error"], error_of(-32003, "not_armed"));
    // Expiry does not change the stored status, so code that asks whether a grant covers a run
    // must compare the expiry as well as the status.
    EXPECT_EQ(state->audit().grants_active_for_track("tool_exec", "t1").value().size(), 1u);  // still "active"
}

TEST_F(TracksTest, DismissalIsRecordedWithoutGrantAndContentIsCompactJson) {
    add_track("t1");
    const std::string turn = add_turn("t1");
    // Null, the string "false" and 0 are not converted to a boolean. The turn_id is unknown too,
    // so the answer also shows that `executed` is checked before the turn.
    for (const Json& executed_value : {Json(nullptr), Json("false"), Json(0)}) {
        Json params = {{"turn_id", "unknown"}};
        params["executed"] = executed_value;
        EXPECT_EQ(err("velkor.tool.result", params), error_of(-32602, "executed (bool) is required — never inferred"));
    }
    EXPECT_EQ(err("velkor.tool.result", {{"turn_id", "ghost"}, {"executed", false}}),
              error_of(-32602, "Unknown turn_id ghost"));

    // No grant was armed, yet a dismissal is accepted. The exit code 1.5 is not an integer and is
    // left out of the stored content, while the 0 in the next call is kept.
    ok("velkor.tool.result", {{"turn_id", turn}, {"executed", false}, {"exit_code", 1.5},
                              {"output", Json::parse(R"({"z":"a/b","a":"é\n"})")}});
    ok("velkor.tool.result", {{"turn_id", turn}, {"executed", false}, {"exit_code", 0}});
    std::vector<std::string> contents;
    const auto turns = state->audit().get_conversation_turns("t1").value();
    for (const Json& t : turns)
        if (t["role"] == "user") contents.push_back(t["content"]);
    // Stored content has sorted keys, so "a" comes before "z", with the slash and é unescaped and
    // the newline written as an escape. A missing output is stored as null.
    EXPECT_EQ(contents, (std::vector<std::string>{R"({"executed":false,"output":{"a":"é\n","z":"a/b"}})",
                                                  R"({"executed":false,"exit_code":0,"output":null})"}));
    EXPECT_EQ(ledger().back().second["output"], nullptr);
}

TEST_F(TracksTest, FailedToolResultInsertIsAnErrorAndCostsNoCharge) {
    add_track("t1");
    const std::string turn = add_turn("t1");
    ok("velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 1}});
    // The trigger refuses inserts of user rows only, which is how tool results are stored. It is
    // created after the turn and the grant, so only the result's insert fails.
    exec_sql(dir / "audit.db",
             "CREATE TRIGGER refuse_results BEFORE INSERT ON conversation_turns WHEN NEW.role = 'user' "
             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    const auto events_before = ledger().size();
    // The caller gets a fixed message; the database's own text does not reach the reply.
    EXPECT_EQ(executed(turn)["error"], error_of(-32603, "Failed to insert conversation_turn"));
    EXPECT_EQ(err("velkor.tool.result", {{"turn_id", turn}, {"executed", false}}),
              error_of(-32603, "Failed to insert conversation_turn"));
    EXPECT_EQ(ledger().size(), events_before);
    // Charge and insert must stand or fall together: had the charge stayed spent, the only run of
    // this grant would be lost without a recorded result.
    EXPECT_EQ(track_row("t1")["grant"]["charge_used"], 0);

    // With the trigger gone, the same grant accepts the run, which proves that its single charge
    // was still there.
    exec_sql(dir / "audit.db", "DROP TRIGGER refuse_results;");
    EXPECT_TRUE(executed(turn).contains("result"));
    EXPECT_EQ(tool_result_turns("t1"), 1);
}

TEST_F(TracksTest, StressTwoExecutedResultsRaceForTheLastCharge) {
    add_track("t1");
    const std::string turn = add_turn("t1");
    const Json params = {{"turn_id", turn}, {"tool_use_id", "tu"}, {"executed", true}};
    for (int round = 0; round < 20; ++round) {
        // Each round arms again, so both threads compete for exactly one fresh charge.
        ok("velkor.track.arm", {{"track_id", "t1"}, {"max_runs", 1}});
        std::atomic<int> accepted{0};
        std::atomic<int> refused{0};
        // The barrier lets both threads go only when both have arrived; otherwise the first could
        // finish before the second starts and there would be no race.
        std::barrier start(2);
        auto racer = [&] {
            start.arrive_and_wait();
            // Calls the handler directly from two threads, without going through the dispatcher.
            // An error other than -32003 raises neither counter, so the checks after the joins
            // would catch it.
            auto r = handle_tool_result(*state, params);
            if (r) ++accepted;
            else if (r.error().code == -32003) ++refused;
        };
        std::thread a(racer);
        std::thread b(racer);
        a.join();
        b.join();
        EXPECT_EQ(accepted.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 1) << "round " << round;
    }
    // Twenty rounds with one winner each give 20 stored results; a loser must leave none behind.
    EXPECT_EQ(tool_result_turns("t1"), 20);
}

// --- Autonomy grants -----------------------------------------------------------------------------

TEST_F(TracksTest, AutonomyArmChecksTrackThenRunsThenTtl) {
    add_track("t1");
    // max_runs is missing as well, but the unknown track is reported first.
    EXPECT_EQ(err("velkor.autonomy.arm", {{"track_id", "zz"}}), error_of(-32602, "Unknown track_id zz"));
    const std::string runs_message =
        "max_runs is required and must be a positive integer — autonomy is never unbounded";
    for (const Json& runs : {Json(0), Json(-1), Json(2.5), Json::parse("2.0"), Json("3"), Json(nullptr)}) {
        EXPECT_EQ(err("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", runs}}), error_of(-32602, runs_message));
    }
    // Unlike a tool-exec grant, where leaving out max_runs means no limit, an autonomy grant must
    // state one.
    EXPECT_EQ(err("velkor.autonomy.arm", {{"track_id", "t1"}}), error_of(-32602, runs_message));
    // max_runs is valid here, so the ttl check is reached. Null is refused, though leaving the
    // member out gives the default of 3600 seconds.
    for (const Json& ttl : {Json(nullptr), Json(0), Json(-5), Json(1.5), Json("60")}) {
        EXPECT_EQ(err("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 1}, {"ttl_secs", ttl}}),
                  error_of(-32602, "ttl_secs must be a positive integer"));
    }
    EXPECT_TRUE(ledger().empty());

    const Json r = ok("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 2}});
    EXPECT_EQ(r["max_runs"], 2);
    EXPECT_EQ(r["expires_ts"], util::format_rfc3339(clock.now() + std::chrono::seconds(3600)));
    const auto events = ledger();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, (Json{{"kind", "AutonomyChanged"}, {"track_id", "t1"},
                                      {"autonomy", {{"grant_id", r["grant_id"]}, {"charge_max", 2},
                                                    {"charge_used", 0}, {"expires_ts", r["expires_ts"]}}}}));
}

TEST_F(TracksTest, AutonomyRearmLeavesToolExecGrantAloneAndDisarmAnnouncesNull) {
    add_track("t1");
    ok("velkor.track.arm", {{"track_id", "t1"}});
    ok("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 1}});
    // Arming again revokes the earlier grant of the same kind only. The tool-exec grant on t1
    // stays in force, so the row shows both kinds with different ids.
    const Json second = ok("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 5}, {"ttl_secs", 1}});
    const auto active = state->audit().grants_active_for_track("autonomy", "t1").value();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].grant_id, second["grant_id"]);
    const Json row = track_row("t1");
    EXPECT_EQ(row["armed"], true);
    EXPECT_EQ(row["autonomy"]["charge_max"], 5);
    EXPECT_NE(row["grant"]["grant_id"], row["autonomy"]["grant_id"]);

    add_track("t2");
    // t2 never had an autonomy grant, but disarming it still succeeds and announces null.
    ok("velkor.autonomy.disarm", {{"track_id", "t2"}});
    EXPECT_EQ(ledger().back().second, (Json{{"kind", "AutonomyChanged"}, {"track_id", "t2"}, {"autonomy", nullptr}}));
}

TEST_F(TracksTest, FreezeCountsEveryTrackWithAnActiveGrantExpiredOnesIncluded) {
    EXPECT_EQ(ok("velkor.autonomy.freeze")["frozen_tracks"], 0);
    EXPECT_TRUE(ledger().empty());
    for (const char* t : {"t1", "t2", "t3"}) add_track(t);
    ok("velkor.autonomy.arm", {{"track_id", "t1"}, {"max_runs", 1}});
    ok("velkor.autonomy.arm", {{"track_id", "t2"}, {"max_runs", 1}});
    ok("velkor.autonomy.arm", {{"track_id", "t3"}, {"max_runs", 1}, {"ttl_secs", 1}});
    // The second arm replaces the first, so t3 still has one active grant and adds one to the
    // count of frozen tracks, not two.
    ok("velkor.autonomy.arm", {{"track_id", "t3"}, {"max_runs", 1}, {"ttl_secs", 1}});
    clock.advance(std::chrono::seconds(5));  // t3's grant has expired but is still "active"
    const auto before = ledger().size();

    EXPECT_EQ(ok("velkor.autonomy.freeze")["frozen_tracks"], 3);
    auto events = ledger();
    ASSERT_EQ(events.size(), before + 3);
    // A set, because the order in which the tracks are announced is not part of what is tested;
    // together with the count of three events it proves one event per track.
    std::set<std::string> tracks;
    for (std::size_t i = before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].second["autonomy"], nullptr);
        tracks.insert(events[i].second["track_id"]);
    }
    EXPECT_EQ(tracks, (std::set<std::string>{"t1", "t2", "t3"}));
    // The first freeze ended the grants, the expired one included, so a second finds nothing to
    // count.
    EXPECT_EQ(ok("velkor.autonomy.freeze")["frozen_tracks"], 0);
}

// --- Wire records --------------------------------------------------------------------------------

TEST_F(TracksTest, TrackRecordOfAnOddRowAndAnUnreadableStore) {
    const std::string now = util::format_rfc3339(clock.now());
    // Members of the row are passed on as they are, even a numeric id, and absent ones become
    // null. With no usable id there is no grant to show, so both armed flags are false.
    EXPECT_EQ(track_wire_json(state->audit(), Json{{"track_id", 5}, {"name", "n"}}, now),
              (Json{{"track_id", 5}, {"name", "n"}, {"vendor_id", nullptr}, {"position", nullptr}, {"armed", false},
                    {"grant", nullptr}, {"autonomy_armed", false}, {"autonomy", nullptr}}));
    add_track("t1");
    ok("velkor.track.arm", {{"track_id", "t1"}});
    // When grants cannot be read, the record shows the track as disarmed instead of failing, so a
    // store error never makes a track look armed.
    exec_sql(dir / "audit.db", "DROP TABLE grants;");
    const Json rec = track_wire_json(state->audit(), Json{{"track_id", "t1"}}, now);
    EXPECT_EQ(rec["armed"], false);
    EXPECT_EQ(rec["autonomy"], nullptr);
}

TEST(BoundCards, SelectionFollowsTheBindRules) {
    // Card a has both spellings, and connectorId wins. Card b has only connector_id, which is then
    // used. Card c has a connectorId of the wrong type, which rules the card out rather than
    // falling back to the other spelling. Cards d, e and f fail on an empty or non-string value,
    // and h has no bind.
    const Json doc = Json::parse(R"({"sections":[
      {"cards":[
        {"id":"a","bind":{"connectorId":"gh","connector_id":"other","repo":"o/a"}},
        {"id":"b","bind":{"connector_id":"gh","repo":"o/b"}},
        {"id":"c","bind":{"connectorId":5,"connector_id":"gh","repo":"o/c"}},
        {"id":"d","bind":{"connectorId":"gh","repo":""}},
        {"id":"e","bind":{"connectorId":"","repo":"o/e"}},
        {"id":"f","bind":{"connectorId":"gh","repo":7}},
        {"bind":{"connectorId":"gh","repo":"o/g"}},
        {"id":"h"}]},
      {"title":"no cards"},
      {"cards":[{"id":"a","bind":{"connectorId":"gh","repo":"o/a2"}}]}]})");
    // Results keep document order and duplicates, so "a" appears twice. The card without an id is
    // still selected, with an empty id.
    EXPECT_EQ(extract_bound_cards(doc), (std::vector<BoundCard>{{"a", "gh", "o/a"}, {"b", "gh", "o/b"}, {"", "gh", "o/g"},
                                                                {"a", "gh", "o/a2"}}));
    for (const Json& odd : {Json::parse(R"({"sections":[]})"), Json::object(), Json::parse(R"({"sections":{}})"),
                            Json(nullptr)}) {
        EXPECT_TRUE(extract_bound_cards(odd).empty());
        Json copy = odd;
        // On a document without usable sections, setting live data must change nothing, not even
        // create members on the way.
        set_card_live(copy, "a", Json{{"status", "x"}});
        EXPECT_EQ(copy, odd);
    }

    Json live_doc = doc;
    set_card_live(live_doc, "a", Json{{"status", "ok"}, {"conclusion", "success"}});
    // The second call replaces the whole live object, so the earlier conclusion is gone. Only the
    // first card with the id "a" is touched; the one in the last section stays without live data.
    set_card_live(live_doc, "a", Json{{"status", "no_runs"}});
    EXPECT_EQ(live_doc["sections"][0]["cards"][0]["live"], (Json{{"status", "no_runs"}}));
    EXPECT_FALSE(live_doc["sections"][2]["cards"][0].contains("live"));
    set_card_live(live_doc, "", Json{{"status", "x"}});  // no card has the empty id
    // extract_bound_cards gives the card without an id as "", but set_card_live must not match it
    // that way, so the value appears nowhere in the document.
    EXPECT_EQ(util::dump(live_doc).find(R"("x")"), std::string::npos);
}

}  // namespace
}  // namespace velkor::rpc
