#include "remote_fixture.hpp"

#include "audit/audit_manager.hpp"
#include "daemon/local_socket.hpp"
#include "daemon/server.hpp"
#include "okp/frame.hpp"
#include "support/heap_in_use.hpp"
#include "rpc/server_state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <limits>

namespace velkor::remote::testing {
namespace {

util::Json request_json(std::uint64_t id, const std::string& method = "echo") {
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", {{"n", id}}}, {"id", id}};
}

// Pairs `client` as `id` and opens an authenticated session.
void pair_and_connect(TestClient& client, const std::string& id = "phone") {
    auto paired = client.pair(id);
    ASSERT_TRUE(paired.has_value());
    ASSERT_EQ(paired->status, 200) << paired->body;
    auto reply = client.connect(id);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_NE(reply->find("\"status\":\"authenticated\""), std::string::npos) << *reply;
}

// One request line on the local socket at `path`; its reply line.
std::string local_socket_call(const std::filesystem::path& path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char chunk[4096];
        while (got.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

TEST(RemoteSession, PairsAuthenticatesAndAnswersSpecGetWithEventsOnTheirChannels) {
    TempFolder folder;
    velkor::testing::ScopedEnv vault_env{"VELKOR_VAULT_DIR", (folder.path() / "vault").string()};
    asio::thread_pool pool{3};
    auto store = audit::AuditManager::open(folder.path() / "audit.db");
    ASSERT_TRUE(store.has_value());
    rpc::ServerConfig config(pool.get_executor(), std::move(*store));
    config.schedule_db_path = folder.path() / "schedule.db";
    auto state = rpc::ServerState::create(std::move(config));
    asio::ip::tcp::acceptor acceptor{pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto accept_strand = asio::make_strand(pool);
    RouterOptions options;
    options.port = acceptor.local_endpoint().port();
    options.pending = std::make_shared<vault::PendingPairing>();
    options.operator_credential = vault::SecretBytes(std::string_view("operator"));
    options.session = session_context(state);
    // A session that misses its events ends here instead of waiting for them for good.
    options.session.settings.receive_timeout = std::chrono::seconds(5);
    asio::co_spawn(accept_strand, serve_http(acceptor, create_router(std::move(options))), asio::detached);
    const auto socket_path = folder.path() / "velkor.sock";
    auto socket_control = std::make_shared<daemon::LocalSocketControl>();
    auto listening = asio::co_spawn(pool, daemon::spawn_local_socket_listener(pool.get_executor(), socket_path,
                                                                              daemon::make_socket_backend(state),
                                                                              daemon::SocketLimits(), socket_control),
                                    asio::use_future)
                         .get();
    ASSERT_TRUE(listening.has_value()) << listening.error().display();
    {
        TestClient client(acceptor.local_endpoint().port());
        client.set_operator_credential("operator");
        pair_and_connect(client);
        // Authenticated and silent: it hears an event raised on the local socket from now on.
        const auto created = local_socket_call(
            socket_path, R"({"jsonrpc":"2.0","method":"velkor.track.create","params":{"name":"listen"},"id":1})" "\n");
        ASSERT_NE(created.find("\"result\""), std::string::npos) << created;
        auto heard = client.read_frame();
        ASSERT_TRUE(heard.has_value()) << heard.error().message();
        EXPECT_EQ(heard->header.channel_id, 3);
        EXPECT_EQ(util::Json::parse(heard->plaintext).at("kind"), "TrackChanged");

        // The key the client derived is the one the daemon stored.
        auto stored = vault::get_paired_key("phone");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(std::vector<std::uint8_t>((*stored)->data(), (*stored)->data() + 32), client.paired_key());

        auto spec = client.call("velkor.spec.get", util::Json::object(), 9);
        ASSERT_TRUE(spec.has_value()) << spec.error().message();
        EXPECT_TRUE(spec->contains("result")) << spec->dump();

        auto& bus = state->event_state()->bus;
        bus.send(events::HarnessEvent{events::TextDelta{"t", 0, "hello"}});
        bus.send(events::HarnessEvent{events::ReasoningDelta{"t", 0, "hmm"}});
        events::TurnCompleted done;
        done.turn_id = "t";
        bus.send(events::HarnessEvent{done});
        const std::vector<std::pair<std::uint16_t, std::string>> expected = {
            {1, "TextDelta"}, {2, "ReasoningDelta"}, {3, "TurnCompleted"}};
        for (const auto& [channel, kind] : expected) {
            auto frame = client.read_frame();
            ASSERT_TRUE(frame.has_value()) << frame.error().message();
            EXPECT_EQ(frame->header.channel_id, channel);
            const auto event = util::Json::parse(frame->plaintext);
            EXPECT_EQ(event.at("kind"), kind);
            EXPECT_FALSE(event.contains("event_seq"));
        }
    }
    asio::post(accept_strand, [&] { acceptor.close(); });
    socket_control->close();
    state.reset();
    pool.join();
}

std::string refusal(std::string_view reason) {
    return R"({"reason":")" + std::string(reason) + R"(","retry_allowed":false,"status":"auth_failed"})";
}

TEST(RemoteSession, RefusesUnpairedClientsAndBadCapsules) {
    RouterFixture f([](RouterOptions& o) { o.session.settings.handshake_timeout = std::chrono::milliseconds(300); });
    {
        TestClient c(f.port);
        auto reply = c.connect("stranger");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, refusal("No pairing found"));
        EXPECT_FALSE(c.read_message().has_value());  // and the connection ends
    }
    {
        TestClient c(f.port);
        auto paired = c.pair("phone");
        ASSERT_TRUE(paired && paired->status == 200);
    }
    struct Row {
        std::string name;
        std::function<void(TestClient&)> first_message;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"binary, not a capsule", [](TestClient& c) { ASSERT_TRUE(c.send_raw({'{', '}'}).has_value()); },
         "Invalid capsule format"},
        {"a text message", [](TestClient& c) { ASSERT_TRUE(c.send_text("{}").has_value()); }, "Handshake timeout"},
        {"nothing within the time limit", [](TestClient&) {}, "Handshake timeout"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestClient c(f.port);
        ASSERT_TRUE(c.upgrade("/okp/ws?client_id=phone").has_value());
        row.first_message(c);
        auto reply = c.read_message();
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        EXPECT_EQ(*reply, refusal(row.reason));
        EXPECT_FALSE(c.read_message().has_value());
    }
    {
        // A first message larger than any capsule is refused before any of it is buffered.
        TestClient c(f.port);
        ASSERT_TRUE(c.upgrade("/okp/ws?client_id=phone").has_value());
        ASSERT_TRUE(c.announce_binary(1024 * 1024).has_value());
        EXPECT_FALSE(c.read_message().has_value());
        EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::too_big));
    }
    {
        // Sent whole, it ends the connection all the same (its close code is not checked: the
        // server closes with most of the message unread, so the reset can overtake the close).
        TestClient c(f.port);
        ASSERT_TRUE(c.upgrade("/okp/ws?client_id=phone").has_value());
        (void)c.send_raw(std::vector<std::uint8_t>(1024 * 1024, ' '));
        EXPECT_FALSE(c.read_message().has_value());
    }
    EXPECT_TRUE(f.wait_ended(5));
}

// A frame that cannot be opened, of `size` bytes in all.
std::vector<std::uint8_t> unopenable_frame(std::size_t size, std::uint64_t sequence) {
    okp::framing::FrameHeader header;
    header.channel_id = 5;
    header.sequence = sequence;
    return okp::framing::OkpFrame::make(header, std::vector<std::uint8_t>(size - okp::framing::FRAME_HEADER_LEN, 0x5a))
        .encode();
}

TEST(RemoteSession, AFirstRequestOverTheUnprovenLimitIsAnsweredAndServedOnceAFrameOpened) {
    RouterFixture f([](RouterOptions& o) {
        o.session.settings.handshake_timeout = std::chrono::milliseconds(500);
        o.session.settings.receive_timeout = std::chrono::milliseconds(1000);
    });
    const std::size_t limit = SessionSettings{}.max_unproven_bytes;
    const std::string large = util::dump(request_json(1, "echo-" + std::string(limit / 2 * 3, 'x')));
    const std::string refused =
        R"({"error":{"code":-32700,"message":"Parse error: message longer than the limit of 1048576 bytes for a )"
        R"(session's first request; send a smaller request first"},"id":null,"jsonrpc":"2.0"})";
    {
        // Sent first, the 1.5 MiB request is answered on its channel; the rest of it is not read,
        // and the session closes.
        TestClient c(f.port);
        pair_and_connect(c);
        ASSERT_TRUE(c.send_sealed(large, 6).has_value());
        auto answer = c.read_frame();
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->header.channel_id, 6);
        EXPECT_EQ(answer->plaintext, refused);
        EXPECT_FALSE(c.read_frame().has_value());
        EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::too_big));
        EXPECT_EQ(c.close_reason(), kOversizedCloseReason);
    }
    {
        // So is a large frame that would not open (the client that can read the answer holds the key).
        TestClient c(f.port);
        pair_and_connect(c);
        (void)c.send_raw(unopenable_frame(4 * 1024 * 1024, 0));
        auto answer = c.read_frame();
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->plaintext, refused);
    }
    {
        // A message announced and never sent holds nothing but its place until the receive limit.
        TestClient c(f.port);
        pair_and_connect(c);
        ASSERT_TRUE(c.announce_binary(64 * 1024 * 1024).has_value());
        EXPECT_FALSE(c.read_message().has_value());
    }
    {
        // Once a frame has opened the same request is served, and a large frame that does not open
        // is dropped without harm.
        TestClient c(f.port);
        pair_and_connect(c);
        ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());
        auto served = c.round_trip(large, 6);
        ASSERT_TRUE(served.has_value()) << served.error().message();
        EXPECT_EQ(util::Json::parse(*served).at("id"), 1);
        ASSERT_TRUE(c.send_raw(unopenable_frame(4 * 1024 * 1024, 100)).has_value());
        auto answer = c.call("after", util::Json::object(), 4);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
    }
}

