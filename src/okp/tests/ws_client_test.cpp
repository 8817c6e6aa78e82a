/*
 * Runs OkpWebSocketClient against a real WebSocket endpoint on the loopback interface. Two server
 * sides are used: echo_state runs the sealed session task with a handler that echoes each payload,
 * and scripted_state runs run_script, which records what the client sends and answers from a list.
 * A client needs a profile key before authenticate can send its capsule, and a session key before
 * send can seal; the key comes from the server's reply or is set by hand when a scripted reply
 * carries no nonce. Test threads start client calls with server.run and meet the server's progress
 * through wait_for on its event logs.
 */
#include "okp/ws_client.hpp"

#include "okp/auth.hpp"
#include "okp/frame.hpp"
#include "okp/frame_seal.hpp"
#include "okp/ws_endpoint.hpp"
#include "loopback_server.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

namespace velkor::okp::client {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::LoopbackServer;
using transport::CloseReason;
using transport::TransportError;
using upgrade::WebSocket;
namespace beast = boost::beast;

const std::vector<std::uint8_t> kProfileKey(32, 0x5A);
constexpr std::uint64_t kProfileId = 9;

// Each call makes its own shared, read-only copy, so clients in different threads do not share key
// storage.
std::shared_ptr<const http::ProfileKey> profile_key(std::vector<std::uint8_t> bytes = kProfileKey) {
    return std::make_shared<const http::ProfileKey>(http::ProfileKey{std::move(bytes)});
}

// The key lookup decides who may authenticate: kProfileId yields the key, and any other id yields
// nothing, which the client sees as a failed authentication.
upgrade::RouterState echo_state() {
    auto keys = [](std::uint64_t id) -> std::optional<std::vector<std::uint8_t>> {
        if (id == kProfileId) return kProfileKey;
        return std::nullopt;
    };
    auto handler = [](std::uint16_t channel, std::vector<std::uint8_t> plain) -> std::optional<std::vector<std::uint8_t>> {
        // The channel number is put into the reply, so a test can tell that it survived the trip:
        // "hello" on channel 7 comes back as "echo 7:hello".
        std::vector<std::uint8_t> reply = bytes_of("echo " + std::to_string(channel) + ":");
        reply.insert(reply.end(), plain.begin(), plain.end());
        return reply;
    };
    return upgrade::RouterState{rate_limit::GlobalRateLimiterHandle(), WsConfig{},
                                upgrade::sealed_session_task(keys, handler), {}};
}

// The limits are wide on purpose of the ordinary tests, where nothing should time out; a test
// about timeouts overrides the one it needs.
ClientOptions options_for(const LoopbackServer& server, std::uint64_t profile = kProfileId) {
    ClientOptions o;
    o.url = server.url();
    o.server_profile_id = profile;
    o.connect_timeout = 10s;
    o.auth_timeout = 10s;
    return o;
}

TEST(WsClient, AuthenticatesAndExchangesSealedFramesWithTheEndpoint) {
    LoopbackServer server(echo_state());
    // Held by pointer so that the client can be destroyed before the test waits for the server's
    // session to end.
    auto client = std::make_unique<OkpWebSocketClient>(server.io().get_executor(), options_for(server));
    client->set_profile_key(profile_key());

    auto session = server.run(client->authenticate());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->session_token, "");
    EXPECT_EQ(session->rtt_bucket, 0);
    EXPECT_EQ(session->capability_flags, (std::array<bool, 6>{true, true, true, true, true, true}));
    EXPECT_EQ(client->state(), WsConnectionState::Authenticated);
    // The endpoint's reply leads to a session key without set_session_key, unlike the scripted
    // replies further down.
    EXPECT_TRUE(client->has_session_key());

    // The empty text checks that a frame with no payload is sealed, echoed and returned as a
    // value, not mistaken for the end of the stream.
    for (std::string text : {"hello", "", "second"}) {
        const auto payload = bytes_of(text);
        auto sent = server.run(client->send(payload, "7"));
        ASSERT_TRUE(sent) << sent.error().to_string();
        auto reply = server.run(client->recv());
        ASSERT_TRUE(reply) << reply.error().to_string();
        ASSERT_TRUE(*reply);
        EXPECT_EQ(**reply, bytes_of("echo 7:" + text));
    }
    // Three sends took the numbers 0, 1 and 2.
    EXPECT_EQ(client->next_sequence(), 3u);
    EXPECT_EQ(client->state(), WsConnectionState::Authenticated);

