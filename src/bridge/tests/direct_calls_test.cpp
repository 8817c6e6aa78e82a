// The calls that work without the daemon: dispatch log tail and export, planner, pairing and the
// vendor controller.

#include "audit/audit_manager.hpp"
#include "bridge/controller.hpp"
#include "bridge/direct_calls.hpp"
#include "bridge/screen_at_rest.hpp"
#include "bridge/terminal_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"
#include "vault/pending_pairing.hpp"
#include "vault/vault.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace velkor::bridge {
namespace {

using util::Json;

// The bytes are read unchanged up to the end of the file. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data, home and vault settings all point below dir, and dir is declared first because the
// others are computed from it. The tests reach the ledger by explicit path, so most of them work
// on dir / "audit.db" and not on a ledger in the data folder.
class DirectCalls : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv data{"VELKOR_DATA_DIR", (dir.path() / "data").string()};
    testing::ScopedEnv home{"HOME", (dir.path() / "home").string()};
    testing::ScopedEnv vault_dir{"VELKOR_VAULT_DIR", (dir.path() / "vault").string()};

    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "data");
        std::filesystem::create_directories(dir.path() / "home");
    }

    // Row i is created at base + i seconds and finished one second later, so the newest-first
    // order is fixed. The row left open by unfinished_first is the last one inserted, which is the
    // first one in a tail. The store closes on return, and callers open the path again.
    std::filesystem::path ledger_with(int rows, bool unfinished_first = false) {
        const auto path = dir.path() / "audit.db";
        auto store = audit::AuditManager::open(path);
        EXPECT_TRUE(store.has_value());
        // This is 2025-03-04T05:06:07Z, so row 1 is created at 05:06:08.
        const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));
        for (int i = 0; i < rows; ++i) {
            const auto id = *audit::parse_dispatch_id(util::new_uuid_v4());
            EXPECT_TRUE(store->insert_dispatch(id, "dexlan", audit::Principal{"ffi-user", "n"}, "p" + std::to_string(i),
                                               base + std::chrono::seconds(i)));
            // With three rows and the flag set, i == 2 is skipped and keeps no finish time.
            if (!(unfinished_first && i == rows - 1)) {
                EXPECT_TRUE(store->complete_dispatch(id, base + std::chrono::seconds(i + 1), "Success"));
            }
        }
        return path;
    }
};

