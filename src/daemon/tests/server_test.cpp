// Daemon start-up: in this process with temporary folders and a free port (the log sequence,
// the sweep before publication, the socket, the HTTP listener, a second start, a stop that ends
// it all and a start that brings it back), and in child processes for the fatal cases, a second
// process on the same data folder and a kill in the middle of a streamed turn.

#include "daemon/hosting.hpp"
#include "daemon/server.hpp"
#include "host_process.hpp"
#include "slow_vendor.hpp"
#include "socket_client.hpp"
#include "support/child_checks.hpp"
#include "support/scoped_env.hpp"

#include "rpc/server_state.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"
#include "vault/secret_service.hpp"
#include "vault/vault.hpp"
#include "vendors/claude_cli.hpp"
#include "events/masking.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <fstream>
#include <thread>

namespace velkor::daemon {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using util::Json;
using testing::LineClient;
using testing::ScopedEnv;
using testing::ShortTempDir;

// Vault for start-ups that must not depend on stored tokens: a lookup succeeds and finds nothing,
// which differs from a failed lookup, and a store is refused with an error. The token listings for
// files and keyring are not set here; the slow keyring test fills them in on top.
rpc::VaultAccess empty_vault() {
    return rpc::VaultAccess{
        [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; },
        [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return util::fail("vault read-only"); }};
}

// True as soon as something listens on the loopback port. It proves only that the connection was
// taken up, not that a request would be answered; http_get() goes that far. The socket is closed
// on either outcome, so polling this does not use up descriptors.
bool tcp_connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Returns the raw answer, status line and headers included, or an empty string when nothing
// listens. A caller that compares the start of the answer therefore fails on a refused connection
// too.
std::string http_get(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return {};
    }
    // The loop below reads until the peer closes, so the request asks for that. On a kept-alive
    // connection the last recv() would wait for bytes that do not come.
    const std::string request = "GET /pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[1024];
    // recv() gives 0 at an orderly end and a negative value on an error; both end the loop and
    // keep what has arrived. An answer of 2500 bytes takes at least three rounds of up to 1024.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Polls a condition about every 2 ms and gives up after 30 s. The limit is there for a hang; a
// passing test returns as soon as the condition holds. The steady clock keeps the limit right when
// the system time is changed. The condition may run many times, so it must stand being repeated.
template <typename F>
bool eventually(F&& condition) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(DaemonStartUp, DescriptorSoftLimitIsRaisedToTheHardLimit) {
    rlimit nofile{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
    // The soft limit is about to go down to 64. With a hard limit no higher than that there would
    // be nothing to raise, and the checks below would pass without showing anything.
    ASSERT_GT(nofile.rlim_max, 64u);
    nofile.rlim_cur = 64;  // this test's process only
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
    EXPECT_EQ(raise_descriptor_limit(), static_cast<std::uint64_t>(nofile.rlim_max));
    // Asks the kernel again, so that a right return value without a changed limit does not pass.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
    EXPECT_EQ(nofile.rlim_cur, nofile.rlim_max);
}

// Same question as tcp_connects() for the local socket. A client that cannot connect throws from
// its constructor, which counts as no here, so that callers can use the answer in a plain check.
bool unix_connects(const std::filesystem::path& path) {
    try {
        LineClient client(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The whole life of daemons in this process: a start, a second start refused while the first
// runs, a stop that ends everything it started (a live turn once), and a start that comes back.
TEST(DaemonStartUp, InProcessStartServesAStopEndsItAndAStartComesBack) {
    ShortTempDir dir;
    ScopedEnv data_dir("VELKOR_DATA_DIR", dir.path().string());
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv mdns("VELKOR_DISABLE_MDNS", "");
    const std::string db = (dir.path() / "ledger.db").string();
    {  // a turn left streaming by an earlier run, with a checkpoint
        // The store lives only in this block, so its connection to the ledger is gone before the
        // daemon opens the same file.
        auto store = audit::AuditManager::open(db);
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(store->admit_turn("c1", "u1", "hello", "a1", "operator").value());
        ASSERT_TRUE(store->upsert_checkpoint("a1", "c1", "half an answer", "", 14, 0).has_value());
    }
    ASSERT_EQ(rpc::global_state(), nullptr);
    // Before publication an in-process request is turned away without a look at its id: it carries
    // 4, yet the answer says null. The same text is expected again after the stop.
    EXPECT_EQ(dispatch_rpc_blocking(R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":4})"),
              R"({"error":{"code":-32000,"message":"Server state not initialized"},"id":null,"jsonrpc":"2.0"})");

    // Must exist before the start, as the test compares the complete list of start-up lines
    // further down.
    util::LogCapture logs;
    const std::uint16_t port = testing::free_tcp_port();
    // The process-wide executor, as the bridge uses: what start-up leaves running lives on it
    // until the process ends.
    const auto executor = process_executor();

    // The moment the state becomes visible, the old turn must already be closed.
    std::atomic<int> swept_when_visible{-1};
    // Started before the daemon and spinning without a sleep, so that it looks at the turn as
    // close to publication as it can; a pause could hide a sweep that comes slightly too late. It
    // leaves 1 for a closed turn and 0 for any other finding, while -1 means that it did not get
    // to look.
    std::thread watcher([&] {
        while (!rpc::global_state()) std::this_thread::yield();
        auto status = rpc::global_state()->audit().turn_status_and_content("a1");
        // Two checks before the status is read: the query may fail, and it may succeed without
        // finding the turn. Both count as not swept.
        swept_when_visible = status && *status && (*status)->first == "aborted" ? 1 : 0;
    });

    DaemonOptions options;
    options.vault = empty_vault();
    // Puts the slow vendor under the id "fake". Without this hook that id answers by echoing the
    // prompt at once, as the other tests use it, and there would be no turn still running when the
    // stop comes.
    options.adjust_vendors = [](rpc::VendorRegistry& r) { r["fake"] = std::make_shared<testing::SlowVendor>(); };
    // Two handles on one start: DaemonEnd tells whether the daemon's task ended and with which
    // failure, DaemonRun stops what the start set going and tells when that is done.
    auto end = std::make_shared<DaemonEnd>();
    auto run = std::make_shared<DaemonRun>();
    auto task = util::spawn(executor, daemon_task(port, db, end, options, run));
    ASSERT_TRUE(eventually([&] { return !logs.find(util::LogLevel::Info, "VELKOR listening on").empty(); }));
    // A second wait is needed, because the listening line is logged before the port is bound; the
    // test with the taken port relies on that same order.
    ASSERT_TRUE(eventually([&] { return tcp_connects(port); }));
    watcher.join();
    // Read after the join, so the watcher's one write is complete.
    EXPECT_EQ(swept_when_visible.load(), 1);

    std::vector<std::string> lines;
    // Keeps the server's and the bridge's own lines. Lines from other parts of the program may
    // come in between, and the exact comparison below would fail on them.
    for (const auto& r : logs.records())
        if (r.target.rfind("velkor_server", 0) == 0 || r.target == "velkor_gui_bridge") lines.push_back(r.message);
    const std::string sock = (dir.path() / "velkor.sock").string();
    // Compares order and completeness at once: a missing, additional or moved line fails. The
    // store comes before the socket and the socket before the HTTP listener, which other tests use
    // when they take the listening line as a sign that the socket can be reached.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Starting native FFI background daemon...",
                         "Initializing VELKOR daemon server...",
                         "Audit log store initialized at \"" + db + "\"",
                         "VELKOR_DISABLE_MDNS set \u2014 booting without real Bonjour/mDNS I/O",
                         "mDNS disabled \u2014 skipping _velkor._tcp.local. advertisement on port " + std::to_string(port),
                         "Local UDS listener bound at \"" + sock + "\"",
                         "VELKOR listening on http://0.0.0.0:" + std::to_string(port),
                     }));

    // Kept to the end of the test. After the stop global_state() gives null, and the ledger is
    // still read through this pointer; it also serves to tell the restarted daemon's state from
    // this one.
    auto state = rpc::global_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state, rpc::global_state());
    std::vector<std::string> ids;
    for (const auto& [id, vendor] : state->vendors()) ids.push_back(id);
    // The whole registry in the order it is walked, so a new vendor has to be added here at its
    // sorted place.
    EXPECT_EQ(ids, (std::vector<std::string>{"antigravity", "claude-cli", "deepseek", "dexlan", "fake", "rookwell"}));
    EXPECT_EQ(state->secrets().size(), 0u);
    // The text comes from the checkpoint: the sweep closed the turn and made what had been saved
    // so far its content.
    EXPECT_EQ(state->audit().turn_status_and_content("a1").value(),
              (std::pair<std::string, std::string>{"aborted", "half an answer"}));
    // The test added no connector, so the one found here is what a new ledger starts with.
    const auto connectors = state->audit().connectors_list().value();
    ASSERT_EQ(connectors.size(), 1u);
    EXPECT_EQ(connectors[0]["base_url"], "http://127.0.0.1:8787");

    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky. A socket with mode 0140600 gives 0600: the owner may connect, group and others
    // may not.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        LineClient client(sock);
        // The name is a real method with one letter more, so a match by prefix would show up here.
        // The string id must come back as a string.
        client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribeX","params":{},"id":"q"})" "\n");
        EXPECT_EQ(client.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":"q","jsonrpc":"2.0"})");
    }
    // rfind() with position 0 looks only at the start, so this asks whether the answer begins with
    // the 404 line. It also shows that HTTP requests are answered, beyond the port being open.
    EXPECT_EQ(http_get(port).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // An id of an unusual type, here an array, is given back unchanged. The request after it has
    // no id at all and is answered as a parse error with a null id.
    EXPECT_EQ(dispatch_rpc_blocking(R"({"jsonrpc":"2.0","method":"nope","params":{},"id":[1]})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":[1],"jsonrpc":"2.0"})");
    EXPECT_EQ(dispatch_rpc_blocking(R"({"jsonrpc":"2.0","method":"nope","params":{}})"),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");

    // A second start in the same process fails at publication; the first keeps serving.
    auto second_end = std::make_shared<DaemonEnd>();
    // Same ledger, another port and no DaemonRun, so its outcome shows only in second_end and the
    // log. A second process is turned away at the data folder; inside one process the start gets
    // as far as publication.
    auto second = util::spawn(executor, daemon_task(testing::free_tcp_port(), db, second_end, options));
    ASSERT_TRUE(eventually([&] { return second_end->ended(); }));
    EXPECT_EQ(second_end->failure(), "SERVER_STATE already set");
    EXPECT_EQ(logs.find(util::LogLevel::Error, "FFI daemon server crashed: SERVER_STATE already set").size(), 1u);
    EXPECT_EQ(rpc::global_state(), state);
    // The old turn was not swept a second time.
    EXPECT_EQ(state->audit().events_after(0, 100).value().size(), 1u);

    // A live turn and a subscriber when the stop comes.
    LineClient follower(sock);
    follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":1})" "\n");
    // Waits for the confirmation before the turn is sent, so the follower is subscribed when the
    // first event is made.
    ASSERT_EQ(follower.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
    LineClient caller(sock);
    caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"k","prompt":"go"},"id":2})" "\n");
    // A missing reply becomes an empty object, which the next check reports as a failure, where
    // parsing nothing would throw.
    const Json ack = Json::parse(caller.read_line().value_or("{}"));
    ASSERT_TRUE(ack.contains("result")) << ack.dump();
    const std::string turn_id = ack["result"]["turn_id"];
    // Waits until part of the answer is stored, so that the stop meets a turn with text to keep. A
    // failed read counts as no checkpoint yet and is tried again.
    ASSERT_TRUE(eventually([&] { return state->audit().get_turn_checkpoint(turn_id).value_or(std::nullopt).has_value(); }));

    // The stop ends everything the start set going.
    EXPECT_FALSE(end->ended());
    // Both calls are needed: stop() ends what the start left running, abort() ends the daemon's
    // own task. The effect is not there yet when they return, so the checks below wait for the
    // finished task as well as for the stopped run.
    run->stop();
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.is_finished() && run->stopped(); }));
    EXPECT_EQ(rpc::global_state(), nullptr);
    EXPECT_FALSE(tcp_connects(port));
    // The socket file must go too. A file left behind would refuse connections just the same, so
    // the connection test alone would not notice it.
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(unix_connects(sock));
    // Open connections see their end; a request sent on one gets no answer.
    bool answered = false;
    try {
        caller.send(R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":3})" "\n");
        // At the end of the connection read_line() gives nothing, which leaves answered false. A
        // failing write jumps past this line with the same result.
        answered = caller.read_line().has_value();
    } catch (const std::exception&) {  // the write itself may fail: the connection is shut
    }
    EXPECT_FALSE(answered);
    // Reads away the events that were already on their way, until the connection ends. The test
    // gets past this loop because the stop closed the subscriber's connection.
    while (follower.read_line()) {
    }
    EXPECT_EQ(dispatch_rpc_blocking(R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":4})"),
              R"({"error":{"code":-32000,"message":"Server state not initialized"},"id":null,"jsonrpc":"2.0"})");
    // The live turn ended once, keeping what it had streamed.
    const auto ended = state->audit().turn_status_and_content(turn_id).value();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->first, "aborted");
    EXPECT_EQ(ended->second.rfind("chunk ", 0), 0u);
    // Counts the TurnAborted events of the live turn alone; the one for a1 has another turn id. It
    // reads the ledger afresh on every call, so it is used again after the restart to see whether
    // the boot sweep added one.
    auto aborted_events = [&] {
        int n = 0;
        const auto rows = state->audit().events_after(0, 1000).value();
        for (const auto& row : rows)
            if (Json::parse(row.payload)["kind"] == "TurnAborted" && Json::parse(row.payload)["turn_id"] == turn_id) ++n;
        return n;
    };
    EXPECT_EQ(aborted_events(), 1);

    // A start after the stop comes back on a fresh state: socket, HTTP and in-process requests.
    auto second_run = std::make_shared<DaemonRun>();
    auto restarted_end = std::make_shared<DaemonEnd>();
    const std::uint16_t port2 = testing::free_tcp_port();
    auto restarted = util::spawn(executor, daemon_task(port2, db, restarted_end, options, second_run));
    ASSERT_TRUE(eventually([&] { return tcp_connects(port2); }));
    // Taken once the port answers: publication comes before the HTTP listener, so the state must
    // be there by now.
    auto fresh = rpc::global_state();
    ASSERT_NE(fresh, nullptr);
    // The test still holds the old state, so a different pointer means a newly made one and not
    // the old one published again.
    EXPECT_NE(fresh, state);
    {
        LineClient client(sock);
        client.send(R"({"jsonrpc":"2.0","method":"nope","params":{},"id":5})" "\n");
        EXPECT_EQ(client.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":5,"jsonrpc":"2.0"})");
    }
    // Still the one crash from the refused start: the stop withdrew the published state, or this
    // start would have failed at publication too.
    EXPECT_EQ(logs.find(util::LogLevel::Error, "FFI daemon server crashed: SERVER_STATE already set").size(), 1u);
    EXPECT_EQ(aborted_events(), 1);  // the boot sweep found nothing left streaming
    second_run->stop();
    restarted.abort();
    ASSERT_TRUE(eventually([&] { return restarted.is_finished() && second_run->stopped(); }));
    EXPECT_EQ(rpc::global_state(), nullptr);
    EXPECT_FALSE(unix_connects(sock));
}