// The ways a client keeps a session without sending a request: a WebSocket Ping, the protocol's
// Ping (answered with a Pong frame, read here), or nothing at all.
struct KeepAlive {
    std::string name;
    std::function<void(TestClient&, std::uint64_t)> send;
};

std::vector<KeepAlive> keep_alives() {
    return {
        {"WebSocket Pings", [](TestClient& c, std::uint64_t) { ASSERT_TRUE(c.ws_ping().has_value()); }},
        {"protocol Pings",
         [](TestClient& c, std::uint64_t sequence) {
             ASSERT_TRUE(c.send_ping(sequence).has_value());
             auto pong = c.read_frame();
             ASSERT_TRUE(pong.has_value()) << pong.error().message();
             EXPECT_EQ(pong->header.frame_type, static_cast<std::uint8_t>(okp::framing::FrameType::Control));
             EXPECT_EQ(pong->header.control_subtype, static_cast<std::uint8_t>(okp::framing::ControlSubType::Pong));
         }},
    };
}

// Reads frames until `count` events have come; their texts.
std::vector<std::string> read_events(TestClient& c, std::size_t count) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
        auto frame = c.read_frame();
        if (!frame) break;
        if (frame->header.frame_type != static_cast<std::uint8_t>(okp::framing::FrameType::Data)) continue;
        texts.push_back(util::Json::parse(frame->plaintext).at("text"));
    }
    return texts;
}

