// Every store operation reports a failure under its own context text, or as the bare SQLite error
// where the ledger keeps it bare (preparing the multi-row reads, a few single-value reads).

#include "audit/tests/test_support.hpp"


#include <functional>
#include <string>
#include <vector>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

// Any result type: the error of a failed call, or nothing when the call succeeded.
template <typename T>
std::optional<Error> error_of(const Result<T>& result) {
    // Reduces results of different value types to one type, so that all operations fit in one
    // table. An empty optional means the call succeeded, which expect_context reports as a test
    // failure.
    if (result) return std::nullopt;
    return result.error();
}

using Op = std::function<std::optional<Error>(const AuditManager&)>;

// One row of the table: which table to break, which operation to run on the broken ledger, and
// what its error must say. The label appears just in failure messages, to tell the rows apart.
struct Case {
    const char* table;     // replaced by a view over a missing table before the store is reopened
    const char* label;
    // Takes the store as a parameter because each case runs against a ledger of its own, opened
    // long after the table of cases was built.
    Op op;
    const char* context;   // nullptr: the bare SQLite error
};

// Any well-formed id will do: the statements that use it fail while they are prepared, so no
// dispatch row has to exist for it.
constexpr DispatchId kId{{0x09, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}};

// Builds the expected context for each operation. When an operation runs several statements, the
// text belongs to the first one that touches the broken table: admit_turn stops at counting the
// streaming turns and does not reach its inserts, and grant_rearm stops at revoking the older
// grants, before it mints. Reordering the steps inside such an operation therefore changes the
// text expected here. A new store operation needs its own row, since nothing derives the list from
// the store.
std::vector<Case> statement_cases() {
    // A fixed time, captured by value in the lambdas below; they run after this function has
    // returned, when a reference to it would dangle.
    const auto at = util::SystemTime(std::chrono::seconds(100));
    // trigger_mark_fired has two rows because its last argument selects between two contexts: true
    // expects the text with "(done)", false the one without it.
    return {
        {"conversation_turns", "admit_turn", [](auto& s) { return error_of(s.admit_turn("c", "u", "p", "a", "operator")); }, "Failed to count streaming turns"},
        {"conversation_turns", "insert_turn", [](auto& s) { return error_of(s.insert_turn("t", "c", "user", "x", "complete")); }, "Failed to insert conversation_turn"},
        {"conversation_turns", "finish_turn_if_streaming", [](auto& s) { return error_of(s.finish_turn_if_streaming("t", "complete", "x", std::nullopt, std::nullopt)); }, "Failed to update conversation_turns"},
        {"conversation_turns", "finish_turn", [](auto& s) { return error_of(s.finish_turn("t", "complete", "x", std::nullopt, std::nullopt)); }, "Failed to update conversation_turns"},
        {"conversation_turns", "open_turns", [](auto& s) { return error_of(s.open_turns()); }, nullptr},
        {"conversation_turns", "turn_status", [](auto& s) { return error_of(s.turn_status("t")); }, "Failed to look up turn status"},
        {"conversation_turns", "turn_origin", [](auto& s) { return error_of(s.turn_origin("t")); }, "Failed to read turn origin"},
        {"conversation_turns", "turn_status_and_content", [](auto& s) { return error_of(s.turn_status_and_content("t")); }, "Failed to look up turn status/content"},
        {"conversation_turns", "conversation_id_for_turn", [](auto& s) { return error_of(s.conversation_id_for_turn("t")); }, "Failed to look up conversation_id for turn"},
        {"conversation_turns", "get_conversation_turns", [](auto& s) { return error_of(s.get_conversation_turns("c")); }, nullptr},
        {"conversation_turns", "turns_for_conversation", [](auto& s) { return error_of(s.turns_for_conversation("c")); }, nullptr},
        {"turn_checkpoints", "upsert_checkpoint", [](auto& s) { return error_of(s.upsert_checkpoint("t", "c", "x", "", 1, 0)); }, "Failed to upsert turn_checkpoint"},
        {"turn_checkpoints", "get_turn_checkpoint", [](auto& s) { return error_of(s.get_turn_checkpoint("t")); }, nullptr},
        {"harness_events", "append_event", [](auto& s) { return error_of(s.append_event("K", util::Json::object())); }, "Failed to insert harness_event"},
        {"harness_events", "events_after", [](auto& s) { return error_of(s.events_after(0, 10)); }, nullptr},
        {"harness_events", "max_event_seq", [](auto& s) { return error_of(s.max_event_seq()); }, nullptr},
        {"harness_events", "retention_sweep", [](auto& s) { return error_of(s.retention_sweep(30, 100)); }, "Failed to age-sweep harness_events"},
        {"tracks", "tracks_list", [](auto& s) { return error_of(s.tracks_list()); }, nullptr},
        {"tracks", "track_exists", [](auto& s) { return error_of(s.track_exists("t")); }, nullptr},
        {"tracks", "track_upsert", [](auto& s) { return error_of(s.track_upsert("t", "n", "v", 1)); }, "Failed to upsert track"},
        {"tracks", "track_vendor", [](auto& s) { return error_of(s.track_vendor("t")); }, "Failed to read track vendor"},
        {"tracks", "track_next_position", [](auto& s) { return error_of(s.track_next_position()); }, nullptr},
        {"prompt_presets", "presets_list", [](auto& s) { return error_of(s.presets_list()); }, nullptr},
        {"prompt_presets", "preset_save", [](auto& s) { return error_of(s.preset_save("p", "l", "x", std::nullopt, 0)); }, "Failed to save preset"},
        {"prompt_presets", "preset_delete", [](auto& s) { return error_of(s.preset_delete("p")); }, "Failed to delete preset"},
        {"grants", "grant_rearm", [](auto& s) { return error_of(s.grant_rearm("autonomy", "t", "autonomous_dispatch", 1, "9999")); }, "Failed to revoke prior grants"},
        {"grants", "covering_grant", [](auto& s) { return error_of(s.covering_grant("autonomy", "t", "autonomous_dispatch", "0")); }, "Failed to look up covering grant"},
        {"grants", "grant_check_and_burn", [](auto& s) { return error_of(s.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "0")); }, "Failed to select covering grant"},
        {"grants", "grants_revoke_for_track", [](auto& s) { return error_of(s.grants_revoke_for_track("autonomy", "t")); }, "Failed to revoke grants for track"},
        {"grants", "grants_revoke_all_of_class", [](auto& s) { return error_of(s.grants_revoke_all_of_class("autonomy")); }, nullptr},
        {"grants", "grants_active_for_track", [](auto& s) { return error_of(s.grants_active_for_track("autonomy", "t")); }, nullptr},
        {"vendor_budgets", "budget_get", [](auto& s) { return error_of(s.budget_get("v")); }, "Failed to read vendor budget"},
        {"vendor_budgets", "budget_set", [](auto& s) { return error_of(s.budget_set("v", true, 5)); }, "Failed to set vendor budget"},
        {"vendor_usage", "usage_today", [](auto& s) { return error_of(s.usage_today("v", "2025-03-07")); }, "Failed to read vendor usage"},
        {"vendor_usage", "usage_accrue", [](auto& s) { return error_of(s.usage_accrue("v", "2025-03-07", 1, 2)); }, "Failed to accrue vendor usage"},
        {"vendor_usage", "usage_bump_sends", [](auto& s) { return error_of(s.usage_bump_sends("v", "2025-03-07")); }, "Failed to bump sends"},
        {"vendor_usage", "usage_bump_rejections", [](auto& s) { return error_of(s.usage_bump_rejections("v", "2025-03-07")); }, "Failed to bump rejections"},
        {"triggers", "trigger_create", [](auto& s) { return error_of(s.trigger_create("g", "follow", "t", "p", std::nullopt, "src")); }, "Failed to insert trigger"},
        {"triggers", "trigger_delete", [](auto& s) { return error_of(s.trigger_delete("g")); }, "Failed to delete trigger"},
        {"triggers", "triggers_list", [](auto& s) { return error_of(s.triggers_list()); }, nullptr},
        {"triggers", "triggers_due", [](auto& s) { return error_of(s.triggers_due("9999")); }, nullptr},
        {"triggers", "follow_triggers_for_source", [](auto& s) { return error_of(s.follow_triggers_for_source("src")); }, nullptr},
        {"triggers", "trigger_mark_fired one-shot", [](auto& s) { return error_of(s.trigger_mark_fired("g", "1", true)); }, "Failed to mark trigger fired (done)"},
        {"triggers", "trigger_mark_fired", [](auto& s) { return error_of(s.trigger_mark_fired("g", "1", false)); }, "Failed to mark trigger fired"},
        {"connectors", "connectors_list", [](auto& s) { return error_of(s.connectors_list()); }, nullptr},
        {"connectors", "connectors_upsert", [](auto& s) { return error_of(s.connectors_upsert("c", "n", "k", "u")); }, "Failed to upsert connector"},
        {"connectors", "connectors_set_health", [](auto& s) { return error_of(s.connectors_set_health("c", "healthy")); }, "Failed to update connector health"},
        {"atlas_state", "atlas_get", [](auto& s) { return error_of(s.atlas_get()); }, nullptr},
        {"atlas_state", "atlas_set", [](auto& s) { return error_of(s.atlas_set("{}")); }, "Failed to upsert atlas_state"},
        {"dispatches", "insert_dispatch", [at](auto& s) { return error_of(s.insert_dispatch(kId, "v", Principal{"i", "n"}, "p", at)); }, "Failed to insert dispatch row"},
        {"dispatches", "complete_dispatch", [at](auto& s) { return error_of(s.complete_dispatch(kId, at, "Done")); }, "Failed to update dispatch status"},
        {"dispatches", "get_dispatches", [](auto& s) { return error_of(s.get_dispatches(10)); }, "Failed to prepare select dispatches statement"},
        {"dispatches", "sweep", [](auto& s) { return error_of(s.sweep(10, 30)); }, "Failed to execute age-out sweep query"},
        {"events", "insert_event", [at](auto& s) { return error_of(s.insert_event(kId, 1, "E", util::Json::object(), at)); }, "Failed to insert event row"},
        {"events", "get_events", [](auto& s) { return error_of(s.get_events(kId)); }, "Failed to prepare select events statement"},
        {"audit_metadata", "get_metadata", [](auto& s) { return error_of(s.get_metadata("k")); }, "Failed to prepare get metadata statement"},
        {"audit_metadata", "set_metadata", [](auto& s) { return error_of(s.set_metadata("k", "v")); }, "Failed to set audit metadata"},
    };
}