TEST_F(DirectCalls, TailIsCompactNewestFirstAndNeverCreatesALedger) {
    const auto path = ledger_with(3, true);
    const std::string tail = tail_audit_logs(path.string(), 2);
    const Json rows = Json::parse(tail);
    // Of p0, p1 and p2 the limit keeps the newest two, p2 and then p1.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["prompt"], "p2");
    EXPECT_TRUE(rows[0]["finished_at"].is_null());
    EXPECT_EQ(rows[1]["created_at"], "2025-03-04T05:06:08Z");
    // This works as a test for compact JSON only while no stored value contains a space.
    EXPECT_EQ(tail.find(' '), std::string::npos);
    // The id comes first, so the rows keep the record's own field order; sorted keys would begin
    // with created_at.
    EXPECT_EQ(tail.rfind(R"([{"id":")", 0), 0u);
    EXPECT_EQ(tail_audit_logs(path.string(), 0), "[]");

    // A missing ledger (or folder) is an error, not a new empty ledger.
    const auto missing = dir.path() / "none.db";
    // The tail gives "[]" for a failed read as well as for no rows, so the check on the next line
    // is what shows that no ledger was created.
    EXPECT_EQ(tail_audit_logs(missing.string(), 10), "[]");
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(tail_audit_logs("", 10), "[]");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "audit.db"));
    EXPECT_FALSE(export_audit_logs_json(missing.string(), (dir.path() / "out.json").string()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.json"));
}

TEST_F(DirectCalls, ExportIsPrivateReplacesLinksAndKeepsTheOldFileOnFailure) {
    const auto path = ledger_with(2);
    const auto out = dir.path() / "export.json";
    ASSERT_TRUE(export_audit_logs_json(path.string(), out.string()));
    const std::string text = read_file(out);
    // The export is indented by two spaces, unlike the compact tail, and ends at the bracket
    // without a newline.
    EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
    EXPECT_EQ(text.back(), ']');
    EXPECT_NE(text.find("\"vendor_id\": \"dexlan\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains, 0600, is read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A symbolic link at the target is replaced, its target left alone.
    const auto victim = dir.write("victim.txt", "keep me");
    const auto link = dir.path() / "link.json";
    std::filesystem::create_symlink(victim, link);
    // Writing through the link would have overwritten victim.txt, so the new file has to take over
    // the link's name instead.
    ASSERT_TRUE(export_audit_logs_json(path.string(), link.string()));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(link));

    // A failing export (the ledger is not a database) leaves the previous file intact.
    const auto junk = dir.write("junk.db", "not a database at all, not at all");
    EXPECT_FALSE(export_audit_logs_json(junk.string(), out.string()));
    // The file must still match the first export byte for byte, so the target cannot be truncated
    // before the ledger has been read.
    EXPECT_EQ(read_file(out), text);
    EXPECT_FALSE(export_audit_logs_json(path.string(), ""));
    // A target below a regular file cannot be written.
    EXPECT_FALSE(export_audit_logs_json(path.string(), (victim / "x.json").string()));
    // Both the finished and the failed exports above must have removed their temporary files. The
    // iterator does not descend, so this covers the folder that holds the targets.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// What leaves the ledger is masked as the bus masks it: a stored token (a vendor's, a connector's,
// one under an id no vendor has, one of a connector since removed) that a prompt quotes never
// reaches the file or the view in clear.
TEST_F(DirectCalls, ExportAndTailMaskStoredTokens) {
    const std::string vendor_key = "sk-live-4f9a2c71d0e8b3";
    const std::string connector_key = "ghp_connectorToken12345";
    const std::string custom_key = "tok-my-own-service-77aa31";
    const std::string removed_key = "ghp_removedConnector9876";
    ASSERT_TRUE(vault::store_vendor_token("deepseek", vendor_key));
    ASSERT_TRUE(vault::store_connector_token("ci", connector_key));
    ASSERT_TRUE(vault::store_vendor_token("my-own-service", custom_key));
    // Unlike "ci", this id gets no connector row in the ledger below, so masking that looked only
    // at the listed connectors would miss its token.
    ASSERT_TRUE(vault::store_connector_token("removed", removed_key));
    const auto path = dir.path() / "audit.db";
    {
        // The inner block closes this store before the export and the tail open the ledger for
        // themselves.
        auto store = audit::AuditManager::open(path);
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(store->connectors_upsert("ci", "CI", "github", ""));
        const auto id = *audit::parse_dispatch_id(util::new_uuid_v4());
        ASSERT_TRUE(store->insert_dispatch(id, "dexlan", audit::Principal{"ffi-user", "n"},
                                           "why does " + vendor_key + " fail, and " + connector_key + "? " +
                                               custom_key + " " + removed_key,
                                           std::chrono::system_clock::now()));
    }
    const auto out = dir.path() / "export.json";
    ASSERT_TRUE(export_audit_logs_json(path.string(), out.string()));
    const std::string tail = tail_audit_logs(path.string(), 10);
    for (const std::string& text : {read_file(out), tail}) {
        EXPECT_EQ(text.find(vendor_key), std::string::npos) << text;
        EXPECT_EQ(text.find(connector_key), std::string::npos) << text;
        EXPECT_EQ(text.find(custom_key), std::string::npos) << text;
        EXPECT_EQ(text.find(removed_key), std::string::npos) << text;
    }
    // Each of the four tokens becomes one mask, and the words, comma and question mark around them
    // stay as they were.
    EXPECT_EQ(Json::parse(tail)[0]["prompt"], "why does ***MASKED*** fail, and ***MASKED***? ***MASKED*** ***MASKED***");
}

TEST_F(DirectCalls, PlannerCallsReturnTheRecordsAndRefuseBadInput) {
    // The priority is matched without regard to case and returned in lower case. A missing
    // estimate comes back as null, not as 0.
    const Json task = Json::parse(create_task("u", "Write", std::nullopt, "HIGH"));
    EXPECT_EQ(task["priority"], "high");
    EXPECT_EQ(task["status"], "todo");
    EXPECT_TRUE(task["estimated_minutes"].is_null());
    EXPECT_EQ(task["source"], "manual");
    // "Medium" is simply lowered, while "urgent" and the empty text fall back to medium; an
    // unknown priority is not an error.
    for (const char* p : {"Medium", "urgent", ""})
        EXPECT_EQ(Json::parse(create_task("u", "t", 30, p))["priority"], "medium") << p;
    // A plain try block is used because the message is checked as well as the type. ADD_FAILURE
    // does not throw, so reaching it cannot be mistaken for the expected error. A title of spaces
    // counts as empty.
    try {
        create_task("u", "  ", std::nullopt, "low");
        ADD_FAILURE() << "no error";
    } catch (const FfiError& e) {
        EXPECT_EQ(std::string(e.what()), "validation error: Empty task title");
    }
    // The same day rule as the dispatcher's planner methods: a one- or two-digit month and day.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "premature end of input"},         {"2024-01", "premature end of input"},
        {"2024-1-", "premature end of input"},  {"2024-13-01", "input is out of range"},
        {"2023-02-29", "input is out of range"}, {"2024-01-00", "input is out of range"},
        {"2024-001-05", "input is out of range"}, {"2024-01-05x", "trailing input"},
        {"2024-1-5x", "trailing input"},        {"2024-01-05T00:00", "trailing input"},
        {"2024/01/05", "input contains invalid characters"}, {"24-01-05", "input contains invalid characters"},
        {" 2024-01-05", "input contains invalid characters"}, {"2024--5", "input contains invalid characters"},
    };
    // The message tells where reading stopped. "2024-001-05" is out of range and not trailing
    // input, because the month ends after two digits and 00 is no month. "2024-1-5x" is a full
    // date with something left over, "2024-1-" ends too early, and "2023-02-29" is well formed but
    // 2023 is no leap year.
    for (const auto& [text, message] : refused) {
        // Both functions have the same signature, so one loop over pointers holds them to the same
        // rule and the same wording.
        for (auto* call : {&get_schedule_day, &generate_day_plan}) {
            try {
                call("u", text);
                ADD_FAILURE() << text;
            } catch (const FfiError& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid date format: " + message) << text;
            }
        }
    }
    // All four spellings name one day, and the reply pads the month and day to two digits.
    for (const char* text : {"2024-3-4", "2024-03-4", "2024-3-04", "2024-03-04"})
        EXPECT_EQ(Json::parse(get_schedule_day("u", text))["day"], "2024-03-04") << text;
    const Json day = Json::parse(get_schedule_day("u", "2024-3-4"));
    EXPECT_EQ(day["day"], "2024-03-04");
    const Json proposal = Json::parse(generate_day_plan("u", "2024-03-04"));
    // Accepting uses the proposal up: the first call must return normally, and the second with the
    // same id throws.
    accept_proposal(proposal["id"].get<std::string>());
    EXPECT_THROW(accept_proposal(proposal["id"].get<std::string>()), FfiError);
}

TEST_F(DirectCalls, PairingKeepsTheShownStateAndRefusesTheReservedId) {
    const Json a = Json::parse(generate_pairing_qr_payload(8787));
    EXPECT_EQ(a["port"], 8787);
    EXPECT_TRUE(vault::process_pending_pairing()->pending());  // the QR shown can pair
    const Json b = Json::parse(generate_pairing_qr_payload(8787));
    // The port is the same in both calls, so the difference shows that each payload gets a new key
    // and a new nonce.
    EXPECT_NE(a["pubkey"], b["pubkey"]);
    EXPECT_NE(a["nonce"], b["nonce"]);

    EXPECT_EQ(get_paired_key_b64("never-paired"), "");
    // Deleting a pairing that does not exist counts as success, so the false for the reserved id
    // below is a refusal and not a sign that nothing was found.
    EXPECT_TRUE(delete_pairing("never-paired"));
    EXPECT_EQ(get_paired_key_b64(std::string(vault::kTerminalAuditMasterClientId)), "");
    EXPECT_FALSE(delete_pairing(std::string(vault::kTerminalAuditMasterClientId)));

    // The keys come out sorted and without spaces, and the version is written by the function, as
    // no argument supplies it.
    EXPECT_EQ(pairing_payload_json("", 0, "", ""), R"({"nonce":"","port":0,"pubkey":"","service":"","version":"v1"})");
}

TEST_F(DirectCalls, ControllerListsVendorsAndLogsItsDispatches) {
    // An in-memory SQLite database lives only as long as its connection, so the connection is
    // moved into the store that will use it.
    auto memory = util::sqlite::Connection::open(":memory:");
    ASSERT_TRUE(memory);
    auto store = audit::AuditManager::with_connection(std::move(*memory));
    ASSERT_TRUE(store);
    // This test holds a raw pointer, so the release call at the end is what frees the controller.
    auto* controller = new VelkorController(*store);
    const auto vendors = controller->list_vendors();
    ASSERT_EQ(vendors.size(), 4u);
    const char* ids[] = {"claude-cli", "antigravity", "dexlan", "local-gpu"};
    // Each pair is the input cost and then the output cost, matched to ids by position. The list
    // order is therefore part of what is checked. Whole numbers this small are exact as doubles,
    // so plain equality is enough.
    const double costs[][2] = {{3, 15}, {5, 15}, {0, 0}, {0, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(vendors[i].id, ids[i]);
        EXPECT_EQ(vendors[i].input_cost_per_mtok, costs[i][0]);
        EXPECT_EQ(vendors[i].output_cost_per_mtok, costs[i][1]);
    }
    // Unknown ids (and letter case variants) are served by the local-GPU placeholder.
    const std::string out = controller->run_dispatch("CLAUDE-CLI", "hello");
    // Only the leading word is checked. The upper-case id must not reach the claude-cli vendor.
    EXPECT_TRUE(out.rfind("Error", 0) == 0) << out;
    EXPECT_FALSE(controller->check_vendor_health("deepseek"));
    EXPECT_TRUE(controller->tail_audit_log(0).empty());
    for (const auto& row : controller->tail_audit_log(10)) {
        EXPECT_EQ(row.created_at.substr(row.created_at.size() - 6), "+00:00");
    }
    VelkorController::release(controller);
}

}  // namespace
}  // namespace velkor::bridge


namespace velkor::bridge {
namespace {

// An unnamed namespace reopened in the same source file is the same namespace, so the fixture
// declared above can be used here.
TEST_F(DirectCalls, ScreenUpdatesSealedAtRestOpenWithTheStoredMasterKey) {
    // The vault folder is new for this test, so the first call has to generate the key and the
    // second finds it stored.
    auto source = TerminalAuditKeySource::load_or_generate();
    ASSERT_TRUE(source) << source.error().message();
    auto again = TerminalAuditKeySource::load_or_generate();  // the same key, read back
    ASSERT_TRUE(again);
    EXPECT_EQ(source->master_key(), again->master_key());
    EXPECT_EQ(source->env_hash(), again->env_hash());

    TerminalScreenUpdate update{"session", 4, std::nullopt, 1, 2, -1, "password=[REDACTED]"};
    auto sealed = encrypt_terminal_screen_update(update, *source);
    ASSERT_TRUE(sealed) << sealed.error().message();
    crypto::NonceTracker tracker(16);
    // The update was sealed with source and is opened with again, so what the vault holds must be
    // enough to read it without the object that sealed it.
    auto opened = decrypt_terminal_screen_update(*sealed, *again, tracker, 600);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, update);

    // The master key's account is no pairing: the pairing calls cannot reach it.
    EXPECT_EQ(get_paired_key_b64(std::string(vault::kTerminalAuditMasterClientId)), "");
    EXPECT_FALSE(delete_pairing(std::string(vault::kTerminalAuditMasterClientId)));
    // The outer test says the vault could be read, the inner one that a key is there. Asking the
    // vault directly shows that the empty reply and the refused delete above left the key in
    // place.
    auto still = vault::get_paired_key(vault::kTerminalAuditMasterClientId);
    ASSERT_TRUE(still && *still);
}

}  // namespace
}  // namespace velkor::bridge
