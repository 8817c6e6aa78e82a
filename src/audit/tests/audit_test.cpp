/*
 * Checks the ledger through its public calls, each test on a fresh database file of its own. Most
 * tests write through the store and read back through it, and use a second, raw SQLite connection
 * to look at stored columns or to plant rows the store would not write itself. The tests cover the
 * event log, turns with their checkpoints, tracks, grants, budgets, triggers, connectors and the
 * older dispatch log. Three kinds of answer are kept apart throughout: a failed result, a
 * successful result holding nothing or false, and a value. Error tests compare the context
 * message, since callers see it first.
 */
#include "audit/tests/test_support.hpp"

#include "util/log.hpp"


#include <algorithm>
#include <array>
#include <limits>
#include <map>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

// The members depend on their order: file is built from dir, and store opens file. They are
// destroyed in reverse, so the store goes before the directory that holds its database.
class LedgerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "audit.db";
    AuditManager store = open_ledger(file);
};

// --- Harness event log -------------------------------------------------------------------------

TEST_F(LedgerTest, AppendNumbersNeverReusedAndPayloadStoredCompact) {
    // An empty log reports 0, one below the first number handed out, so 0 also works as the
    // starting point for events_after.
    EXPECT_EQ(store.max_event_seq().value(), 0);
    // The payload is given as b, a and read back below as {"a":"x","b":1}: keys sorted, no spaces.
    // Text and numbers are accepted as whole payloads too.
    EXPECT_EQ(store.append_event("TurnStarted", util::Json{{"b", 1}, {"a", "x"}}).value(), 1);
    EXPECT_EQ(store.append_event("Note", util::Json("text")).value(), 2);
    EXPECT_EQ(store.append_event("Num", util::Json(42)).value(), 3);
    auto rows = store.events_after(0, 10).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (HarnessEventRow{1, "TurnStarted", R"({"a":"x","b":1})"}));
    EXPECT_EQ(rows[1].payload, R"("text")");
    EXPECT_EQ(rows[2].payload, "42");
    EXPECT_EQ(store.max_event_seq().value(), 3);

    // Deleting the newest rows does not hand their numbers out again.
    RawDb raw(file);
    // Rows 2 and 3 go, and the next event still gets 4. A reader that remembers the last number it
    // saw would miss events if numbers came back.
    raw.exec("DELETE FROM harness_events WHERE event_seq >= 2");
    EXPECT_EQ(store.append_event("After", util::Json::object()).value(), 4);
    raw.exec("DELETE FROM harness_events");
    // The maximum is read from the rows present, not from SQLite's counter, so it falls to 0 here
    // while the next append still gets 5.
    EXPECT_EQ(store.max_event_seq().value(), 0);
    EXPECT_EQ(store.append_event("After", util::Json::object()).value(), 5);
}

TEST_F(LedgerTest, EventsAfterWindowAndLimits) {
    // Ten events receive the numbers 1 to 10, with payloads 0 to 9.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.append_event("K", util::Json(i)));
    // The start is exclusive and the limit counts rows from there: after 4 with a limit of 3 gives
    // 5, 6 and 7.
    auto rows = store.events_after(4, 3).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].event_seq, 5);
    EXPECT_EQ(rows[2].event_seq, 7);
    // Starting at the last number, and asking for zero rows, both give an empty list and not an
    // error.
    EXPECT_TRUE(store.events_after(10, 5).value().empty());
    EXPECT_TRUE(store.events_after(0, 0).value().empty());
    // A number beyond the signed range is a bind failure: the bare error, no context text.
    auto too_big = store.events_after(std::uint64_t{1} << 63, 5);
    ASSERT_FALSE(too_big);
    // A null cause shows that nothing was wrapped around the error. The value 2^63 is one more
    // than a signed 64-bit column can hold.
    EXPECT_EQ(too_big.error().cause(), nullptr);
}

// Seven rows are set up: number 1 is 31 days old, number 2 is 29 days old, and 3 to 7 are new. The
// three sweeps that follow work on what the previous one left, so their order matters.
TEST_F(LedgerTest, RetentionSweepAgesThenCapsAndLogs) {
    using namespace std::chrono;
    RawDb raw(file);
    const auto now = system_clock::now();
    const std::string old_ts = util::format_rfc3339(now - days(31));
    const std::string recent_ts = util::format_rfc3339(now - days(29));
    // Written through the raw connection because append_event takes no time-stamp from its caller.
    raw.exec("INSERT INTO harness_events (ts, kind, payload) VALUES ('" + old_ts + "', 'Old', '{}')");
    raw.exec("INSERT INTO harness_events (ts, kind, payload) VALUES ('" + recent_ts + "', 'Recent', '{}')");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.append_event("New", util::Json(i)));

    {
        // Each block has its own capture, so a log line from one sweep cannot satisfy the check of
        // another.
        util::LogCapture logs;
        // With a 30-day limit only number 1 is too old, and the cap is far away, so six of the
        // seven rows stay.
        ASSERT_TRUE(store.retention_sweep(30, 100000));
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 6);
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM harness_events WHERE kind = 'Old'"), "0");
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Retention sweep pruned 1 aged + 0 over-cap harness_events rows.").size(), 1u);
    }
    {
        util::LogCapture logs;
        // Six rows against a cap of 4 means the two oldest, 2 and 3, are removed, and 4 becomes
        // the smallest number. Nothing is aged out, because row 2 is still under 30 days.
        ASSERT_TRUE(store.retention_sweep(30, 4));
        EXPECT_EQ(raw.value("SELECT MIN(event_seq) FROM harness_events"), "4");
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Retention sweep pruned 0 aged + 2 over-cap harness_events rows.").size(), 1u);
    }
    {
        util::LogCapture logs;
        ASSERT_TRUE(store.retention_sweep(30, -1));  // a negative cap keeps everything
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 4);
        // A sweep that removes no rows writes no log line either.
        EXPECT_TRUE(logs.find(util::LogLevel::Info, "Retention sweep").empty());
    }
    // A cap of 0 empties the log, unlike the negative cap above. Seven numbers were used before,
    // so the next event is 8.
    ASSERT_TRUE(store.retention_sweep(30, 0));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events"), 0);
    EXPECT_EQ(store.append_event("K", util::Json(1)).value(), 8);
}

// --- Turns and checkpoints ---------------------------------------------------------------------

