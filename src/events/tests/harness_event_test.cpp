/*
 * Pins the two JSON forms of an event, character for character. The text form lists members in the
 * order of the struct's fields; the value form, whose compact dump is the ledger payload, lists
 * them by name. A table of golden events is run through both writers and back through both
 * readers, and the other tests cover durability, escapes, broken UTF-8, the input the readers
 * accept and the exact words of their errors. The tests share no state, so they can run in any
 * order.
 */
#include "events/harness_event.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace velkor::events;
using velkor::util::Json;

namespace {

// The four optional fields are left empty on purpose: both golden forms must show them as null and
// not drop them. Designated initialisers have to follow the order in which the struct declares its
// fields, and the text form lists the entry's members in that same order.
WireEntry started_entry() {
    return WireEntry{.turn_id = std::nullopt,
                     .method = "velkor.llm.send",
                     .vendor_id = "deepseek",
                     .model = std::nullopt,
                     .status = "started",
                     .ms = 0,
                     .usage_in = std::nullopt,
                     .usage_out = std::nullopt,
                     .ts = "2026-01-02T03:04:05+00:00"};
}

// Both strings describe the same event and differ only in the order of members, so a change to a
// field must be made in both.
struct Golden {
    HarnessEvent event;
    std::string text;   // text form
    std::string value;  // compact text of the value form (the ledger payload)
};

// Holds 24 rows for 22 kinds: TurnCompleted and WireAppended come twice, once with optional fields
// empty and once with them filled. A new kind needs a row here, or the round-trip test reports it
// as having no golden.
std::vector<Golden> goldens() {
    // Some rows sit at the limits. The ReasoningDelta offset is the largest unsigned 64-bit number
    // and one usage_in is the smallest signed one, so a writer or reader that went through a
    // double would lose digits. Free JSON fields are sorted by name even in the text form: the
    // ToolUse input is built as z, command, a and comes out as a, command, z, while the array
    // [3,1] keeps its order.
    return {
        {TurnStarted{"t1", "main", "deepseek", "chat", "2026-01-02T03:04:05+00:00"},
         R"({"kind":"TurnStarted","turn_id":"t1","conversation_id":"main","vendor_id":"deepseek","model":"chat","ts":"2026-01-02T03:04:05+00:00"})",
         R"({"conversation_id":"main","kind":"TurnStarted","model":"chat","ts":"2026-01-02T03:04:05+00:00","turn_id":"t1","vendor_id":"deepseek"})"},
        {TextDelta{"t1", 0, "Hi"}, R"({"kind":"TextDelta","turn_id":"t1","offset":0,"text":"Hi"})",
         R"({"kind":"TextDelta","offset":0,"text":"Hi","turn_id":"t1"})"},
        {ReasoningDelta{"t1", 18446744073709551615ULL, "hm"},
         R"({"kind":"ReasoningDelta","turn_id":"t1","offset":18446744073709551615,"text":"hm"})",
         R"({"kind":"ReasoningDelta","offset":18446744073709551615,"text":"hm","turn_id":"t1"})"},
        {ToolUse{"t1", "u1", "run_shell_command", Json{{"z", 1}, {"command", "ls"}, {"a", Json::array({3, 1})}}},
         R"({"kind":"ToolUse","turn_id":"t1","tool_use_id":"u1","tool_name":"run_shell_command","input":{"a":[3,1],"command":"ls","z":1}})",
         R"({"input":{"a":[3,1],"command":"ls","z":1},"kind":"ToolUse","tool_name":"run_shell_command","tool_use_id":"u1","turn_id":"t1"})"},
        {ToolResult{"t1", "u1", Json(nullptr)}, R"({"kind":"ToolResult","turn_id":"t1","tool_use_id":"u1","output":null})",
         R"({"kind":"ToolResult","output":null,"tool_use_id":"u1","turn_id":"t1"})"},
        {TurnCompleted{"t1", "answer", std::nullopt, 12, -3},
         R"({"kind":"TurnCompleted","turn_id":"t1","content":"answer","reasoning":null,"usage_in":12,"usage_out":-3,"finish_reason":null})",
         R"({"content":"answer","finish_reason":null,"kind":"TurnCompleted","reasoning":null,"turn_id":"t1","usage_in":12,"usage_out":-3})"},
        {TurnCompleted{"t2", "", "why", std::numeric_limits<std::int64_t>::min(), 0, "length"},
         R"({"kind":"TurnCompleted","turn_id":"t2","content":"","reasoning":"why","usage_in":-9223372036854775808,"usage_out":0,"finish_reason":"length"})",
         R"({"content":"","finish_reason":"length","kind":"TurnCompleted","reasoning":"why","turn_id":"t2","usage_in":-9223372036854775808,"usage_out":0})"},
        {TurnAborted{"t1", "part", "operator"},
         R"({"kind":"TurnAborted","turn_id":"t1","partial_text":"part","reason":"operator"})",
         R"({"kind":"TurnAborted","partial_text":"part","reason":"operator","turn_id":"t1"})"},
        {TurnSnapshot{"t1", "pt", "pr", 2, 3},
         R"({"kind":"TurnSnapshot","turn_id":"t1","partial_text":"pt","partial_reasoning":"pr","text_offset":2,"reasoning_offset":3})",
         R"({"kind":"TurnSnapshot","partial_reasoning":"pr","partial_text":"pt","reasoning_offset":3,"text_offset":2,"turn_id":"t1"})"},
        {WireAppended{started_entry()},
         R"({"kind":"WireAppended","entry":{"turn_id":null,"method":"velkor.llm.send","vendor_id":"deepseek","model":null,"status":"started","ms":0,"usage_in":null,"usage_out":null,"ts":"2026-01-02T03:04:05+00:00"}})",
         R"({"entry":{"method":"velkor.llm.send","model":null,"ms":0,"status":"started","ts":"2026-01-02T03:04:05+00:00","turn_id":null,"usage_in":null,"usage_out":null,"vendor_id":"deepseek"},"kind":"WireAppended"})"},
        {WireAppended{WireEntry{"t9", "term.exec", std::nullopt, std::nullopt, "completed", 42, 7, -1, "x"}},
         R"({"kind":"WireAppended","entry":{"turn_id":"t9","method":"term.exec","vendor_id":null,"model":null,"status":"completed","ms":42,"usage_in":7,"usage_out":-1,"ts":"x"}})",
         R"({"entry":{"method":"term.exec","model":null,"ms":42,"status":"completed","ts":"x","turn_id":"t9","usage_in":7,"usage_out":-1,"vendor_id":null},"kind":"WireAppended"})"},
        {TrackChanged{Json{{"track_id", "tr"}, {"armed", false}}},
         R"({"kind":"TrackChanged","track":{"armed":false,"track_id":"tr"}})",
         R"({"kind":"TrackChanged","track":{"armed":false,"track_id":"tr"}})"},
        {PresetsChanged{"p1", "saved"}, R"({"kind":"PresetsChanged","preset_id":"p1","change":"saved"})",
         R"({"change":"saved","kind":"PresetsChanged","preset_id":"p1"})"},
        {BudgetChanged{"deepseek", Json{{"muted", true}, {"max_tokens_day", nullptr}}},
         R"({"kind":"BudgetChanged","vendor_id":"deepseek","budget":{"max_tokens_day":null,"muted":true}})",
         R"({"budget":{"max_tokens_day":null,"muted":true},"kind":"BudgetChanged","vendor_id":"deepseek"})"},
        {SendRejected{"main", "deepseek", "muted"},
         R"({"kind":"SendRejected","conversation_id":"main","vendor_id":"deepseek","reason":"muted"})",
         R"({"conversation_id":"main","kind":"SendRejected","reason":"muted","vendor_id":"deepseek"})"},
        {ToolExecRejected{"t1", "u1", "not_armed"},
         R"({"kind":"ToolExecRejected","turn_id":"t1","tool_use_id":"u1","reason":"not_armed"})",
         R"({"kind":"ToolExecRejected","reason":"not_armed","tool_use_id":"u1","turn_id":"t1"})"},
        {AutonomyChanged{"tr", Json(nullptr)}, R"({"kind":"AutonomyChanged","track_id":"tr","autonomy":null})",
         R"({"autonomy":null,"kind":"AutonomyChanged","track_id":"tr"})"},
        {TriggerFired{"g1", "tr", "t1", "gr"},
         R"({"kind":"TriggerFired","trigger_id":"g1","track_id":"tr","turn_id":"t1","grant_id":"gr"})",
         R"({"grant_id":"gr","kind":"TriggerFired","track_id":"tr","trigger_id":"g1","turn_id":"t1"})"},
        {TriggerSkipped{"g1", "tr", "busy"},
         R"({"kind":"TriggerSkipped","trigger_id":"g1","track_id":"tr","reason":"busy"})",
         R"({"kind":"TriggerSkipped","reason":"busy","track_id":"tr","trigger_id":"g1"})"},
        {TaskMutated{Json{{"status", "accepted"}, {"proposal_id", "p"}}},
         R"({"kind":"TaskMutated","task":{"proposal_id":"p","status":"accepted"}})",
         R"({"kind":"TaskMutated","task":{"proposal_id":"p","status":"accepted"}})"},
        {AtlasChanged{Json{{"sections", Json::array()}}}, R"({"kind":"AtlasChanged","atlas":{"sections":[]}})",
         R"({"atlas":{"sections":[]},"kind":"AtlasChanged"})"},
        {ConnectorHealth{"c1", "healthy"}, R"({"kind":"ConnectorHealth","connector_id":"c1","health":"healthy"})",
         R"({"connector_id":"c1","health":"healthy","kind":"ConnectorHealth"})"},
        {BridgeDown{"not connected"}, R"({"kind":"BridgeDown","reason":"not connected"})",
         R"({"kind":"BridgeDown","reason":"not connected"})"},
        {TurnEndDelayed{"t1", "disk full"}, R"({"kind":"TurnEndDelayed","turn_id":"t1","reason":"disk full"})",
         R"({"kind":"TurnEndDelayed","reason":"disk full","turn_id":"t1"})"},
    };
}

// If the value is read without error, the check fails and a placeholder comes back, so the
// caller's comparison fails as well and nobody asks a successful result for its error.
std::string read_error(const Json& value) {
    auto r = harness_event_from_value(value);
    EXPECT_FALSE(r.has_value()) << value.dump();
    return r ? std::string("<no error>") : r.error().message();
}

}  // namespace