TEST(RemoteSession, ADeviceThatOnlyListensWithPingsStaysAndHearsEveryEvent) {
    // A device pairs, sends its capsule and then only listens, with a Ping every 30 s, for a
    // minute, across a stretch without events longer than the 45 s limit. Scaled by 1/30: a Ping
    // every second, a 1.5 s limit, four seconds without an event. The capsule's own limit is
    // short, and it is no limit on the session after it.
    for (const auto& keep : keep_alives()) {
        SCOPED_TRACE(keep.name);
        RouterFixture f([](RouterOptions& o) {
            o.session.settings.handshake_timeout = std::chrono::milliseconds(500);
            o.session.settings.receive_timeout = std::chrono::milliseconds(1500);
        });
        TestClient c(f.port);
        pair_and_connect(c);
        f.send_text_delta("one");
        f.send_text_delta("two");
        EXPECT_EQ(read_events(c, 2), (std::vector<std::string>{"one", "two"}));
        for (std::uint64_t i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            keep.send(c, i);
        }
        f.send_text_delta("three");
        f.send_text_delta("four");
        f.send_text_delta("five");
        EXPECT_EQ(read_events(c, 3), (std::vector<std::string>{"three", "four", "five"}));
        std::lock_guard lock(f.mutex);
        EXPECT_EQ(f.ended, 0);
    }
    {
        // Without the Pings the same stretch ends the session.
        RouterFixture f([](RouterOptions& o) { o.session.settings.receive_timeout = std::chrono::milliseconds(1500); });
        TestClient c(f.port);
        pair_and_connect(c);
        ASSERT_TRUE(f.wait_ended(1));
        EXPECT_FALSE(c.read_frame().has_value());
    }
}