// Declared ahead because a slot test uses it before its definition, which stands among the tests
// with child processes.
std::vector<std::string> kinds_until(LineClient& client, const std::string& last_kind, std::vector<Json>* events);

// A keyring slow to answer (waiting for an unlock) holds up neither the start nor the masking of
// what it holds: the daemon serves before the keyring answers, the vault's files are masked at
// once, and an event made meanwhile waits for the keyring's tokens rather than pass with them.
TEST(DaemonStartUp, AKeyringSlowToAnswerHoldsUpNeitherTheStartNorItsTokensMasking) {
    ShortTempDir dir;
    ScopedEnv data_dir("VELKOR_DATA_DIR", dir.path().string());
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv mdns("VELKOR_DISABLE_MDNS", "");
    const std::string db = (dir.path() / "ledger.db").string();
    std::promise<void> unlock;
    // A shared future can be copied along with the callable that holds it, and can be waited on
    // more than once. A plain future allows neither.
    std::shared_future<void> unlocked = unlock.get_future().share();
    std::atomic<bool> keyring_answered{false};
    DaemonOptions options;
    options.vault = empty_vault();
    options.vault->tokens_in_files = [] { return std::vector<std::string>{"file-held-token-123"}; };
    // Stands for a keyring waiting for its user: the call blocks until the test sets the promise.
    // It writes to a local variable by reference, so the keyring has to be answered before the
    // test returns, on the failing way out as well.
    options.vault->tokens_in_keyring = [unlocked, &keyring_answered] {
        unlocked.wait();
        keyring_answered = true;
        return std::vector<std::string>{"keyring-held-token-456"};
    };
    util::LogCapture logs;
    const std::uint16_t port = testing::free_tcp_port();
    auto end = std::make_shared<DaemonEnd>();
    auto run = std::make_shared<DaemonRun>();
    auto task = util::spawn(process_executor(), daemon_task(port, db, end, options, run));
    bool unlocked_once = false;
    // Setting a promise twice throws, so the flag lets this be called again without harm.
    auto answer_keyring = [&] {
        if (!unlocked_once) unlock.set_value();
        unlocked_once = true;
    };

    // The promise is still unset here. A start that waited for the keyring could not get this far,
    // and the wait would run out.
    const bool served = eventually([&] { return tcp_connects(port) && rpc::global_state() != nullptr; });
    EXPECT_TRUE(served);
    EXPECT_FALSE(keyring_answered.load());
    auto state = rpc::global_state();
    // The order matters on this way out: the keyring is answered first, because a start still
    // blocked in it could not react to the stop.
    if (!served || !state) {
        answer_keyring();
        run->stop();
        task.abort();
        FAIL() << "the start waited for the keyring";
    }
    // The token list knows that it is incomplete. This is the state in which events have to wait.
    EXPECT_TRUE(state->secrets().filling());

    std::string reply;
    // The request runs in its own thread because it may block until the keyring answers, and that
    // answer is given by this thread. The reply is read after the join.
    std::thread sender([&] {
        reply = dispatch_rpc_blocking(
            R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"c","prompt":"file-held-token-123 keyring-held-token-456"},"id":1})");
    });
    // The turn's first event waits for the keyring meanwhile.
    std::this_thread::sleep_for(100ms);
    // An event stored by now would have been written without the keyring's tokens being known. The
    // short pause cannot cause a false failure: a sender that is slow to start leaves the ledger
    // empty as well.
    EXPECT_EQ(state->audit().events_after(0, 100).value().size(), 0u);
    // Has to come before the join, or sender and test would wait for each other.
    answer_keyring();
    sender.join();
    EXPECT_NE(reply.find("\"ack\""), std::string::npos) << reply;
    // The acknowledgement leaves before the turn is over, so the end of the turn is waited for
    // separately. A failed read counts as no rows yet.
    EXPECT_TRUE(eventually([&] {
        const auto rows = state->audit().events_after(0, 100).value_or(std::vector<audit::HarnessEventRow>{});
        return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.kind == "TurnCompleted"; });
    }));
    const auto rows = state->audit().events_after(0, 100).value();
    for (const auto& row : rows) {
        // Both tokens contain "held-token", so one search covers the one from the files and the
        // one from the keyring.
        EXPECT_EQ(row.payload.find("held-token"), std::string::npos) << row.payload;
        if (row.kind == "TurnCompleted") {
            // The vendor echoes the prompt, so the finished turn must show both tokens replaced.
            // This keeps the check above from passing merely because the text was missing.
            EXPECT_NE(row.payload.find("***MASKED*** ***MASKED***"), std::string::npos);
        }
    }
    EXPECT_TRUE(logs.find(util::LogLevel::Error, "").empty());

    run->stop();
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.is_finished() && run->stopped(); }));
    EXPECT_EQ(rpc::global_state(), nullptr);
}