TEST(HarnessEvent, GoldenFormsOfEveryKindAndRoundTrip) {
    // One flag for each kind, indexed by the enum's number. This needs the kinds to be numbered
    // from 0 without gaps up to kHarnessEventKindCount.
    std::vector<bool> seen(kHarnessEventKindCount, false);
    for (const auto& g : goldens()) {
        seen[static_cast<std::size_t>(g.event.kind())] = true;
        // Compared as raw text and not as parsed JSON, so that the order of members and the lack
        // of spaces are checked too.
        EXPECT_EQ(serialize_harness_event_json(g.event), g.text);
        const Json value = harness_event_to_value(g.event);
        EXPECT_EQ(velkor::util::dump(value), g.value);
        EXPECT_EQ(value["kind"], std::string(kind_name(g.event.kind())));

        auto back = harness_event_from_value(value);
        // Stops here on a failure, because the next line dereferences the result.
        ASSERT_TRUE(back.has_value()) << g.value << ": " << back.error().message();
        // The comparison covers optional fields: a reasoning of nullopt is written as null and
        // must come back as nullopt, while a ToolResult output of null must come back as a JSON
        // null.
        EXPECT_EQ(*back, g.event) << g.value;
        // The text form reads back too, through the strict text reader.
        auto from_text = harness_event_from_json_text(g.text);
        ASSERT_TRUE(from_text.has_value()) << g.text << ": " << from_text.error().message();
        EXPECT_EQ(*from_text, g.event);
    }
    // Uses EXPECT so that one run names each kind without a row, not just the first.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no golden";
}