TEST_F(LedgerTest, AdmissionWritesPairOrNothing) {
    // The arguments are conversation, user turn id, prompt, assistant turn id and origin. One call
    // stores both turns, the assistant's as 'streaming'.
    EXPECT_TRUE(store.admit_turn("c1", "u1", "hello", "a1", "trigger").value());
    // The conversation is busy while its assistant turn streams.
    EXPECT_FALSE(store.admit_turn("c1", "u2", "again", "a2", "operator").value());
    // The refused admission is a successful result holding false, and it left no user turn behind.
    EXPECT_FALSE(store.turn_status("u2").value());
    // Being busy is a matter of one conversation: c2 admits a turn while c1 still streams.
    EXPECT_TRUE(store.admit_turn("c2", "u3", "other", "a3", "operator").value());

    auto turns = store.get_conversation_turns("c1").value();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["created_ts"], turns[1]["created_ts"]);
    // The rows are picked by role because the two share one created_ts, and this test makes no
    // claim about their order.
    const auto& assistant = turns[0]["role"] == "assistant" ? turns[0] : turns[1];
    const auto& user = turns[0]["role"] == "user" ? turns[0] : turns[1];
    EXPECT_EQ(assistant["status"], "streaming");
    EXPECT_EQ(assistant["content"], "");
    // Usage and reasoning stay null while the turn streams, so an answer in progress differs from
    // a finished one that used 0 tokens.
    EXPECT_TRUE(assistant["usage_in"].is_null());
    EXPECT_TRUE(assistant["reasoning"].is_null());
    // The origin passed to admit_turn lands on the assistant's row; the user's row keeps the
    // column default 'operator'.
    EXPECT_EQ(assistant["origin"], "trigger");
    EXPECT_EQ(user["origin"], "operator");
    EXPECT_EQ(user["content"], "hello");
    // The keys come out in alphabetical order, so content is the first member. The prefix compared
    // is 12 characters long.
    EXPECT_EQ(util::dump(assistant).substr(0, 12), R"({"content":")");

    // Ending the streaming turn is what frees the conversation for the next admission.
    ASSERT_TRUE(store.finish_turn_if_streaming("a1", "complete", "done", std::nullopt, std::nullopt).value());
    EXPECT_TRUE(store.admit_turn("c1", "u4", "next", "a4", "operator").value());
}

// A turn that ended on an error or was stopped reads with the cause its TurnAborted gave (the
// newest, should there be more than one); one without such an event, or that ended otherwise,
// has none.
TEST_F(LedgerTest, EndedTurnsReadWithTheCauseOfTheirEnding) {
    struct Case {
        const char* turn;
        const char* status;
        std::vector<const char*> reasons;  // the TurnAborted events stored for it, oldest first
        std::optional<std::string> read;
    };
    // The cases cover one reason, two reasons of which the later wins, no event at all, and an
    // event naming a turn whose status is neither 'error' nor 'aborted'.
    const std::vector<Case> cases = {
        {"a1", "error", {"vendor unreachable"}, "vendor unreachable"},
        {"a2", "aborted", {"operator", "daemon restart"}, "daemon restart"},
        {"a3", "error", {}, std::nullopt},
        {"a4", "complete", {"operator"}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string user = "u" + std::to_string(++n);
        ASSERT_TRUE(store.admit_turn("c", user, "prompt", c.turn, "operator").value());
        // The turn must end before the next round: the cases share one conversation, and the next
        // admit_turn would answer false while this one streamed.
        ASSERT_TRUE(store.finish_turn_if_streaming(c.turn, c.status, "part", std::nullopt, std::nullopt).value());
        for (const char* reason : c.reasons)
            ASSERT_TRUE(store.append_event("TurnAborted", util::Json{{"kind", "TurnAborted"}, {"turn_id", c.turn},
                                                                     {"partial_text", "part"}, {"reason", reason}}));
        // Another turn's ending, and another kind naming this turn, are not its cause.
        ASSERT_TRUE(store.append_event("TurnAborted", util::Json{{"turn_id", "elsewhere"}, {"reason", "not this one"}}));
        // This event carries the right turn_id and a reason but a different kind, so a lookup by
        // turn alone would pick it up wrongly, as it is also the newest.
        ASSERT_TRUE(store.append_event("TurnCompleted", util::Json{{"turn_id", c.turn}, {"reason", "not a cause"}}));
    }
    const auto all = store.get_conversation_turns("c").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turn);
        auto row = std::find_if(all.begin(), all.end(), [&](const util::Json& r) { return r["turn_id"] == c.turn; });
        ASSERT_NE(row, all.end());
        // The same turn is read in two ways, from the whole conversation and by its id, and the
        // loop below expects the same cause from both. The read by id returns the prompt first and
        // the answer second.
        const auto one = store.get_turn_rows("c", c.turn).value();
        ASSERT_EQ(one.size(), 2u);
        EXPECT_EQ(one[0]["role"], "user");
        for (const util::Json& r : {*row, one[1]}) {
            if (c.read) {
                EXPECT_EQ(r.value("reason", ""), *c.read);
            } else {
                // Without a cause the member is absent altogether, not present as null.
                EXPECT_FALSE(r.contains("reason"));
            }
        }
    }
    // The prompts carry no cause.
    for (const auto& r : all) {
        // Each user row shares its exchange with an ended turn, so this catches a cause attached
        // to the whole exchange instead of to the answer.
        if (r["role"] == "user") {
            EXPECT_FALSE(r.contains("reason"));
        }
    }
}

// A turn that ended on a proposal reads with the tool and input of its ToolUse (the newest, should
// there be more than one), as the event stored them; one without such an event, or that ended
// otherwise, has none.
TEST_F(LedgerTest, ProposalTurnsReadWithTheirProposal) {
    struct Case {
        const char* turn;
        const char* status;
        std::vector<const char*> commands;  // the ToolUse events stored for it, oldest first
        std::optional<std::string> read;
    };
    // The second case stores two proposals and expects the later one, with its masked text
    // unchanged: the reader returns what the event holds. The last case has a proposal on a turn
    // that ended as 'complete', which must not show it.
    const std::vector<Case> cases = {
        {"a1", "tool_use", {"ls -la"}, "ls -la"},
        {"a2", "tool_use", {"rm x", "echo [MASKED]"}, "echo [MASKED]"},
        {"a3", "tool_use", {}, std::nullopt},
        {"a4", "complete", {"ls"}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string user = "u" + std::to_string(++n);
        ASSERT_TRUE(store.admit_turn("c", user, "prompt", c.turn, "operator").value());
        ASSERT_TRUE(store.finish_turn_if_streaming(c.turn, c.status, "Let me look.", std::nullopt, std::nullopt).value());
        // The id of each proposal is built from its command, so the check below can tell from the
        // id which of two events was read.
        for (const char* command : c.commands)
            ASSERT_TRUE(store.append_event(
                "ToolUse", util::Json{{"kind", "ToolUse"}, {"turn_id", c.turn}, {"tool_use_id", std::string("id-") + command},
                                      {"tool_name", "run_shell_command"},
                                      {"input", {{"command", command}, {"cwd", "/srv"}}}}));
        // Another turn's proposal, and another kind naming this turn, are not its proposal.
        ASSERT_TRUE(store.append_event("ToolUse", util::Json{{"turn_id", "elsewhere"}, {"tool_use_id", "x"},
                                                             {"tool_name", "run_shell_command"},
                                                             {"input", {{"command", "not this one"}}}}));
        // A newer event of another kind names this turn and even has a tool_name, yet it must not
        // replace the ToolUse found for it.
        ASSERT_TRUE(store.append_event("TurnCompleted", util::Json{{"turn_id", c.turn}, {"tool_name", "not a tool"}}));
    }
    const auto all = store.get_conversation_turns("c").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turn);
        auto row = std::find_if(all.begin(), all.end(), [&](const util::Json& r) { return r["turn_id"] == c.turn; });
        ASSERT_NE(row, all.end());
        // As with causes, the turn is read both from the conversation and by its id, and both must
        // agree.
        const auto one = store.get_turn_rows("c", c.turn).value();
        ASSERT_EQ(one.size(), 2u);
        for (const util::Json& r : {*row, one[1]}) {
            // The row keeps its own members: the text before the proposal stays its content.
            EXPECT_EQ(r["content"], "Let me look.");
            EXPECT_EQ(r["status"], c.status);
            if (c.read) {
                ASSERT_TRUE(r.contains("proposal"));
                const util::Json expected = {{"tool_use_id", "id-" + *c.read},
                                             {"tool_name", "run_shell_command"},
                                             {"input", {{"command", *c.read}, {"cwd", "/srv"}}}};
                // The whole object is compared, so the proposal has exactly these three members;
                // kind and turn_id from the event are not carried over.
                EXPECT_EQ(r["proposal"], expected);
            } else {
                EXPECT_FALSE(r.contains("proposal"));
            }
        }
    }
    for (const auto& r : all) {
        if (r["role"] == "user") {
            EXPECT_FALSE(r.contains("proposal"));
        }
    }
}

