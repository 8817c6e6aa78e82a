#pragma once
// The scaffold server's WebSocket connection: a small record of a connection's timing, and the
// connection routine that authenticates a client with its first capsule, then echoes its Binary
// messages, sends heartbeat pings and enforces the handshake, idle and missed-heartbeat limits.

#include "okp/server.hpp"
#include "okp/session.hpp"
#include "okp/ws_endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velkor::okp::ws_session {

using Bytes = std::vector<std::uint8_t>;
using upgrade::WebSocket;
using Endpoint = boost::asio::ip::tcp::endpoint;

struct WsSession {
    MonoTime created_at;
    MonoTime last_activity;
    Endpoint peer;
    bool flagged = false;

    static WsSession make(Endpoint peer, MonoTime now = std::chrono::steady_clock::now()) {
        return WsSession{now, now, std::move(peer), false};
    }
    void touch(MonoTime now = std::chrono::steady_clock::now()) { last_activity = now; }
    [[nodiscard]] bool is_timed_out(std::chrono::nanoseconds d, MonoTime now = std::chrono::steady_clock::now()) const {
        return now - last_activity > d;
    }
};

enum class MessageKind { Binary, Text, Ping, Pong, Close };
struct Message {
    MessageKind kind;
    Bytes payload;
};

// The scaffold's reply to one message: Binary is echoed, Text refused, Ping/Pong need nothing,
// Close ends the connection.
[[nodiscard]] WsResult<std::optional<Bytes>> handle_message(const Message& message);

// Reads the first capsule and hands it to the session, which opens it before it becomes Active.
[[nodiscard]] WsResult<void> handle_auth_message(std::span<const std::uint8_t> payload,
                                                 session::AuthenticatedSession& session,
                                                 std::shared_ptr<const server::ServerState> state);

struct ConnectionOptions {
    MonoClock clock = system_mono_clock();
    // Longest real wait between two looks at the clock; a test with a hand-driven clock sets it
    // short so that the routine sees the clock move.
    std::chrono::nanoseconds max_wait = std::chrono::hours(24);
};

// Serves one accepted WebSocket until it ends.
boost::asio::awaitable<void> handle_socket(WebSocket& ws, WsConfig config, Endpoint peer,
                                           std::shared_ptr<const server::ServerState> state,
                                           ConnectionOptions options = {});

// The routine as the upgrade route's session task, and the scaffold's WebSocket route: its
// limiter is the scaffold state's connection limiter.
upgrade::SessionTask scaffold_session_task(std::shared_ptr<const server::ServerState> state,
                                           ConnectionOptions options = {});
std::shared_ptr<upgrade::WsRouter> websocket_routes(std::shared_ptr<const server::ServerState> state, WsConfig config,
                                                    ConnectionOptions options = {});

}  // namespace velkor::okp::ws_session
