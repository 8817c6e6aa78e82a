// The local socket against a stand-in dispatcher and a real event bus: set-up rules on disk,
// line framing, the subscription and the lag cut-off, with a real client on the Unix socket.

#include "daemon/local_socket.hpp"
#include "socket_client.hpp"

#include "events/harness_event.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace velkor::daemon {
namespace {

using testing::LineClient;
using testing::ShortTempDir;

// Answers "echo" with its params and everything else with "Method not found".
class StandInBackend : public SocketBackend {
public:
    asio::awaitable<Json> dispatch(LocalRequest request) override {
        Json reply = Json::object();
        reply["id"] = request.id;
        reply["jsonrpc"] = "2.0";
        if (request.method == "echo") {
            reply["result"] = request.params;
        } else if (request.method == "hang") {
            // Waits until it is cancelled.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            try {
                co_await timer.async_wait(asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                ++cancelled;
                throw;
            }
        } else if (request.method == "nap") {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            reply["result"] = "rested";
        } else {
            reply["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
        }
        co_return reply;
    }
    events::EventBusReceiver subscribe() override {
        if (before_join) before_join();
        return bus.subscribe();
    }

    events::EventBusSender bus = events::make_event_bus();
    // Runs on the server's thread just before a follower takes its receiver.
    std::function<void()> before_join;
    std::atomic<int> cancelled{0};
};

class LocalSocketTest : public ::testing::Test {
protected:
    LocalSocketTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~LocalSocketTest() override {
        // Closing the bus ends the subscribed connections (they hold the backend, and the bus
        // holds their waits); one pass of the loop lets them finish.
        backend_->bus = events::EventBusSender{};
        asio::post(io_, asio::use_future).get();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::expected<void, LocalSocketError> listen(const std::filesystem::path& path, SocketLimits limits = {},
                                                 std::shared_ptr<LocalSocketControl> control = nullptr) {
        return asio::co_spawn(io_,
                              spawn_local_socket_listener(io_.get_executor(), path, backend_, std::move(limits),
                                                          std::move(control)),
                              asio::use_future)
            .get();
    }

    std::filesystem::path sock() const { return dir_.path() / "velkor.sock"; }

    ShortTempDir dir_;
    std::shared_ptr<StandInBackend> backend_ = std::make_shared<StandInBackend>();
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

TEST_F(LocalSocketTest, PathLengthLimitIs103Bytes) {
    const std::string base = dir_.path().string() + "/";
    const auto path_of = [&](std::size_t length) { return base + std::string(length - base.size(), 'a'); };
    ASSERT_TRUE(listen(path_of(103)).has_value());

    const auto too_long = listen(path_of(104));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind, LocalSocketError::Kind::PathTooLong);
    EXPECT_EQ(too_long.error().length, 104u);
    EXPECT_NE(too_long.error().display().find(" is 104 bytes \u2014 exceeds the"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path_of(104)));

    // Bytes, not characters: 52 two-byte characters make a path over the limit.
    std::string wide = base;
    while (wide.size() + 2 <= 104) wide += "\u00e9";
    if (wide.size() < 104) wide += "a";
    const auto multibyte = listen(wide);
    ASSERT_FALSE(multibyte.has_value());
    EXPECT_EQ(multibyte.error().length, 104u);
}

TEST_F(LocalSocketTest, SocketFileIsOwnerOnlyFromItsCreation) {
    const mode_t old_mask = ::umask(0);
    auto fd = bind_owner_only(sock());
    ::umask(old_mask);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(sock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(*fd);

    ASSERT_TRUE(listen(dir_.path() / "b.sock").has_value());
    ASSERT_EQ(::stat((dir_.path() / "b.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LocalSocketTest, StaleEntriesAreReplacedAndALiveSocketIsRefused) {
    {  // a socket file nobody listens on
        auto fd = bind_owner_only(sock());
        ASSERT_TRUE(fd.has_value());
        ::close(*fd);
    }
    util::LogCapture logs;
    ASSERT_TRUE(listen(sock()).has_value());
    EXPECT_EQ(logs.find(util::LogLevel::Info, "Local UDS listener bound at \"" + sock().string() + "\"").size(), 1u);

    // A second set-up while the first one serves is refused and leaves the socket alone.
    const auto second = listen(sock());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LocalSocketError::Kind::DaemonAlreadyRunning);
    EXPECT_EQ(second.error().display(), "daemon already running at " + sock().string());
    LineClient client(sock());
    client.send(R"({"jsonrpc":"2.0","method":"echo","params":1,"id":1})" "\n");
    EXPECT_EQ(client.read_line(), R"({"id":1,"jsonrpc":"2.0","result":1})");

    // A regular file is treated as stale; a directory cannot be removed.
    const auto file = dir_.path() / "file.sock";
    std::ofstream(file) << "x";
    EXPECT_TRUE(listen(file).has_value());
    const auto folder = dir_.path() / "dir.sock";
    std::filesystem::create_directory(folder);
    const auto refused = listen(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, LocalSocketError::Kind::Io);
    EXPECT_EQ(refused.error().display().rfind("io error binding local socket: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // A missing parent folder is created.
    EXPECT_TRUE(listen(dir_.path() / "x" / "y" / "s.sock").has_value());
}

struct FramingCase {
    const char* name;
    std::string input;                 // bytes the client writes (then it closes its side)
    std::vector<std::string> replies;  // every line the server answers, in order
};

TEST_F(LocalSocketTest, FramingRules) {
    ASSERT_TRUE(listen(sock()).has_value());
    const std::string echo1 = R"({"jsonrpc":"2.0","method":"echo","params":"a","id":1})";
    const std::string ok1 = R"({"id":1,"jsonrpc":"2.0","result":"a"})";
    const std::vector<FramingCase> cases = {
        {"blank lines get nothing", "\n   \t\n\r\n\u00a0\u2003\n" + echo1 + "\n", {ok1}},
        {"CR LF endings", echo1 + "\r\n" + echo1 + "\r\n", {ok1, ok1}},
        {"last line without LF", echo1, {ok1}},
        {"two requests in one write", echo1 + "\n" + R"({"jsonrpc":"x","method":"nope","params":null,"id":"s"})" + "\n",
         {ok1, R"({"error":{"code":-32601,"message":"Method not found"},"id":"s","jsonrpc":"2.0"})"}},
        {"empty object", "{}\n",
         {R"({"error":{"code":-32700,"message":"Parse error: missing field `jsonrpc` at line 1 column 2"},"id":null,"jsonrpc":"2.0"})"}},
        {"notification without id", R"({"jsonrpc":"2.0","method":"echo","params":[],"id2":3})" "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: missing field `id` at line 1 column 53"},"id":null,"jsonrpc":"2.0"})"}},
        {"without params", R"({"jsonrpc":"2.0","method":"echo","id":3})" "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: missing field `params` at line 1 column 40"},"id":null,"jsonrpc":"2.0"})"}},
        {"trailing characters", echo1 + " x\n",
         {R"({"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 55"},"id":null,"jsonrpc":"2.0"})"}},
        {"a batch gets one parse error", "[" + echo1 + "," + echo1 + "]\n",
         {R"({"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 2"},"id":null,"jsonrpc":"2.0"})"}},
        {"array form of four", R"(["2.0","echo",{"k":true},null])" "\n", {R"({"id":null,"jsonrpc":"2.0","result":{"k":true}})"}},
        {"ids come back as written", R"({"jsonrpc":"2.0","method":"echo","params":1,"id":18446744073709551616})" "\n"
                                     R"(["2.0","nope",null,1e2])" "\n",
         {R"({"id":18446744073709551616,"jsonrpc":"2.0","result":1})",
          R"({"error":{"code":-32601,"message":"Method not found"},"id":1e2,"jsonrpc":"2.0"})"}},
        {"ids beyond any number type come back as written",
         R"({"jsonrpc":"2.0","method":"echo","params":1,"id":1e400})" "\n"
         R"({"jsonrpc":"2.0","method":"echo","params":2,"id":[-)" + std::string(1000, '7') + "]}\n",
         {R"({"id":1e400,"jsonrpc":"2.0","result":1})", R"({"id":[-)" + std::string(1000, '7') + R"(],"jsonrpc":"2.0","result":2})"}},
        {"such numbers elsewhere are still refused", R"({"jsonrpc":"2.0","method":"echo","params":1e400,"id":1})" "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 47"},"id":null,"jsonrpc":"2.0"})"}},
        {"method must be a string", R"({"jsonrpc":"2.0","method":5,"params":0,"id":0})" "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: invalid type: integer `5`, expected a string at line 1 column 27"},"id":null,"jsonrpc":"2.0"})"}},
        {"duplicate member", R"({"jsonrpc":"2.0","method":"echo","params":0,"id":0,"id":1})" "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 55"},"id":null,"jsonrpc":"2.0"})"}},
        {"nesting past the limit", R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + std::string(200, '[') + "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: recursion limit exceeded at line 1 column 176"},"id":null,"jsonrpc":"2.0"})"}},
        {"subscribe in another case is dispatched", R"({"jsonrpc":"2.0","method":"velkor.bus.Subscribe","params":{},"id":2})" "\n",
         {R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"}},
        {"parse errors keep the connection", "nope\n" + echo1 + "\n",
         {R"({"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"},"id":null,"jsonrpc":"2.0"})", ok1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineClient client(sock());
        client.send(c.input);
        client.shutdown_send();
        std::vector<std::string> got;
        while (auto line = client.read_line()) got.push_back(*line);
        EXPECT_FALSE(client.timed_out());
        EXPECT_EQ(got, c.replies);
    }
}

TEST_F(LocalSocketTest, AClientThatGoesAwayCancelsItsWaitingRequest) {
    ASSERT_TRUE(listen(sock()).has_value());
    {  // ending only the sending side still gets the reply
        LineClient client(sock());
        client.send(R"({"jsonrpc":"2.0","method":"nap","params":null,"id":1})" "\n");
        client.shutdown_send();
        EXPECT_EQ(client.read_line(), R"({"id":1,"jsonrpc":"2.0","result":"rested"})");
    }
    {
        LineClient client(sock());
        client.send(R"({"jsonrpc":"2.0","method":"hang","params":null,"id":1})" "\n");
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backend_->cancelled == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(backend_->cancelled.load(), 1);
}

TEST_F(LocalSocketTest, InvalidUtf8EndsTheConnectionWithAWarning) {
    ASSERT_TRUE(listen(sock()).has_value());
    util::LogCapture logs;
    LineClient client(sock());
    client.send("{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":\"\xff\",\"id\":1}\n"
                R"({"jsonrpc":"2.0","method":"echo","params":"a","id":1})" "\n");
    EXPECT_EQ(client.read_line(), std::nullopt);
    EXPECT_FALSE(client.timed_out());
    EXPECT_EQ(logs.find(util::LogLevel::Warn, "UDS read error: ").size(), 1u);
}

TEST_F(LocalSocketTest, OverlongLineGetsTheParseErrorAndTheConnectionCloses) {
    ASSERT_TRUE(listen(sock()).has_value());
    LineClient client(sock());
    // The client keeps writing past the limit and never ends the line.
    std::thread writer([&] {
        const std::string chunk(1 << 16, ' ');
        try {
            for (std::size_t sent = 0; sent <= kMaxLineBytes + (1 << 20); sent += chunk.size()) client.send(chunk);
        } catch (const std::exception&) {
            // the server closed the connection: expected
        }
    });
    const auto reply = client.read_line();
    writer.join();
    ASSERT_TRUE(reply.has_value());
    const auto parsed = util::parse_json_strict(*reply);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["error"]["code"], -32700);
    EXPECT_EQ((*parsed)["error"]["message"].get<std::string>().rfind("Parse error: line longer than", 0), 0u);
    EXPECT_TRUE((*parsed)["id"].is_null());
    EXPECT_EQ(client.read_line(), std::nullopt);
    EXPECT_FALSE(client.timed_out());
}

TEST_F(LocalSocketTest, SubscriptionAcknowledgesThenStreamsEventsWithoutSequence) {
    ASSERT_TRUE(listen(sock()).has_value());
    LineClient client(sock());
    client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{"ignored":1},"id":7})" "\n");
    EXPECT_EQ(client.read_line(), R"({"id":7,"jsonrpc":"2.0","result":{"subscribed":true}})");
    // A request written now gets no reply.
    client.send(R"({"jsonrpc":"2.0","method":"echo","params":1,"id":1})" "\n");
    backend_->bus.send(events::HarnessEvent(events::TriggerSkipped{"t1", "track", "busy"}));
    backend_->bus.send(events::HarnessEvent(events::TextDelta{"turn", 3, "hi"}));
    EXPECT_EQ(client.read_line(), R"({"kind":"TriggerSkipped","trigger_id":"t1","track_id":"track","reason":"busy"})");
    EXPECT_EQ(client.read_line(), R"({"kind":"TextDelta","turn_id":"turn","offset":3,"text":"hi"})");
}