// Checks one outcome in either of two forms. With a context, the outermost message must equal it
// exactly and the SQLite error must sit below it as the cause; with nullptr there must be no layer
// above the SQLite error at all.
void expect_context(const std::optional<Error>& error, const char* context, const std::string& label) {
    // A fatal assertion leaves just this helper, so the error is not read when it is absent and
    // the caller's loop still goes on to the remaining cases.
    ASSERT_TRUE(error.has_value()) << label << " succeeded";
    if (context == nullptr) {
        // No cause means nothing was wrapped around the error, so the message is the innermost
        // one.
        EXPECT_EQ(error->cause(), nullptr) << label << ": " << error->full();
        // Searching backwards from position 0 can match only at the start: the result is 0 for a
        // message that begins with "Failed to" and npos for one that does not. This catches a
        // context that was put in place of the SQLite text instead of around it.
        EXPECT_NE(error->message().rfind("Failed to", 0), 0u) << label << ": " << error->full();
    } else {
        // An exact comparison, not a prefix test: rewording a context in the store breaks its row
        // here. The full chain is printed as well, because the cause usually tells which statement
        // failed.
        EXPECT_EQ(error->message(), context) << label << ": " << error->full();
        // Guards against an error that carries the right words but has dropped the SQLite reason.
        EXPECT_NE(error->cause(), nullptr) << label;
    }
}

}  // namespace

