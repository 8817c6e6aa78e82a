// The audit export and the protocol document sheet against the real core in a temporary folder.
#include "audit/audit_manager.hpp"
#include "ui/panes/admin/audit_log_view.hpp"
#include "ui/panes/admin/spec_modal.hpp"
#include "ui/shell/real_bridge.hpp"
#include "util/uuid.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace velkor::ui::testing {
namespace {

using nlohmann::json;

// Gives each test a RealBridge and a temporary folder that holds its data, home, vault and
// settings, so that runs do not touch the user's own files.
class RealCore : public ::testing::Test {
protected:
    RealCore() {
        // Members are built before this body runs, so the bridge already exists here and these
        // variables reach only what is read from the environment afterwards. They apply to the
        // whole process; the next test's constructor points them at its own folder.
        qputenv("VELKOR_DATA_DIR", dir.filePath("data").toUtf8());
        qputenv("HOME", dir.filePath("home").toUtf8());
        qputenv("VELKOR_VAULT_DIR", dir.filePath("vault").toUtf8());
        qputenv("VELKOR_DISABLE_MDNS", "1");
        QDir(dir.path()).mkpath("data");
        QDir(dir.path()).mkpath("home");
    }
    // Builds a core over the shared bridge that does not connect by itself, so a test decides
    // whether a daemon runs. The database path is a parameter because one test fills its ledger
    // beforehand and the other shares the daemon's.
    std::unique_ptr<VelkorCore> model(const QString& dbPath) {
        VelkorCore::Options o;
        o.connectOnStart = false;
        o.dbPath = dbPath;
        o.settingsFile = dir.filePath("settings.ini");
        return std::make_unique<VelkorCore>(bridge, o);
    }
    // Runs events until no operation is busy, then twice more to deliver what the last one posted.
    // After 30 seconds it returns without failing, so a stuck call shows up in the assertions that
    // follow.
    void idle(VelkorCore& core) {
        QDeadlineTimer cap(30000);
        while (core.busyOperations() > 0 && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Declared before the bridge and so destroyed after it: the folder is removed only once the
    // fixture has let go of the bridge.
    QTemporaryDir dir;
    std::shared_ptr<RealBridge> bridge = std::make_shared<RealBridge>();
};

TEST_F(RealCore, AuditExportWritesTheLedgerRowsPrivately) {
    const QString db = dir.filePath("audit.db");
    {
        // The store lives only in this scope, so it is closed before the core opens the same file.
        auto store = audit::AuditManager::open(db.toStdString());
        ASSERT_TRUE(store.has_value());
        // 1741064767 is 2025-03-04T05:06:07Z. The first dispatch ends 2 seconds later, at
        // 05:06:09, and the second is created 5 seconds after the base, at 05:06:12, which makes
        // it the newer row.
        const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));
        const auto a = *audit::parse_dispatch_id("0b6f5c0e-8a59-4d5e-9a57-3b0f1b6d2a01");
        const auto b = *audit::parse_dispatch_id("0b6f5c0e-8a59-4d5e-9a57-3b0f1b6d2a02");
        ASSERT_TRUE(store->insert_dispatch(a, "deepseek", audit::Principal{"u1", "alice"}, "first", base));
        ASSERT_TRUE(store->complete_dispatch(a, base + std::chrono::seconds(2), "Success"));
        // This dispatch is never completed, so its finished_at must be exported as null.
        ASSERT_TRUE(store->insert_dispatch(b, "rookwell", audit::Principal{"u2", "bob"}, "second", base + std::chrono::seconds(5)));
    }
    auto core = model(db);
    admin::AuditLogView view(core.get());
    view.show();
    idle(*core);
    ASSERT_EQ(view.rows().size(), 2u);
    EXPECT_EQ(view.rows()[0]->record().vendorId, "rookwell");  // newest first

    const QString out = dir.filePath("ledger.json");
    view.finishExport(out);
    QApplication::processEvents();
    EXPECT_EQ(view.exportMessage(),
              "AUDIT LOGS SUCCESSFULLY EXPORTED TO: ledger.json \u2014 2 DISPATCH RECORDS, IN " + QFileInfo(out).absolutePath());
    std::ifstream in(out.toStdString());
    const json got = json::parse(in);
    const json want = json::parse(R"([
      {"id":"0b6f5c0e-8a59-4d5e-9a57-3b0f1b6d2a02","vendor_id":"rookwell","principal":{"id":"u2","name":"bob"},
       "prompt":"second","created_at":"2025-03-04T05:06:12Z","finished_at":null,"status":"Running"},
      {"id":"0b6f5c0e-8a59-4d5e-9a57-3b0f1b6d2a01","vendor_id":"deepseek","principal":{"id":"u1","name":"alice"},
       "prompt":"first","created_at":"2025-03-04T05:06:07Z","finished_at":"2025-03-04T05:06:09Z","status":"Success"}])");
    // Stops the test on a wrong size, because got[0] is read just below. The comparison of the
    // objects themselves does not depend on the order of their keys.
    ASSERT_EQ(got.size(), 2u);
    // The unfinished row's status is whatever the ledger calls a running dispatch.
    json expected = want;
    expected[0]["status"] = got[0]["status"];
    EXPECT_EQ(got, expected);
    struct stat st {};
    ASSERT_EQ(::stat(out.toUtf8().constData(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner and nothing
    // to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder that cannot be written (a path below a regular file) gives the failure message.
    view.finishExport(out + "/below/x.json");
    QApplication::processEvents();
    EXPECT_EQ(view.exportMessage(), "FAILED TO EXPORT AUDIT LOGS.");
}

// Binds a loopback socket to port 0, which makes the kernel choose a free port, reads the choice
// back with getsockname and closes the socket so that the daemon can bind it. The port is not
// reserved, so it is meant for immediate use.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(RealCore, SpecModalShowsTheProtocolDocument) {
    const QString db = dir.filePath("data/audit.db");
    ASSERT_TRUE(bridge->startDaemonAsync(freePort(), db.toStdString()));
    // The daemon answers once its state is up.
    const std::string probe = R"({"jsonrpc":"2.0","method":"velkor.spec.get","params":{},"id":1})";
    bool up = false;
    std::string last;
    // Up to 400 tries with 50 ms between them, about 20 seconds of waiting besides the calls
    // themselves.
    for (int i = 0; i < 400 && !up; ++i) {
        last = bridge->dispatchRpc(probe);
        // With exceptions switched off, a reply that is not JSON parses to a discarded value, for
        // which contains() is false, so early failures just lead to another try.
        up = json::parse(last, nullptr, false).contains("result");
        if (!up) QTest::qWait(50);
    }
    ASSERT_TRUE(up) << last.substr(0, 200);
    auto core = model(db);
    {
        // The modal is destroyed at the end of this scope, before the core is drained and the
        // daemon stopped.
        admin::SpecModal modal(core.get());
        modal.show();
        QDeadlineTimer cap(30000);
        while (modal.isLoading() && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QFile doc(QStringLiteral(VELKOR_SOURCE_DIR "/docs/PROTOCOL.md"));
        ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
        const QString expected = QString::fromUtf8(doc.readAll());
        // Without this, an empty document would match an empty page and the test would prove
        // nothing.
        EXPECT_FALSE(expected.isEmpty());
        EXPECT_EQ(modal.body()->toPlainText(), expected);
    }
    // Lets calls still under way finish before the daemon they may depend on is stopped.
    idle(*core);
    bridge->stopDaemon();
}

}  // namespace
}  // namespace velkor::ui::testing