    // authenticate is a one-time step; close ends everything and may be repeated.
    EXPECT_EQ(server.run(client->authenticate()).error().to_string(), "invalid state for operation");
    EXPECT_TRUE(server.run(client->close(CloseReason::Kind::NormalShutdown)));
    EXPECT_EQ(client->state(), WsConnectionState::Closed);
    // A second close succeeds even with another reason, while send, recv and authenticate are
    // refused on state from then on.
    EXPECT_TRUE(server.run(client->close(CloseReason::error("again"))));
    const auto payload = bytes_of("x");
    EXPECT_EQ(server.run(client->send(payload, std::nullopt)).error().to_string(), "invalid state for operation");
    EXPECT_EQ(server.run(client->recv()).error().to_string(), "invalid state for operation");
    EXPECT_EQ(server.run(client->authenticate()).error().to_string(), "invalid state for operation");
    client.reset();
    ASSERT_TRUE(server.ends.wait_for(1));
}

TEST(WsClient, UnknownProfileIsRefused) {
    LoopbackServer server(echo_state());
    OkpWebSocketClient client(server.io().get_executor(), options_for(server, 1234));
    client.set_profile_key(profile_key());
    auto session = server.run(client.authenticate());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "authentication failed");
    // A refusal leaves the state at Connected, not Failed, which is kept for a connection that
    // could not be set up.
    EXPECT_EQ(client.state(), WsConnectionState::Connected);
    // The server ended the connection after its refusal; the client learns it on its next wait.
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
}

// A session that records every binary message, answers each capsule with the next scripted reply
// and, after its first reply, sends the scripted messages and optionally holds still (reading
// nothing, so it neither answers a Close nor drains the connection) until released.
struct Script {
    test::EventLog received;
    // Guards replies, which a test may extend while the server's coroutine takes from it. The
    // other settings have no lock and must be in place before a client connects.
    std::mutex mutex;
    std::deque<std::string> replies;
    std::vector<std::vector<std::uint8_t>> after_first_reply;
    std::shared_ptr<util::Receiver<int>> hold;
    util::Sender<int> release;
    bool close_after_first_reply = false;

    // Makes the session wait on a channel to which nothing is sent. Replacing release with an
    // empty Sender drops the sending end, which ends the wait.
    void hold_after_first_reply() {
        auto [tx, rx] = util::channel<int>(1);
        release = std::move(tx);
        hold = std::make_shared<util::Receiver<int>>(std::move(rx));
    }
    // An empty list means silence: the capsule is recorded but gets no answer, which is how the
    // reply timeout is provoked.
    std::optional<std::string> next_reply() {
        std::lock_guard lock(mutex);
        if (replies.empty()) return std::nullopt;
        auto r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

// The script is taken by value so that the coroutine keeps it alive for as long as the session
// runs. Errors arrive as values through as_tuple, and a failed read or reply ends the loop and
// with it the session.
asio::awaitable<void> run_script(WebSocket& ws, std::shared_ptr<Script> script) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer buffer;
    bool replied = false;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, nothrow);
        if (ec) break;
        const auto data = buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        // The bytes are copied out before consume, which gives up the buffer's contents and makes
        // room for the next message.
        std::vector<std::uint8_t> message(p, p + data.size());
        buffer.consume(buffer.size());
        // Recorded before the check for a capsule, so pings and data frames show up in the log
        // too, in order of arrival. Only capsules use up a reply.
        script->received.add(message);
        if (!auth::is_auth_frame(message)) continue;
        auto reply = script->next_reply();
        if (!reply) continue;
        ws.binary(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(*reply), nothrow);
        if (wec) break;
        // The steps below run once per connection, after the first reply; later capsules get their
        // reply and nothing more.
        if (replied) continue;
        replied = true;
        for (const auto& m : script->after_first_reply) {
            auto [mec, mn] = co_await ws.async_write(asio::buffer(m), nothrow);
            // Leaves only the inner loop; a broken connection is then noticed by the next
            // operation on it.
            if (mec) break;
        }
        if (script->hold) co_await script->hold->recv();
        if (script->close_after_first_reply) {
            const beast::websocket::close_reason reason(beast::websocket::close_code::normal);
            auto [cec] = co_await ws.async_close(reason, nothrow);
            (void)cec;
            break;
        }
    }
}