TEST_F(LedgerTest, AdmissionFailuresKeepNeitherRow) {
    ASSERT_TRUE(store.admit_turn("c1", "u1", "p", "a1", "operator").value());
    // The first turn is ended so that the conversation is free. Otherwise the calls below would
    // answer false for a busy conversation and not reach the duplicate ids.
    ASSERT_TRUE(store.finish_turn_if_streaming("a1", "complete", "x", std::nullopt, std::nullopt).value());

    auto dup_user = store.admit_turn("c1", "u1", "p", "a9", "operator");
    ASSERT_FALSE(dup_user);
    EXPECT_EQ(dup_user.error().message(), "Failed to insert user turn in admit_turn");
    // The extended result code survives the added context, so a caller can tell a duplicate id
    // from other failures without parsing text.
    EXPECT_EQ(dup_user.error().code(), SQLITE_CONSTRAINT_PRIMARYKEY);

    // Here the user turn u9 is new and goes in first, and the assistant id a1 then collides. That
    // makes this the case where a row already written has to be undone.
    auto dup_assistant = store.admit_turn("c1", "u9", "p", "a1", "operator");
    ASSERT_FALSE(dup_assistant);
    EXPECT_EQ(dup_assistant.error().message(), "Failed to insert assistant turn in admit_turn");
    EXPECT_FALSE(store.turn_status("u9").value());
    EXPECT_FALSE(store.turn_status("a9").value());
    // No turn is left streaming, so the failed calls did not make the conversation look busy.
    EXPECT_TRUE(store.open_turns().value().empty());
    // The store is usable afterwards (the transaction was rolled back, not left open).
    EXPECT_TRUE(store.admit_turn("c1", "u9", "p", "a9", "operator").value());
}

TEST_F(LedgerTest, FirstTerminalWriterWinsAndRemovesCheckpoint) {
    ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
    ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "par", "rea", 3, 3));
    // A second write for the same turn replaces text, reasoning and offsets, but the conversation
    // id given first stays 'main', as the raw query below confirms.
    ASSERT_TRUE(store.upsert_checkpoint("a1", "other", "partial", "", 7, 0));
    EXPECT_EQ(store.get_turn_checkpoint("a1").value(), (TurnCheckpoint{"partial", "", 7, 0}));
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT conversation_id FROM turn_checkpoints WHERE turn_id = 'a1'"), "main");
    EXPECT_EQ(store.open_turns().value(), std::vector<std::string>{"a1"});

    // The call changes a turn only while it streams and reports whether it did. It also drops the
    // checkpoint, which is not needed once the turn has its final text.
    EXPECT_TRUE(store.finish_turn_if_streaming("a1", "aborted", "partial", std::nullopt, std::nullopt).value());
    EXPECT_FALSE(store.get_turn_checkpoint("a1").value());
    // The turn has already ended as 'aborted', so this call answers false and its status, text,
    // reasoning and usage are all discarded.
    EXPECT_FALSE(store.finish_turn_if_streaming("a1", "complete", "other", "why", TurnUsage{5, 6}).value());
    // An unknown turn gives the same false as an ended one, and not an error.
    EXPECT_FALSE(store.finish_turn_if_streaming("nope", "complete", "", std::nullopt, std::nullopt).value());
    auto row = store.turn_status_and_content("a1").value();
    EXPECT_EQ(row, (std::pair<std::string, std::string>{"aborted", "partial"}));
    // Usage left out at the end is stored as 0, where it was NULL while streaming. The reasoning
    // goes through quote() because joining a plain NULL with || would make the whole text NULL.
    EXPECT_EQ(raw.value("SELECT usage_in || '/' || usage_out || '/' || quote(reasoning) FROM conversation_turns WHERE turn_id = 'a1'"),
              "0/0/NULL");
    EXPECT_TRUE(store.open_turns().value().empty());

    // A late checkpoint is still stored; finish_turn overwrites unconditionally and removes it.
    ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "late", "", 1, 0));
    // Unlike finish_turn_if_streaming, this call does not look at the status: the 'aborted' row
    // becomes 'complete' with new text, reasoning and usage.
    ASSERT_TRUE(store.finish_turn("a1", "complete", "final", "r", TurnUsage{10, 20}));
    EXPECT_FALSE(store.get_turn_checkpoint("a1").value());
    EXPECT_EQ(raw.value("SELECT status || '/' || content || '/' || reasoning || '/' || usage_in || '/' || usage_out FROM conversation_turns WHERE turn_id = 'a1'"),
              "complete/final/r/10/20");
}

// A checkpoint grows by the pieces that arrived since its last write; readers get it whole, and
// a whole rewrite or the turn's end takes the appended pieces with it.
TEST_F(LedgerTest, AppendedCheckpointsReadBackWhole) {
    ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
    // The first append for a turn creates its row in turn_checkpoints; later ones go to
    // turn_checkpoint_parts.
    ASSERT_TRUE(store.append_checkpoint("a1", "main", "Hel", "th", 0, 0));
    // The offsets 3 and 2 are the lengths of "Hel" and "th", the text and reasoning stored before
    // this piece. The different conversation id has no effect, as with a repeated upsert.
    ASSERT_TRUE(store.append_checkpoint("a1", "other", "lo", "", 3, 2));
    ASSERT_TRUE(store.append_checkpoint("a1", "other", " you", "ink", 5, 2));
    // The texts are joined in the order written, while the offsets are those of the last write: 5
    // and 2, not the joined lengths 9 and 5.
    EXPECT_EQ(store.get_turn_checkpoint("a1").value(), (TurnCheckpoint{"Hello you", "think", 5, 2}));
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT conversation_id FROM turn_checkpoints WHERE turn_id = 'a1'"), "main");
    // Each write stored its own piece, not the text so far.
    EXPECT_EQ(raw.value("SELECT group_concat(partial_text, '|') FROM turn_checkpoint_parts WHERE turn_id = 'a1'"),
              "lo| you");

    ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "whole", "", 5, 0));
    // The rewrite removed the pieces "lo" and " you"; had they stayed, they would be joined to
    // "whole" here.
    EXPECT_EQ(store.get_turn_checkpoint("a1").value(), (TurnCheckpoint{"whole", "", 5, 0}));
    ASSERT_TRUE(store.append_checkpoint("a1", "main", "!", "", 6, 0));
    // Appending goes on from the rewritten text, with no trace of the earlier pieces.
    EXPECT_EQ(store.get_turn_checkpoint("a1").value()->partial_text, "whole!");

    EXPECT_TRUE(store.finish_turn_if_streaming("a1", "aborted", "whole!", std::nullopt, std::nullopt).value());
    EXPECT_FALSE(store.get_turn_checkpoint("a1").value());
    // Checked in the table itself, since get_turn_checkpoint finding nothing would not show that
    // pieces had been left behind.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM turn_checkpoint_parts"), 0);
}