TEST(HarnessEvent, DurabilityAndKindNames) {
    // The kinds that never get a ledger row. The loop below takes each kind that is not listed
    // here to be durable, so a new kind fails this test until its durability is settled.
    const std::vector<HarnessEventKind> ephemeral = {HarnessEventKind::TextDelta, HarnessEventKind::ReasoningDelta,
                                                     HarnessEventKind::TurnSnapshot, HarnessEventKind::BridgeDown,
                                                     HarnessEventKind::TurnEndDelayed};
    std::size_t durable = 0;
    for (std::size_t i = 0; i < kHarnessEventKindCount; ++i) {
        auto kind = static_cast<HarnessEventKind>(i);
        bool expected = std::find(ephemeral.begin(), ephemeral.end(), kind) == ephemeral.end();
        EXPECT_EQ(is_durable(kind), expected) << i;
        durable += is_durable(kind) ? 1 : 0;
    }
    // 22 kinds less the 5 ephemeral ones. The number is written out so that adding a kind, or
    // moving one between the groups, cannot go unnoticed.
    EXPECT_EQ(durable, 17u);
    EXPECT_EQ(kind_name(HarnessEventKind::ToolExecRejected), "ToolExecRejected");
    // Counts the letters alone: the name must not carry a terminating zero or padding.
    EXPECT_EQ(kind_name(HarnessEventKind::ToolExecRejected).size(), 16u);
    EXPECT_EQ(kind_name(HarnessEventKind::ConnectorHealth).size(), 15u);
}