TEST(RemoteSession, AFloodOfUnprovenSessionsStaysWithinItsBoundAndTheProvenSessionWorks) {
    constexpr std::size_t kBound = 3;
    auto unproven = std::make_shared<UnprovenSessions>(UnprovenLimits{kBound, 64});
    RouterFixture f([&](RouterOptions& o) { o.session.unproven = unproven; });
    TestClient owner(f.port);
    pair_and_connect(owner);
    ASSERT_TRUE(owner.call("warm", util::Json::object(), 4).has_value());
    // Each forged session (a capsule for the paired id, without the key) keeps itself alive in
    // its own way; sending back a frame the server sealed (an event) proves nothing either.
    std::vector<KeepAlive> ways = {
        {"protocol Pings", [](TestClient& c, std::uint64_t i) { ASSERT_TRUE(c.send_ping(i).has_value()); }},
        {"WebSocket Pings", [](TestClient& c, std::uint64_t) { ASSERT_TRUE(c.ws_ping().has_value()); }},
        {"reflected frames",
         [&f](TestClient& c, std::uint64_t i) {
             f.send_text_delta("bait", i);
             auto frame = c.read_message();
             ASSERT_TRUE(frame.has_value()) << frame.error().message();
             ASSERT_TRUE(c.send_raw(std::vector<std::uint8_t>(frame->begin(), frame->end())).has_value());
         }},
    };
    std::vector<std::unique_ptr<TestClient>> forgers;
    constexpr std::size_t kForgers = 9;
    for (std::size_t i = 0; i < kForgers; ++i) {
        SCOPED_TRACE(i);
        auto& forger = *forgers.emplace_back(std::make_unique<TestClient>(f.port));
        forger.set_paired_key(std::vector<std::uint8_t>(32, 0x42));  // not the paired key
        auto reply = forger.connect("phone");
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        ASSERT_NE(reply->find("\"status\":\"authenticated\""), std::string::npos) << *reply;
        ways[i % ways.size()].send(forger, 1);
        EXPECT_LE(unproven->count("phone"), kBound);
        if (i < kBound) continue;
        // The oldest forged session gives way to this one, with a close that says why.
        auto& oldest = *forgers[i - kBound];
        while (oldest.read_message().has_value()) {
        }
        EXPECT_EQ(oldest.close_code(), static_cast<int>(boost::beast::websocket::close_code::policy_error));
        EXPECT_EQ(oldest.close_reason(), kPushedOutCloseReason);
    }
    ASSERT_TRUE(f.wait_ended(static_cast<int>(kForgers - kBound)));
    EXPECT_EQ(unproven->count("phone"), kBound);
    // The owner's session was never among them: it is served and hears the events.
    f.send_text_delta("for the owner");
    auto answer = owner.call("still-there", util::Json::object(), 4);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->at("result").at("method"), "still-there");
    bool heard = false;
    for (const auto& frame : owner.events())
        heard = heard || frame.plaintext.find("for the owner") != std::string::npos;
    while (!heard) {
        auto frame = owner.read_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        heard = frame->plaintext.find("for the owner") != std::string::npos;
    }
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.ended, static_cast<int>(kForgers - kBound));
}

TEST(RemoteSession, AFloodFromOtherAddressesNeitherPushesOutNorKeepsOutAnUnprovenDevice) {
    struct Case {
        std::string name;
        std::string device_address;  // the device paired from 127.0.0.1
        std::vector<std::string> flood_addresses;
    };
    const std::vector<Case> cases = {
        {"four other addresses, the device away from where it paired", "127.0.0.10",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        {"eight other addresses, the device where it paired", "127.0.0.1",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unproven = std::make_shared<UnprovenSessions>();
        RouterFixture f([&](RouterOptions& o) { o.session.unproven = unproven; });
        TestClient pairer(f.port);
        auto paired = pairer.pair("phone");
        ASSERT_TRUE(paired && paired->status == 200);
        // The device authenticates and has not sent a sealed frame yet (or only listens).
        TestClient device(f.port, "127.0.0.1", c.device_address);
        device.set_paired_key(pairer.paired_key());
        auto reply = device.connect("phone");
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        std::vector<std::unique_ptr<TestClient>> forgers;
        for (std::size_t i = 0; i < 3 * unproven->limits().per_client; ++i) {
            auto& forger = *forgers.emplace_back(
                std::make_unique<TestClient>(f.port, "127.0.0.1", c.flood_addresses[i % c.flood_addresses.size()]));
            forger.set_paired_key(std::vector<std::uint8_t>(32, 0x42));
            auto forged = forger.connect("phone");
            ASSERT_TRUE(forged.has_value()) << forged.error().message();
            ASSERT_NE(forged->find("\"status\":\"authenticated\""), std::string::npos) << *forged;
            EXPECT_LE(unproven->count("phone"), unproven->limits().per_client);
        }
        // Listening, it still hears the events; its first request, sent after the flood, is served.
        f.send_text_delta("after the flood");
        EXPECT_EQ(read_events(device, 1), std::vector<std::string>{"after the flood"});
        auto answer = device.call("first", util::Json::object(), 4);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->at("result").at("method"), "first");
        EXPECT_EQ(unproven->count("phone"), unproven->limits().per_client - 1);
    }
}

TEST(RemoteSession, AnUnprovenSessionThatDoesNotReadIsClosedPastItsQueueBound) {
    constexpr std::size_t kBound = 64 * 1024;
    constexpr int kEvents = 256;
    const std::string text(kBound, 'e');  // far more in all than the kernel's buffers take
    for (const bool proven : {false, true}) {
        SCOPED_TRACE(proven ? "proven" : "unproven");
        auto unproven = std::make_shared<UnprovenSessions>();
        RouterFixture f([&](RouterOptions& o) {
            o.session.unproven = unproven;
            o.session.settings.max_unproven_queued_bytes = kBound;
            o.session.settings.close_grace = std::chrono::seconds(60);  // the close waits for the reader
        });
        TestClient c(f.port);
        pair_and_connect(c);
        if (proven) {
            ASSERT_TRUE(c.call("prove", util::Json::object(), 4).has_value());
        }
        for (int i = 0; i < kEvents; ++i) f.send_text_delta(text, static_cast<std::uint64_t>(i));
        if (!proven) {
            // The session gave up its place when it was told to close; the client reads only now.
            ASSERT_TRUE(wait_until([&] { return unproven->count("phone") == 0; }));
            EXPECT_LT(read_events(c, kEvents).size(), static_cast<std::size_t>(kEvents));
            EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::try_again_later));
            EXPECT_EQ(c.close_reason(), kUnprovenBacklogCloseReason);
        } else {
            // Bounded by the bus's lag instead: every event comes once the client reads.
            EXPECT_EQ(read_events(c, kEvents).size(), static_cast<std::size_t>(kEvents));
            EXPECT_TRUE(c.call("still-there", util::Json::object(), 4).has_value());
        }
    }
}