TEST_F(LedgerTest, TurnReadersAndCompleteHistory) {
    // insert_turn stores one row with the status given, outside the pairing of admit_turn, so any
    // state can be set up directly.
    ASSERT_TRUE(store.insert_turn("x1", "c", "user", "first", "complete"));
    auto dup = store.insert_turn("x1", "c", "user", "first", "complete");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "Failed to insert conversation_turn");
    // This leaves a1 streaming, and the two rows after it end as 'error' and 'tool_use', giving
    // three assistant turns that the history must leave out.
    ASSERT_TRUE(store.admit_turn("c", "u1", "second", "a1", "operator").value());
    ASSERT_TRUE(store.insert_turn("e1", "c", "assistant", "bad", "error"));
    ASSERT_TRUE(store.insert_turn("e2", "c", "assistant", "tool", "tool_use"));

    auto history = store.turns_for_conversation("c").value();
    std::vector<std::string> contents;
    for (const auto& [role, content] : history) contents.push_back(content);
    // Only turns with status 'complete' count: the directly inserted "first" and the admitted
    // prompt "second", oldest first.
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(store.get_conversation_turns("empty").value().empty());

    EXPECT_EQ(store.turn_status("a1").value(), "streaming");
    EXPECT_EQ(store.turn_origin("x1").value(), "operator");
    EXPECT_EQ(store.conversation_id_for_turn("a1").value(), "c");
    // Unknown ids give a successful result without a value, for the conversation as for the
    // origin.
    EXPECT_FALSE(store.conversation_id_for_turn("zz").value());
    EXPECT_FALSE(store.turn_origin("zz").value());
}

TEST_F(LedgerTest, HistoryReadsOnlyTheNewestCompleteTurns) {
    // Three exchanges; the turns of one admission share their time-stamp.
    for (const char* n : {"1", "2", "3"}) {
        ASSERT_TRUE(store.admit_turn("c", std::string("u") + n, std::string("q") + n, std::string("a") + n, "operator").value());
        ASSERT_TRUE(store.finish_turn(std::string("a") + n, "complete", std::string("r") + n, std::nullopt, std::nullopt));
    }
    // This failed turn is newer than r3. If it used up a place in the limit, asking for one turn
    // would not return r3.
    ASSERT_TRUE(store.insert_turn("e1", "c", "assistant", "bad", "error"));
    ASSERT_TRUE(store.insert_turn("o1", "other", "user", "elsewhere", "complete"));
    // The limit counts turns, not exchanges, from the newest backwards, and the result is still
    // oldest first. A limit of 3 therefore cuts an exchange in half and gives r2, q3, r3. No limit
    // means the whole history, 0 means nothing, and a limit above the six stored turns is no
    // error.
    const struct {
        std::optional<std::uint64_t> newest;
        std::vector<std::string> contents;
    } cases[] = {
        {std::nullopt, {"q1", "r1", "q2", "r2", "q3", "r3"}},
        {0, {}},
        {1, {"r3"}},
        {3, {"r2", "q3", "r3"}},
        {6, {"q1", "r1", "q2", "r2", "q3", "r3"}},
        {40, {"q1", "r1", "q2", "r2", "q3", "r3"}},
    };
    for (const auto& c : cases) {
        const auto turns = store.turns_for_conversation("c", c.newest).value();
        std::vector<std::string> contents;
        for (const auto& [role, content] : turns) contents.push_back(content);
        EXPECT_EQ(contents, c.contents) << (c.newest ? std::to_string(*c.newest) : "all");
    }
}

TEST_F(LedgerTest, CheckpointOffsetsAreRangeChecked) {
    auto too_big = store.upsert_checkpoint("t", "c", "", "", std::uint64_t{1} << 63, 0);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Failed to upsert turn_checkpoint");
    // The refused write left no row behind.
    EXPECT_FALSE(store.get_turn_checkpoint("t").value());

    RawDb raw(file);
    // The row is planted raw because the store takes unsigned offsets and could not write -1. The
    // values are given by position, so a change to the columns of turn_checkpoints has to be
    // matched here.
    raw.exec("INSERT INTO turn_checkpoints VALUES ('neg', 'c', '', '', -1, 0, 'x')");
    // Reading -1 as an unsigned offset fails instead of wrapping round to a huge number.
    auto negative = store.get_turn_checkpoint("neg");
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().cause(), nullptr);  // no context text of its own
}

TEST_F(LedgerTest, RowReadFailuresCarryTheirContext) {
    RawDb raw(file);
    // x'35' is a BLOB. A TEXT column keeps it as a BLOB, and the column reader refuses a value of
    // another storage class, so this row cannot be read.
    raw.exec("INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts) "
             "VALUES ('bad', 'c', 'user', x'35', 'complete', 'x')");
    auto rows = store.get_conversation_turns("c");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "Failed to read conversation_turn row");
    // The same bad row fails under a different context here, which tells the two operations apart
    // in a log.
    auto lookup = store.turn_status_and_content("bad");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message(), "Failed to look up turn status/content");
    // The fourth value is the position. SQLite keeps text that is no number as text even in an
    // INTEGER column, so the insert succeeds and the failure comes when the row is read.
    raw.exec("INSERT INTO tracks VALUES ('t', 'n', 'v', 'not a number', 'x')");
    auto tracks = store.tracks_list();
    ASSERT_FALSE(tracks);
    EXPECT_EQ(tracks.error().message(), "Failed to read track row");
}

// --- Tracks and presets ------------------------------------------------------------------------

