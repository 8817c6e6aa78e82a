// The event path against a real daemon in this process: in-process RPC, connect with replay and
// snapshot, the event pull, the daemon's stop and its start again.

#include "daemon/hosting.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "ui/bridge/velkor_gui_bridge.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace velkor::bridge {
namespace {

namespace ui = velkor::ui::bridge;
using util::Json;

std::uint16_t free_port() {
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

std::string request(std::string_view method, const Json& params, int id = 1) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["method"] = method;
    r["params"] = params;
    r["id"] = id;
    return util::dump(r);
}

Json rpc(std::string_view method, const Json& params = Json::object()) {
    return Json::parse(ui::ffiDispatchRpc(request(method, params)));
}

Json next_event() { return Json::parse(ui::ffiBridgeNextEvent()); }

void create_track(const std::string& name) {
    Json params = Json::object();
    params["name"] = name;
    ASSERT_TRUE(rpc("velkor.track.create", params).contains("result"));
}

// Pulls until an event of `kind` arrives; returns everything pulled before it.
std::vector<Json> pull_until(std::string_view kind) {
    std::vector<Json> seen;
    for (;;) {
        Json e = next_event();
        if (e["kind"] == kind) return seen;
        if (e["kind"] == "BridgeDown") {
            ADD_FAILURE() << "bridge down while waiting for " << kind << ": " << e.dump();
            return seen;
        }
        seen.push_back(std::move(e));
    }
}

// Pulls until an event of `kind` arrives and returns it (null when the bridge went down first).
Json pull_event(std::string_view kind) {
    for (;;) {
        Json e = next_event();
        if (e["kind"] == kind) return e;
        if (e["kind"] == "BridgeDown") {
            ADD_FAILURE() << "bridge down while waiting for " << kind << ": " << e.dump();
            return Json();
        }
    }
}

void save_preset(const std::string& label) {
    Json params = Json::object();
    params["label"] = label;
    params["prompt"] = "p";
    ASSERT_TRUE(rpc("velkor.preset.save", params).contains("result"));
}

TEST(DaemonBridge, RpcConnectPullAndStopOverOneDaemonLife) {
    testing::TempDir dir;
    testing::ScopedEnv data("VELKOR_DATA_DIR", (dir.path() / "data").string());
    testing::ScopedEnv home("HOME", (dir.path() / "home").string());
    testing::ScopedEnv mdns("VELKOR_DISABLE_MDNS", "1");
    testing::ScopedEnv vault_dir("VELKOR_VAULT_DIR", (dir.path() / "vault").string());
    std::filesystem::create_directories(dir.path() / "data");
    std::filesystem::create_directories(dir.path() / "home");
    util::LogCapture logs;

    // Before the daemon.
    EXPECT_EQ(ui::ffiBridgeNextEvent(), R"({"kind":"BridgeDown","reason":"not connected"})");
    EXPECT_EQ(ui::ffiBridgeConnect(0), "daemon not started");
    EXPECT_EQ(ui::ffiDispatchRpc(""),
              R"({"error":{"code":-32000,"message":"Server state not initialized"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_FALSE(ui::ffiStopDaemon());

    // A start-up that fails says why, to connect and to the pull alike; once the cause is gone a
    // start tries again.
    std::filesystem::create_directories(dir.path() / "data" / "velkor.sock");
    EXPECT_TRUE(ui::ffiStartDaemonAsync(free_port(), (dir.path() / "data" / "audit.db").string()));
    std::string failed;
    for (int i = 0; i < 400; ++i) {
        failed = ui::ffiBridgeConnect(0);
        if (failed != "daemon not started") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(failed, "daemon failed: io error binding local socket: Is a directory");
    EXPECT_EQ(ui::ffiDispatchRpc(request("velkor.track.list", Json::object())),
              R"({"error":{"code":-32000,"message":"Server state not initialized"},"id":null,"jsonrpc":"2.0"})");
    std::filesystem::remove(dir.path() / "data" / "velkor.sock");

    // Start, twice: the second only warns.
    const auto port = free_port();
    EXPECT_TRUE(ui::ffiStartDaemonAsync(port, (dir.path() / "data" / "audit.db").string()));
    EXPECT_TRUE(ui::ffiStartDaemonAsync(port, (dir.path() / "data" / "audit.db").string()));
    EXPECT_EQ(logs.find(util::LogLevel::Warn, "VELKOR daemon already running").size(), 1u);
    std::string snapshot;
    for (int i = 0; i < 400; ++i) {
        snapshot = ui::ffiBridgeConnect(0);
        if (snapshot != "daemon not started") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(snapshot, "daemon not started");

    // The snapshot's shape: seven members in key order.
    const Json snap = Json::parse(snapshot);
    std::size_t last = 0;
    for (const char* key : {"\"atlas\"", "\"connectors\"", "\"conversation\"", "\"event_seq_watermark\"", "\"mixer\"",
                            "\"tracks\"", "\"triggers\""}) {
        const auto at = snapshot.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }
    EXPECT_EQ(snap.size(), 7u);
    EXPECT_EQ(snap["atlas"], Json::parse(R"({"sections":[]})"));
    EXPECT_TRUE(snap["tracks"].is_array());
    EXPECT_TRUE(snap["mixer"].is_object());

    // In-process RPC: the bridge's own replies and the dispatcher's.
    const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    for (const std::string text : {"", "not json", R"({"jsonrpc":"2.0","method":"x","params":{},"id":1} x)",
                                   R"({"jsonrpc":"2.0","method":"x","params":{}})", R"({"jsonrpc":"2.0","method":"x","id":3})"})
        EXPECT_EQ(ui::ffiDispatchRpc(text), parse_error) << text;
    const Json missing = Json::parse(ui::ffiDispatchRpc(request("velkor.nope", Json::object(), 7)));
    EXPECT_EQ(missing["error"]["code"], -32601);
    EXPECT_EQ(missing["id"], 7);
    EXPECT_EQ(ui::ffiDispatchRpc(request("velkor.track.list", Json::object(), 9)).rfind(R"({"id":9,"jsonrpc":"2.0","result":)", 0), 0u);
    // The same reader as the other transports: the array form of four is served, a batch is not,
    // and ids come back as written.
    EXPECT_EQ(ui::ffiDispatchRpc(R"(["2.0","velkor.nope",null,18446744073709551616])"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":18446744073709551616,"jsonrpc":"2.0"})");
    EXPECT_EQ(ui::ffiDispatchRpc(R"([{"jsonrpc":"2.0","method":"velkor.nope","params":null,"id":1}])"), parse_error);
    EXPECT_EQ(ui::ffiDispatchRpc(R"({"jsonrpc":"2.0","method":"velkor.nope","params":null,"id":1e2})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1e2,"jsonrpc":"2.0"})");

    // Concurrent calls from several threads.
    {
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i)
                    if (Json::parse(ui::ffiDispatchRpc(request("velkor.mixer.get", Json::object()))).contains("result")) ++ok;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(ok.load(), 60);
    }

    // Live durable events come from the store with their sequence numbers, each once.
    create_track("a");
    create_track("b");
    save_preset("sentinel-1");
    auto before = pull_until("PresetsChanged");
    std::set<std::int64_t> seqs;
    int tracks = 0;
    for (const auto& e : before) {
        if (e["kind"] != "TrackChanged") continue;
        ++tracks;
        ASSERT_TRUE(e.contains("event_seq")) << e.dump();
        EXPECT_TRUE(seqs.insert(e["event_seq"].get<std::int64_t>()).second) << "handed over twice: " << e.dump();
    }
    EXPECT_EQ(tracks, 2);

    // A reconnect from 0 replays every stored event oldest first, then goes live.
    const Json again = Json::parse(ui::ffiBridgeConnect(0));
    EXPECT_GE(again["event_seq_watermark"].get<std::int64_t>(), 3);
    std::int64_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        const Json e = next_event();
        ASSERT_TRUE(e.contains("event_seq")) << e.dump();
        EXPECT_GT(e["event_seq"].get<std::int64_t>(), previous);
        previous = e["event_seq"].get<std::int64_t>();
    }

    // A receiver that falls behind (more events than the bus keeps) still gets every stored
    // event, the pages beyond the first without waiting for another event, and none twice.
    // A turn still streaming is shown from its checkpoint (kept as it arrived): masked, and
    // without a tail that could still become a secret, as its deltas hold that tail back.
    Json token = Json::object();
    token["vendor_id"] = "deepseek";
    token["token"] = "sk-bridge-secret-1";
    ASSERT_TRUE(rpc("velkor.vault.set", token).contains("result"));
    {
        auto db = util::sqlite::Connection::open((dir.path() / "data" / "audit.db").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(
            "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts) "
            "VALUES ('open-1', 'c', 'assistant', '', 'streaming', '2026-01-01T00:00:00Z');"
            "INSERT INTO turn_checkpoints (turn_id, conversation_id, partial_text, partial_reasoning, text_offset, "
            "reasoning_offset, updated_ts) VALUES ('open-1', 'c', 'key sk-bridge-secret-1 and sk-bri', 'sk-bridge-secret-1', "
            "21, 12, '2026-01-01T00:00:00Z');"));
    }
    const Json base = Json::parse(ui::ffiBridgeConnect(static_cast<std::uint64_t>(again["event_seq_watermark"].get<std::int64_t>())));
    (void)base;
    EXPECT_EQ(pull_event("TurnSnapshot"),
              Json::parse(R"({"kind":"TurnSnapshot","turn_id":"open-1","partial_text":"key ***MASKED*** and ",)"
                          R"("partial_reasoning":"***MASKED***","text_offset":21,"reasoning_offset":12})"));
    {
        auto db = util::sqlite::Connection::open((dir.path() / "data" / "audit.db").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("UPDATE conversation_turns SET status = 'aborted' WHERE turn_id = 'open-1';"
                             "DELETE FROM turn_checkpoints WHERE turn_id = 'open-1';"));
    }
    constexpr int kMany = 1100;
    for (int i = 0; i < kMany; ++i) create_track("bulk-" + std::to_string(i));
    save_preset("sentinel-2");
    const auto bulk = pull_until("PresetsChanged");
    std::set<std::string> names;
    for (const auto& e : bulk) {
        if (e["kind"] == "TrackChanged") {
            EXPECT_TRUE(names.insert(e["track"]["name"].get<std::string>()).second) << e.dump();
        }
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kMany));

    // Stop: the waiting pull reports the stop, later pulls the closed connection at once.
    EXPECT_TRUE(ui::ffiStopDaemon());
    EXPECT_EQ(logs.find(util::LogLevel::Info, "VELKOR background daemon aborted successfully").size(), 1u);
    EXPECT_EQ(next_event(), Json::parse(R"({"kind":"BridgeDown","reason":"daemon stopped"})"));
    EXPECT_EQ(next_event(), Json::parse(R"({"kind":"BridgeDown","reason":"daemon connection closed"})"));
    EXPECT_EQ(next_event(), Json::parse(R"({"kind":"BridgeDown","reason":"daemon connection closed"})"));
    EXPECT_FALSE(ui::ffiStopDaemon());

    // Stop, start, stop, start with the bridge live: each start comes back on a fresh state, the
    // connection follows it and events flow; each stop is reported and refuses requests.
    const std::string db = (dir.path() / "data" / "audit.db").string();
    const auto sock = dir.path() / "data" / "velkor.sock";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_TRUE(ui::ffiStartDaemonAsync(free_port(), db));
        std::string reply;
        for (int i = 0; i < 400; ++i) {
            reply = ui::ffiBridgeConnect(UINT64_MAX);
            if (reply != "daemon not started") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(Json::parse(reply, nullptr, false).is_object()) << reply;
        EXPECT_TRUE(std::filesystem::exists(sock));
        create_track("cycle-" + std::to_string(cycle));
        const Json changed = next_event();
        EXPECT_EQ(changed["kind"], "TrackChanged") << changed.dump();
        EXPECT_EQ(changed["track"]["name"], "cycle-" + std::to_string(cycle));

        // A pull waiting on the bus when the stop comes reports it.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(ui::ffiStopDaemon());
        });
        EXPECT_EQ(next_event(), Json::parse(R"({"kind":"BridgeDown","reason":"daemon stopped"})"));
        stopper.join();
        EXPECT_EQ(ui::ffiDispatchRpc(request("velkor.track.list", Json::object(), 9)),
                  R"({"error":{"code":-32000,"message":"Server state not initialized"},"id":null,"jsonrpc":"2.0"})");
        EXPECT_EQ(ui::ffiBridgeConnect(0), "daemon not started");
        EXPECT_FALSE(std::filesystem::exists(sock));
    }
    EXPECT_TRUE(logs.find(util::LogLevel::Error, "SERVER_STATE already set").empty());

    // A connection made before a quick stop and start reports the stop, not the new daemon's quiet.
    EXPECT_TRUE(ui::ffiStartDaemonAsync(free_port(), db));
    std::string snapshot2;
    for (int i = 0; i < 400; ++i) {
        snapshot2 = ui::ffiBridgeConnect(UINT64_MAX);
        if (snapshot2 != "daemon not started") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(Json::parse(snapshot2, nullptr, false).is_object()) << snapshot2;
    EXPECT_TRUE(ui::ffiStopDaemon());
    EXPECT_TRUE(ui::ffiStartDaemonAsync(free_port(), db));
    EXPECT_EQ(next_event(), Json::parse(R"({"kind":"BridgeDown","reason":"daemon stopped"})"));
    EXPECT_TRUE(ui::ffiStopDaemon());
}

}  // namespace
}  // namespace velkor::bridge