TEST(HarnessEvent, TextFormEscapesMinimallyAndStaysOnOneLine) {
    HarnessEvent e = TextDelta{"t1", 0, "a\nb\"c\\d/\xC3\xA9\x01\x1f\t\x7f"};
    // The newline in the text comes out as a backslash and an n, which is what keeps an event on a
    // single line.
    EXPECT_EQ(serialize_harness_event_json(e),
              "{\"kind\":\"TextDelta\",\"turn_id\":\"t1\",\"offset\":0,\"text\":\"a\\nb\\\"c\\\\d/\xC3\xA9\\u0001\\u001f\\t\x7f\"}");
    // Both forms agree on the escapes.
    EXPECT_EQ(velkor::util::dump(harness_event_to_value(e)),
              "{\"kind\":\"TextDelta\",\"offset\":0,\"text\":\"a\\nb\\\"c\\\\d/\xC3\xA9\\u0001\\u001f\\t\x7f\",\"turn_id\":\"t1\"}");
}

TEST(HarnessEvent, InvalidUtf8NeverThrowsAndBothFormsAgree) {
    // A vendor or the shell may hand over bytes that are not UTF-8.
    HarnessEvent e = ToolResult{"t\xff", "u1", Json("out\xC3(")};
    // Declared outside the macro, which runs its statement in a scope of its own; the result is
    // needed after it.
    std::string text;
    ASSERT_NO_THROW(text = serialize_harness_event_json(e));
    EXPECT_EQ(text, "{\"kind\":\"ToolResult\",\"turn_id\":\"t\xEF\xBF\xBD\",\"tool_use_id\":\"u1\",\"output\":\"out\xEF\xBF\xBD(\"}");
    std::string value;
    ASSERT_NO_THROW(value = velkor::util::dump(harness_event_to_value(e)));
    EXPECT_EQ(value, "{\"kind\":\"ToolResult\",\"output\":\"out\xEF\xBF\xBD(\",\"tool_use_id\":\"u1\",\"turn_id\":\"t\xEF\xBF\xBD\"}");
}