TEST_F(LedgerTest, TracksUpsertKeepsPositionAndCreationTime) {
    // The schema seeds the main track at position 0, so the next free position in a new ledger is
    // 1.
    EXPECT_EQ(store.track_next_position().value(), 1);
    ASSERT_TRUE(store.track_upsert("x", "X", "fake", 5));
    // Index 1 is track x, since main at position 0 sorts before it.
    const auto before = store.tracks_list().value()[1];
    // The second upsert asks for position 9, but an existing track changes only its name and
    // vendor. The checks below still find position 5 and the first creation time.
    ASSERT_TRUE(store.track_upsert("x", "X2", "rookwell", 9));
    const auto after = store.tracks_list().value()[1];
    EXPECT_EQ(after["name"], "X2");
    EXPECT_EQ(after["vendor_id"], "rookwell");
    EXPECT_EQ(after["position"], 5);
    EXPECT_EQ(after["created_ts"], before["created_ts"]);
    // The next position is one above the highest in use, 5 + 1, so the 9 that was passed left no
    // mark.
    EXPECT_EQ(store.track_next_position().value(), 6);

    ASSERT_TRUE(store.track_upsert("b", "B", "fake", 5));
    auto list = store.tracks_list().value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["track_id"], "b");  // equal positions: by id
    EXPECT_EQ(util::dump(list[0]).substr(0, 15), R"({"created_ts":")");

    EXPECT_TRUE(store.track_exists("x").value());
    // Track ids are compared case-sensitively.
    EXPECT_FALSE(store.track_exists("X").value());
    EXPECT_EQ(store.track_vendor("x").value(), "rookwell");
    EXPECT_FALSE(store.track_vendor("nope").value());
}

TEST_F(LedgerTest, PresetsSaveListDelete) {
    EXPECT_TRUE(store.presets_list().value().empty());
    // p2 is saved before p1 at the same position, so the list starting with p1 shows that ties are
    // ordered by id and not by insertion.
    ASSERT_TRUE(store.preset_save("p2", "Two", "prompt 2", std::nullopt, 1));
    ASSERT_TRUE(store.preset_save("p1", "One", "prompt 1", std::nullopt, 1));
    auto list = store.presets_list().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["preset_id"], "p1");
    EXPECT_TRUE(list[0]["vendor_id"].is_null());
    // The full text is compared, so the listing has exactly these five members, and updated_ts is
    // not among them.
    EXPECT_EQ(util::dump(list[0]), R"({"label":"One","position":1,"preset_id":"p1","prompt":"prompt 1","vendor_id":null})");

    // Unlike a track, a preset takes its new position when saved again, along with label, prompt
    // and vendor.
    ASSERT_TRUE(store.preset_save("p1", "Uno", "new", "fake", 0));
    EXPECT_EQ(util::dump(store.presets_list().value()[0]),
              R"({"label":"Uno","position":0,"preset_id":"p1","prompt":"new","vendor_id":"fake"})");
    // The result says whether a row was removed, so deleting the same preset twice gives true and
    // then false.
    EXPECT_TRUE(store.preset_delete("p1").value());
    EXPECT_FALSE(store.preset_delete("p1").value());
    EXPECT_EQ(store.presets_list().value().size(), 1u);
}

// --- Grants ------------------------------------------------------------------------------------

TEST_F(LedgerTest, RearmRevokesOnlyTheSameClassOnTheTrack) {
    const std::string later = "2999-01-01T00:00:00+00:00";
    auto first = store.grant_rearm("tool_exec", "t", "run_shell_command", std::nullopt, later).value();
    auto autonomy = store.grant_rearm("autonomy", "t", "autonomous_dispatch", 3, later).value();
    // Arming again for the same class and track replaces the earlier grant. The autonomy grant on
    // the same track was armed between the two and must survive.
    auto second = store.grant_rearm("tool_exec", "t", "run_shell_command", 2, later).value();
    // 36 characters is the length of a UUID in its hyphenated text form.
    EXPECT_EQ(second.size(), 36u);
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT status FROM grants WHERE grant_id = '" + first + "'"), "revoked");
    // The old grant's end and the new one's start carry the same time-stamp, so there is no gap
    // between them in the records.
    EXPECT_EQ(raw.value("SELECT revoked_ts FROM grants WHERE grant_id = '" + first + "'"),
              raw.value("SELECT created_ts FROM grants WHERE grant_id = '" + second + "'"));
    EXPECT_EQ(raw.value("SELECT status FROM grants WHERE grant_id = '" + autonomy + "'"), "active");
    auto active = store.grants_active_for_track("tool_exec", "t").value();
    ASSERT_EQ(active.size(), 1u);
    // The new grant allows 2 charges and has used 0; arming does not spend one.
    EXPECT_EQ(active[0], (GrantRow{second, "t", "run_shell_command", 2, 0, later, "active"}));
}