// A session that closes itself ahead of what is queued for it (here one that sent no sealed frame,
// past its queue bound, while its connection is full) sends its 1013 close after the frame being
// written. A client that keeps reading, however slowly, gets that close; one that takes nothing
// for the close grace loses the connection without it, and the log says why. The first event's
// frame is larger than what the two ends' buffers hold (the client's is kept small), so its
// write is still going on when the second event passes the bound.
TEST(RemoteSession, TheCloseOfAFullConnectionReachesAClientThatReadsSlowlyButNotOneThatStopped) {
    using namespace std::chrono_literals;
    // The grace is far longer than the reader's pause, so that only a client that stopped
    // reading loses its connection, not one whose thread a loaded machine held up a while.
    static constexpr auto kGrace = 3000ms;
    struct Case {
        const char* name;
        bool stops;  // takes nothing until the connection is dropped
        bool gets_close;
        int frames;  // read in whole before the end
    };
    const Case cases[] = {
        {"reads 64 KiB every 20 ms from the start", false, true, 1},
        {"takes nothing until the session is over", true, false, 0},
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string text(6 * kMiB, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::LogCapture logs;
        RouterFixture f([](RouterOptions& o) {
            o.session.settings.close_grace = kGrace;
            o.session.settings.max_unproven_queued_bytes = 8 * kMiB;  // the first event fits, the second not
        });
        TestClient client(f.port);
        client.set_receive_buffer(32 * 1024);
        pair_and_connect(client);
        for (int i = 0; i < 3; ++i) f.send_text_delta(text, static_cast<std::uint64_t>(i));
        ASSERT_TRUE(wait_until([&] { return !logs.find(util::LogLevel::Warn, "bytes queued for client: phone").empty(); }));
        // The stopped client reads only once the session has given up on it, however long that took.
        if (c.stops) {
            ASSERT_TRUE(f.wait_ended(1));
        }
        int frames = 0;
        while (client.read_frame_slowly(64 * 1024, 20ms)) ++frames;
        EXPECT_EQ(frames, c.frames);
        const auto dropped = logs.find(util::LogLevel::Warn, "it took nothing more of what was sent");
        if (c.gets_close) {
            EXPECT_EQ(client.close_code(), static_cast<int>(boost::beast::websocket::close_code::try_again_later));
            EXPECT_EQ(client.close_reason(), kUnprovenBacklogCloseReason);
            EXPECT_TRUE(dropped.empty());
        } else {
            EXPECT_EQ(client.close_code(), 0);  // the stream ended without a Close frame
            EXPECT_EQ(dropped.size(), 1u);
        }
    }
}

// An event that passes the bound just as the session's first frame opens: the session is closed
// with 1013 once its answer is out, or goes on hearing every event; never proven and deaf.
TEST(RemoteSession, AnEventPastTheQueueBoundAsTheFirstFrameOpensLeavesNoSessionWithoutEvents) {
    auto unproven = std::make_shared<UnprovenSessions>();
    RouterFixture f([&](RouterOptions& o) {
        o.session.unproven = unproven;
        o.session.settings.max_unproven_queued_bytes = 1;  // any event passes it
        o.session.settings.receive_timeout = std::chrono::milliseconds(400);
    });
    TestClient pairer(f.port);
    ASSERT_TRUE(pairer.pair("phone").has_value());
    // A large first request: the frame takes a while to open, the window the event falls in.
    const util::Json params{{"pad", std::string(900 * 1024, 'p')}};
    const auto timed_call = [&](TestClient& c) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = c.call("prove", params, 4);
        return std::pair{std::move(answer), std::chrono::steady_clock::now() - start};
    };
    TestClient warm(f.port);
    warm.set_paired_key(pairer.paired_key());
    ASSERT_TRUE(warm.connect("phone").has_value());
    const auto round_trip = std::chrono::duration_cast<std::chrono::microseconds>(timed_call(warm).second);
    warm.close();
    constexpr int kTrials = 400;
    for (int t = 0; t < kTrials; ++t) {
        TestClient c(f.port);
        c.set_paired_key(pairer.paired_key());
        ASSERT_TRUE(c.connect("phone").has_value());
        // The event is sent from a third of the round trip to past its end.
        const auto delay = round_trip / 3 + round_trip * t / kTrials;
        std::thread emit([&] {
            std::this_thread::sleep_for(delay);
            f.send_text_delta("first");
        });
        auto [answer, took] = timed_call(c);
        emit.join();
        if (!answer) {
            EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::try_again_later));
            continue;
        }
        f.send_text_delta("after");
        const auto heard = [&] {
            for (const auto& e : c.events())
                if (e.plaintext.find("\"after\"") != std::string::npos) return true;
            return false;
        };
        while (!heard()) {
            auto frame = c.read_frame();
            if (!frame) break;
            c.events().push_back(std::move(*frame));
        }
        if (!heard()) {
            EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::try_again_later))
                << "trial " << t << ": the session proved itself and was left without events";
        }
    }
}