// A ledger whose table has become unusable (a view over a missing table in its place; also the
// legacy tables, which the store only creates when missing) fails each statement as it is prepared.
TEST(ErrorContexts, EveryStatementFailureCarriesItsContextOrTheBareError) {
    for (const auto& c : statement_cases()) {
        // Each case gets a new directory and ledger, because breaking a table is permanent for
        // that file and would make later operations fail for the wrong reason.
        TempDir dir;
        const auto file = dir / "audit.db";
        { (void)open_ledger(file); }
        {
            // Opened after the first store has created the schema and closed at the end of the
            // block, so the store opened next reads the changed schema from the start.
            RawDb raw(file);
            // SQLite does not look up the tables of a view when the view is created, so this
            // succeeds; the missing table shows when a statement that uses the view is prepared.
            // For "grants" it runs DROP TABLE grants and then creates a view named grants. The
            // view also occupies the name, so a table that is created only when missing does not
            // come back on reopening.
            raw.exec(std::string("DROP TABLE ") + c.table + "; CREATE VIEW " + c.table + " AS SELECT * FROM nowhere;");
        }
        // Opening has to succeed in spite of the broken table; the error under test must come from
        // the operation and not from here.
        const AuditManager store = open_ledger(file);
        expect_context(c.op(store), c.context, c.label);
    }
}