TEST_F(LedgerTest, BurnTakesExactlyTheChargesAndHonoursExpiry) {
    const std::string now = "2025-06-01T12:00:00+00:00";
    // The grant has a single charge and expires one second after now, so it covers the calls below
    // until it is spent.
    ASSERT_TRUE(store.grant_rearm("tool_exec", "t", "run_shell_command", 1, "2025-06-01T12:00:01+00:00"));
    // Class and track match here but the tool does not, so the grant does not cover the call.
    EXPECT_FALSE(store.covering_grant("tool_exec", "t", "other_tool", now).value());
    auto burned = store.grant_check_and_burn("tool_exec", "t", "run_shell_command", now).value();
    ASSERT_TRUE(burned);
    // The row returned shows the state after the burn: 1 of 1 used, which turns the status to
    // 'exhausted' in the same call.
    EXPECT_EQ(burned->charge_used, 1);
    EXPECT_EQ(burned->status, "exhausted");
    // A spent grant and a missing one both give an empty result, not an error.
    EXPECT_FALSE(store.grant_check_and_burn("tool_exec", "t", "run_shell_command", now).value());
    EXPECT_FALSE(store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", now).value());

    // Unlimited grant: counts and stays active; expiry equal to now does not cover.
    ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", std::nullopt, "2025-06-01T12:00:01+00:00"));
    for (int i = 1; i <= 3; ++i) {
        auto row = store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", now).value();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->charge_used, i);
        EXPECT_EQ(row->status, "active");
    }
    // Expiry is exclusive: at 12:00:01 the grant no longer covers, while one second earlier,
    // below, it still does.
    EXPECT_FALSE(store.covering_grant("autonomy", "t", "autonomous_dispatch", "2025-06-01T12:00:01+00:00").value());
    EXPECT_TRUE(store.covering_grant("autonomy", "t", "autonomous_dispatch", now).value());
}

TEST_F(LedgerTest, TracksWithGrantsAgreeWithTheLookupsOfEachTrack) {
    const std::string now = "2025-06-01T12:00:00+00:00";
    const std::string later = "2999-01-01T00:00:00+00:00";
    for (auto [id, position] : {std::pair{"a", 0}, {"b", 1}, {"c", 2}})
        ASSERT_TRUE(store.track_upsert(id, std::string("track ") + id, "fake", position));
    // The grants give each way of being covered or not: track a has a live tool grant, b a live
    // autonomy grant beside an expired one, and c a grant for another tool beside a spent one.
    const auto exec_a = store.grant_rearm("tool_exec", "a", "run_shell_command", 2, later).value();
    const auto auto_b = store.grant_rearm("autonomy", "b", "autonomous_dispatch", std::nullopt, later).value();
    ASSERT_TRUE(store.grant_rearm("tool_exec", "b", "run_shell_command", 1, now));        // expires now
    ASSERT_TRUE(store.grant_rearm("tool_exec", "c", "other_tool", std::nullopt, later));  // another tool
    ASSERT_TRUE(store.grant_rearm("autonomy", "c", "autonomous_dispatch", 1, later));
    ASSERT_TRUE(store.grant_check_and_burn("autonomy", "c", "autonomous_dispatch", now).value());  // spent
    ASSERT_TRUE(store.grant_rearm("tool_exec", "gone", "run_shell_command", std::nullopt, later));  // no track

    // The order here fixes the order of the results: grants[0] of each track answers for tool_exec
    // and grants[1] for autonomy.
    const std::array<GrantKind, 2> kinds{{{"tool_exec", "run_shell_command"}, {"autonomy", "autonomous_dispatch"}}};
    const auto tracks = store.tracks_with_grants(kinds, now).value();
    const auto rows = store.tracks_list().value();
    // The grant armed for 'gone' adds no entry, because the result follows the tracks that exist.
    // The seeded main track is included and has no grants.
    ASSERT_EQ(tracks.size(), rows.size());
    std::map<std::string, const TrackWithGrants*> by_id;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Track rows and their order must equal those of tracks_list, so the combined read can
        // stand in for it.
        EXPECT_EQ(tracks[i].row, rows[i]);
        ASSERT_EQ(tracks[i].grants.size(), kinds.size());
        const std::string id = rows[i]["track_id"];
        // The pointers refer into tracks, which is const and outlives the map.
        by_id[id] = &tracks[i];
        for (std::size_t k = 0; k < kinds.size(); ++k)
            EXPECT_EQ(tracks[i].grants[k], store.covering_grant(kinds[k].grant_class, id, kinds[k].tool_name, now).value())
                << id << " " << kinds[k].grant_class;
    }
    ASSERT_TRUE(by_id.contains("a") && by_id.contains("b") && by_id.contains("c"));
    // The loop above only shows that two ways of reading agree. These fixed expectations would
    // catch both being wrong in the same way.
    ASSERT_TRUE(by_id["a"]->grants[0]);
    EXPECT_EQ(by_id["a"]->grants[0]->grant_id, exec_a);
    EXPECT_FALSE(by_id["a"]->grants[1]);
    EXPECT_FALSE(by_id["b"]->grants[0]);
    ASSERT_TRUE(by_id["b"]->grants[1]);
    EXPECT_EQ(by_id["b"]->grants[1]->grant_id, auto_b);
    EXPECT_FALSE(by_id["c"]->grants[0]);
    EXPECT_FALSE(by_id["c"]->grants[1]);
}

TEST_F(LedgerTest, RevocationsIncludingExpiredGrants) {
    const std::string past = "2000-01-01T00:00:00+00:00";
    // Revoking when there is nothing to revoke succeeds with an empty list.
    EXPECT_TRUE(store.grants_revoke_all_of_class("autonomy").value().empty());
    ASSERT_TRUE(store.grant_rearm("autonomy", "a", "autonomous_dispatch", 1, past));
    ASSERT_TRUE(store.grant_rearm("autonomy", "b", "autonomous_dispatch", 1, "2999-01-01T00:00:00+00:00"));
    ASSERT_TRUE(store.grant_rearm("tool_exec", "a", "run_shell_command", 1, "2999-01-01T00:00:00+00:00"));
    // Expiry does not change the stored status, so an expired grant is still listed as active;
    // covering_grant is what compares the time.
    EXPECT_EQ(store.grants_active_for_track("autonomy", "a").value().size(), 1u);  // expired still listed
    // The call returns the tracks whose grants it revoked, the expired one on track a included.
    // They are sorted before comparing so that the test does not depend on their order.
    auto tracks = store.grants_revoke_all_of_class("autonomy").value();
    std::sort(tracks.begin(), tracks.end());
    EXPECT_EQ(tracks, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(store.grants_active_for_track("autonomy", "b").value().empty());
    // The tool_exec grant on track a is untouched by revoking the autonomy class.
    EXPECT_EQ(store.grants_active_for_track("tool_exec", "a").value().size(), 1u);
    ASSERT_TRUE(store.grants_revoke_for_track("tool_exec", "a"));
    // A track without grants is no error.
    ASSERT_TRUE(store.grants_revoke_for_track("tool_exec", "none"));
    EXPECT_TRUE(store.grants_active_for_track("tool_exec", "a").value().empty());
}

// --- Budgets and usage -------------------------------------------------------------------------

TEST_F(LedgerTest, BudgetsReplaceAndUsageCounts) {
    EXPECT_FALSE(store.budget_get("v").value());
    ASSERT_TRUE(store.budget_set("v", true, 100));
    EXPECT_EQ(store.budget_get("v").value(), (BudgetRow{true, 100}));
    // Setting a budget replaces the whole row: the limit of 100 is cleared because none is passed,
    // not kept from before.
    ASSERT_TRUE(store.budget_set("v", false, std::nullopt));
    EXPECT_EQ(store.budget_get("v").value(), (BudgetRow{false, std::nullopt}));

    // A vendor and day without a row read as all zeros. The count below checks that asking did not
    // create the row.
    EXPECT_EQ(store.usage_today("v", "2025-03-07").value(), UsageRow{});
    RawDb raw(file);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vendor_usage"), 0);
    // The first bump creates the row for that day and the later calls add to it, in whatever order
    // they come.
    ASSERT_TRUE(store.usage_bump_sends("v", "2025-03-07"));
    ASSERT_TRUE(store.usage_bump_sends("v", "2025-03-07"));
    ASSERT_TRUE(store.usage_accrue("v", "2025-03-07", 100, 50));
    ASSERT_TRUE(store.usage_accrue("v", "2025-03-07", 10, 5));
    ASSERT_TRUE(store.usage_bump_rejections("v", "2025-03-07"));
    ASSERT_TRUE(store.usage_accrue("v", "2025-03-08", 1, 1));
    // Tokens add up to 100 + 10 = 110 in and 50 + 5 = 55 out, followed by two sends and one
    // rejection. The accrual on the next day went to a row of its own.
    EXPECT_EQ(store.usage_today("v", "2025-03-07").value(), (UsageRow{110, 55, 2, 1}));
    EXPECT_EQ(store.usage_today("v", "2025-03-08").value(), (UsageRow{1, 1, 0, 0}));
}

// --- Triggers ----------------------------------------------------------------------------------

TEST_F(LedgerTest, ScheduleAndFollowTriggers) {
    const std::string now = "2025-06-01T12:00:00+00:00";
    // This fire time equals now and the next one is a second later, which tests both sides of the
    // boundary: a trigger is due at its time, not after it.
    ASSERT_TRUE(store.trigger_create("s1", "schedule", "t", "go", std::nullopt, now));
    ASSERT_TRUE(store.trigger_create("s2", "schedule", "t", "later", "fake", "2025-06-01T12:00:01+00:00"));
    // For a follow trigger the last argument is the id of the source track, not a time, so
    // triggers_due must leave it out.
    ASSERT_TRUE(store.trigger_create("f1", "follow", "t", "follow up", std::nullopt, "Main"));
    auto dup = store.trigger_create("s1", "schedule", "t", "go", std::nullopt, now);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "Failed to insert trigger");

    auto due = store.triggers_due(now).value();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], (TriggerRow{"s1", "t", "go", std::nullopt}));
    // The final true retires the trigger, so it is not due again although its time has passed.
    ASSERT_TRUE(store.trigger_mark_fired("s1", now, true));
    EXPECT_TRUE(store.triggers_due(now).value().empty());

    // The source track is matched case-sensitively, so 'main' does not find the trigger that
    // follows 'Main'.
    EXPECT_TRUE(store.follow_triggers_for_source("main").value().empty());
    for (const char* ts : {"2025-06-01T12:00:01+00:00", "2025-06-01T12:00:02+00:00", "2025-06-01T12:00:03+00:00"})
        ASSERT_TRUE(store.trigger_mark_fired("f1", ts, false));
    // Marked as fired three times with false, the trigger stays active and can fire again.
    EXPECT_EQ(store.follow_triggers_for_source("Main").value().size(), 1u);
    // Marking or deleting an unknown trigger succeeds without effect.
    ASSERT_TRUE(store.trigger_mark_fired("gone", now, true));
    ASSERT_TRUE(store.trigger_delete("gone"));

    // Equal creation times list by id; every status is listed.
    RawDb raw(file);
    // Creation times are made equal so that only the id decides the order: f1, s1, s2.
    raw.exec("UPDATE triggers SET created_ts = '2025-01-01T00:00:00+00:00'");
    auto list = store.triggers_list().value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["trigger_id"], "f1");
    EXPECT_EQ(list[0]["status"], "active");
    // The latest of the three firings is what remains.
    EXPECT_EQ(list[0]["last_fired_ts"], "2025-06-01T12:00:03+00:00");
    EXPECT_EQ(list[1]["status"], "done");
    EXPECT_TRUE(list[1]["vendor_id"].is_null());
    EXPECT_TRUE(list[2]["last_fired_ts"].is_null());
    ASSERT_TRUE(store.trigger_delete("s2"));
    EXPECT_EQ(store.triggers_list().value().size(), 2u);

    // x'41' is a BLOB, so the prompt can no longer be read as text. One such row fails the whole
    // list, and the rows before it are not returned.
    raw.exec("UPDATE triggers SET prompt = x'41' WHERE trigger_id = 's1'");
    auto bad = store.triggers_list();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read trigger row");
}