TEST(RemoteSession, AWebSocketPingBeforeTheCapsuleIsRefusedAtOnce) {
    RouterFixture f([](RouterOptions& o) { o.session.settings.handshake_timeout = std::chrono::minutes(10); });
    {
        TestClient owner(f.port);
        auto paired = owner.pair("phone");
        ASSERT_TRUE(paired && paired->status == 200);
    }
    TestClient c(f.port);
    ASSERT_TRUE(c.upgrade("/okp/ws?client_id=phone").has_value());
    ASSERT_TRUE(c.ws_ping().has_value());
    ASSERT_TRUE(f.wait_ended(1));  // long before the ten minutes
    auto reply = c.read_message();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, refusal("Handshake timeout"));
}

TEST(RemoteSession, AFrameTheServerSealedSentBackIsRefusedAndTheClientGoesOn) {
    // The session would end at the receive limit if the client's genuine frames were dropped.
    RouterFixture f([](RouterOptions& o) { o.session.settings.receive_timeout = std::chrono::seconds(2); });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());  // client sequence 0
    // The server's frames run ahead of the client's: events take sequences 1 to 10.
    for (int i = 0; i < 10; ++i) f.send_text_delta("e", static_cast<std::uint64_t>(i));
    std::string last;
    for (int i = 0; i < 10; ++i) {
        auto raw = c.read_message();
        ASSERT_TRUE(raw.has_value()) << raw.error().message();
        last = std::move(*raw);
    }
    // An on-path attacker sends the last one back: it would open under the one session key.
    ASSERT_TRUE(c.send_raw(std::vector<std::uint8_t>(last.begin(), last.end())).has_value());
    auto answer = c.call("next", util::Json::object(), 4);  // client sequence 1
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->at("result").at("method"), "next");
}

TEST(RemoteSession, BufferOfALargeMessageIsGivenBack) {
    RouterFixture f;
    constexpr int kSessions = 4;
    constexpr std::size_t kLarge = 8 * 1024 * 1024;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<TestClient>(f.port));
        pair_and_connect(*clients.back(), "phone-" + std::to_string(i));
        ASSERT_TRUE(clients.back()->call("warm", util::Json::object(), 4).has_value());
    }
    const std::size_t before = velkor::testing::heap_in_use();
    for (auto& c : clients) {
        ASSERT_TRUE(c->send_raw(unopenable_frame(kLarge, 100)).has_value());
        // The answer comes after the large message has been handled.
        ASSERT_TRUE(c->call("after", util::Json::object(), 4).has_value());
    }
    const std::size_t after = velkor::testing::heap_in_use();
    EXPECT_LT(after, before + kLarge) << "before " << before << ", after " << after;
}

TEST(RemoteSession, WebSocketPingsKeepAnIdleSessionOpen) {
    RouterFixture f([](RouterOptions& o) { o.session.settings.receive_timeout = std::chrono::milliseconds(1000); });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());
    // Sixty pings 50 ms apart span three receive limits; nothing else is sent.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(c.ws_ping().has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto answer = c.call("still-there", util::Json::object(), 4);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
}

TEST(RemoteSession, ReplayForgeryAndTheLastSequenceAreRefused) {
    RouterFixture f;
    TestClient c(f.port);
    pair_and_connect(c);

    const auto first = c.seal_frame(util::dump(request_json(1)), 5, 0);
    ASSERT_TRUE(c.send_raw(first).has_value());
    auto reply = c.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(util::Json::parse(reply->plaintext).at("id"), 1);

    ASSERT_TRUE(c.send_raw(first).has_value());  // replay of sequence 0
    auto forged = c.seal_frame(util::dump(request_json(2)), 5, 1);
    forged.back() ^= 0x01;  // a flipped tag bit
    ASSERT_TRUE(c.send_raw(forged).has_value());
    ASSERT_TRUE(c.send_raw(c.seal_frame(util::dump(request_json(3)), 5, std::numeric_limits<std::uint64_t>::max()))
                    .has_value());
    // The forged frame did not move the guard: sequence 1 is still accepted.
    ASSERT_TRUE(c.send_raw(c.seal_frame(util::dump(request_json(4)), 5, 1)).has_value());
    auto next = c.read_frame();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(util::Json::parse(next->plaintext).at("id"), 4);
    // And sequence 0 (replayed after a later frame) stays refused; a Ping still gets its Pong.
    ASSERT_TRUE(c.send_raw(first).has_value());
    ASSERT_TRUE(c.send_ping(2).has_value());
    auto pong = c.read_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header.frame_type, static_cast<std::uint8_t>(okp::framing::FrameType::Control));
    EXPECT_EQ(pong->header.control_subtype, static_cast<std::uint8_t>(okp::framing::ControlSubType::Pong));
}