// Walks one slot through its states: Empty, Ended after a start that fails, Ended again after a
// second try, and Empty after the stop. An ended run stays in the slot until then, so that its
// failure can be asked for.
TEST(DaemonSlotTest, StartStopAndAnEndWithFailureIsObservable) {
    ShortTempDir dir;
    ScopedEnv data_dir("VELKOR_DATA_DIR", dir.path().string());
    ScopedEnv home("HOME", dir.path().string());
    boost::asio::thread_pool pool(2);
    DaemonOptions options;
    options.vault = empty_vault();
    DaemonSlot slot(pool.get_executor(), options);
    util::LogCapture logs;
    EXPECT_EQ(slot.status().state, DaemonRunState::Empty);
    // With nothing in the slot stop() answers false; the stop at the end of the test answers true
    // although the run had already failed.
    EXPECT_FALSE(slot.stop());

    // The ledger cannot be opened (its folder is a regular file): start-up fails before it
    // publishes anything, and the slot can tell.
    const auto blocked = dir.path() / "file";
    // A regular file where a folder is needed blocks the ledger for root too, which missing
    // permissions would not do.
    std::ofstream(blocked) << "x";
    // True means that a run was set going, not that it succeeded. The failure comes later and
    // shows in status().
    EXPECT_TRUE(slot.start(testing::free_tcp_port(), (blocked / "audit.db").string()));
    ASSERT_TRUE(eventually([&] { return slot.status().state == DaemonRunState::Ended; }));
    const auto failure = slot.status().failure;
    ASSERT_TRUE(failure.has_value());
    // Compares the beginning only, because the message goes on with the path of the temporary
    // folder.
    EXPECT_EQ(failure->rfind("Failed to open SQLite database at ", 0), 0u) << *failure;
    EXPECT_EQ(logs.find(util::LogLevel::Error, "FFI daemon server crashed: Failed to open SQLite database").size(), 1u);

    // A failed start-up left nothing running: a start tries again, with the same outcome while
    // the cause is there.
    EXPECT_TRUE(slot.start(testing::free_tcp_port(), (blocked / "audit.db").string()));
    // The second log line is waited for before the state, because the state alone could still be
    // the Ended of the first try.
    ASSERT_TRUE(eventually([&] {
        return logs.find(util::LogLevel::Error, "FFI daemon server crashed: Failed to open SQLite database").size() == 2u;
    }));
    ASSERT_TRUE(eventually([&] { return slot.status().state == DaemonRunState::Ended; }));
    EXPECT_TRUE(logs.find(util::LogLevel::Warn, "VELKOR daemon already running").empty());
    // An ended run still fills the slot, so occupied() does not mean running. stop() is what
    // empties it.
    EXPECT_TRUE(slot.occupied());
    EXPECT_TRUE(slot.stop());
    EXPECT_FALSE(slot.occupied());
    EXPECT_EQ(slot.status().state, DaemonRunState::Empty);
    // Returns once the pool has no work left, so a task that outlived the stop would make the test
    // hang here.
    pool.join();
}

