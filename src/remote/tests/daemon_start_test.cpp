#include "daemon/server.hpp"
#include "remote/test_client.hpp"
#include "remote_fixture.hpp"
#include "util/async.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::remote::testing {
namespace {

// The daemon's start with no Avahi daemon to talk to: the failure is logged, the start goes on,
// and the HTTP listener serves the pairing routes with the port it really has. (The server state
// is published once per process, so this is the only test here that starts a daemon.)
TEST(DaemonWithRemoteAccess, StartsWithoutAvahiAndPairsOnItsRealPort) {
    TempFolder dir;
    velkor::testing::ScopedEnv data_dir("VELKOR_DATA_DIR", dir.path().string());
    velkor::testing::ScopedEnv home("HOME", dir.path().string());
    velkor::testing::ScopedEnv vault_dir("VELKOR_VAULT_DIR", (dir.path() / "vault").string());
    velkor::testing::ScopedEnv no_mdns_switch("VELKOR_DISABLE_MDNS", nullptr);
    velkor::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-system-bus");
    util::LogCapture logs;
    // What the start leaves running (the published state among it) lives until the process ends,
    // so its executor must outlive every static: it is never destroyed.
    static auto* pool = new asio::thread_pool(2);
    auto end = std::make_shared<daemon::DaemonEnd>();
    util::spawn(pool->get_executor(), daemon::daemon_task(0, (dir.path() / "audit.db").string(), end));

    const std::string skip = "mDNS disabled \u2014 skipping _velkor._tcp.local. advertisement on port ";
    std::vector<util::LogRecord> found;
    for (int i = 0; i < 1000 && found.empty() && !end->ended(); ++i) {
        found = logs.find(util::LogLevel::Info, skip);
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(found.empty()) << end->failure().value_or("no failure");
    EXPECT_FALSE(logs.find(util::LogLevel::Error, "mDNS responder unavailable").empty());
    const int port = std::stoi(found.front().message.substr(skip.size()));
    ASSERT_GT(port, 0);

    // The start writes the operator's credential as it builds the router, after registering.
    ASSERT_TRUE(wait_until([] { return std::filesystem::exists(operator_credential_path()); }));
    TestClient client(static_cast<std::uint16_t>(port));
    const auto generated = client.generate();
    ASSERT_EQ(generated.status, 200);
    const auto qr = util::Json::parse(util::Json::parse(generated.body).at("qr_payload").get<std::string>());
    EXPECT_EQ(qr.at("port"), port);
    EXPECT_FALSE(end->ended());
}

}  // namespace
}  // namespace velkor::remote::testing