upgrade::RouterState scripted_state(std::shared_ptr<Script> script) {
    auto task = [script](WebSocket& ws, WsConfig, upgrade::tcp::endpoint) -> asio::awaitable<void> {
        // This lambda is not a coroutine itself. It hands its script to run_script, whose frame
        // holds a copy, so the session does not depend on the lambda's captures once it has
        // started.
        return run_script(ws, script);
    };
    return upgrade::RouterState{rate_limit::GlobalRateLimiterHandle(), WsConfig{}, task, {}};
}

TEST(WsClient, CapsulesAndTheReplyRules) {
    auto script = std::make_shared<Script>();
    // One reply for each capsule, in order: a status that is not a success, text that is not JSON,
    // JSON without a status, and at last a success.
    script->replies = {R"({"status":"nope"})", "not json", R"({"reason":"x"})", R"({"status":"success"})"};
    LoopbackServer server(scripted_state(script));
    OkpWebSocketClient client(server.io().get_executor(), options_for(server));

    // No profile key: connected (and its tasks running), then refused before any capsule.
    EXPECT_EQ(server.run(client.authenticate()).error().to_string(), "invalid state for operation");
    EXPECT_EQ(client.state(), WsConnectionState::Connected);
    client.set_profile_key(profile_key());

    EXPECT_EQ(server.run(client.authenticate()).error().to_string(), "authentication failed");
    auto not_json = server.run(client.authenticate());
    ASSERT_FALSE(not_json);
    // A reply that cannot be understood is a protocol error, distinct from a reply that says no.
    EXPECT_EQ(not_json.error().kind(), TransportError::Kind::Protocol);
    EXPECT_TRUE(not_json.error().detail().starts_with("invalid auth response: ")) << not_json.error().detail();
    EXPECT_TRUE(server.run(client.authenticate()).error().detail().starts_with("invalid auth response: "));
    // Failed replies leave the connection open, so the next authenticate sends a new capsule over
    // the same one.
    EXPECT_EQ(client.state(), WsConnectionState::Connected);
    auto session = server.run(client.authenticate());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->session_token, "");
    EXPECT_EQ(client.state(), WsConnectionState::Authenticated);
    // The reply carried no server nonce: no key was derived.
    EXPECT_FALSE(client.has_session_key());

    // Four capsules on one connection (none without a profile key), each with its own nonce and
    // header id.
    const auto capsules = script->received.snapshot();
    ASSERT_EQ(capsules.size(), 4u);
    std::set<std::string> nonces, headers;
    for (const auto& c : capsules) {
        const auto j = util::Json::parse(std::string(c.begin(), c.end()));
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        // Requires exactly these six members; an added or missing one fails the test.
        EXPECT_EQ(keys, (std::vector<std::string>{"client_nonce", "header_id", "network_context", "payload",
                                                  "server_profile_id", "version"}));
        EXPECT_EQ(j["version"], 1);
        EXPECT_EQ(j["server_profile_id"], kProfileId);
        EXPECT_EQ(j["network_context"], util::Json::parse(R"({"rtt_bucket":0,"path_hint":0})"));
        EXPECT_EQ(j["payload"], util::Json::array());
        EXPECT_EQ(j["client_nonce"].size(), 12u);
        // Each value is stored as its JSON text, so a repeated nonce or header id would collapse
        // in the set and leave it smaller than four.
        nonces.insert(j["client_nonce"].dump());
        headers.insert(j["header_id"].dump());
        EXPECT_TRUE(auth::is_auth_frame(c));
    }
    EXPECT_EQ(nonces.size(), 4u);
    EXPECT_EQ(headers.size(), 4u);
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
}