// Quitting the application while an agent's turn runs and a client follows the bus: the stop
// ends the turn, the agent, the connections and the daemon's tasks, and none of that is an error
// in the log.
TEST(DaemonSlotTest, AQuitWhileAnAgentWorksLogsNothingAtErrorLevel) {
    ShortTempDir dir;
    ScopedEnv data_dir("VELKOR_DATA_DIR", dir.path().string());
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv mdns("VELKOR_DISABLE_MDNS", "");
    const auto agent = dir.path() / "claude";
    // The agent reports one piece of text and then turns into a long sleep. With exec no child is
    // made: the process the daemon started is itself the one that sleeps, and it is still running
    // when the stop comes.
    std::ofstream(agent) << "#!/bin/sh\necho '{\"text\":\"working\"}'\nexec sleep 1000\n";
    ::chmod(agent.c_str(), 0755);
    util::LogCapture logs;
    {
        // The pool and the slot end with this block while the log capture goes on, so lines
        // written during their teardown are checked too.
        boost::asio::thread_pool pool(4);
        DaemonOptions options;
        options.vault = empty_vault();
        options.adjust_vendors = [agent](rpc::VendorRegistry& r) {
            // Takes the place of the usual vendor under this id and runs the script by its full
            // path, so no installed program is used.
            r["claude-cli"] = std::make_shared<vendors::ClaudeCLIVendor>(agent);
        };
        DaemonSlot slot(pool.get_executor(), options);
        ASSERT_TRUE(slot.start(testing::free_tcp_port(), (dir.path() / "audit.db").string()));
        // The socket is bound before this line is logged, so the clients below can connect
        // straight away.
        ASSERT_TRUE(eventually([&] { return !logs.find(util::LogLevel::Info, "VELKOR listening on").empty(); }));
        const auto sock = dir.path() / "velkor.sock";
        LineClient follower(sock);
        follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":1})" "\n");
        ASSERT_EQ(follower.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
        LineClient caller(sock);
        caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"claude-cli","conversation_id":"c","prompt":"go"},"id":2})" "\n");
        const auto reply = caller.read_line();
        ASSERT_TRUE(reply && reply->find("\"ack\"") != std::string::npos) << reply.value_or("");
        (void)kinds_until(follower, "TextDelta", nullptr);

        EXPECT_TRUE(slot.stop());
        // Each round takes one line, so events still waiting are used up first. The condition
        // holds when the stream has ended.
        ASSERT_TRUE(eventually([&] { return !follower.read_line().has_value(); }));
        pool.join();  // every task the daemon started has ended
    }
    const auto errors = logs.find(util::LogLevel::Error, "");
    // The text after the check is put together only when the check fails, that is when the list
    // has a first element to show.
    EXPECT_TRUE(errors.empty()) << errors.front().target << ": " << errors.front().message;
}