TEST(HarnessEvent, ReaderLeniencies) {
    // Stored payload with the bridge's extra "event_seq", members in any order, unknown members.
    auto e = harness_event_from_value(
        Json::parse(R"({"event_seq":7,"text":"Hi","zz":{"deep":[1]},"offset":0,"turn_id":"t1","kind":"TextDelta"})"));
    // event_seq and zz are unknown and skipped, nested content included. The kind comes last in
    // this text, so the reader must not depend on meeting it before the other fields.
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, HarnessEvent(TextDelta{"t1", 0, "Hi"}));

    // Optional reasoning: null or absent both mean absent.
    for (const char* text : {R"({"kind":"TurnCompleted","turn_id":"t","content":"c","reasoning":null,"usage_in":-1,"usage_out":2})",
                             R"({"kind":"TurnCompleted","turn_id":"t","content":"c","usage_in":-1,"usage_out":2})"}) {
        // Neither text has a finish_reason, and that reads as absent too. The required usage_in
        // and usage_out are present in both, because leaving one out is an error.
        auto c = harness_event_from_value(Json::parse(text));
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, HarnessEvent(TurnCompleted{"t", "c", std::nullopt, -1, 2}));
    }
    // Optional WireEntry members may be left out.
    auto w = harness_event_from_value(
        Json::parse(R"({"kind":"WireAppended","entry":{"method":"m","status":"s","ms":1,"ts":"x"}})"));
    // Only method, status, ms and ts are given; the other five members of the entry must come back
    // as nullopt.
    ASSERT_TRUE(w);
    EXPECT_EQ(std::get<WireAppended>(*w).entry, (WireEntry{std::nullopt, "m", std::nullopt, std::nullopt, "s", 1,
                                                           std::nullopt, std::nullopt, "x"}));

    // Array forms of the event and of the entry.
    auto a = harness_event_from_value(Json::parse(R"(["TextDelta","t1",0,"Hi"])"));
    // In the array form the kind comes first and the fields follow in declared order without
    // names: "t1" is the turn_id, 0 the offset and "Hi" the text.
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, HarnessEvent(TextDelta{"t1", 0, "Hi"}));
    auto wa = harness_event_from_value(
        Json::parse(R"(["WireAppended",[null,"term.exec",null,null,"unknown",0,null,null,"ts"]])"));
    // The entry is an array inside the event's array. Position alone tells its nine elements
    // apart, so optional ones must be written as null here and cannot be left out as in the object
    // form.
    ASSERT_TRUE(wa);
    EXPECT_EQ(std::get<WireAppended>(*wa).entry.status, "unknown");

    // A JSON field takes null unchanged.
    auto r = harness_event_from_value(Json::parse(R"({"kind":"ToolResult","turn_id":"t","tool_use_id":"u","output":null})"));
    ASSERT_TRUE(r);
    // Null is a proper value for output, unlike leaving the member out, which gives "missing field
    // `output`" in the error cases below.
    EXPECT_TRUE(std::get<ToolResult>(*r).output.is_null());
}

