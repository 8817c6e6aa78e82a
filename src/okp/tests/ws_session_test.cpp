/*
 * Runs the scaffold session against a real WebSocket client on loopback: the client sends a sealed
 * capsule, reads the authentication reply, then exchanges sealed messages that come back
 * unchanged. Client and server state derive the same session key from a fixed nonce and context,
 * so the test can seal and open messages itself. Time limits follow a manual clock that the tests
 * advance, and each advance must wait until the server has shown progress, through a reply or a
 * Pong. The last test checks the session record and the message replies without a connection.
 */
#include "crypto/primitives.hpp"
#include "loopback_server.hpp"
#include "okp/ws_session.hpp"
#include "scaffold_clock.hpp"
#include "util/json.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace velkor::okp::ws_session {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace asio = boost::asio;
using ClientWs = beast::websocket::stream<asio::ip::tcp::socket>;

// The capsule is stamped with real wall-clock time, independent of the manual clock that drives
// the session's time limits.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::array<std::uint8_t, 12> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
const handshake::OkpNetworkContext kContext{12, 4};

// The capsule a paired client sends, sealed with the key the scaffold derives for it.
std::string capsule_json(const server::ServerState& state, bool right_key = true) {
    const auto key = state.session_key_for(kNonce, kContext);
    std::array<std::uint8_t, 32> zero{};
    const std::vector<std::uint8_t> material = {'k', 'e', 'y'};
    // Only the key depends on `right_key`; nonce, profile, context and environment hash stay
    // valid, so a refusal can be put down to the key.
    auto c = encrypt_capsule(state.config(), 1, kNonce, state.profile_id(), kContext, state.env_hash(),
                             right_key ? *key : V1SessionKey(zero), material, now_secs());
    return c->to_json();
}

// A sealed message: nonce, then AES-256-GCM ciphertext and tag under the session key.
Bytes seal(const V1SessionKey& key, std::string_view text) {
    const auto nonce = crypto::random_array<12>();
    Bytes out(nonce.begin(), nonce.end());
    // The buffer gets its full size before sealing because ciphertext and tag are written in
    // place. For "first" that is 12 + 5 + 16 = 33 bytes, with the tag starting at offset 17.
    out.resize(12 + text.size() + 16);
    EXPECT_TRUE(crypto::aes256gcm_seal(key.bytes(), nonce, {}, crypto::as_bytes(text), out.data() + 12,
                                       out.data() + 12 + text.size()));
    return out;
}

std::optional<std::string> open(const V1SessionKey& key, const Bytes& sealed) {
    // Nonce and tag alone take 28 bytes; anything shorter would make the subtraction below wrap
    // around. Exactly 28 is a valid message with empty text.
    if (sealed.size() < 28) return std::nullopt;
    std::string out(sealed.size() - 28, '\0');
    if (!crypto::aes256gcm_open(key.bytes(), std::span(sealed.data(), 12), {}, std::span(sealed.data() + 12, out.size()),
                                std::span(sealed.data() + 12 + out.size(), 16), reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
    return out;
}

class ScaffoldConnection : public ::testing::Test {
protected:
    // Starts the server before connecting, since the port is known only then, and returns once the
    // WebSocket handshake is done. The capsule is left to each test.
    void start(WsConfig config = {}) {
        upgrade::RouterState rs;
        rs.limiter = state_->rate_limiter();
        rs.config = config;
        ConnectionOptions options;
        options.clock = clock_.fn();
        options.max_wait = 5ms;
        rs.session = scaffold_session_task(state_, options);
        server_ = std::make_unique<test::LoopbackServer>(std::move(rs));
        ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        ws_.handshake("127.0.0.1", "/okp/ws");
        ws_.binary(true);
    }
    void TearDown() override {
        boost::system::error_code ec;
        // The client end closes first, so a session still waiting for input sees its connection
        // end before the server is destroyed. The error code overload keeps an already closed
        // socket from throwing.
        ws_.next_layer().close(ec);
        server_.reset();
    }
    void send(std::string_view text, bool binary = true) {
        ws_.binary(binary);
        ws_.write(asio::buffer(text.data(), text.size()));
        // Restores binary mode, which the `Bytes` overload relies on.
        ws_.binary(true);
    }
    void send(const Bytes& bytes) { ws_.write(asio::buffer(bytes)); }
    std::optional<Bytes> read() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        // Any read error becomes an empty result, so "<closed>" in `read_text` stands for a failed
        // read as well as an orderly close.
        if (ec) return std::nullopt;
        const auto s = beast::buffers_to_string(buffer.data());
        return Bytes(s.begin(), s.end());
    }
    std::string read_text() {
        auto b = read();
        return b ? std::string(b->begin(), b->end()) : std::string("<closed>");
    }

    std::shared_ptr<server::ServerState> state_ = server::ServerState::with_shutdown_flag(false);
    test::ManualClock clock_;
    std::unique_ptr<test::LoopbackServer> server_;
    // Declared before `ws_`, which is built on it and must be destroyed first.
    asio::io_context client_io_;
    ClientWs ws_{client_io_};
};

TEST_F(ScaffoldConnection, SealedEchoAfterAuthentication) {
    start();
    send(capsule_json(*state_));
    EXPECT_EQ(read_text(), upgrade::create_auth_success_response());
    const auto key = *state_->session_key_for(kNonce, kContext);
    // No reply may follow this text frame: the next read has to return the first sealed echo.
    send("text is ignored", false);
    // The empty text covers the smallest sealed message, 28 bytes.
    for (std::string_view text : {"first", "", "third message"}) {
        const Bytes sealed = seal(key, text);
        send(sealed);
        const auto echo = read();
        ASSERT_TRUE(echo);
        // Equal bytes, nonce included, show that the message is returned as received and not
        // sealed again.
        EXPECT_EQ(*echo, sealed);
        EXPECT_EQ(open(key, *echo), std::string(text));
    }
    // A Ping is answered with a Pong carrying its payload.
    std::string pong;
    // Beast calls this only while a read is in progress, so the Pong is noticed during the read of
    // the echo below. The Ping goes out before the message for that reason.
    ws_.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
        if (kind == beast::websocket::frame_type::pong) pong.assign(payload.data(), payload.size());
    });
    ws_.ping("p1");
    send(seal(key, "after ping"));
    ASSERT_TRUE(read());
    EXPECT_EQ(pong, "p1");
}

