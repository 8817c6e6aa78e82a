/*
 * Runs the two background coroutines of a client connection, one reading messages and one sending
 * pings when the link goes quiet. They cooperate through ClientShared: the reader updates
 * last_activity and the final state, and the keepalive loop reads both to decide whether to ping
 * or stop.
 */
#include "okp/client_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace velkor::okp::client_tasks {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

Bytes build_ping_frame() { return {0x01, 0x02}; }

asio::awaitable<void> receive_pump(std::shared_ptr<ClientShared> shared, util::Sender<Bytes> incoming) {
    beast::flat_buffer buffer;
    for (;;) {
        if (shared->state == WsConnectionState::Closing || shared->state == WsConnectionState::Closed) co_return;
        // The local pointer keeps the stream alive while the read is suspended, even if shared->ws
        // is replaced.
        const std::shared_ptr<WebSocket> ws = shared->ws;
        if (!ws) co_return;
        ws->control_callback([shared](beast::websocket::frame_type kind, beast::string_view) {
            if (kind == beast::websocket::frame_type::pong) shared->last_activity = shared->clock();
        });
        auto [ec, n] = co_await ws->async_read(buffer, use_nothrow);
        // The callback holds shared, which holds the stream; removing it breaks that ownership
        // cycle.
        ws->control_callback();
        if (ec) {
            // A Close frame and the end of the stream both close; anything else fails.
            const bool ended = ec == beast::websocket::error::closed || ec == asio::error::eof;
            shared->state = ended ? WsConnectionState::Closed : WsConnectionState::Failed;
            co_return;
        }
        // Text messages are dropped and do not count as activity.
        if (!ws->got_text()) {
            shared->last_activity = shared->clock();
            const auto data = buffer.data();
            Bytes payload(static_cast<const std::uint8_t*>(data.data()),
                          static_cast<const std::uint8_t*>(data.data()) + data.size());
            (void)co_await incoming.send(std::move(payload));
        }
        // Without this the next message would be appended to the current one.
        buffer.consume(n);
    }
}

asio::awaitable<void> keepalive(std::shared_ptr<ClientShared> shared, std::optional<util::Sender<Bytes>> outgoing,
                                std::chrono::nanoseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Ticks missed while busy come at once: the next tick is one period after the previous
        // due time, not after now.
        timer.expires_at(next);
        co_await timer.async_wait(use_nothrow);
        next += interval;
        if (shared->state != WsConnectionState::Connecting && shared->state != WsConnectionState::Authenticated) co_return;
        // With a 30 s interval and last activity at 1 s, the tick at 30 s sends nothing (29 s
        // idle) and the one at 60 s pings.
        if (shared->clock() - shared->last_activity > interval && outgoing) (void)co_await outgoing->send(build_ping_frame());
    }
}

}  // namespace velkor::okp::client_tasks