TEST(HarnessEvent, ReaderErrorTexts) {
    // The names stand in the order in which the reader lists them. A new or renamed kind changes
    // this text.
    const std::string all_kinds =
        "one of `TurnStarted`, `TextDelta`, `ReasoningDelta`, `ToolUse`, `ToolResult`, `TurnCompleted`, "
        "`TurnAborted`, `TurnSnapshot`, `WireAppended`, `TrackChanged`, `PresetsChanged`, `BudgetChanged`, "
        "`SendRejected`, `ToolExecRejected`, `AutonomyChanged`, `TriggerFired`, `TriggerSkipped`, `TaskMutated`, "
        "`AtlasChanged`, `ConnectorHealth`, `BridgeDown`, `TurnEndDelayed`";
    // message is a std::string because the row for the unknown variant is put together at run time
    // from all_kinds.
    struct Case {
        const char* json;
        std::string message;
    };
    // The wording separates two failures. A number of the right sort but out of range is an
    // "invalid value": -1 for u64, or 9223372036854775808, one more than i64 can hold. Anything
    // else is an "invalid type", and that includes 2.0 for an integer field. Event arrays are
    // counted without the kind, so ["TextDelta","t1",0] has length 2, while the entry's array
    // counts all its elements. Elements are checked in order: ["TextDelta","t1","0"] fails on the
    // "0" before its missing text is noticed.
    const Case cases[] = {
        {R"("TextDelta")", R"(invalid type: string "TextDelta", expected internally tagged enum HarnessEvent)"},
        {"42", "invalid type: integer `42`, expected internally tagged enum HarnessEvent"},
        {"null", "invalid type: null, expected internally tagged enum HarnessEvent"},
        {R"({"turn_id":"t"})", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {R"({"kind":"textdelta"})", "unknown variant `textdelta`, expected " + all_kinds},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"([true,"t"])", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"kind":"TextDelta","turn_id":"t","offset":-1,"text":"x"})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"TextDelta","turn_id":"t","offset":1.5,"text":"x"})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"TextDelta","turn_id":"t","offset":"0","text":"x"})", R"(invalid type: string "0", expected u64)"},
        {R"({"kind":"TextDelta","turn_id":"t","offset":null,"text":"x"})", "invalid type: null, expected u64"},
        {R"({"kind":"TextDelta","turn_id":7,"offset":0,"text":"x"})", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"TextDelta","turn_id":"t","text":"x"})", "missing field `offset`"},
        {R"({"kind":"TurnCompleted","turn_id":"t","content":"c","usage_out":1})", "missing field `usage_in`"},
        {R"({"kind":"TurnCompleted","turn_id":"t","content":"c","usage_in":9223372036854775808,"usage_out":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"TurnCompleted","turn_id":"t","content":"c","usage_in":2.0,"usage_out":1})",
         "invalid type: floating point `2.0`, expected i64"},
        {R"({"kind":"TurnCompleted","turn_id":"t","content":"c","reasoning":3,"usage_in":1,"usage_out":1})",
         "invalid type: integer `3`, expected a string"},
        {R"({"kind":"ToolResult","turn_id":"t","tool_use_id":"u"})", "missing field `output`"},
        {R"({"kind":"TriggerFired","trigger_id":"g","track_id":"tr","turn_id":"t","grant_id":null})",
         "invalid type: null, expected a string"},
        {R"(["TextDelta","t1",0])", "invalid length 2, expected struct variant HarnessEvent::TextDelta with 3 elements"},
        {R"(["TextDelta","t1",0,"a","b"])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["TurnStarted"])", "invalid length 0, expected struct variant HarnessEvent::TurnStarted with 5 elements"},
        {R"(["BridgeDown"])", "invalid length 0, expected struct variant HarnessEvent::BridgeDown with 1 element"},
        {R"(["BridgeDown","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["TextDelta","t1","0"])", R"(invalid type: string "0", expected u64)"},
        {R"({"kind":"WireAppended","entry":"x"})", R"(invalid type: string "x", expected struct WireEntry)"},
        {R"({"kind":"WireAppended","entry":{"method":"m","status":"s","ts":"x"}})", "missing field `ms`"},
        {R"({"kind":"WireAppended","entry":{"method":"m","status":"s","ms":0,"ts":"x","usage_in":true}})",
         "invalid type: boolean `true`, expected i64"},
        {R"({"kind":"WireAppended","entry":[null,"m",null,null,"s",0,null,null]})",
         "invalid length 8, expected struct WireEntry with 9 elements"},
        {R"({"kind":"WireAppended","entry":[null,"m",null,null,"s",0,null,null,"t",1]})",
         "invalid length 10, expected 9 elements in sequence"},
        {R"({"kind":"WireAppended"})", "missing field `entry`"},
    };
    for (const auto& c : cases) {
        // The failing JSON is added to the message, since all cases report from this one line.
        EXPECT_EQ(read_error(Json::parse(c.json)), c.message) << c.json;
    }
    // WireEntry read on its own.
    auto w = wire_entry_from_value(Json::parse("[1]"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid type: integer `1`, expected a string");
}

// These cases go in as text, because repeated members and runaway nesting have to be caught while
// the text is being read.
TEST(HarnessEvent, TextReaderRefusesRepeatedMembersAndDeepNesting) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A repeated member is refused whether its values differ, as with turn_id, or are equal, as
    // with kind; neither the first nor the last one wins. The third text lacks its closing brace.
    const Case cases[] = {
        {R"({"kind":"TextDelta","turn_id":"a","turn_id":"b","offset":0,"text":"x"})", "duplicate field `turn_id`"},
        {R"({"kind":"TextDelta","kind":"TextDelta","turn_id":"a","offset":0,"text":"x"})", "duplicate field `kind`"},
        {R"({"kind":"TextDelta","turn_id":"a","offset":0,"text":"x")", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = harness_event_from_json_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Opens a valid ToolUse event up to its input, so that the nesting sits in a field that takes
    // any JSON.
    std::string deep = R"({"kind":"ToolUse","turn_id":"t","tool_use_id":"u","tool_name":"n","input":)";
    // The 100000 brackets are all closed again and the object is complete, so depth is the only
    // reason to refuse the text. A reader that called itself once per level without a limit could
    // run out of stack here.
    deep += std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = harness_event_from_json_text(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(HarnessEvent, DefaultAtlasDocument) {
    // Only an absent document gets the default with its empty list of sections.
    EXPECT_EQ(default_atlas_document(std::nullopt), R"({"sections":[]})");
    // 15 characters: 10 for the quoted name, 2 for the list, 2 braces and a colon, with no spaces
    // or line end.
    EXPECT_EQ(default_atlas_document(std::nullopt).size(), 15u);
    // A text that is present comes back unchanged, even an empty one; it is not replaced by the
    // default.
    EXPECT_EQ(default_atlas_document(std::string()), "");
    EXPECT_EQ(default_atlas_document(std::string("{\"a\":1}")), "{\"a\":1}");
}