// The client may act on "subscribed" at once (start a turn, say): every event sent from the
// moment it can read the acknowledgement reaches it. The seam looks, as the follower joins the
// bus, whether the acknowledgement is already there to read, and if so sends an event right then,
// as such a client would make the daemon do.
TEST_F(LocalSocketTest, AFollowerHearsEveryEventSentOnceItCanReadSubscribed) {
    ASSERT_TRUE(listen(sock()).has_value());
    LineClient client(sock());
    std::atomic<bool> reply_before_join{false};
    std::promise<void> joining;
    backend_->before_join = [&] {
        pollfd readable{client.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 0) == 1) {
            reply_before_join = true;
            backend_->bus.send(events::HarnessEvent(events::TriggerSkipped{"t0", "track", "sent after the reply"}));
        }
        joining.set_value();
    };
    client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":null,"id":1})" "\n");
    // Nothing is read before the seam has looked, so what it sees is what the server wrote.
    ASSERT_EQ(joining.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(client.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
    backend_->bus.send(events::HarnessEvent(events::TriggerSkipped{"t1", "track", "busy"}));
    const auto first = client.read_line();
    EXPECT_FALSE(reply_before_join) << "the acknowledgement was written before the follower joined the bus";
    if (reply_before_join) {
        EXPECT_EQ(first, std::optional<std::string>(
                             R"({"kind":"TriggerSkipped","trigger_id":"t0","track_id":"track","reason":"sent after the reply"})"));
    } else {
        // Joined first: the first event it hears is the first one sent after the join.
        EXPECT_EQ(first, std::optional<std::string>(R"({"kind":"TriggerSkipped","trigger_id":"t1","track_id":"track","reason":"busy"})"));
    }
}

TEST_F(LocalSocketTest, SubscriberThatFallsBehindIsCutOff) {
    util::LogCapture logs;
    ASSERT_TRUE(listen(sock()).has_value());
    LineClient client(sock());
    client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":null,"id":null})" "\n");
    ASSERT_EQ(client.read_line(), R"({"id":null,"jsonrpc":"2.0","result":{"subscribed":true}})");
    while (backend_->bus.receiver_count() == 0) std::this_thread::yield();

    // The client reads nothing: large events fill the socket's buffers and hold the writer, then
    // more events than the bus keeps pass it by.
    const std::string big(1 << 16, 'x');
    constexpr std::size_t kBig = 64;
    constexpr std::size_t kSmall = events::kEventBusCapacity + 100;
    for (std::size_t i = 0; i < kBig; ++i) backend_->bus.send(events::HarnessEvent(events::TextDelta{"t", i, big}));
    for (std::size_t i = 0; i < kSmall; ++i) backend_->bus.send(events::HarnessEvent(events::TextDelta{"t", i, "s"}));

    std::size_t received = 0;
    while (client.read_line()) ++received;
    EXPECT_FALSE(client.timed_out());
    EXPECT_LT(received, kBig + kSmall);
    // The server chose to end it, and says so (before it closes the connection).
    const auto lines = logs.find(util::LogLevel::Warn, "UDS follower fell ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("events behind the event bus; closing its connection"), std::string::npos)
        << lines[0].message;
}

TEST_F(LocalSocketTest, ClosingTheSocketEndsItsFollowersAndSaysSo) {
    util::LogCapture logs;
    auto control = std::make_shared<LocalSocketControl>();
    ASSERT_TRUE(listen(sock(), SocketLimits(), control).has_value());
    LineClient follower(sock());
    follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":null,"id":1})" "\n");
    ASSERT_EQ(follower.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
    control->close();
    EXPECT_EQ(follower.read_line(), std::nullopt);
    EXPECT_FALSE(follower.timed_out());
    EXPECT_EQ(logs.find(util::LogLevel::Info, "Local socket closed: 1 open connection(s) ended").size(), 1u);
}

// Open descriptors of this process.
std::size_t open_fds() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Polls `done` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(LocalSocketTest, ASubscriberThatHangsUpReleasesItsConnectionAtOnce) {
    ASSERT_TRUE(listen(sock()).has_value());
    const std::size_t before = open_fds();
    // No event is ever sent: only the hang-up itself can end these connections.
    for (int i = 0; i < 300; ++i) {
        LineClient client(sock());
        client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":null,"id":1})" "\n");
        ASSERT_EQ(client.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"subscribed":true}})");
    }
    EXPECT_TRUE(eventually([&] { return open_fds() <= before + 2; })) << open_fds() << " open, " << before << " before";
}