TEST_F(ScaffoldConnection, FirstMessageThatIsNoCapsule) {
    start();
    send("{\"version\":1}");
    const std::string reply = read_text();
    const auto j = util::Json::parse(reply);
    EXPECT_EQ(j["status"], "error");
    // `rfind` with position 0 tests for a prefix, leaving the rest of the parser's text open.
    EXPECT_EQ(j["reason"].get<std::string>().rfind("protocol error: failed to parse auth capsule: missing field `header_id`", 0), 0u)
        << reply;
    EXPECT_EQ(read_text(), "<closed>");
}

// A capsule sealed under another key does not authenticate: the client gets the failure reply
// and the connection ends without ever echoing.
TEST_F(ScaffoldConnection, CapsuleThatDoesNotOpenIsRefused) {
    start();
    send(capsule_json(*state_, false));
    const auto j = util::Json::parse(read_text());
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["reason"], "invalid frame format");
    EXPECT_EQ(read_text(), "<closed>");
}

TEST_F(ScaffoldConnection, SilentActiveClientIsDroppedAfterTheIdleTimeout) {
    WsConfig config;
    config.idle_timeout = 60s;
    // An hour between heartbeats keeps them out of the 120 seconds this test covers.
    config.heartbeat_interval = 3600s;
    start(config);
    send(capsule_json(*state_));
    ASSERT_EQ(read_text(), upgrade::create_auth_success_response());
    const auto key = *state_->session_key_for(kNonce, kContext);
    clock_.advance(59s);
    send(seal(key, "still here"));  // activity restarts the idle time
    // The echo proves that the message was handled before the clock moves again. Idle time then
    // counts from second 59, and 61 more seconds exceed the limit of 60.
    ASSERT_TRUE(read());
    clock_.advance(61s);
    EXPECT_EQ(read_text(), "<closed>");
    EXPECT_TRUE(server_->ends.wait_for(1));
}

TEST_F(ScaffoldConnection, HandshakeTimeoutEndsTheConnectionWithItsReply) {
    WsConfig config;
    // The 2 second advance passes this limit but neither the idle limit of 5 nor the heartbeat at
    // 10, so only the handshake timeout can end the connection.
    config.handshake_timeout = 1s;
    config.heartbeat_interval = 10s;
    config.idle_timeout = 5s;
    start(config);
    // No capsule: at the time limit the client is told why and the connection ends, with no
    // heartbeat pings before. The clock moves once the server has answered a Ping: its reader runs
    // only after the connection's session has taken its start time.
    ws_.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::pong) clock_.advance(2s);
    });
    ws_.ping("");
    // This read also delivers the Pong to the callback, which moves the clock and so brings on the
    // reply being waited for.
    EXPECT_EQ(read_text(), upgrade::create_auth_failure_response("Handshake timeout"));
    EXPECT_EQ(read_text(), "<closed>");
    EXPECT_TRUE(server_->ends.wait_for(1));
}

TEST(WsSession, RecordAndMessageReplies) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = WsSession::make({}, t0);
    // The limit is exclusive: exactly 5 s of silence is still alive, one nanosecond more is not.
    EXPECT_FALSE(s.is_timed_out(5s, t0 + 5s));
    EXPECT_TRUE(s.is_timed_out(5s, t0 + 5s + 1ns));
    s.touch(t0 + 5s);
    EXPECT_FALSE(s.is_timed_out(5s, t0 + 6s));
    EXPECT_FALSE(s.flagged);
    // The outer dereference takes the success value, the inner one the optional reply. A Ping
    // succeeds with no reply, while Close is reported as an error.
    EXPECT_EQ(**handle_message({MessageKind::Binary, {1, 2}}), (Bytes{1, 2}));
    EXPECT_EQ(handle_message({MessageKind::Text, {1, 2, 3}}).error().to_string(),
              "protocol error: text frames not supported, received: 3 bytes");
    EXPECT_FALSE(*handle_message({MessageKind::Ping, {}}));
    EXPECT_EQ(handle_message({MessageKind::Close, {}}).error().kind(), WsError::Kind::ConnectionClosed);
}

}  // namespace
}  // namespace velkor::okp::ws_session