// --- Connectors and Atlas ----------------------------------------------------------------------

TEST_F(LedgerTest, ConnectorsKeepHealthAcrossUpsertsAndInsertionOrder) {
    EXPECT_TRUE(store.connectors_list().value().empty());
    EXPECT_FALSE(store.atlas_get().value());
    // b is stored before a, so the list starting with b shows insertion order and not order by id.
    ASSERT_TRUE(store.connectors_upsert("b", "B", "router", "http://127.0.0.1:8787"));
    ASSERT_TRUE(store.connectors_upsert("a", "A", "http", ""));
    auto list = store.connectors_list().value();
    // There is no checked_ts member before the first health check; it is left out and not shown as
    // null.
    EXPECT_EQ(util::dump(list[0]),
              R"({"base_url":"http://127.0.0.1:8787","connector_id":"b","health":"unchecked","kind":"router","name":"B"})");
    ASSERT_TRUE(store.connectors_set_health("b", "healthy"));
    // Setting the health of an unknown connector succeeds, and the count of 2 further down shows
    // that it created none.
    ASSERT_TRUE(store.connectors_set_health("missing", "healthy"));
    const auto checked = store.connectors_list().value()[0]["checked_ts"];
    ASSERT_TRUE(checked.is_string());
    // The upsert changes name and address but keeps health, its check time and the connector's
    // place in the list, so editing a connector does not discard what was learnt about it.
    ASSERT_TRUE(store.connectors_upsert("b", "B2", "router", "http://127.0.0.1:9000"));
    list = store.connectors_list().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["connector_id"], "b");
    EXPECT_EQ(list[0]["name"], "B2");
    EXPECT_EQ(list[0]["health"], "healthy");
    EXPECT_EQ(list[0]["checked_ts"], checked);
}

TEST_F(LedgerTest, AtlasStoresTextVerbatimInOneRow) {
    // The text need not be valid JSON: the ledger stores it without parsing, and checking is left
    // to the caller.
    ASSERT_TRUE(store.atlas_set("not json {"));
    ASSERT_TRUE(store.atlas_set(""));
    EXPECT_EQ(store.atlas_get().value(), "");
    ASSERT_TRUE(store.atlas_set("{\"cards\": [ 1 ]}"));
    // The spaces inside the text come back unchanged, so it was not parsed and written out again.
    EXPECT_EQ(store.atlas_get().value(), "{\"cards\": [ 1 ]}");
    RawDb raw(file);
    // Three writes leave one row, since each replaces the one before.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM atlas_state"), 1);
}

// --- Legacy dispatch log -----------------------------------------------------------------------

DispatchId make_id(std::uint8_t n) {
    DispatchId id{};
    id.bytes[0] = n;
    // These two bytes set the version and variant bits of a random UUID. With n in the first byte,
    // make_id(1) reads 01000000-0000-4000-8000-000000000000.
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    return id;
}

// Times are whole seconds since the start of 1970, which keeps the expected values short: at(100)
// is 00:01:40 on the first day.
util::SystemTime at(std::int64_t seconds) { return util::SystemTime(std::chrono::seconds(seconds)); }

