/*
 * Checks the audit pane from its filter and time-label helpers up to a live AuditLogView over a
 * fake bridge. The view tests give the bridge a JSON ledger, or put records straight into the
 * core's state, then show the view, call idle() so that the read can finish, and compare rows,
 * labels and recorded bridge calls. Filter edits and state changes need only an event pass before
 * the rows are read again. Export is driven by handing finishExport the path a dialog would have
 * returned, or nullopt for a cancelled one.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/admin/audit_log_view.hpp"

#include "admin_fixture.hpp"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

namespace velkor::ui::testing {
namespace {

using admin::AuditLogView;

// Builds a record from the fields a case cares about; the status is fixed to "done" and the last
// field stays empty. The strings come in by value so that they can be moved into the record.
AuditRecord rec(std::string id, std::string vendor, std::string principal = "ops", std::string prompt = "p",
                std::string created = "2026-07-03T12:34:56.123Z") {
    return AuditRecord{std::move(id), std::move(vendor), std::move(principal), std::move(prompt), "done",
                       std::move(created), std::nullopt};
}

std::vector<std::string> ids(const std::vector<AuditRecord>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(AuditFilter, MatchesVendorIdByContainmentOnly) {
    // Row 2 has "deep" only in its principal, so DEEP giving 1, 3 and 4 shows that principals are
    // not searched. Row 3 holds a space and row 4 mixed case, for the cases on spaces and letter
    // case.
    std::vector<AuditRecord> rows = {rec("1", "deepseek", "alice", "hello deep"), rec("2", "rookwell", "deep", "x"),
                                     rec("3", "deep seek"), rec("4", "DeepSeek")};
    struct Case {
        QString filter;
        std::vector<std::string> want;
    } cases[] = {
        {"", {"1", "2", "3", "4"}},
        {"DEEP", {"1", "3", "4"}},
        {"seek", {"1", "3", "4"}},
        {"alice", {}},       // principal never matches
        {"hello", {}},       // nor does the prompt
        {" seek", {"3"}},    // spaces are kept as typed
        {"rook", {"2"}},
    };
    for (auto& c : cases) EXPECT_EQ(ids(admin::filterAuditLogs(rows, c.filter)), c.want) << c.filter.toStdString();
}

TEST(AuditFilter, TimeLabelKeepsTheFirst19Characters) {
    // The date, the T and the time take 10 + 1 + 8 = 19 characters, so ".123Z" is dropped. A
    // shorter value is bracketed whole, without padding.
    EXPECT_EQ(admin::auditTimeLabel("2026-07-03T12:34:56.123Z"), "[2026-07-03T12:34:56]");
    EXPECT_EQ(admin::auditTimeLabel("2026-07-03"), "[2026-07-03]");
}

class AuditViewTest : public AdminTest {};

TEST_F(AuditViewTest, ShowingReadsTheNewest200AndListsThemInOrder) {
    // In this raw string the \n pairs are JSON escapes, which the parser turns into real line
    // breaks: the first prompt has five lines, enough to see the label cut it.
    bridge->auditJson = R"([
      {"id":"b","vendor_id":"deepseek","principal":{"id":"u1","name":"alice"},"prompt":"one\ntwo\nthree\nfour\nfive",
       "created_at":"2026-07-03T12:34:56.123Z","finished_at":null,"status":"done"},
      {"id":"a","vendor_id":"rookwell","principal":{"id":"u2","name":"bob"},"prompt":"short",
       "created_at":"2026-07-02T01:02:03Z","finished_at":"2026-07-02T01:02:04Z","status":"done"}])";
    AuditLogView view(core.get());
    view.resize(600, 500);
    view.show();
    idle();
    auto tails = bridge->callsNamed("tailAuditLogs");
    ASSERT_EQ(tails.size(), 1u);
    // The fake records arguments as text, so the row limit is compared with a string.
    EXPECT_EQ(tails[0].args[1], "200");
    EXPECT_EQ(tails[0].args[0], dir.filePath("audit.db").toStdString());
    auto rows = view.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->record().id, "b");
    EXPECT_EQ(rows[0]->vendorLabel()->text(), "DEEPSEEK");
    EXPECT_EQ(rows[0]->timeLabel()->text(), "[2026-07-03T12:34:56]");
    EXPECT_FALSE(rows[0]->promptLabel()->text().contains("four"));
    // Only the start is fixed, which leaves open what the label puts after the third line.
    EXPECT_TRUE(rows[0]->promptLabel()->text().startsWith("one\ntwo\nthree"));
    saveShot(&view, "audit_log_view");
    view.filterField()->setText("rook");
    QApplication::processEvents();
    // The rows are asked for again because the earlier vector is a copy that still lists both rows
    // from before the filter.
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0]->record().id, "a");
}

TEST_F(AuditViewTest, UnreadableRowsKeepWhatTheModelHeld) {
    // The state is filled before the view exists, so the reply below meets a model that already
    // holds a record.
    velkor::ui::testing::stateOf(core).setAuditLogs({rec("keep", "deepseek")});
    // The id is a number and the other fields are absent, so no record can be read from this row;
    // the reply must not be taken as an empty ledger.
    bridge->auditJson = R"([{"id":1}])";
    AuditLogView view(core.get());
    view.show();
    idle();
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0]->record().id, "keep");
}

// The view says what it lists, and why its list is empty: no dispatch record in the ledger (turns
// are kept apart), or a filter that hides every one.
TEST_F(AuditViewTest, SaysWhatItListsAndWhyItIsEmpty) {
    AuditLogView view(core.get());
    view.show();
    idle();
    EXPECT_TRUE(view.scopeLabel()->isVisible());
    EXPECT_TRUE(view.scopeLabel()->text().contains("Turns sent from the console"));
    EXPECT_TRUE(view.rows().empty());
    EXPECT_TRUE(view.emptyLabel()->isVisible());
    EXPECT_EQ(view.emptyLabel()->text(),
              "NO DISPATCH RECORDS: THE LEDGER HOLDS NONE. TURNS ARE KEPT APART AND ARE NOT LISTED HERE.");
    // Neither vendor contains "antigravity", so the filter below hides both. The "(2 HELD)" in the
    // message counts the records in the model, not the rows on show.
    velkor::ui::testing::stateOf(core).setAuditLogs({rec("a", "rookwell"), rec("b", "deepseek")});
    QApplication::processEvents();
    EXPECT_TRUE(view.emptyLabel()->isHidden());
    view.filterField()->setText("antigravity");
    QApplication::processEvents();
    EXPECT_TRUE(view.emptyLabel()->isVisible());
    EXPECT_EQ(view.emptyLabel()->text(), QString::fromUtf8("NO DISPATCH RECORD OF A VENDOR MATCHING “antigravity” (2 HELD)."));
}

TEST_F(AuditViewTest, ExportOutcomes) {
    AuditLogView view(core.get());
    view.show();
    idle();
    // A cancelled dialog writes nothing and says nothing.
    view.finishExport(std::nullopt);
    idle();
    EXPECT_TRUE(bridge->callsNamed("exportAuditLogsJson").empty());
    EXPECT_TRUE(view.messageLabel()->isHidden());

    // (The fake bridge writes nothing: the file stands for what the core would have written.)
    const QString target = dir.filePath("ledger.json");
    {
        // The inner scope destroys the QFile, which flushes and closes it before finishExport
        // runs.
        QFile out(target);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("[]");
    }
    view.finishExport(target);
    idle();
    auto calls = bridge->callsNamed("exportAuditLogsJson");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], dir.filePath("audit.db").toStdString());
    EXPECT_EQ(calls[0].args[1], target.toStdString());
    // An empty export says that it is empty and why, and where it went.
    EXPECT_EQ(view.exportMessage(), "AUDIT LOGS SUCCESSFULLY EXPORTED TO: ledger.json \u2014 0 DISPATCH RECORDS (THE "
                                    "LEDGER HOLDS NONE; TURNS ARE NOT PART OF THIS EXPORT), IN " +
                                        QFileInfo(target).absolutePath());
    EXPECT_FALSE(view.messageLabel()->isHidden());

    bridge->exportResult = false;
    // The success text of the export before must give way to the failure text.
    view.finishExport(dir.filePath("no/such/folder/x.json"));
    idle();
    EXPECT_EQ(view.exportMessage(), "FAILED TO EXPORT AUDIT LOGS.");
}

}  // namespace
}  // namespace velkor::ui::testing