TEST_F(LocalSocketTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    // A run of refusals: the first is logged at once, and the run's count when it is over (a
    // client served again, or the socket closed with the run still going), so every refused
    // client shows in the log.
    enum class RunEnd { NextClientServed, SocketClosed };
    struct Case {
        const char* name;
        RunEnd end;
    };
    const Case cases[] = {
        {"a client is served again", RunEnd::NextClientServed},
        {"the socket is closed with no client after the run", RunEnd::SocketClosed},
    };
    const std::string echo = R"({"jsonrpc":"2.0","method":"echo","params":"a","id":1})" "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLimits limits;
        limits.max_connections = 3;
        const auto load = limits.load;
        const auto path = dir_.path() / (c.end == RunEnd::SocketClosed ? "closed.sock" : "served.sock");
        auto control = std::make_shared<LocalSocketControl>();
        ASSERT_TRUE(listen(path, limits, control).has_value());
        std::vector<std::unique_ptr<LineClient>> served;
        for (int i = 0; i < 3; ++i) {
            served.push_back(std::make_unique<LineClient>(path));
            served.back()->send(echo);
            ASSERT_EQ(served.back()->read_line(), R"({"id":1,"jsonrpc":"2.0","result":"a"})");
        }
        util::LogCapture logs;
        for (int i = 0; i < 4; ++i) {
            LineClient extra(path);
            EXPECT_EQ(extra.read_line(), std::nullopt);
            EXPECT_FALSE(extra.timed_out());
        }
        EXPECT_EQ(logs.find(util::LogLevel::Warn, "UDS connection refused: 3 connections are open").size(), 1u);
        const auto count_line = [&] { return logs.find(util::LogLevel::Warn, "UDS connections refused while 3 were open: 4"); };
        EXPECT_TRUE(count_line().empty());  // the run is not over yet
        if (c.end == RunEnd::NextClientServed) {
            served.pop_back();
            ASSERT_TRUE(eventually([&] { return load->connections.load() == 2; }));
            LineClient again(path);
            again.send(echo);
            EXPECT_EQ(again.read_line(), R"({"id":1,"jsonrpc":"2.0","result":"a"})");
            EXPECT_EQ(count_line().size(), 1u);
        } else {
            control->close();
            // The accept loop ends on its own thread after the close.
            EXPECT_TRUE(eventually([&] { return !count_line().empty(); }));
            EXPECT_EQ(count_line().size(), 1u);
        }
        EXPECT_EQ(logs.find(util::LogLevel::Warn, "UDS connection refused").size(), 1u);
        control->close();
    }
}

