/*
 * Checks the step from an HTTP request to an upgraded WebSocket session: which requests are
 * refused and with what status, how connections are counted per address, and what the
 * authentication replies contain. The first tests call the functions directly; the later ones
 * drive a loopback server over real sockets. Those keep a handle to the limiter the server uses,
 * so they can watch the count rise with an upgrade and fall when the session ends. Where a count
 * must have fallen, they first wait for the server's end event, because the client can have its
 * reply earlier.
 */
#include "okp/ws_endpoint.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace velkor::okp::upgrade {
namespace {

using test::LoopbackServer;
using test::raw_http_status;
using test::upgrade_request;
namespace http = boost::beast::http;

// Lets a case break one upgrade condition at a time; a null `ws_version` leaves the header out
// instead of sending it empty.
Request make_request(http::verb method, unsigned version, bool connection, bool upgrade_hdr, const char* ws_version,
                     bool key) {
    Request r{method, "/okp/ws", version};
    // The token sits in a list and has mixed case, so comparing the whole value with "upgrade"
    // would refuse the valid request.
    if (connection) r.set(http::field::connection, "keep-alive, Upgrade");
    if (upgrade_hdr) r.set(http::field::upgrade, "WebSocket");
    if (ws_version) r.set(http::field::sec_websocket_version, ws_version);
    if (key) r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return r;
}

TEST(UpgradeEndpoint, RefusalStatuses) {
    struct Case {
        Request request;
        std::optional<http::status> status;
    };
    // Each refused row differs from the accepted first row in one point, so a failing index names
    // the check at fault. HTTP/1.0 (version 10) with all headers right gives 426 rather than 400.
    const Case cases[] = {
        {make_request(http::verb::get, 11, true, true, "13", true), std::nullopt},
        {make_request(http::verb::post, 11, true, true, "13", true), http::status::method_not_allowed},
        {make_request(http::verb::get, 11, false, true, "13", true), http::status::bad_request},
        {make_request(http::verb::get, 11, true, false, "13", true), http::status::bad_request},
        {make_request(http::verb::get, 11, true, true, "8", true), http::status::bad_request},
        {make_request(http::verb::get, 11, true, true, nullptr, true), http::status::bad_request},
        {make_request(http::verb::get, 11, true, true, "13", false), http::status::bad_request},
        {make_request(http::verb::get, 10, true, true, "13", true), http::status::upgrade_required},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(upgrade_refusal(cases[i].request), cases[i].status) << i;
}

TEST(UpgradeEndpoint, PeerAddressesAndTheLimiter) {
    // This is an IPv4 address in IPv6-mapped form. It has to be unwrapped, or one client could be
    // counted under two addresses.
    const tcp::endpoint mapped(asio::ip::make_address("::ffff:10.1.2.3"), 5000);
    EXPECT_EQ(peer_ip(mapped), asio::ip::make_address("10.1.2.3"));
    const tcp::endpoint v6(asio::ip::make_address("2001:db8::1"), 5000);
    EXPECT_EQ(peer_ip(v6), v6.address());

    auto limiter = rate_limit::GlobalRateLimiterHandle::with_limits(2, 100);
    const tcp::endpoint a1(asio::ip::make_address("10.0.0.1"), 1000);
    const tcp::endpoint a2(asio::ip::make_address("10.0.0.1"), 2000);
    const tcp::endpoint b(asio::ip::make_address("2001:db8::1"), 1000);
    EXPECT_FALSE(check_rate_limit(limiter, a1));
    EXPECT_FALSE(check_rate_limit(limiter, a2));  // another port, the same address
    EXPECT_TRUE(check_rate_limit(limiter, a1));
    EXPECT_FALSE(check_rate_limit(limiter, b));
    EXPECT_FALSE(check_rate_limit(limiter, mapped));
    // Three attempts leave a count of 2: a refused attempt adds nothing.
    EXPECT_EQ(limiter.connections_for_ip(asio::ip::make_address("10.0.0.1")), 2u);
}

TEST(UpgradeEndpoint, ResponseTexts) {
    EXPECT_EQ(create_auth_failure_response("authentication failed"),
              R"({"reason":"authentication failed","status":"error"})");
    EXPECT_EQ(create_auth_failure_response("say \"no\""), R"({"reason":"say \"no\"","status":"error"})");
    EXPECT_EQ(create_auth_success_response(), R"({"capabilities":{"rekey":true,"streaming":true},"status":"ok"})");
    EXPECT_EQ(create_auth_success_response(), create_auth_success_response());
    // Twelve bytes are 96 bits, which Base64 writes as 16 characters of six bits, without padding.
    const std::array<std::uint8_t, 12> nonce{};
    EXPECT_EQ(create_auth_success_response(nonce),
              R"({"capabilities":{"rekey":true,"streaming":true},"server_nonce":"AAAAAAAAAAAAAAAA","status":"ok"})");
}

// A session that holds its connection until the test lets it go.
struct Hold {
    Hold() {
        auto [tx, rx] = util::channel<int>(1);
        release = std::move(tx);
        // Sessions started from the same task share this one receiver, so it has to outlive the
        // call that creates them.
        wait = std::make_shared<util::Receiver<int>>(std::move(rx));
    }
    SessionTask task(test::EventLog& started) {
        // The receiver is passed as a parameter because a coroutine copies its parameters into its
        // own frame. `started` stays a reference, so the log must outlive the server.
        return [w = wait, &started](WebSocket&, WsConfig, tcp::endpoint) -> asio::awaitable<void> {
            return hold(w, started);
        };
    }
    static asio::awaitable<void> hold(std::shared_ptr<util::Receiver<int>> w, test::EventLog& started) {
        started.add();
        co_await w->recv();
    }
    util::Sender<int> release;
    std::shared_ptr<util::Receiver<int>> wait;
};

TEST(UpgradeEndpoint, LimiterCountsOnlyUpgradesAndGivesEveryConnectionBack) {
    test::EventLog started;
    Hold hold;
    // With a limit of one per address, a single count not given back would turn the next upgrade
    // into a 429.
    auto limiter = rate_limit::GlobalRateLimiterHandle::with_limits(1, 100);
    RouterState state{limiter, WsConfig{}, hold.task(started), {}};
    LoopbackServer server(std::move(state));
    const auto local = asio::ip::make_address("127.0.0.1");

    // Not an upgrade: refused before the limiter, nothing counted.
    EXPECT_EQ(raw_http_status(server.port(), "GET /okp/ws HTTP/1.1\r\nHost: x\r\n\r\n"), 400);
    EXPECT_EQ(raw_http_status(server.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"), 404);
    EXPECT_EQ(limiter.total_connections(), 0u);

    // Counted, then refused by the WebSocket handshake itself (a key longer than any valid one):
    // the count is given back.
    EXPECT_EQ(raw_http_status(server.port(), upgrade_request(std::string(40, 'A'))), 400);
    ASSERT_TRUE(server.ends.wait_for(1));
    EXPECT_EQ(limiter.total_connections(), 0u);

    // One upgraded connection held open: the next one from the same address gets 429, empty.
    asio::io_context io;
    tcp::socket held(io);
    held.connect(tcp::endpoint(local, server.port()));
    asio::write(held, asio::buffer(upgrade_request()));
    std::string response;
    asio::read_until(held, asio::dynamic_buffer(response), "\r\n\r\n");
    // "HTTP/1.1 " takes nine characters, so the status code is at positions 9 to 11.
    EXPECT_EQ(response.substr(9, 3), "101");
    ASSERT_TRUE(started.wait_for(1));
    std::string body = "unset";
    EXPECT_EQ(raw_http_status(server.port(), upgrade_request(), &body), 429);
    EXPECT_EQ(body, "");
    EXPECT_EQ(limiter.connections_for_ip(local), 1u);

    // The session ends: the address may connect again.
    hold.release = util::Sender<int>();
    ASSERT_TRUE(server.ends.wait_for(2));
    EXPECT_EQ(limiter.total_connections(), 0u);
    held.close();
    // The sender is already gone, so this session's `recv` returns at once and the third end
    // arrives without another release.
    EXPECT_EQ(raw_http_status(server.port(), upgrade_request()), 101);
    ASSERT_TRUE(server.ends.wait_for(3));
    EXPECT_EQ(limiter.total_connections(), 0u);
}

asio::awaitable<void> throwing_session(WebSocket&, WsConfig, tcp::endpoint) {
    throw std::runtime_error("session failed");
    // Never reached, but it makes the function a coroutine: the exception then surfaces when the
    // session is awaited, not when it is called.
    co_return;
}

TEST(UpgradeEndpoint, FailingSessionGivesItsConnectionBack) {
    auto limiter = rate_limit::GlobalRateLimiterHandle::with_limits(1, 100);
    LoopbackServer server(RouterState{limiter, WsConfig{}, throwing_session, {}});
    // Under a limit of one, rounds 2 and 3 can get 101 only if the failed session before them
    // released its place.
    for (std::size_t round = 1; round <= 3; ++round) {
        EXPECT_EQ(raw_http_status(server.port(), upgrade_request()), 101) << round;
        ASSERT_TRUE(server.ends.wait_for(round));
        EXPECT_EQ(limiter.total_connections(), 0u);
    }
}

TEST(UpgradeEndpoint, DrainingLimiterRefusesEveryUpgrade) {
    auto limiter = rate_limit::GlobalRateLimiterHandle::with_draining();
    // The refusal comes before the upgrade, so the throwing session is not started.
    LoopbackServer server(RouterState{limiter, WsConfig{}, throwing_session, {}});
    EXPECT_EQ(raw_http_status(server.port(), upgrade_request()), 429);
    EXPECT_EQ(limiter.total_connections(), 0u);
}

}  // namespace
}  // namespace velkor::okp::upgrade