TEST(RemoteSession, SlowDispatchWithAFullQueueStillAnswers) {
    std::promise<void> started;
    auto started_future = started.get_future();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    bool first = true;
    RouterFixture f([&](RouterOptions& o) {
        o.session.dispatch = [&, released](rpc::JsonRpcRequest request) -> asio::awaitable<util::Json> {
            if (first && request.method == "slow") {
                first = false;
                started.set_value();
                released.wait();
            }
            co_return co_await echo_dispatch(std::move(request));
        };
    });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());  // subscribes the forwarder
    ASSERT_TRUE(c.send_sealed(util::dump(request_json(50, "slow")), 4).has_value());
    started_future.wait();
    for (int i = 0; i < 150; ++i) f.send_text_delta("e", static_cast<std::uint64_t>(i));
    release->set_value();
    int events = 0;
    bool answered = false;
    std::uint64_t last_offset = 0;
    while (events < 150 || !answered) {
        auto frame = c.read_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        const auto value = util::Json::parse(frame->plaintext);
        if (frame->header.channel_id == 4) {
            EXPECT_EQ(value.at("id"), 50);
            answered = true;
        } else {
            const auto offset = value.at("offset").get<std::uint64_t>();
            if (events > 0) {
                EXPECT_EQ(offset, last_offset + 1);
            }
            last_offset = offset;
            ++events;
        }
    }
}

TEST(RemoteSession, ClientThatNeverReadsIsDisconnected) {
    RouterFixture f([](RouterOptions& o) { o.session.settings.send_timeout = std::chrono::milliseconds(300); });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 200; ++i) f.send_text_delta(big, static_cast<std::uint64_t>(i));
    EXPECT_TRUE(f.wait_ended(1));
}

TEST(RemoteSession, PipelinedRequestsAreAnsweredInOrder) {
    // The reader handles the next request only once the writer has taken the previous reply,
    // so a client that sends ahead gets every answer, in order.
    RouterFixture f;
    TestClient c(f.port);
    pair_and_connect(c);
    constexpr int kRequests = 50;
    for (int i = 1; i <= kRequests; ++i) ASSERT_TRUE(c.send_sealed(util::dump(request_json(i)), 5).has_value());
    ASSERT_TRUE(c.send_ping(kRequests + 1).has_value());  // after the requests, not the first sequence number
    for (int i = 1; i <= kRequests; ++i) {
        auto frame = c.read_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        EXPECT_EQ(util::Json::parse(frame->plaintext).at("id"), i);
    }
    auto pong = c.read_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header.control_subtype, static_cast<std::uint8_t>(okp::framing::ControlSubType::Pong));
}

TEST(RemoteSession, RequestsAreReadAsOnEveryTransportAndIdsComeBackAsWritten) {
    // The same reader as the local socket and the bridge: the array form of four is a request,
    // a batch is not (no reply; the session goes on), and an id comes back exactly as written.
    RouterFixture f;
    TestClient c(f.port);
    pair_and_connect(c);
    const std::pair<std::string, std::string> cases[] = {
        {R"(["2.0","echo",{"k":1},18446744073709551616])",
         R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{"method":"echo","params":{"k":1}}})"},
        {R"([{"jsonrpc":"2.0","method":"echo","params":null,"id":1}])", ""},
        {R"({"jsonrpc":"2.0","method":"echo","params":null,"id":1e2})",
         R"({"id":1e2,"jsonrpc":"2.0","result":{"method":"echo","params":null}})"},
    };
    for (const auto& [request, reply] : cases) {
        ASSERT_TRUE(c.send_sealed(request, 5).has_value());
        if (reply.empty()) continue;
        auto frame = c.read_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        EXPECT_EQ(frame->plaintext, reply);
    }
}

TEST(RemoteSession, SilentClientIsDisconnectedAfterTheReceiveLimit) {
    RouterFixture f([](RouterOptions& o) { o.session.settings.receive_timeout = std::chrono::milliseconds(200); });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.call("warm", util::Json::object(), 4).has_value());
    EXPECT_TRUE(f.wait_ended(1));  // nothing more is sent: the session ends by itself
    EXPECT_FALSE(c.read_frame().has_value());
}