TEST_F(LocalSocketTest, UnfinishedLinesShareOneBudgetAndTheirMemoryIsGivenBack) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    SocketLimits limits;
    limits.max_line_bytes = 8 * kMiB;
    limits.partial_line_budget = 40 * kMiB;
    const auto load = limits.load;
    ASSERT_TRUE(listen(sock(), limits).has_value());
    const std::size_t resident_before = resident_bytes();

    // Each client holds an unfinished line of 6 MiB (blanks before the value of "params", which
    // the reader passes over without copying them); five of them fit the budget.
    const std::string chunk(kMiB, ' ');
    std::vector<std::unique_ptr<LineClient>> holders;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(std::make_unique<LineClient>(sock()));
        holders.back()->send(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)");
        for (int m = 0; m < 6; ++m) holders.back()->send(chunk);
        const std::size_t expected = static_cast<std::size_t>(i + 1) * 6 * kMiB;
        ASSERT_TRUE(eventually([&] { return load->line_bytes.load() >= expected; })) << load->line_bytes.load();
    }
    const std::size_t held = load->line_bytes.load();
    EXPECT_LE(held, limits.partial_line_budget);
    const std::size_t resident_full = resident_bytes();
    EXPECT_GE(resident_full, resident_before + 25 * kMiB);

    // The next one does not fit: refused like an overlong line, the connection closed.
    {
        LineClient late(sock());
        std::thread writer([&] {
            try {
                for (int m = 0; m < 8; ++m) late.send(chunk);
            } catch (const std::exception&) {
                // the server closed the connection: expected
            }
        });
        const auto reply = late.read_line();
        writer.join();
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->find("\"code\":-32700"), std::string::npos) << *reply;
        EXPECT_NE(reply->find("Parse error: line refused: unfinished request lines would hold more than 41943040 bytes"),
                  std::string::npos)
            << *reply;
        EXPECT_EQ(late.read_line(), std::nullopt);
    }

    // One holder finishes its line: answered, and its memory is given back.
    holders[0]->send("\"x\"}\n");
    EXPECT_EQ(holders[0]->read_line(), R"({"id":1,"jsonrpc":"2.0","result":"x"})");
    ASSERT_TRUE(eventually([&] { return load->line_bytes.load() <= held - 6 * kMiB; }));

    // The others hang up: nothing stays charged, and the memory leaves the process.
    holders.clear();
    ASSERT_TRUE(eventually([&] { return load->line_bytes.load() == 0 && load->connections.load() == 0; }))
        << load->line_bytes.load();
    EXPECT_LT(resident_bytes(), resident_full - 20 * kMiB);
}

