#pragma once
// The scaffold client's two background tasks: a receive pump that moves incoming Binary messages
// into the client's incoming queue, and a keepalive that queues the two-byte ping frame whenever
// the connection has been quiet for one heartbeat interval.

#include "okp/session_key.hpp"
#include "util/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velkor::okp::client_tasks {

using Bytes = std::vector<std::uint8_t>;
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

enum class WsConnectionState { Disconnected, Connecting, Authenticated, Closing, Closed, Failed };

// What the client shares with its tasks. The client and both tasks run on one strand, so the
// values need no lock of their own.
struct ClientShared {
    WsConnectionState state = WsConnectionState::Disconnected;
    std::shared_ptr<WebSocket> ws;  // absent when not connected
    MonoTime last_activity;
    MonoClock clock = system_mono_clock();
};

// 0x01 0x02
[[nodiscard]] Bytes build_ping_frame();

// Runs until the state is Closing or Closed at its next check, the stream ends or fails, a Close
// arrives or the WebSocket is taken away. Binary messages go to `incoming` (waiting for room;
// dropped when the queue is closed); Binary and Pong messages count as activity.
boost::asio::awaitable<void> receive_pump(std::shared_ptr<ClientShared> shared, util::Sender<Bytes> incoming);

// Ticks once per interval, the first tick at once; stops when the state is neither Connecting nor
// Authenticated. Queues the ping frame when the last activity is more than one interval old.
boost::asio::awaitable<void> keepalive(std::shared_ptr<ClientShared> shared, std::optional<util::Sender<Bytes>> outgoing,
                                       std::chrono::nanoseconds interval);

}  // namespace velkor::okp::client_tasks