TEST(RemoteSession, ForwarderThatFallsBehindClosesTheSession) {
    std::promise<void> started;
    auto started_future = started.get_future();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    RouterFixture f([&](RouterOptions& o) {
        o.session.dispatch = [&, released](rpc::JsonRpcRequest request) -> asio::awaitable<util::Json> {
            if (request.method == "slow") {
                started.set_value();
                released.wait();
            }
            co_return co_await echo_dispatch(std::move(request));
        };
    });
    TestClient c(f.port);
    pair_and_connect(c);
    ASSERT_TRUE(c.send_sealed(util::dump(request_json(1, "slow")), 4).has_value());
    started_future.wait();
    for (int i = 0; i < 1300; ++i) f.send_text_delta("e", static_cast<std::uint64_t>(i));
    release->set_value();
    bool answered = false;
    for (;;) {
        auto frame = c.read_frame();
        if (!frame) break;
        if (frame->header.channel_id == 4) answered = true;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(c.close_code(), static_cast<int>(boost::beast::websocket::close_code::try_again_later));
    EXPECT_EQ(c.close_reason(), kLaggedCloseReason);
}

// --- the pending pairing ---------------------------------------------------------------------

struct PendingFixture {
    std::chrono::steady_clock::time_point now{};
    int completed = 0;
    vault::PendingPairing pending{[this] { return now; },
                                  [this](const vault::PairingState&, const vault::PairingHandshakeRequest&)
                                      -> util::Result<vault::SecretBytes> {
                                      ++completed;
                                      return vault::SecretBytes(32);
                                  }};
    vault::PairingState state() { return vault::PairingState("priv", "pub", "nonce-text", "2026-01-01T00:00:00+00:00"); }
};

TEST(PendingPairing, ExpiresAfterItsLifetime) {
    PendingFixture f;
    f.pending.arm(f.state());
    f.now += vault::kPendingPairingLifetime - std::chrono::seconds(1);
    EXPECT_TRUE(f.pending.pending());
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(f.pending.complete({"k", "nonce-text", "phone"}).outcome, vault::PendingPairing::Outcome::NoPending);
    EXPECT_EQ(f.completed, 0);
}

TEST(PendingPairing, BadClientIdsAreRefused) {
    PendingFixture f;
    f.pending.arm(f.state());
    const std::vector<std::string> bad_ids = {std::string("a\0b", 3), "line\nbreak", "", ".", "..", "a/b",
                                              std::string(vault::kTerminalAuditMasterClientId)};
    for (std::size_t i = 0; i < bad_ids.size(); ++i) {
        SCOPED_TRACE(i);
        // Each from a source of its own, so no source reaches the failure limit.
        const auto result = f.pending.complete({"k", "nonce-text", bad_ids[i]}, "10.0.0." + std::to_string(i));
        EXPECT_EQ(result.outcome, vault::PendingPairing::Outcome::Failed);
        EXPECT_FALSE(result.message.empty());
    }
    EXPECT_EQ(f.completed, 0);
    EXPECT_TRUE(f.pending.pending());
}

TEST(PendingPairing, FailuresAreLimitedPerSourceAndLeaveThePairingArmed) {
    PendingFixture f;
    f.pending.arm(f.state());
    using Outcome = vault::PendingPairing::Outcome;
    for (unsigned i = 0; i < vault::kMaxFailedHandshakes; ++i) {
        const auto result = f.pending.complete({"k", "wrong", "phone"}, "10.0.0.66");
        EXPECT_EQ(result.message, "Nonce mismatch in pairing handshake");
    }
    // Its next wrong nonce gets the short answer; the pairing stays armed.
    const auto refused = f.pending.complete({"k", "wrong", "phone"}, "10.0.0.66");
    EXPECT_EQ(refused.outcome, Outcome::Throttled);
    EXPECT_EQ(refused.message, vault::kTooManyFailedHandshakes);
    EXPECT_TRUE(f.pending.pending());
    // Once the table of failing sources is full, a new source's wrong nonce is throttled at once.
    for (std::size_t i = 1; i < vault::kMaxFailingSources; ++i)
        EXPECT_EQ(f.pending.complete({"k", "wrong", "phone"}, "s" + std::to_string(i)).outcome, Outcome::Failed);
    EXPECT_EQ(f.pending.complete({"k", "wrong", "phone"}, "late").outcome, Outcome::Throttled);
    EXPECT_EQ(f.completed, 0);
    // The right nonce pairs whatever failed before, from the throttled source too.
    EXPECT_EQ(f.pending.complete({"k", "nonce-text", "phone"}, "10.0.0.66").outcome, Outcome::Paired);
    EXPECT_EQ(f.pending.complete({"k", "nonce-text", "phone"}, "10.0.0.7").outcome, Outcome::NoPending);
    // A fresh pairing forgets the failures.
    f.pending.arm(f.state());
    EXPECT_EQ(f.pending.complete({"k", "wrong", "phone"}, "late").outcome, Outcome::Failed);
}

TEST(PendingPairing, LogLinesEscapeClientIds) {
    EXPECT_EQ(vault::escape_client_id(std::string("a\nb\"c\\\x01", 7)), "a\\x0ab\\\"c\\\\\\x01");
}

}  // namespace
}  // namespace velkor::remote::testing