TEST_F(LocalSocketTest, FailingAcceptsBackOffAndTheLoopRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need spare descriptors (UBSan's type check opens a pipe), which
    // this test takes away.
    GTEST_SKIP() << "runs without sanitizers only";
#endif
    ASSERT_TRUE(listen(sock()).has_value());
    // Client sockets made while descriptors are still available; once the limit is down to what
    // is open, every accept fails with "Too many open files" while the clients wait in the
    // listener's queue.
    constexpr int kClients = 3;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::size_t open_fds = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_fds;
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    util::LogCapture logs;
    rlimit low = old_limit;
    low.rlim_cur = open_fds - 1;  // the directory listing's own descriptor is closed again
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sock().c_str(), sizeof(address.sun_path) - 1);
    for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    while (logs.find(util::LogLevel::Warn, "UDS accept error: ").empty()) std::this_thread::yield();
    // A loop without a pause would log here thousands of times.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto failures = logs.find(util::LogLevel::Warn, "UDS accept error: ");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_LT(failures.size(), 20u);
    EXPECT_NE(failures[0].message.find("Too many open files"), std::string::npos);

    // With descriptors available again the waiting clients are served.
    for (int fd : clients) {
        const std::string request = R"({"jsonrpc":"2.0","method":"echo","params":2,"id":2})" "\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char reply[256] = {};
        const ssize_t n = ::recv(fd, reply, sizeof(reply) - 1, 0);
        EXPECT_EQ(std::string(reply, n > 0 ? static_cast<std::size_t>(n) : 0), R"({"id":2,"jsonrpc":"2.0","result":2})" "\n");
        ::close(fd);
    }
}

