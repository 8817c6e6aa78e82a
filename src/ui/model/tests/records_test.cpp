/*
 * Checks how JSON from the core becomes typed records, and above all which input is refused.
 * Decoders return an optional that is empty when a required member is missing or has the wrong
 * type, and list decoders fail as a whole on one bad row. Events accept snake_case and camelCase
 * names, whereas tracks are read by their literal names only.
 */
#include "ui/model/records.hpp"

#include <gtest/gtest.h>

namespace velkor::ui {
namespace {

using nlohmann::json;

TEST(Records, SnakeCaseConversion) {
    struct Case {
        const char* in;
        // Leading and trailing underscores stay and doubled inner ones count as one, so "_x_y_"
        // gives "_xY_" and "a__b" gives "aB". A word without an underscore passes unchanged, which
        // keeps "turnId" intact, while "TURN_ID" is lowered first.
        const char* out;
    } cases[] = {{"event_seq", "eventSeq"}, {"tool_use_id", "toolUseId"}, {"turnId", "turnId"},
                 {"kind", "kind"},          {"_private", "_private"},    {"a__b", "aB"},
                 {"_x_y_", "_xY_"},         {"TURN_ID", "turnId"}};
    for (const auto& c : cases) EXPECT_EQ(convertFromSnakeCase(c.in), c.out) << c.in;
}

TEST(Records, TextDeltaFillsOnlyItsMembers) {
    auto e = decodeHarnessEvent(json::parse(R"({"kind":"TextDelta","turn_id":"t1","offset":5,"text":"ab"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "TextDelta");
    EXPECT_EQ(e->turnId, "t1");
    EXPECT_EQ(e->offset, 5);
    EXPECT_EQ(e->text, "ab");
    HarnessEventPayload expected;
    expected.kind = "TextDelta";
    expected.turnId = "t1";
    expected.offset = 5;
    expected.text = "ab";
    EXPECT_EQ(*e, expected);  // every other member, eventSeq included, without value
}

TEST(Records, EventFailures) {
    // The kind is required, and an offset must be a whole number, not a fraction or a string.
    // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer. A WireAppended
    // entry needs both ms and ts, and null does not count as a value.
    for (const char* text : {R"({"turn_id":"t"})", R"({"kind":null})", R"({"kind":"TextDelta","offset":1.5})",
                             R"({"kind":"TextDelta","offset":"12"})", R"([1])", R"({"kind":"X","event_seq":18446744073709551615})",
                             R"({"kind":"WireAppended","entry":{"method":"m","status":"s","ts":"t"}})",
                             R"({"kind":"WireAppended","entry":{"method":"m","status":"s","ms":1,"ts":null}})"}) {
        EXPECT_FALSE(decodeHarnessEvent(std::string(text))) << text;
    }
    EXPECT_FALSE(decodeHarnessEvent(std::string("not json")));
}

TEST(Records, EventSeqCamelCaseAndEntry) {
    auto e = decodeHarnessEvent(std::string(R"({"kind":"X","event_seq":42,"turnId":"t9","offset":2.0})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->eventSeq, 42);
    EXPECT_EQ(e->turnId, "t9");
    // A float without a fraction is accepted: 2.0 becomes 2, while the 1.5 in EventFailures is
    // refused.
    EXPECT_EQ(e->offset, 2);
    auto w = decodeHarnessEvent(std::string(
        R"({"kind":"WireAppended","event_seq":3,"entry":{"method":"term.exec","status":"completed","ms":7,"ts":"2026-01-02T03:04:05Z","model":null}})"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->entry);
    EXPECT_FALSE(w->entry->model);
    EXPECT_FALSE(w->entry->usageIn);
    // The id joins time, method and status with dashes, so entries that agree in all three share
    // one id.
    EXPECT_EQ(w->entry->id(), "2026-01-02T03:04:05Z-term.exec-completed");
}

TEST(Records, TrackRules) {
    const json base = json::parse(R"({"track_id":"main","name":"Main","vendor_id":"openai","position":0,"armed":false})");
    auto t = decodeTrack(base);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->autonomyArmed);
    json nullArmed = base;
    // A missing and a null autonomy_armed both read as false; only a value of another type, such
    // as the string below, fails the track.
    nullArmed["autonomy_armed"] = nullptr;
    nullArmed["grant"] = nullptr;
    auto t2 = decodeTrack(nullArmed);
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->autonomyArmed);
    EXPECT_FALSE(t2->grant);
    json badArmed = base;
    badArmed["autonomy_armed"] = "yes";
    EXPECT_FALSE(decodeTrack(badArmed));
    json unlimited = base;
    unlimited["grant"] = json::parse(R"({"grant_id":"g","charge_max":null,"charge_used":0,"expires_ts":"x"})");
    auto t3 = decodeTrack(unlimited);
    ASSERT_TRUE(t3 && t3->grant);
    // A null charge_max leaves the limit without a value and the grant stays valid, but a grant
    // without charge_used fails the whole track.
    EXPECT_FALSE(t3->grant->chargeMax);
    json noUsed = base;
    noUsed["grant"] = json::parse(R"({"grant_id":"g","expires_ts":"x"})");
    EXPECT_FALSE(decodeTrack(noUsed));
    json camel = base;
    camel.erase("track_id");
    camel["trackId"] = "main";
    EXPECT_FALSE(decodeTrack(camel));  // literal names only

    json a = base, b = base;
    a["autonomy"] = json::parse(R"({"grant_id":"g","charge_used":1,"expires_ts":"x"})");
    b["autonomy"] = json::parse(R"({"grant_id":"g","charge_used":2,"expires_ts":"x"})");
    // The two tracks differ only in the charge used, 1 against 2, so equality has to reach into
    // the nested grant for such a change to be noticed.
    EXPECT_NE(*decodeTrack(a), *decodeTrack(b));
}

TEST(Records, AuditRowRules) {
    // Both arguments are raw JSON text. A null principal leaves the member out, and extra has to
    // bring its own leading comma.
    auto row = [](const char* principal, const char* extra = "") {
        return json::parse(std::string(R"({"id":"1","vendor_id":"v","prompt":"p","status":"s","created_at":"c")") +
                           (principal ? std::string(",\"principal\":") + principal : "") + extra + "}");
    };
    EXPECT_EQ(decodeAuditRecord(row(R"({"id":"x","name":"cli"})"))->principal, "cli");
    // A principal that is not an object with a name gives an empty string, and the row itself
    // still decodes.
    for (const char* p : {R"({"id":"x"})", R"("cli")", "null"}) EXPECT_EQ(decodeAuditRecord(row(p))->principal, "") << p;
    EXPECT_EQ(decodeAuditRecord(row(nullptr))->principal, "");
    auto f = decodeAuditRecord(row(nullptr, R"(,"finished_at":12)"));
    ASSERT_TRUE(f);
    // A finished_at of the wrong type reads as absent. This is more lenient than created_at, whose
    // absence fails the whole list below.
    EXPECT_FALSE(f->finishedAt);
    json list = json::array({row(nullptr), json::parse(R"({"id":"2","vendor_id":"v","prompt":"p","status":"s"})")});
    EXPECT_FALSE(decodeAuditRecords(list));
}

TEST(Records, ListsFailWhole) {
    json presets = json::parse(R"([{"preset_id":"a","label":"A","prompt":"p","position":0},
                                  {"preset_id":"b","prompt":"p","position":1},
                                  {"preset_id":"c","label":"C","prompt":"p","position":2}])");
    // Only the middle preset lacks its label, yet the two good ones are not returned either.
    EXPECT_FALSE(decodePresets(presets));
    EXPECT_FALSE(decodePresets(json::object()));
    const char* strip = R"({"vendor_id":"v","display_name":"V","cost_profile":{"input_cost_per_mtok":1,"output_cost_per_mtok":2.5,"latency_floor_ms":3},
        "budget":{"muted":false},"today":{"day_iso":"d","usage_in":1,"usage_out":2,"est_usd":0.1,"sends":1,"rejections":0}})";
    auto m = decodeMixerVendor(json::parse(strip));
    ASSERT_TRUE(m);
    // A budget without max_tokens_day is valid and has no cap, while today's counters are
    // required, as the erased sends shows.
    EXPECT_FALSE(m->budget.maxTokensDay);
    json noSends = json::parse(strip);
    noSends["today"].erase("sends");
    EXPECT_FALSE(decodeMixerVendor(noSends));
}

TEST(Records, PendingToolUseInput) {
    HarnessEventPayload e;
    e.kind = "ToolUse";
    e.turnId = "t";
    e.toolUseId = "u";
    e.toolName = "run_shell_command";
    // The input is taken from the raw event text, since the payload here carries only the ids and
    // the tool's name. Unknown members such as "extra" are kept in rawInputJson.
    auto p = buildPendingToolUse(e, R"({"kind":"ToolUse","input":{"command":"ls","cwd":"/tmp","extra":1}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command, "ls");
    EXPECT_EQ(p->cwd, "/tmp");
    EXPECT_EQ(json::parse(p->rawInputJson), json::parse(R"({"command":"ls","cwd":"/tmp","extra":1})"));
    // An input that is neither an object nor an array becomes "{}", as does text that cannot be
    // parsed. An array is kept as it is.
    auto s = buildPendingToolUse(e, R"({"kind":"ToolUse","input":"ls"})");
    EXPECT_FALSE(s->command);
    EXPECT_EQ(s->rawInputJson, "{}");
    EXPECT_EQ(buildPendingToolUse(e, R"({"input":[1,2]})")->rawInputJson, "[1,2]");
    EXPECT_EQ(buildPendingToolUse(e, "garbage")->rawInputJson, "{}");
    // Without a tool name there is no proposal at all, whatever the raw text holds.
    e.toolName.reset();
    EXPECT_FALSE(buildPendingToolUse(e, "{}"));
}

}  // namespace
}  // namespace velkor::ui