// Runs daemons as child processes, for cases that end or kill them. Each test gets a fixture and a
// temporary folder of its own; hosts started within one test share that folder, which is how a
// second start or a restart finds what the first one left.
class DaemonHostTest : public ::testing::Test {
protected:
    // The short form: whatever data folder is given, the ledger is audit.db in the test's own
    // folder, where the tests look for it with ledger_text().
    std::unique_ptr<HostProcess> start(const std::filesystem::path& data_dir, std::uint16_t port,
                                       const std::string& name, bool slow = false,
                                       const std::optional<std::string>& vault_token = std::nullopt) {
        return start_with(data_dir, dir_.path() / "audit.db", port, name, slow ? "--slow" : "", false, vault_token);
    }
    // `as_nobody`: the host runs as the unprivileged user when this test runs as root (root may
    // write any folder).
    std::unique_ptr<HostProcess> start_with(const std::filesystem::path& data_dir, const std::filesystem::path& db,
                                            std::uint16_t port, const std::string& name, const std::string& flag,
                                            bool as_nobody,
                                            const std::optional<std::string>& vault_token = std::nullopt) {
        std::vector<std::string> args{std::to_string(port), db.string()};
        // An empty flag is left out altogether, as an empty string would still reach the host as
        // an argument.
        if (!flag.empty()) args.push_back(flag);
        std::string program = VELKOR_DAEMON_HOST;
        if (as_nobody && ::geteuid() == 0) {
            // Puts the switches and the host's path in front of the port and the ledger, so
            // setpriv drops its rights and then runs the host with its usual arguments. The path
            // has to go into the list before the next line overwrites program.
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        std::map<std::string, std::string> env{{"VELKOR_DATA_DIR", data_dir.string()},
                                               {"HOME", dir_.path().string()},
                                               {"VELKOR_DISABLE_MDNS", "1"}};
        if (vault_token) env["VELKOR_HOST_VAULT_TOKEN"] = *vault_token;
        // insert() keeps entries that exist, so extra_env_ can add variables but cannot replace
        // the ones set above.
        env.insert(extra_env_.begin(), extra_env_.end());
        // The output goes to a file named after the host. Two hosts in one test need different
        // names, or the output of one could be taken for the other's.
        return std::make_unique<HostProcess>(program, args, env, dir_.path() / (name + ".out"));
    }
    ShortTempDir dir_;
    std::map<std::string, std::string> extra_env_;  // more variables for the hosts started
};

// A file that does not exist gives an empty string, which the caller takes to mean that there was
// nothing to lose.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(DaemonHostTest, AStartUpThatCannotUseItsDataFolderSaysWhyAndLosesNothing) {
    struct Case {
        const char* name;
        // Arranges the data folder; returns what the crash line must say.
        std::function<std::string(const std::filesystem::path& data)> arrange;
        bool as_nobody = false;
    };
    const std::string garbage(3000, 'g');
    const std::vector<Case> cases{
        {"garbage ledger",
         [&](const std::filesystem::path& data) {
             // SQLite does not read a file when it opens it, so the garbage is noticed at the
             // first statement. That is why the expected message speaks of creating a table and
             // not of opening the ledger.
             std::ofstream(data / "audit.db", std::ios::binary) << garbage;
             return std::string("Failed to create schema_version table: file is not a database");
         }},
        {"read-only data folder",
         [&](const std::filesystem::path& data) {
             ::chmod(dir_.path().c_str(), 0755);
             ::chmod(data.c_str(), 0555);
             // The test's folder is opened for reading and passing through so that the
             // unprivileged host can reach the data folder, which has lost its write permission.
             // The start then fails at the lock, before the ledger or the socket.
             return "Failed to lock the data folder \"" + data.string() + "\": the folder is read-only (Permission denied)";
         },
         true},
        {"directory at the socket path",
         [&](const std::filesystem::path& data) {
             std::filesystem::create_directories(data / "velkor.sock");
             return std::string("io error binding local socket: Is a directory");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case, 0 to 2, names its folder and its output file. The subtraction
        // works because c refers to the element in the vector and is not a copy.
        const auto data = dir_.path() / std::to_string(&c - cases.data());
        std::filesystem::create_directories(data);
        const std::string expected = c.arrange(data);
        // Read before the host starts, for the comparison after the crash. Only the garbage case
        // has a ledger at this point.
        const std::string before = file_bytes(data / "audit.db");
        auto host = start_with(data, data / "audit.db", testing::free_tcp_port(), std::to_string(&c - cases.data()), "",
                               c.as_nobody);
        ASSERT_TRUE(host->wait_for_output("daemon ended: "));
        const std::string out = host->output();
        EXPECT_NE(out.find("FFI daemon server crashed: "), std::string::npos) << out;
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        EXPECT_EQ(out.find("VELKOR listening on"), std::string::npos) << out;
        // The other two cases begin without a ledger, so for them there is nothing to compare.
        if (!before.empty()) {
            EXPECT_TRUE(file_bytes(data / "audit.db") == before);  // nothing stored was lost
        }
        ::chmod(data.c_str(), 0700);
    }
}

TEST_F(DaemonHostTest, PortTakenEndsStartUpAfterTheListeningLineAndTheSocketStillServes) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The address stays at zero, which means all interfaces and a port of the kernel's choice. The
    // daemon binds all interfaces as well, so the two are bound to collide.
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname() has replaced the requested port 0 by the one the kernel gave, still in network
    // byte order.
    const std::uint16_t port = ntohs(address.sin_port);

    auto host = start(dir_.path(), port, "a");
    ASSERT_TRUE(host->wait_for_output("daemon ended: "));
    const std::string out = host->output();
    const auto listening = out.find("VELKOR listening on http://0.0.0.0:" + std::to_string(port));
    const auto crashed = out.find("FFI daemon server crashed: Address already in use");
    ASSERT_NE(listening, std::string::npos) << out;
    ASSERT_NE(crashed, std::string::npos) << out;
    EXPECT_LT(listening, crashed);
    // The host process lives on after its daemon task has ended, and nobody stopped the run. The
    // local socket was bound before the HTTP listener failed, so it goes on answering.
    LineClient client(dir_.path() / "velkor.sock");
    client.send(R"({"jsonrpc":"2.0","method":"nope","params":{},"id":1})" "\n");
    EXPECT_EQ(client.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
    ::close(blocker);
}

TEST_F(DaemonHostTest, SocketPathTooLongIsFatal) {
    // The name is a valid folder name of 100 bytes, but with two separators and the 11 bytes of
    // "velkor.sock" the path has 113 bytes even before the temporary folder is counted. Linux has
    // room for 108 in a local socket address.
    auto data_dir = dir_.path() / std::string(100, 'd');
    auto host = start(data_dir, testing::free_tcp_port(), "long");
    ASSERT_TRUE(host->wait_for_output("daemon ended: "));
    const std::string out = host->output();
    const auto path = (data_dir / "velkor.sock").string();
    // The length is worked out from the path, since the temporary folder's name varies. The
    // comparison ends before the limit itself, which depends on the platform.
    EXPECT_NE(out.find("FFI daemon server crashed: socket path " + path + " is " + std::to_string(path.size()) +
                       " bytes \u2014 exceeds the"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("VELKOR listening on"), std::string::npos);
}

// One text column of the first row of a query on the ledger file (read by a connection of its own
// while the daemon runs); nothing when no row answers.
std::optional<std::string> ledger_text(const std::filesystem::path& db, const std::string& sql) {
    auto connection = util::sqlite::Connection::open(db.string());
    if (!connection) return std::nullopt;
    auto statement = connection->prepare(sql);
    if (!statement) return std::nullopt;
    auto row = statement->step();
    // The first test is for a failed step, the second for a query that is finished without a row.
    if (!row || !*row) return std::nullopt;
    auto text = statement->optional_text(0);
    // A NULL column becomes an empty string, which callers can tell from no row at all.
    // group_concat() over no rows gives such a NULL, while a plain SELECT without a match gives
    // nothing.
    return text && *text ? **text : std::string();
}

// The whole checkpoint of a turn as the ledger file holds it: its row's text, then the text of
// each part appended after it.
std::string checkpoint_sql(const std::string& turn_id) {
    // A turn without parts makes the inner query NULL, and joining NULL to text would lose the
    // first piece as well; COALESCE prevents that. The inner ORDER BY sets the sequence: "chunk "
    // in the row with two more parts gives "chunk chunk chunk ".
    return "SELECT partial_text || COALESCE((SELECT group_concat(partial_text, '') FROM (SELECT partial_text FROM "
           "turn_checkpoint_parts WHERE turn_id = '" + turn_id + "' ORDER BY part)), '') FROM turn_checkpoints "
           "WHERE turn_id = '" + turn_id + "'";
}

TEST_F(DaemonHostTest, ASecondDaemonOnTheSameDataFolderTouchesNothing) {
    const auto db = dir_.path() / "audit.db";
    auto first = start(dir_.path(), testing::free_tcp_port(), "first", true);
    ASSERT_TRUE(first->wait_for_output("VELKOR listening on"));
    // The first daemon streams an answer that never ends.
    LineClient caller(dir_.path() / "velkor.sock");
    caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"k","prompt":"go"},"id":1})" "\n");
    const auto reply = caller.read_line();
    ASSERT_TRUE(reply.has_value());
    const std::string turn_id = Json::parse(*reply)["result"]["turn_id"];
    const std::string checkpoint = checkpoint_sql(turn_id);
    // Twelve bytes are two pieces of "chunk ", so the turn is clearly under way before the second
    // daemon starts.
    ASSERT_TRUE(eventually([&] { return ledger_text(db, checkpoint).value_or("").size() >= 12; }));
    const auto events_before = ledger_text(db, "SELECT count(*) FROM harness_events");

