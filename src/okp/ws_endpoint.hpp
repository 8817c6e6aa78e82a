#pragma once
// The protocol's WebSocket upgrade route, GET "/okp/ws": a per-address connection limit is
// checked before the upgrade, the upgraded connection runs a session task, and the counted
// connection is given back when the connection ends, on every path (a failed upgrade, a session
// that fails or throws). Also the two JSON replies of the library's sessions, and a sealed session
// task that authenticates a client by its capsule and answers its sealed Data frames.

#include "okp/rate_limit.hpp"
#include "okp/session_key.hpp"
#include "okp/ws_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::okp::upgrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;
using Request = beast::http::request<beast::http::string_body>;

inline constexpr std::string_view kWsPath = "/okp/ws";

// Runs on an upgraded connection until it ends.
using SessionTask = std::function<asio::awaitable<void>(WebSocket& ws, WsConfig config, tcp::endpoint peer)>;

struct RouterState {
    rate_limit::GlobalRateLimiterHandle limiter;
    WsConfig config;
    SessionTask session;
    // Called after an upgraded (or failed-to-upgrade) connection has been given back to the
    // limiter; lets a holder observe connection ends.
    std::function<void()> on_connection_end;
};

class WsRouter {
public:
    explicit WsRouter(RouterState state) : state_(std::move(state)) {}

    // Serves one HTTP connection: GET "/okp/ws" is upgraded, other paths get 404.
    asio::awaitable<void> serve_connection(tcp::socket socket);
    [[nodiscard]] RouterState& state() noexcept { return state_; }

private:
    asio::awaitable<void> ws_upgrade_handler(beast::tcp_stream& stream, Request request, tcp::endpoint peer);
    RouterState state_;
};

std::shared_ptr<WsRouter> websocket_routes(RouterState state);

// Accepts connections until the acceptor is closed, each served on a task of its own.
asio::awaitable<void> run_server(tcp::acceptor& acceptor, std::shared_ptr<WsRouter> router);

// Why a request cannot be upgraded: 405 (not GET), 400 (a handshake header missing or wrong),
// 426 (an HTTP version without upgrades); nothing when it is a WebSocket upgrade request.
std::optional<beast::http::status> upgrade_refusal(const Request& request);

// The address that counts for the limiter: an IPv4 peer reached over an IPv6 socket counts as
// its IPv4 address.
asio::ip::address peer_ip(const tcp::endpoint& peer);

// True when the limiter refuses the connection, false when it has counted it.
bool check_rate_limit(rate_limit::GlobalRateLimiterHandle& limiter, const tcp::endpoint& peer);

// {"reason":...,"status":"error"}
std::string create_auth_failure_response(std::string_view reason);
// {"capabilities":{"rekey":true,"streaming":true},"status":"ok"}
std::string create_auth_success_response();
// The same with "server_nonce" (Base64 of 12 bytes), from which both sides derive the session key.
std::string create_auth_success_response(std::span<const std::uint8_t, 12> server_nonce);

// The key a server profile shares with its clients, by profile id; nothing for an unknown one.
using ProfileKeyLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t server_profile_id)>;
// What a session answers to one opened Data frame: the reply plaintext, or nothing.
using FrameHandler = std::function<std::optional<std::vector<std::uint8_t>>(std::uint16_t channel,
                                                                            std::vector<std::uint8_t> plaintext)>;

// A session that reads the client's capsule (within the handshake timeout), looks up the profile
// key, answers with the success reply carrying a server nonce, then opens each sealed Data frame
// (in increasing sequence order only), hands it to `handler` and seals the reply on the same
// channel; Control Pings are answered with Pongs. A refused capsule gets the failure reply.
SessionTask sealed_session_task(ProfileKeyLookup keys, FrameHandler handler);

}  // namespace velkor::okp::upgrade