TEST(WsClient, SentFramesCarryTheChannelAndConsecutiveSequences) {
    auto script = std::make_shared<Script>();
    script->replies = {R"({"status":"ok","session_token":"tok","rtt_bucket":3})"};
    LoopbackServer server(scripted_state(script));
    ClientOptions options = options_for(server);
    // Starting at 40 shows that the option is honoured and that counting goes on from it.
    options.first_sequence = 40;
    OkpWebSocketClient client(server.io().get_executor(), options);
    client.set_profile_key(profile_key());
    auto session = server.run(client.authenticate());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->session_token, "tok");
    EXPECT_EQ(session->rtt_bucket, 3);

    const auto payload = bytes_of("abc");
    // Without a key, sending fails after the sequence number was taken.
    EXPECT_EQ(server.run(client.send(payload, "1")).error().to_string(), "invalid state for operation");
    // The failed send used up 40, so the first frame that reaches the server carries 41. Numbers
    // are not handed back after a failure, which rules out using one twice.
    EXPECT_EQ(client.next_sequence(), 41u);
    SessionKey key;
    key.mutable_bytes()[0] = 7;
    // Set by hand because the scripted reply carries no server nonce, so authenticate derived no
    // key.
    client.set_session_key(key);

    // Channel texts and the ids they must give. A leading plus is accepted, 65535 is the largest
    // id, and anything that is not a number from 0 to 65535 falls back to channel 0, as does no
    // text at all.
    const std::pair<std::optional<std::string_view>, std::uint16_t> channels[] = {
        {"7", 7}, {"+7", 7}, {"65535", 65535}, {"65536", 0}, {"-1", 0}, {"x", 0}, {"+", 0}, {"", 0}, {std::nullopt, 0},
    };
    for (const auto& [text, id] : channels) ASSERT_TRUE(server.run(client.send(payload, text)));
    // One capsule plus one frame for each channel text. Sending returns without waiting for the
    // script to read, so the test must wait before it looks at the log.
    ASSERT_TRUE(script->received.wait_for(1 + std::size(channels)));
    const auto received = script->received.snapshot();
    for (std::size_t i = 0; i < std::size(channels); ++i) {
        // Index 0 is the capsule, hence the offset.
        auto frame = framing::OkpFrame::decode(received[1 + i]);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->header.version, 1);
        EXPECT_EQ(frame->header.frame_type, 1);
        EXPECT_EQ(frame->header.control_subtype, 0);
        EXPECT_EQ(frame->header.channel_id, channels[i].second) << i;
        // The frames run from 41 to 49 without a gap, in the order of the sends.
        EXPECT_EQ(frame->header.sequence, 41u + i);
        // Sealing adds 40 bytes, and the header counts the sealed length: 3 + 40 = 43.
        EXPECT_EQ(frame->header.payload_len, payload.size() + 40);
        // Opened with the number from the frame's own header, as a receiver has to do it.
        auto opened = open_payload(key, frame->header.sequence, frame->payload);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, payload);
    }
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
}