TEST_F(LedgerTest, DispatchLogWritesAndReadsNewestFirst) {
    const auto id = make_id(1);
    // 100.9 seconds go in and 100 comes out below: the column holds whole seconds, and the
    // fraction is dropped, not rounded.
    ASSERT_TRUE(store.insert_dispatch(id, "fake", {"u1", "Una"}, "hi", at(100) + std::chrono::milliseconds(900)));
    auto rows = store.get_dispatches(10).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "Started");
    EXPECT_EQ(rows[0].created_at, at(100));
    EXPECT_FALSE(rows[0].finished_at);
    // This JSON keeps the order of the members as written here, unlike the sorted rows of the
    // other tables, and shows an unfinished dispatch with finished_at as null.
    EXPECT_EQ(util::dump(to_json(rows[0])),
              R"({"id":"01000000-0000-4000-8000-000000000000","vendor_id":"fake","principal":{"id":"u1","name":"Una"},)"
              R"("prompt":"hi","created_at":"1970-01-01T00:01:40Z","finished_at":null,"status":"Started"})");
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT principal FROM dispatches"), R"({"id":"u1","name":"Una"})");

    auto missing = store.complete_dispatch(make_id(9), at(5), "Done");
    ASSERT_FALSE(missing);
    // Completing an unknown dispatch is an error, unlike the calls on connectors and triggers,
    // which pass over a missing id. The full text names the id.
    EXPECT_EQ(missing.error().full(), "No dispatch found with ID 09000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(store.complete_dispatch(id, at(150), "Done"));
    // A second completion overwrites the first, status and time alike; there is no first-writer
    // rule here.
    ASSERT_TRUE(store.complete_dispatch(id, at(160), "Failed"));
    rows = store.get_dispatches(10).value();
    EXPECT_EQ(rows[0].status, "Failed");
    EXPECT_EQ(rows[0].finished_at, at(160));

    // Dispatch 2 is stored first but has the later time, 300 against 200, so the order checked
    // below follows creation time and not insertion.
    ASSERT_TRUE(store.insert_dispatch(make_id(2), "fake", {"u", "n"}, "p", at(300)));
    ASSERT_TRUE(store.insert_dispatch(make_id(3), "fake", {"u", "n"}, "p", at(200)));
    EXPECT_TRUE(store.get_dispatches(0).value().empty());
    // Where size_t has 64 bits, its maximum is beyond the signed range, so the limit is refused
    // instead of turning negative, which SQLite would take as no limit.
    auto huge = store.get_dispatches(std::numeric_limits<std::size_t>::max());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "Failed to map dispatches rows");
    // Three dispatches exist, at 300, 200 and 100; a limit of 2 drops the oldest.
    rows = store.get_dispatches(2).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, make_id(2));
    EXPECT_EQ(rows[1].id, make_id(3));
    auto dup = store.insert_dispatch(id, "fake", {"u", "n"}, "p", at(1));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "Failed to insert dispatch row");
}

TEST_F(LedgerTest, BadStoredDispatchRowsFailTheWholeRead) {
    RawDb raw(file);
    ASSERT_TRUE(store.insert_dispatch(make_id(1), "fake", {"u", "n"}, "p", at(100)));
    struct Case {
        std::string principal;
        std::string created_at;
        std::string expect;  // empty: reads fine
    };
    // An unknown field is ignored, and a list in field order is accepted in place of an object. A
    // missing field, a repeated field, a value of the wrong type and text that is not JSON each
    // fail. The last case has a valid principal but a number of seconds too large for a
    // time-stamp.
    const std::vector<Case> cases{
        {R"({"id":"u","name":"n","extra":1})", "50", ""},
        {R"(["u","n"])", "50", ""},
        {"not json", "50", "Failed to read mapped dispatch row"},
        {R"({"id":"u"})", "50", "missing field `name`"},
        {R"({"id":"u","name":"n","id":"v"})", "50", "duplicate field `id`"},
        {R"({"id":"u","name":5})", "50", "Failed to read mapped dispatch row"},
        {R"({"id":"u","name":"n"})", "9223372036854775807", "Invalid created_at timestamp"},
    };
    for (const auto& c : cases) {
        // Removes the row of the previous case and keeps the good one, so each case runs with one
        // good row and one of its own.
        raw.exec("DELETE FROM dispatches WHERE id <> '" + to_string(make_id(1)) + "'");
        // Inserted raw because insert_dispatch would write a well-formed principal. The values are
        // given by position, and the time is unquoted so that it is stored as an integer.
        raw.exec("INSERT INTO dispatches VALUES ('02000000-0000-4000-8000-000000000000', 'v', '" + c.principal +
                 "', 'p', " + c.created_at + ", NULL, 'Started')");
        auto rows = store.get_dispatches(10);
        if (c.expect.empty()) {
            ASSERT_TRUE(rows) << c.principal << ": " << rows.error().full();
            EXPECT_EQ(rows->size(), 2u);
        } else {
            // The good row has the later time, 100 against 50, so it comes first in the order; the
            // read still fails as a whole and does not return it.
            ASSERT_FALSE(rows) << c.principal;
            // The outer message is the same in each failing case, and the particular reason is
            // found further down in the full text.
            EXPECT_EQ(rows.error().message(), "Failed to read mapped dispatch row");
            EXPECT_NE(rows.error().full().find(c.expect), std::string::npos) << rows.error().full();
        }
    }
}

TEST_F(LedgerTest, EventsMetadataAndSweep) {
    const auto id = make_id(1);
    // No dispatch has this id, so the foreign key refuses the event. SQLite enforces such keys
    // only when a connection turns them on, which this check would show if it were lost.
    auto orphan = store.insert_event(make_id(7), 0, "TextDelta", util::Json::object(), at(1));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "Failed to insert event row");
    EXPECT_EQ(orphan.error().code(), SQLITE_CONSTRAINT_FOREIGNKEY);

    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(store.insert_dispatch(id, "fake", {"u", "n"}, "p", now));
    // Sequence 2 is stored before sequence 1, so reading them back as 1, 2 shows that events are
    // ordered by sequence and not by insertion.
    ASSERT_TRUE(store.insert_event(id, 2, "Done", util::Json{{"ok", true}}, at(20)));
    ASSERT_TRUE(store.insert_event(id, 1, "TextDelta", util::Json{{"text", "x"}}, at(10)));
    auto events = store.get_events(id).value();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[0].payload, (util::Json{{"text", "x"}}));
    EXPECT_EQ(events[1].timestamp, at(20));
    // An unknown dispatch has an empty list of events, not an error.
    EXPECT_TRUE(store.get_events(make_id(8)).value().empty());

    EXPECT_FALSE(store.get_metadata("k").value());
    ASSERT_TRUE(store.set_metadata("k", "1"));
    // Setting a key again replaces its value.
    ASSERT_TRUE(store.set_metadata("k", "2"));
    EXPECT_EQ(store.get_metadata("k").value(), "2");

    // Together with the first dispatch, created now, there are three ages for the sweeps: now, one
    // hour and 40 days.
    ASSERT_TRUE(store.insert_dispatch(make_id(2), "fake", {"u", "n"}, "p", now - std::chrono::hours(24 * 40)));
    ASSERT_TRUE(store.insert_dispatch(make_id(3), "fake", {"u", "n"}, "p", now - std::chrono::hours(1)));
    {
        util::LogCapture logs;
        // The first argument is the most dispatches to keep, the second the age limit in days.
        // Ageing removes the 40-day-old one, and the two left fit the cap of 2, so no capping is
        // logged.
        ASSERT_TRUE(store.sweep(2, 30));
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Sweep aged out 1 dispatches.").size(), 1u);
        EXPECT_TRUE(logs.find(util::LogLevel::Info, "Sweep capped").empty());
    }
    {
        util::LogCapture logs;
        // With a cap of 1, the older of the two goes, dispatch 3 from an hour ago, and the first
        // one stays.
        ASSERT_TRUE(store.sweep(1, 30));
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Sweep capped and removed 1 dispatches.").size(), 1u);
    }
    auto rows = store.get_dispatches(10).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    // A cap of 0 removes the last dispatch, and its two events go with it, so none is left
    // pointing at a missing dispatch.
    ASSERT_TRUE(store.sweep(0, 30));
    EXPECT_TRUE(store.get_events(id).value().empty());
}

}  // namespace