    // It has a port of its own, so the shared data folder is the only thing that can turn it away.
    auto second = start(dir_.path(), testing::free_tcp_port(), "second");
    ASSERT_TRUE(second->wait_for_output("daemon ended: "));
    const std::string out = second->output();
    EXPECT_NE(out.find("FFI daemon server crashed: VELKOR is already running: the data folder \"" + dir_.path().string() +
                       "\" is in use by process " + std::to_string(first->pid())),
              std::string::npos)
        << out;
    // It stopped before the ledger: no store, no sweep, no trigger loop.
    EXPECT_EQ(out.find("Audit log store initialized"), std::string::npos) << out;
    // A boot sweep by the second daemon would have changed this to aborted, with an event that the
    // next check would count.
    EXPECT_EQ(ledger_text(db, "SELECT status FROM conversation_turns WHERE turn_id = '" + turn_id + "'"), "streaming");
    EXPECT_EQ(ledger_text(db, "SELECT count(*) FROM harness_events"), events_before);

    // The first keeps streaming and serving.
    const auto seen = ledger_text(db, checkpoint).value_or("");
    // An unchanged status does not show that the turn is alive. Growing text does.
    ASSERT_TRUE(eventually([&] { return ledger_text(db, checkpoint).value_or("").size() > seen.size(); }));
    LineClient client(dir_.path() / "velkor.sock");
    client.send(R"({"jsonrpc":"2.0","method":"nope","params":{},"id":2})" "\n");
    EXPECT_EQ(client.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})");
}

std::vector<std::string> kinds_until(LineClient& client, const std::string& last_kind, std::vector<Json>* events) {
    std::vector<std::string> kinds;
    // Ends after the wanted kind, which is included in the result, or at the end of the stream.
    // Lines after it stay unread for the next call. The reply to the subscription must have been
    // read before, because it has no kind.
    while (auto line = client.read_line()) {
        Json event = Json::parse(*line);
        kinds.push_back(event["kind"].get<std::string>());
        // The status is added to the returned name only. The comparison below uses the bare kind,
        // so callers wait for "WireAppended" but find "WireAppended:" and a status in the list.
        if (event["kind"] == "WireAppended") kinds.back() += ":" + event["entry"]["status"].get<std::string>();
        if (events) events->push_back(event);
        if (event["kind"] == last_kind) break;
    }
    // A read that gave up at the safety time-out is not an end of stream: say which it was.
    if (client.timed_out()) ADD_FAILURE() << "no " << last_kind << " within the follower's time-out";
    return kinds;
}

TEST_F(DaemonHostTest, SubscriberSeesTheEventsOfASendAroundItsReply) {
    auto host = start(dir_.path(), testing::free_tcp_port(), "send");
    ASSERT_TRUE(host->wait_for_output("VELKOR listening on"));
    const auto sock = dir_.path() / "velkor.sock";
    LineClient follower(sock);
    follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":1})" "\n");
    ASSERT_EQ(follower.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");

    LineClient caller(sock);
    caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"conv","prompt":"hello"},"id":9})" "\n");
    const auto reply = caller.read_line();
    ASSERT_TRUE(reply.has_value());
    const Json parsed = Json::parse(*reply);
    ASSERT_TRUE(parsed.contains("result")) << *reply;
    const std::string turn_id = parsed["result"]["turn_id"];
    // The whole line is compared, so the order of the keys and the absence of other fields are
    // part of the check.
    EXPECT_EQ(*reply, R"({"id":9,"jsonrpc":"2.0","result":{"turn_id":")" + turn_id + R"(","type":"ack"}})");
    // The new track's announcement is stored (and broadcast) before the reply leaves.
    EXPECT_EQ(ledger_text(dir_.path() / "audit.db", "SELECT kind FROM harness_events WHERE kind = 'TrackChanged'"),
              "TrackChanged");

    std::vector<Json> events;
    // The events are read in three stretches: the track's announcement up to the first
    // WireAppended, the turn from its start to its completion, and the WireAppended that follows.
    // Events are collected from the second stretch on.
    auto kinds = kinds_until(follower, "WireAppended", nullptr);
    EXPECT_EQ(kinds.front(), "TrackChanged");
    kinds = kinds_until(follower, "TurnCompleted", &events);
    const auto rest = kinds_until(follower, "WireAppended", &events);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], "TurnStarted");
    EXPECT_EQ(kinds.back(), "TurnCompleted");
    // Skips the first and the last entry, which are checked by name. With five kinds it looks at
    // positions 1 to 3.
    for (std::size_t i = 1; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "TextDelta");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].rfind("WireAppended:", 0), 0u);
    for (const auto& event : events) {
        // The sequence number is a column of the ledger and is not sent to subscribers.
        EXPECT_FALSE(event.contains("event_seq"));
        if (event.contains("turn_id")) {
            EXPECT_EQ(event["turn_id"], turn_id);
        }
    }
    // The collection began with the same stretch as kinds, so both have the same positions and the
    // last kind is the completed turn. The WireAppended read afterwards stands behind it.
    const Json& completed = events[kinds.size() - 1];
    EXPECT_EQ(completed["content"], "[sandbox echo, no vendor key used] hello");
}