TEST(WsClient, ReceivesDecodeFailuresAndTheEndOfTheStream) {
    auto script = std::make_shared<Script>();
    script->replies = {R"({"status":"success"})"};
    SessionKey key;
    framing::FrameEncodeContext encoder;
    // Sealed under number 5, the same number given to the frame encoder below; the receiver opens
    // a payload with the number in its header.
    auto sealed = seal_payload(key, 5, bytes_of("sealed"));
    ASSERT_TRUE(sealed);
    script->after_first_reply = {
        {1, 2, 3},                                                          // too short for a frame
        encoder.encode_data_frame(2, 5, *sealed),                            // opens
        encoder.encode_data_frame(2, 5, *sealed),                            // a replay of it
        encoder.encode_control_frame(framing::ControlSubType::Pong, 6, {}),  // returned as received
    };
    LoopbackServer server(scripted_state(script));
    OkpWebSocketClient client(server.io().get_executor(), options_for(server));
    client.set_profile_key(profile_key());
    ASSERT_TRUE(server.run(client.authenticate()));
    // The scripted messages may already have arrived by now. Opening them needs this key, so it is
    // set before the first recv.
    client.set_session_key(key);

    // The four recv calls match the four scripted messages in order. A bad message costs one error
    // and does not end the stream, so the next call goes on with the next message.
    EXPECT_EQ(server.run(client.recv()).error().to_string(), "protocol error: frame decode failed");
    auto opened = server.run(client.recv());
    ASSERT_TRUE(opened && *opened);
    // The first data frame may start at 5; the client does not insist on 0.
    EXPECT_EQ(**opened, bytes_of("sealed"));
    EXPECT_EQ(server.run(client.recv()).error().to_string(), "protocol error: replayed frame");
    auto control = server.run(client.recv());
    ASSERT_TRUE(control && *control);
    // A control frame with no payload gives an empty value, which is different from the absent
    // value that marks the end of the stream.
    EXPECT_TRUE((*control)->empty());

    // The scripted session ends after the client's close message ... here, the server simply
    // closes: the client reads the end of the stream.
    server.state().session = nullptr;
    const auto ping = build_ping_frame();
    // Two bytes, fewer than the three that were just refused as too short for a frame, so these
    // messages are not OkpFrames.
    EXPECT_EQ(ping, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(build_close_frame(), (std::vector<std::uint8_t>{1, 5}));
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
}

TEST(WsClient, RecvReportsTheEndOfTheStream) {
    auto script = std::make_shared<Script>();
    script->replies = {R"({"status":"success"})"};
    SessionKey key;
    framing::FrameEncodeContext encoder;
    auto sealed = seal_payload(key, 0, bytes_of("bye"));
    ASSERT_TRUE(sealed);
    script->after_first_reply = {encoder.encode_data_frame(1, 0, *sealed)};
    // The script sends its one frame and then closes the connection itself with a normal close.
    script->close_after_first_reply = true;
    LoopbackServer server(scripted_state(script));
    OkpWebSocketClient client(server.io().get_executor(), options_for(server));
    client.set_profile_key(profile_key());
    ASSERT_TRUE(server.run(client.authenticate()));
    client.set_session_key(key);
    // The server has closed before the client reads: what arrived before the end is still handed out.
    ASSERT_TRUE(server.ends.wait_for(1));
    auto last = server.run(client.recv());
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, bytes_of("bye"));
    auto end = server.run(client.recv());
    ASSERT_TRUE(end);
    // The end of the stream is a success without a value, not an error.
    EXPECT_FALSE(*end);
    EXPECT_EQ(client.state(), WsConnectionState::Closed);
    const auto payload = bytes_of("x");
    // The state is Closed, yet the error differs from the "invalid state for operation" seen after
    // the client's own close: here the peer ended the connection.
    EXPECT_EQ(server.run(client.send(payload, "1")).error().to_string(), "connection lost");
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
}

TEST(WsClient, ConnectAndReplyTimeouts) {
    // A listener that never accepts: the TCP connection opens, the upgrade is never answered.
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back for the URL. The system
    // completes TCP connections to a listening socket by itself, so only the upgrade is left
    // waiting.
    asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ClientOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/okp/ws";
    options.connect_timeout = 200ms;
    OkpWebSocketClient client(io.get_executor(), options);
    client.set_profile_key(profile_key());
    auto future = asio::co_spawn(io, client.authenticate(), asio::use_future);
    // No server thread drives this context; the test thread does. run returns once no work is
    // left, so it also shows that the failed attempt leaves nothing running.
    io.run();
    EXPECT_EQ(future.get().error().to_string(), "operation timed out");
    EXPECT_EQ(client.state(), WsConnectionState::Failed);

    // A session that never answers the capsule: the reply wait times out, the client stays
    // connected and may try again.
    auto script = std::make_shared<Script>();
    LoopbackServer server(scripted_state(script));
    ClientOptions silent = options_for(server);
    silent.auth_timeout = 200ms;
    OkpWebSocketClient waiting(server.io().get_executor(), silent);
    waiting.set_profile_key(profile_key());
    // The script records the capsule but has no reply for it, so the 200ms reply limit applies.
    EXPECT_EQ(server.run(waiting.authenticate()).error().to_string(), "operation timed out");
    EXPECT_EQ(waiting.state(), WsConnectionState::Connected);
    {
        // The server's coroutine may be looking at the list on another thread, so the push takes
        // the lock that next_reply uses.
        std::lock_guard lock(script->mutex);
        script->replies.push_back(R"({"status":"success"})");
    }
    // A new capsule is sent and takes the reply just added. The earlier capsule does not get it,
    // because the script looks for a reply only when a capsule arrives.
    EXPECT_TRUE(server.run(waiting.authenticate()));
    EXPECT_TRUE(server.run(waiting.close(CloseReason::Kind::NormalShutdown)));
}