// A row that cannot be read (a blob where text is stored) fails the read under the reader's text.
TEST(ErrorContexts, UnreadableRowsFailUnderTheReadersText) {
    // The counterpart of the test above: the tables are intact and the statements prepare, so the
    // failure comes while a column is being read. That is why open_turns, which gives a bare error
    // there, is expected to give "Failed to read turn_id" here.
    TempDir dir;
    const auto file = dir / "audit.db";
    const AuditManager store = open_ledger(file);
    RawDb raw(file);
    // SQLite stores a blob unchanged in a text column, and keeps a word such as 'many' as text
    // even in an integer column, so these inserts are accepted and only the typed read fails. The
    // remaining columns are chosen so that the queries do select the rows: expiry '9999' lies
    // after the time "0" used below, and the schedule trigger at '0' is due at "1". The second
    // grant has a readable id and a bad track_id, because the class revocation fails on that
    // column.
    raw.exec(
        "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts) VALUES "
        "  (x'00', 'c', 'assistant', '', 'streaming', 'x'), ('u', 'c', 'user', x'00', 'complete', 'x');"
        "INSERT INTO harness_events (ts, kind, payload) VALUES ('x', x'00', '{}');"
        "INSERT INTO prompt_presets VALUES ('p', x'00', 'x', NULL, 0, 'x');"
        "INSERT INTO grants (grant_id, class, track_id, tool_name, charge_max, expires_ts, created_ts) VALUES "
        "  (x'00', 'autonomy', 't', 'autonomous_dispatch', NULL, '9999', 'x'),"
        "  ('g2', 'tool_exec', x'00', 'run_shell_command', NULL, '9999', 'x');"
        "INSERT INTO vendor_budgets VALUES ('v', 'yes', NULL, 'x');"
        "INSERT INTO vendor_usage VALUES ('v', 'd', 0, 0, 'many', 0);"
        "INSERT INTO triggers (trigger_id, kind, track_id, prompt, when_spec, created_ts) VALUES "
        "  ('s', 'schedule', 't', x'00', '0', 'x'), ('f', 'follow', 't', x'00', 'src', 'x');"
        "INSERT INTO connectors (connector_id, name, kind, base_url) VALUES ('c', x'00', 'k', 'u');");

    // The calls run in the order written, as the elements of a braced list do, and all on the same
    // file. A failed operation must leave the rows as they were, since the class revocation still
    // needs its active grant after the burn has been refused. Lookups of a single grant report the
    // text of the lookup, while the list of active grants reports the text of its row reader.
    const std::vector<std::pair<std::optional<Error>, const char*>> cases = {
        {error_of(store.open_turns()), "Failed to read turn_id"},
        {error_of(store.turns_for_conversation("c")), "Failed to read conversation_turn row"},
        {error_of(store.events_after(0, 10)), "Failed to read mapped harness_event row"},
        {error_of(store.presets_list()), "Failed to read preset row"},
        {error_of(store.grants_active_for_track("autonomy", "t")), "Failed to read grant row"},
        {error_of(store.covering_grant("autonomy", "t", "autonomous_dispatch", "0")), "Failed to look up covering grant"},
        {error_of(store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "0")), "Failed to select covering grant"},
        {error_of(store.grants_revoke_all_of_class("tool_exec")), "read track_id"},
        {error_of(store.budget_get("v")), "Failed to read vendor budget"},
        {error_of(store.usage_today("v", "d")), "Failed to read vendor usage"},
        {error_of(store.triggers_due("1")), "read due trigger"},
        {error_of(store.follow_triggers_for_source("src")), "read follow trigger"},
        {error_of(store.connectors_list()), "Failed to map connector row"},
    };
    // The position serves as the label: a message starting with "4" is about
    // grants_active_for_track.
    for (std::size_t i = 0; i < cases.size(); ++i) expect_context(cases[i].first, cases[i].second, std::to_string(i));

    // A failed reader writes nothing: the refused burn and the failed class revocation left every grant active.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM grants WHERE status = 'active' AND charge_used = 0"), 2);
}