// Tokens stored in one run are masked from the first event of the next one, whatever their ids
// and whether or not anything loaded them yet: a token under an id that no vendor has and a
// connector's token, both echoed back by an answer. Runs against the vault's file fallback, and
// under the Secret Service wrapper against a real keyring too.
TEST_F(DaemonHostTest, EveryTokenInTheVaultIsMaskedFromTheFirstEventAfterARestart) {
    // The hosts use the real vault code, and XDG_DATA_HOME keeps its files inside the temporary
    // folder.
    extra_env_ = {{"VELKOR_HOST_REAL_VAULT", "1"}, {"XDG_DATA_HOME", (dir_.path() / "xdg").string()}};
    const bool keyring = std::getenv("VELKOR_TEST_SECRET_SERVICE") != nullptr;
    // Fresh texts each run: a shared keyring keeps what earlier runs stored.
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(std::time(nullptr));
    const std::string custom_token = "tok-custom-" + suffix;
    const std::string connector_token = "ghp-connector-" + suffix;
    const auto sock = dir_.path() / "velkor.sock";
    {
        auto first = start(dir_.path(), testing::free_tcp_port(), "first");
        ASSERT_TRUE(first->wait_for_output("VELKOR listening on"));
        LineClient caller(sock);
        caller.send(R"({"jsonrpc":"2.0","method":"velkor.vault.set","params":{"vendor_id":"my-own-service-)" + suffix +
                    R"(","token":")" + custom_token + R"("},"id":1})" "\n");
        auto reply = caller.read_line();
        ASSERT_TRUE(reply && reply->find("\"accepted\":true") != std::string::npos) << reply.value_or("");
        // Makes sure the token went where this run means to test, so that a keyring run does not
        // pass on the file fallback unnoticed.
        EXPECT_EQ(reply->find(keyring ? "secret_service" : "\"file\"") != std::string::npos, true) << *reply;
        caller.send(R"({"jsonrpc":"2.0","method":"velkor.vault.set","params":{"connector_id":"github","token":")" +
                    connector_token + R"("},"id":2})" "\n");
        reply = caller.read_line();
        ASSERT_TRUE(reply && reply->find("\"accepted\":true") != std::string::npos) << reply.value_or("");
        // The host is killed without a chance to write anything more, so the second one can find
        // only what was stored by the time of the replies.
        first->kill();
    }
    auto second = start(dir_.path(), testing::free_tcp_port(), "second");
    ASSERT_TRUE(second->wait_for_output("VELKOR listening on"));
    LineClient follower(sock);
    follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":1})" "\n");
    ASSERT_EQ(follower.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
    LineClient caller(sock);
    // The vendor echoes the prompt, so each token would appear in the answer as well as in
    // anything that repeats the question.
    caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"conv","prompt":"keys )" +
                custom_token + " and " + connector_token + R"("},"id":9})" "\n");
    const auto reply = caller.read_line();
    ASSERT_TRUE(reply && reply->find("\"ack\"") != std::string::npos) << reply.value_or("");

    std::vector<Json> events;
    kinds_until(follower, "TurnCompleted", &events);
    ASSERT_FALSE(events.empty());
    // Searches the complete text of each event, so a token in any field is found, not just in the
    // content.
    for (const auto& event : events) {
        const std::string text = event.dump();
        EXPECT_EQ(text.find(custom_token), std::string::npos) << text;
        EXPECT_EQ(text.find(connector_token), std::string::npos) << text;
    }
    EXPECT_EQ(events.back()["content"], "[sandbox echo, no vendor key used] keys ***MASKED*** and ***MASKED***");

    const auto db = dir_.path() / "audit.db";
    // LIKE treats only the percent sign and the underscore as wildcards, so the stars stand for
    // themselves. The search further down uses instr(), which has no wildcards.
    EXPECT_EQ(ledger_text(db, "SELECT CAST(count(*) AS TEXT) FROM harness_events WHERE kind = 'TurnCompleted' AND payload LIKE "
                              "'%keys ***MASKED*** and ***MASKED***%'"),
              "1");
    EXPECT_EQ(ledger_text(db, "SELECT CAST(count(*) AS TEXT) FROM harness_events WHERE instr(payload, '" + custom_token +
                                  "') > 0 OR instr(payload, '" + connector_token + "') > 0"),
              "0");
}

// A token stored while the keyring did not answer left the older item in the keyring: the next
// start removes it as soon as the keyring answers, without waiting for the token's first use.
TEST_F(DaemonHostTest, AStartRemovesTheOlderCopyAReplacedTokenLeftInTheKeyring) {
    if (std::getenv("VELKOR_TEST_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "needs a Secret Service (the daemon.secret_service test)";
    extra_env_ = {{"VELKOR_HOST_REAL_VAULT", "1"}, {"XDG_DATA_HOME", (dir_.path() / "xdg").string()}};
    // This process calls the vault directly, so it needs the same folder as the host to see the
    // same files.
    ScopedEnv data("XDG_DATA_HOME", (dir_.path() / "xdg").string());
    ScopedEnv files_only("VELKOR_VAULT_DIR", std::nullopt);
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(std::time(nullptr));
    const std::string vendor = "my-rotated-service-" + suffix;
    // The full name under which the keyring is asked directly below. load_vendor_token() takes the
    // bare vendor id and would not tell which store answered.
    const std::string account = std::string(vault::kVendorAccountPrefix) + vendor;
    ASSERT_TRUE(vault::store_vendor_token(vendor, "tok-leaked-" + suffix));
    {
        // The keyring's session bus is out of reach while the token is replaced.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // Without an address in the environment the session bus is looked for in the runtime
        // folder, so that has to lead nowhere as well. Both variables come back at the end of the
        // block.
        ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_.path() / "no-bus").string());
        auto stored = vault::store_vendor_token(vendor, "tok-rotated-" + suffix);
        ASSERT_TRUE(stored && stored->file);
        // The store reports that it could not remove the earlier copy, which is the situation the
        // next start has to settle.
        ASSERT_FALSE(stored->older_copies_removed);
    }
    // With the bus back, the older item must be found. Otherwise its absence later would prove
    // nothing.
    ASSERT_TRUE(vault::secret_service_read(vault::kVendorService, account));

    auto host = start(dir_.path(), testing::free_tcp_port(), "settle");
    ASSERT_TRUE(host->wait_for_output("VELKOR listening on"));
    // Waited for, because the removal goes on beside the start and may come after the listening
    // line.
    EXPECT_TRUE(eventually([&] { return !vault::secret_service_read(vault::kVendorService, account); }));
    // Only the older copy may go: the token stored last must still be the one that is loaded.
    EXPECT_EQ(vault::load_vendor_token(vendor).value(), "tok-rotated-" + suffix);
}

TEST_F(DaemonHostTest, ADueTriggerOnAnArmedTrackFiresAtStartUp) {
    const auto db = dir_.path() / "audit.db";
    {
        auto store = audit::AuditManager::open(db);
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(store->track_upsert("t", "T", "fake", 0).has_value());
        const auto expiry = util::format_rfc3339(std::chrono::system_clock::now() + 1h);
        // The grant runs for another hour while the trigger's time below is long past, so the
        // trigger is due and allowed when the daemon first looks.
        ASSERT_TRUE(store->grant_rearm("autonomy", "t", "autonomous_dispatch", 1, expiry).has_value());
        ASSERT_TRUE(store->trigger_create("trig", "schedule", "t", "wake up", std::nullopt, "2020-01-01T00:00:00+00:00")
                        .has_value());
    }
    auto host = start(dir_.path(), testing::free_tcp_port(), "trigger");
    ASSERT_TRUE(host->wait_for_output("VELKOR listening on"));
    ASSERT_TRUE(eventually([&] {
        return ledger_text(db, "SELECT status FROM conversation_turns WHERE role = 'assistant'") == "complete";
    }));
    // The origin tells this turn from one that a client sent, which no one did here.
    EXPECT_EQ(ledger_text(db, "SELECT origin FROM conversation_turns WHERE role = 'assistant'"), "trigger");
    EXPECT_EQ(ledger_text(db, "SELECT content FROM conversation_turns WHERE role = 'assistant'"),
              "[sandbox echo, no vendor key used] wake up");
    // The trigger marks itself fired and reports the spent grant once the turn has started: the
    // turn may end before either is written.
    const auto kinds = [&] {
        // The inner query sorts by sequence number before the names are joined, so the text shows
        // the order in which the events were stored. With no such event yet it is empty, and the
        // wait below tries again.
        return ledger_text(db, "SELECT group_concat(kind, ',') FROM (SELECT kind FROM harness_events "
                               "WHERE kind IN ('TriggerFired', 'AutonomyChanged') ORDER BY event_seq)");
    };
    EXPECT_TRUE(eventually([&] { return kinds() == "TriggerFired,AutonomyChanged"; })) << kinds().value_or("(none)");
    EXPECT_EQ(ledger_text(db, "SELECT status FROM triggers WHERE trigger_id = 'trig'"), "done");
}