TEST(WsClient, CloseCompletesWhilePeerIsSilentAndInboundQueueIsFull) {
    auto script = std::make_shared<Script>();
    script->replies = {R"({"status":"success"})"};
    // 150 one-byte messages that the test never receives, so they pile up on the client's side.
    for (int i = 0; i < 150; ++i) script->after_first_reply.push_back({static_cast<std::uint8_t>(i)});
    // After those messages the script stops reading, so the client's Close is not answered.
    script->hold_after_first_reply();
    LoopbackServer server(scripted_state(script));
    ClientOptions options = options_for(server);
    options.connect_timeout = 1s;  // also bounds the wait for a Close answer that never comes
    OkpWebSocketClient client(server.io().get_executor(), options);
    client.set_profile_key(profile_key());
    ASSERT_TRUE(server.run(client.authenticate()));
    // The reader is blocked on a full inbound queue or waiting on a silent peer; close must not
    // wait for it.
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));
    EXPECT_EQ(client.state(), WsConnectionState::Closed);
    // Dropping the sender ends the script's wait. Without this the session would stay suspended
    // and the wait for its end below would fail.
    script->release = util::Sender<int>();
    ASSERT_TRUE(server.ends.wait_for(1));
}

TEST(WsClient, HeartbeatPingsOnlyAfterAnIdleInterval) {
    auto script = std::make_shared<Script>();
    script->replies = {R"({"status":"success"})"};
    LoopbackServer server(scripted_state(script));
    // Nanoseconds read by the client's clock on the server's threads and moved by the test thread,
    // hence atomic. It is shared so that the clock function can outlive the test's own handle. It
    // stands at 1000 seconds until the test moves it.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
    ClientOptions options = options_for(server);
    options.heartbeat_interval = 2ms;  // ticks often; the frozen clock decides
    options.clock = [now] { return MonoTime(std::chrono::nanoseconds(now->load())); };
    OkpWebSocketClient client(server.io().get_executor(), options);
    // Connected without a profile key; the clock passes the interval while the heartbeat ticks,
    // yet nothing may reach the server before the capsule.
    EXPECT_FALSE(server.run(client.authenticate()));
    // One hour is far beyond the 2ms interval, so a heartbeat that looked only at the clock would
    // ping at once.
    now->fetch_add(std::chrono::nanoseconds(1h).count());
    std::this_thread::sleep_for(20ms);  // room for ticks; none of them may ping
    client.set_profile_key(profile_key());
    ASSERT_TRUE(server.run(client.authenticate()));
    ASSERT_TRUE(script->received.wait_for(1));
    // The first message the server ever saw is the capsule, so no ping went out during the sleep.
    EXPECT_TRUE(auth::is_auth_frame(script->received.snapshot()[0]));
    client.set_session_key(SessionKey());
    const auto payload = bytes_of("data");
    ASSERT_TRUE(server.run(client.send(payload, "1")));
    // Waiting for the data frame to arrive before moving the clock fixes the order: capsule, data,
    // ping.
    ASSERT_TRUE(script->received.wait_for(2));

    // The clock moves past the interval: the next tick sends the ping.
    now->fetch_add(std::chrono::nanoseconds(1h).count());
    ASSERT_TRUE(script->received.wait_for(3));
    const auto received = script->received.snapshot();
    // While the clock stood still no ping went out: the data frame came straight after the capsule.
    EXPECT_TRUE(framing::OkpFrame::decode(received[1]));
    EXPECT_EQ(received[2], build_ping_frame());
    EXPECT_TRUE(server.run(client.close(CloseReason::Kind::NormalShutdown)));

    // The arguments are the last activity, the present and the interval. Exactly 30s of idleness
    // is not yet due; one nanosecond more is.
    EXPECT_FALSE(heartbeat_due(MonoTime(10s), MonoTime(40s), 30s));
    EXPECT_TRUE(heartbeat_due(MonoTime(10s), MonoTime(40s) + 1ns, 30s));
    // An activity time later than the present gives a negative idle time, which is not due.
    EXPECT_FALSE(heartbeat_due(MonoTime(50s), MonoTime(40s), 30s));
}

