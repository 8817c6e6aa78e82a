#include "loopback_server.hpp"
#include "okp/client_tasks.hpp"
#include "okp/ws_session.hpp"
#include "scaffold_clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace velkor::okp::client_tasks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The next value of a queue, or nothing after 30 s (a fault fails the test instead of hanging it).
template <typename T>
asio::awaitable<std::optional<T>> next_of(util::Receiver<T>& rx) {
    asio::steady_timer guard(co_await asio::this_coro::executor, 30s);
    auto r = co_await (rx.recv() || guard.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
}

// Against the scaffold server: the pump delivers the echo of a Binary message, the keepalive
// queues its ping frame once the connection has been quiet for an interval, and when the server
// drops the idle connection the pump records Closed and the keepalive stops.
TEST(ScaffoldClientTasks, PumpKeepaliveAndClose) {
    test::ManualClock clock;
    const auto state = server::ServerState::with_shutdown_flag(false);
    upgrade::RouterState rs;
    rs.limiter = state->rate_limiter();
    rs.config.idle_timeout = 60s;
    rs.config.heartbeat_interval = 3600s;
    ws_session::ConnectionOptions options;
    options.clock = clock.fn();
    options.max_wait = 5ms;
    rs.session = ws_session::scaffold_session_task(state, options);
    test::LoopbackServer server(std::move(rs));

    asio::io_context io;
    auto shared = std::make_shared<ClientShared>();
    shared->clock = clock.fn();
    shared->ws = std::make_shared<WebSocket>(io);
    auto& ws = *shared->ws;
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.handshake("127.0.0.1", "/okp/ws");
    ws.binary(true);
    const std::array<std::uint8_t, 12> nonce{};
    const handshake::OkpNetworkContext nc{1, 1};
    const std::vector<std::uint8_t> material = {1};
    const auto capsule = encrypt_capsule(state->config(), 0, nonce, state->profile_id(), nc, state->env_hash(),
                                         *state->session_key_for(nonce, nc), material, now_secs());
    ws.write(asio::buffer(capsule->to_json()));
    beast::flat_buffer reply;
    ws.read(reply);
    ASSERT_EQ(beast::buffers_to_string(reply.data()), upgrade::create_auth_success_response());
    shared->state = WsConnectionState::Authenticated;
    shared->last_activity = clock.now();

    auto [in_tx, in_rx] = util::channel<Bytes>(100);
    auto [out_tx, out_rx] = util::channel<Bytes>(100);
    bool keepalive_done = false;
    asio::co_spawn(io, receive_pump(shared, std::move(in_tx)), asio::detached);
    asio::co_spawn(io, [&, tx = std::move(out_tx)]() mutable -> asio::awaitable<void> {
        co_await keepalive(shared, std::move(tx), 20ms);
        keepalive_done = true;
    }, asio::detached);

    auto script = [&]() -> asio::awaitable<void> {
        const Bytes message = {9, 8, 7};
        co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
        auto echo = co_await next_of(in_rx);
        EXPECT_EQ(echo, message);
        EXPECT_EQ(shared->last_activity, clock.now());

        clock.advance(30ms);  // quiet for more than one interval
        auto ping = co_await next_of(out_rx);
        EXPECT_EQ(ping, build_ping_frame());

        clock.advance(61s);  // the server drops the silent client
        auto end = co_await next_of(in_rx);
        EXPECT_FALSE(end);
    };
    auto done = asio::co_spawn(io, script(), asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(shared->state, WsConnectionState::Closed);
    EXPECT_TRUE(keepalive_done);
}

TEST(ScaffoldClientTasks, KeepaliveStopsOutsideConnectingAndAuthenticated) {
    asio::io_context io;
    auto shared = std::make_shared<ClientShared>();
    shared->state = WsConnectionState::Closing;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await keepalive(shared, std::nullopt, 1h);  // the first tick comes at once
        done = true;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(build_ping_frame(), (Bytes{0x01, 0x02}));
}

}  // namespace
}  // namespace velkor::okp::client_tasks