// With or without a vault token registered for masking, the turn keeps the text as it arrived:
// the sweep stores what the task itself would have stored.
// An agent that answered and exited by itself leaves a job that ignores SIGTERM; the daemon is
// killed outright in the moment after, while that job is still being ended: the job goes too.
TEST_F(DaemonHostTest, AnAgentsJobDoesNotOutliveTheDaemonKilledRightAfterTheAgentExited) {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto job = dir_.path() / "job";
    const auto agent = dir_.path() / "agent";
    {
        std::ofstream script(bin / "claude");
        // The job ignores SIGTERM, and an ignored signal stays ignored through exec, so the sleep
        // cannot be ended that way. Each process id is written to a side file and then renamed, so
        // a reader does not see it half written. The agent's own id comes last: once that file
        // exists, the job's file and both output lines are there.
        script << "#!/bin/sh\n"
               << "( trap '' TERM; exec sleep 1000 ) &\n"
               << "echo $! > '" << job.string() << ".new'; mv '" << job.string() << ".new' '" << job.string() << "'\n"
               << R"(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}}')" "\n"
               << R"(echo '{"type":"result","usage":{"output_tokens":1}}')" "\n"
               << "echo $$ > '" << agent.string() << ".new'; mv '" << agent.string() << ".new' '" << agent.string() << "'\n";
    }
    ::chmod((bin / "claude").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The script's folder comes first so that its "claude" is the one found. The rest of the path
    // stays, since the script needs sleep and mv.
    extra_env_ = {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    auto host = start(dir_.path(), testing::free_tcp_port(), "agent");
    ASSERT_TRUE(host->wait_for_output("VELKOR listening on"));
    {
        LineClient caller(dir_.path() / "velkor.sock");
        caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"claude-cli","conversation_id":"j","prompt":"go"},"id":1})" "\n");
        const auto reply = caller.read_line();
        ASSERT_TRUE(reply.has_value() && reply->find("turn_id") != std::string::npos) << reply.value_or("");
    }
    // A missing or unreadable file leaves 0, which the check on the job's id catches. That matters
    // because kill() with 0 would signal the test's own process group.
    auto pid_in = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(agent); })) << host->output();
    const pid_t agent_pid = pid_in(agent);
    const pid_t job_pid = pid_in(job);
    ASSERT_GT(job_pid, 0);
    ASSERT_TRUE(eventually([&] { return !testing::process_alive(agent_pid); }));
    // Follows directly on the agent's exit, so the daemon has hardly any time to finish ending the
    // job by itself.
    host->kill();
    const bool gone = testing::eventually([&] { return !testing::process_alive(job_pid); }, 3s);
    // On a failure the job is ended here, so that it does not sleep on after the test.
    if (!gone) ::kill(job_pid, SIGKILL);
    EXPECT_TRUE(gone) << "the job outlived the daemon";
}

TEST_F(DaemonHostTest, KilledMidTurnTheNextStartAbortsItOnceKeepingItsCheckpoint) {
    // The second round registers a token that is equal to streamed text, so masking changes what
    // the event shows. The stored turn must be the same in both rounds.
    for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional<std::string>("chunk chunk")}) {
        SCOPED_TRACE(secret ? "with a secret" : "without a secret");
        const auto db = dir_.path() / "audit.db";
        // Both rounds use one folder. The journal files go with the ledger, because SQLite could
        // otherwise apply an old one to the new file.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
        auto host = start(dir_.path(), testing::free_tcp_port(), "slow", true, secret);
        ASSERT_TRUE(host->wait_for_output("VELKOR listening on"));
        std::string turn_id;
        {
            LineClient caller(dir_.path() / "velkor.sock");
            caller.send(R"({"jsonrpc":"2.0","method":"velkor.llm.send","params":{"vendor_id":"fake","conversation_id":"k","prompt":"go"},"id":1})" "\n");
            const auto reply = caller.read_line();
            ASSERT_TRUE(reply.has_value());
            turn_id = Json::parse(*reply)["result"]["turn_id"];
        }
        // Wait for a checkpoint with some text, then kill the daemon in the middle of the stream.
        ASSERT_TRUE(eventually([&] {
            auto text = ledger_text(db, checkpoint_sql(turn_id));
            return text && text->size() >= 12;
        }));
        host->kill();
        // Read again after the kill, as the text may have grown since the wait. Nobody writes now,
        // so this is exactly what the next start will find.
        const auto checkpoint = ledger_text(db, checkpoint_sql(turn_id));
        ASSERT_TRUE(checkpoint.has_value());
        EXPECT_EQ(checkpoint->rfind("chunk chunk ", 0), 0u);
        // Confirms that the killed daemon did not close the turn itself, which leaves the work to
        // the next start.
        EXPECT_EQ(ledger_text(db, "SELECT status FROM conversation_turns WHERE turn_id = '" + turn_id + "'"), "streaming");

        auto restarted = start(dir_.path(), testing::free_tcp_port(), "restarted", false, secret);
        ASSERT_TRUE(restarted->wait_for_output("VELKOR listening on"));
        EXPECT_EQ(ledger_text(db, "SELECT status FROM conversation_turns WHERE turn_id = '" + turn_id + "'"), "aborted");
        // Compared with the unmasked checkpoint: the content keeps the text as it came, also in
        // the round with a token.
        EXPECT_EQ(ledger_text(db, "SELECT content FROM conversation_turns WHERE turn_id = '" + turn_id + "'"), *checkpoint);
        // No row at all is expected here. An empty text would mean that a checkpoint is still
        // there.
        EXPECT_EQ(ledger_text(db, "SELECT turn_id FROM turn_checkpoints"), std::nullopt);
        // The payloads are joined with a bar, so a second TurnAborted would make the text invalid
        // JSON and the parsing below would fail. That is how the test sees that the turn was
        // aborted once.
        const auto aborted = ledger_text(db, "SELECT group_concat(payload, '|') FROM harness_events WHERE kind = 'TurnAborted'");
        ASSERT_TRUE(aborted.has_value());
        // The event shows the text masked, as every event does.
        std::string shown = *checkpoint;
        // Applies the same masking to the expected text. "chunk chunk chunk chunk " with the token
        // "chunk chunk" becomes "***MASKED*** ***MASKED*** ".
        if (secret) events::masking::mask_text(shown, std::vector<std::string>{*secret});
        EXPECT_EQ(Json::parse(*aborted), (Json{{"kind", "TurnAborted"}, {"turn_id", turn_id}, {"partial_text", shown},
                                               {"reason", "daemon restart"}}));
        // SQLite answers with the single row "ok" when it finds no damage, so this also shows that
        // the kill left a sound file.
        EXPECT_EQ(ledger_text(db, "PRAGMA integrity_check"), "ok");
        restarted->kill();
    }
}

}  // namespace
}  // namespace velkor::daemon