TEST(WsClient, ConnectFailuresAndErrorMapping) {
    asio::io_context io;
    // Nothing listens on a port taken and released by the system.
    std::uint16_t port = 0;
    {
        // The acceptor lives only in this block. Its destructor closes the port before the client
        // tries it, so the connection is refused.
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    ClientOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(port) + "/okp/ws";
    OkpWebSocketClient refused(io.get_executor(), options);
    auto future = asio::co_spawn(io, refused.authenticate(), asio::use_future);
    io.run();
    EXPECT_EQ(future.get().error().to_string(), "connection lost");
    EXPECT_EQ(refused.state(), WsConnectionState::Failed);

    ClientOptions tls = options;
    tls.url = "wss://127.0.0.1:1/okp/ws";
    // Only the failure is checked, not which error a wss URL gives.
    OkpWebSocketClient secure(io.get_executor(), tls);
    // An io_context that has run out of work stays stopped, and a further run would return at once
    // without this call.
    io.restart();
    auto f2 = asio::co_spawn(io, secure.authenticate(), asio::use_future);
    io.run();
    EXPECT_FALSE(f2.get());

    namespace ws = beast::websocket;
    // Timeouts from both Asio and Beast come out as the same error.
    EXPECT_EQ(map_ws_error(asio::error::timed_out).to_string(), "operation timed out");
    EXPECT_EQ(map_ws_error(beast::error::timeout).to_string(), "operation timed out");
    EXPECT_EQ(map_ws_error(ws::error::closed).to_string(), "connection lost");
    // Only the prefix is compared, since the rest is the library's own message.
    EXPECT_TRUE(map_ws_error(ws::error::bad_opcode).to_string().starts_with("protocol error: WebSocket protocol: "));
    // A server that declines the upgrade is reported like a lost connection, not like a protocol
    // error.
    EXPECT_EQ(map_ws_error(ws::error::upgrade_declined).to_string(), "connection lost");
    EXPECT_EQ(map_ws_error(asio::error::connection_reset).to_string(), "connection lost");
}

}  // namespace
}  // namespace velkor::okp::client

namespace velkor::okp::client {
namespace {

// Several clients on a four-thread io_context exchange sealed frames while their heartbeats tick
// every few milliseconds and their clocks run; then they close with frames possibly still in
// flight. A heartbeat pings once an interval while a reply is awaited: at 1 ms the pings of four
// clients outran a sanitizer build's server and every echo queued behind a growing backlog.
TEST(WsClientStress, SealedEchoOnAThreadPool) {
    LoopbackServer server(echo_state(), 4);
    constexpr int kClients = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> drivers;
    std::mutex mutex;
    std::vector<std::string> failures;
    // Drivers run on their own threads and only collect texts under the mutex; the main thread
    // reports them after the joins.
    auto fail = [&](std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
    };
    for (int c = 0; c < kClients; ++c) {
        // The loop variable is captured by value because it changes while the thread starts;
        // everything captured by reference outlives the threads, which are joined below.
        drivers.emplace_back([&, c] {
            ClientOptions options = options_for(server);
            options.heartbeat_interval = 10ms;
            OkpWebSocketClient client(server.io().get_executor(), options);
            client.set_profile_key(profile_key());
            if (auto session = server.run(client.authenticate()); !session) {
                fail("authenticate: " + session.error().to_string());
                return;
            }
            // Each client uses its own number as channel and repeats it in the text. Client 2 in
            // round 17 sends "2/17" and must get "echo 2:2/17", so a reply that reached the wrong
            // client would be noticed.
            const std::string channel = std::to_string(c);
            for (int i = 0; i < kRounds; ++i) {
                const std::string text = channel + "/" + std::to_string(i);
                const auto payload = bytes_of(text);
                if (auto sent = server.run(client.send(payload, channel)); !sent)
                    fail("send: " + sent.error().to_string());
                // Each round waits for its echo before the next send, so replies can be compared
                // in order.
                auto reply = server.run(client.recv());
                if (!reply)
                    fail("recv: " + reply.error().to_string());
                else if (!*reply)
                    fail("recv: stream ended");
                else if (**reply != bytes_of("echo " + channel + ":" + text))
                    fail("recv: unexpected " + std::string((*reply)->begin(), (*reply)->end()));
            }
            // The last frame is still on its way back when the client closes.
            const auto last = bytes_of("last");
            (void)server.run(client.send(last, "0"));
            if (!server.run(client.close(transport::CloseReason::Kind::NormalShutdown))) fail("close");
        });
    }
    for (auto& d : drivers) d.join();
    // gtest evaluates the streamed message only when the check fails, so front is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    // Each client has closed and been destroyed by now, so the server must see all four sessions
    // end.
    ASSERT_TRUE(server.ends.wait_for(kClients));
}

}  // namespace
}  // namespace velkor::okp::client
