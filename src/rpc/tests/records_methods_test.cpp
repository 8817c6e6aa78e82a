// Triggers, prompt presets, the terminal's wire-log row and the protocol document.

#include "methods_support.hpp"
#include "rpc/spec_methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velkor::rpc {
namespace {

using testing::error_of;
using testing::exec_sql;
using testing::MethodsFixture;

// Covers four small groups of methods: triggers, presets, the terminal's log entries and the
// protocol document. Stored records are read back through the list methods, and side effects
// through the ledger. Saving or deleting a preset and logging a terminal run append an event,
// while trigger changes append none. Members of the wrong type are treated as absent, so they lead
// to defaults or to the "required" errors. Deleting an unknown trigger is acknowledged, but
// deleting an unknown preset is refused.
class RecordsTest : public ::testing::Test, public MethodsFixture {};

// --- Triggers ------------------------------------------------------------------------------------

TEST_F(RecordsTest, TriggerCreateChecksInOrder) {
    struct Case {
        Json params;
        std::string message;
    };
    // Most cases hold two faults, to fix which one is reported. Empty params lack everything, yet
    // the kind is named first. The fourth has an empty prompt and also follows its own track, and
    // the prompt wins. "Schedule" shows that the kind is compared with its case.
    const std::vector<Case> cases = {
        {Json::object(), "kind must be 'schedule' or 'follow'"},
        {{{"kind", "Schedule"}, {"track_id", "a"}, {"prompt", "p"}, {"when_spec", "w"}},
         "kind must be 'schedule' or 'follow'"},
        {{{"kind", "schedule"}, {"track_id", "a"}, {"when_spec", "w"}}, "track_id, prompt, when_spec are required"},
        {{{"kind", "follow"}, {"track_id", "a"}, {"prompt", ""}, {"when_spec", "a"}},
         "track_id, prompt, when_spec are required"},
        {{{"kind", "follow"}, {"track_id", "a"}, {"prompt", "p"}, {"when_spec", "a"}},
         "a follow trigger cannot target its own source track"},
    };
    for (const auto& c : cases) EXPECT_EQ(err("velkor.trigger.create", c.params), error_of(-32602, c.message)) << c.params;
    // A refused creation must not leave a trigger behind.
    EXPECT_EQ(ok("velkor.trigger.list"), Json::array());
}

TEST_F(RecordsTest, TriggersAreStoredListedInOrderAndDeleted) {
    // A prompt of one blank is not empty and passes, as texts are not trimmed. The vendor_id 5 is
    // no text, so it is stored as null, checked below.
    const Json first = ok("velkor.trigger.create", {{"kind", "schedule"}, {"track_id", "a"}, {"prompt", " "},
                                                    {"when_spec", "2026-01-02T03:04:05+00:00"}, {"vendor_id", 5}});
    // The track need not exist when the trigger is made; its id is stored as given.
    const Json second = ok("velkor.trigger.create", {{"kind", "follow"}, {"track_id", "no-such-track"},
                                                     {"prompt", "p"}, {"when_spec", "src"}, {"vendor_id", "fake"}});
    EXPECT_EQ(first["type"], "ack");
    const Json list = ok("velkor.trigger.list");
    ASSERT_EQ(list.size(), 2u);
    // The fixture's clock stands still, so both triggers are made at the same instant and must
    // still be listed in order of creation.
    EXPECT_EQ(list[0]["trigger_id"], first["trigger_id"]);
    EXPECT_EQ(list[0]["vendor_id"], nullptr);
    EXPECT_EQ(list[0]["status"], "active");
    EXPECT_EQ(list[0]["last_fired_ts"], nullptr);
    EXPECT_EQ(list[1]["vendor_id"], "fake");
    EXPECT_EQ(list[1]["track_id"], "no-such-track");

    // Deletion can be repeated without harm: an unknown id gets the same ack and changes nothing.
    EXPECT_EQ(ok("velkor.trigger.delete", {{"trigger_id", "never-made"}}), (Json{{"type", "ack"}}));
    EXPECT_EQ(ok("velkor.trigger.list"), list);
    ok("velkor.trigger.delete", {{"trigger_id", first["trigger_id"]}});
    EXPECT_EQ(ok("velkor.trigger.list").size(), 1u);
    // Covers the creations and deletions above: a client finds out about trigger changes from the
    // list, not from events.
    EXPECT_TRUE(ledger().empty());

    // Breaks the store beneath the running state to force a database error. This has to come last,
    // because no trigger call can succeed afterwards.
    exec_sql(dir / "audit.db", "DROP TABLE triggers;");
    EXPECT_EQ(err("velkor.trigger.list")["code"], -32603);
    // The time is valid on purpose: a bad one would be refused with -32602 before the missing
    // table was touched.
    EXPECT_EQ(err("velkor.trigger.create", {{"kind", "schedule"}, {"track_id", "a"}, {"prompt", "p"},
                                            {"when_spec", "2026-01-02T03:04:05Z"}})["code"],
              -32603);
}

TEST_F(RecordsTest, ScheduleTimesAreReadAtCreationAndStoredInUtc) {
    struct Case {
        std::string kind;
        std::string when_spec;
        std::string stored;  // empty: refused with -32602
    };
    // Offsets are taken out: 12:30 at +02:00 is 10:30 UTC, and 23:30 on 28 February at -01:00 is
    // 00:30 on 1 March, as 2026 has no leap day. A fraction of .5 is written as .500, and a small
    // "t" is accepted. A date alone, a time without an offset, an impossible day and trailing
    // words are refused. A follow trigger's when_spec names a track and is stored untouched.
    const std::vector<Case> cases = {
        {"schedule", "2026-03-01T12:30:00+02:00", "2026-03-01T10:30:00+00:00"},
        {"schedule", "2026-03-01T10:30:00.5Z", "2026-03-01T10:30:00.500+00:00"},
        {"schedule", "2026-02-28t23:30:00-01:00", "2026-03-01T00:30:00+00:00"},
        {"schedule", "2026-03-01T10:30:00+00:00", "2026-03-01T10:30:00+00:00"},
        {"schedule", "a", ""},
        {"schedule", "2026-03-01", ""},
        {"schedule", "2026-03-01T10:30:00", ""},
        {"schedule", "2026-02-30T10:30:00Z", ""},
        {"schedule", "2026-03-01T10:30:00Z tomorrow", ""},
        {"follow", "source-track", "source-track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when_spec);
        const Json params = {{"kind", c.kind}, {"track_id", "t"}, {"prompt", "p"}, {"when_spec", c.when_spec}};
        if (c.stored.empty()) {
            const Json e = err("velkor.trigger.create", params);
            EXPECT_EQ(e["code"], -32602);
            // Compares the start of the message, leaving room for detail after it.
            EXPECT_EQ(e["message"].get<std::string>().rfind("when_spec must be an RFC 3339 date-time", 0), 0u) << e;
            continue;
        }
        const Json made = ok("velkor.trigger.create", params);
        // Stays null if the new id is not in the list, so a lost trigger fails the comparison
        // below.
        Json stored;
        for (const auto& row : ok("velkor.trigger.list"))
            if (row["trigger_id"] == made["trigger_id"]) stored = row["when_spec"];
        EXPECT_EQ(stored, c.stored);
    }
    // Only the accepted ones were stored.
    EXPECT_EQ(ok("velkor.trigger.list").size(), 5u);
}

// --- Presets -------------------------------------------------------------------------------------

TEST_F(RecordsTest, PresetSaveDefaultsItsPositionToTheCount) {
    // A missing prompt and an empty one get the same refusal, and neither adds an event to the six
    // counted at the end.
    EXPECT_EQ(err("velkor.preset.save", {{"label", "x"}}), error_of(-32602, "label and prompt are required"));
    EXPECT_EQ(err("velkor.preset.save", {{"label", "x"}, {"prompt", ""}}), error_of(-32602, "label and prompt are required"));

    const Json minted = ok("velkor.preset.save", {{"label", "a"}, {"prompt", "pa"}});
    EXPECT_EQ(minted["preset_id"].get<std::string>().size(), 36u);
    // An id sent by the client is used as it stands; one is minted only when none is given, as
    // just above.
    EXPECT_EQ(ok("velkor.preset.save", {{"label", "b"}, {"prompt", "pb"}, {"preset_id", "p1"}, {"vendor_id", "v"}})["preset_id"],
              "p1");
    // 2.5 is no integer, so the position falls back to the number of presets already stored, here
    // 2.
    ok("velkor.preset.save", {{"label", "c"}, {"prompt", "pc"}, {"preset_id", "p2"}, {"position", 2.5}});
    // Shows the fallback clearly: reading the text "2" as a number would give 2, but the count
    // gives 3.
    ok("velkor.preset.save", {{"label", "d"}, {"prompt", "pd"}, {"preset_id", "p3"}, {"position", "2"}});
    // A negative integer is a valid position and is kept, which puts this preset at the front of
    // the list.
    ok("velkor.preset.save", {{"label", "e"}, {"prompt", "pe"}, {"preset_id", "neg"}, {"position", -1}});

    std::map<std::string, std::int64_t> positions;
    const Json list = ok("velkor.preset.list");
    for (const Json& p : list) positions[p["preset_id"]] = p["position"];
    EXPECT_EQ(positions, (std::map<std::string, std::int64_t>{
                             {minted["preset_id"], 0}, {"p1", 1}, {"p2", 2}, {"p3", 3}, {"neg", -1}}));
    EXPECT_EQ(list[0]["preset_id"], "neg");

    // Saved again without a position or vendor: moves behind the others, vendor cleared.
    ok("velkor.preset.save", {{"label", "b2"}, {"prompt", "pb"}, {"preset_id", "p1"}});
    const Json after = ok("velkor.preset.list");
    EXPECT_EQ(after.back(), (Json{{"preset_id", "p1"}, {"label", "b2"}, {"prompt", "pb"}, {"vendor_id", nullptr},
                                  {"position", 5}}));

    const auto events = ledger();
    // Five first saves and one repeat; the two refused saves add nothing.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].second, (Json{{"kind", "PresetsChanged"}, {"preset_id", minted["preset_id"]}, {"change", "saved"}}));
}

TEST_F(RecordsTest, PresetDeleteRefusesEmptyAndUnknownIds) {
    // An empty preset_id counts as given, so the preset is stored under "" with no id minted. Its
    // position is the count, 0.
    ok("velkor.preset.save", {{"label", "a"}, {"prompt", "p"}, {"preset_id", ""}});
    ok("velkor.preset.save", {{"label", "a"}, {"prompt", "p"}, {"preset_id", "p1"}, {"position", 0}});
    // Saved after p1 but at the same position, so that the order of saving and the order of ids
    // disagree in the list.
    ok("velkor.preset.save", {{"label", "a"}, {"prompt", "p"}, {"preset_id", "p0"}, {"position", 0}});
    const Json list = ok("velkor.preset.list");
    EXPECT_EQ(list[0]["preset_id"], "");
    EXPECT_EQ(list[1]["preset_id"], "p0");  // same position: id order

    // Delete asks for a non-empty id, even though a preset is stored under the empty one at this
    // point.
    EXPECT_EQ(err("velkor.preset.delete", {{"preset_id", ""}}), error_of(-32602, "preset_id is required"));
    const auto before = ledger().size();
    EXPECT_EQ(ok("velkor.preset.delete", {{"preset_id", "p1"}}), (Json{{"type", "ack"}}));
    // The repeat is refused by name, and the count below shows that it adds no second event.
    EXPECT_EQ(err("velkor.preset.delete", {{"preset_id", "p1"}}), error_of(-32602, "Unknown preset_id p1"));
    const auto events = ledger();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().second["change"], "deleted");
}

// --- Terminal wire log ---------------------------------------------------------------------------

TEST_F(RecordsTest, TermLogStatusFollowsTimeoutThenExitCode) {
    struct Case {
        Json params;
        std::string status;
        std::int64_t ms;
        Json turn_id;
    };
    // A timeout outranks the exit code, so exit 0 with timed_out true is "timed_out". Otherwise 0
    // means completed, another integer means error, and no integer means unknown. "true" in quotes
    // is not a boolean, so exit 2 stays an error. The ms value is signed and kept even at -5,
    // while 631.5 becomes 0 and is not cut to 631. A turn_id is not checked against existing
    // turns, but the number 12 is dropped.
    const std::vector<Case> cases = {
        {nullptr, "unknown", 0, nullptr},
        {{{"exit_code", 0}}, "completed", 0, nullptr},
        {{{"exit_code", 0}, {"timed_out", true}}, "timed_out", 0, nullptr},
        {{{"exit_code", 1}, {"ms", 631}}, "error", 631, nullptr},
        {{{"exit_code", -1}, {"ms", -5}}, "error", -5, nullptr},
        {{{"exit_code", Json::parse("0.0")}, {"ms", 631.5}}, "unknown", 0, nullptr},
        {{{"exit_code", "0"}, {"ms", "631"}}, "unknown", 0, nullptr},
        {{{"exit_code", 2}, {"timed_out", "true"}, {"turn_id", 12}}, "error", 0, nullptr},
        {{{"turn_id", "no-such-turn"}}, "unknown", 0, "no-such-turn"},
    };
    for (const auto& c : cases) EXPECT_EQ(ok("velkor.term.log", c.params), (Json{{"type", "ack"}}));
    const auto events = ledger();
    // The loop pairs event i with case i, so it needs one event for each call, in call order. A
    // mismatch must stop the test before the indexing.
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& entry = events[i].second["entry"];
        EXPECT_EQ(entry["status"], cases[i].status) << cases[i].params;
        EXPECT_EQ(entry["ms"], cases[i].ms) << cases[i].params;
        EXPECT_EQ(entry["turn_id"], cases[i].turn_id);
        EXPECT_EQ(entry["method"], "term.exec");
        EXPECT_EQ(entry["vendor_id"], nullptr);
        EXPECT_EQ(entry["usage_in"], nullptr);
        // An exact match is possible because the test clock does not move; with a running clock
        // the two readings would differ.
        EXPECT_EQ(entry["ts"], util::format_rfc3339(clock.now()));
    }
}

// --- Protocol document ---------------------------------------------------------------------------

TEST_F(RecordsTest, SpecGetServesTheDocumentFileByteForByte) {
    // Opened in binary mode so that line endings are compared as they are stored.
    std::ifstream file(std::string(VELKOR_SOURCE_DIR) + "/docs/PROTOCOL.md", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream bytes;
    bytes << file.rdbuf();
    // Guards the comparison below: without it, an empty file would match an empty document and
    // prove nothing.
    ASSERT_FALSE(bytes.str().empty());
    EXPECT_EQ(protocol_document(), bytes.str());
    // The method takes no parameters, so an object, null and an array must give the same reply.
    for (const Json& params : {Json::object(), Json(nullptr), Json::array({1})}) {
        const Json reply = call("velkor.spec.get", params);
        EXPECT_EQ(reply["result"], (Json{{"filename", "PROTOCOL.md"}, {"content", bytes.str()}}));
        // The serialised reply decodes back to the same bytes.
        EXPECT_EQ(Json::parse(util::dump(reply))["result"]["content"].get<std::string>(), bytes.str());
    }
}

}  // namespace
}  // namespace velkor::rpc