// Run under ThreadSanitizer in CI: many connections at once on a multi-threaded executor, with
// subscribers while events are sent.
TEST(LocalSocketStress, ConcurrentClientsGetTheirOwnRepliesInOrderWhileSubscribersStream) {
    ShortTempDir dir;
    auto backend = std::make_shared<StandInBackend>();
    asio::thread_pool pool(4);
    const auto path = dir.path() / "velkor.sock";
    auto listening =
        asio::co_spawn(pool, spawn_local_socket_listener(pool.get_executor(), path, backend), asio::use_future).get();
    ASSERT_TRUE(listening.has_value());

    constexpr int kClients = 12;
    constexpr int kRequests = 150;
    constexpr int kSubscribers = 3;
    constexpr std::uint64_t kEvents = 600;
    std::atomic<int> failures{0};
    std::atomic<int> subscribed{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSubscribers; ++s)
        threads.emplace_back([&] {
            LineClient client(path);
            client.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":0})" "\n");
            if (!client.read_line()) ++failures;
            ++subscribed;
            // Offsets arrive in order, without gaps unless the subscriber was cut off.
            std::uint64_t expected = 0;
            while (auto line = client.read_line()) {
                const auto event = util::parse_json_strict(*line);
                if (!event || (*event)["offset"] != expected) ++failures;
                if (++expected == kEvents) break;
            }
            if (client.timed_out()) ++failures;
        });
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            LineClient client(path);
            for (int i = 0; i < kRequests; ++i) {
                const std::string tag = std::to_string(c) + "-" + std::to_string(i);
                client.send(R"({"jsonrpc":"2.0","method":"echo","params":")" + tag + R"(","id":)" + std::to_string(i) + "}\n");
                if (client.read_line() != R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":")" + tag + "\"}")
                    ++failures;
            }
        });
    while (subscribed < kSubscribers || backend->bus.receiver_count() < kSubscribers) std::this_thread::yield();
    for (std::uint64_t i = 0; i < kEvents; ++i) backend->bus.send(events::HarnessEvent(events::TextDelta{"t", i, "x"}));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    backend->bus = events::EventBusSender{};
    pool.stop();
    pool.join();
}

}  // namespace
}  // namespace velkor::daemon
