/*
 * Serves one upgraded WebSocket with two coroutines on a shared strand: the reader queues incoming
 * frames as events, and the connection loop takes them out, drives the session and writes the
 * replies. Until the session is Active a Binary message is treated as an auth capsule; after that
 * it is echoed. Before each wait the loop rechecks the rekey, closing and time limits, so a wait
 * that runs out simply leads to another round. When the loop returns, the socket is shut so that
 * the reader's pending read fails and both halves can finish.
 */
#include "okp/ws_session.hpp"

#include "okp/heartbeat.hpp"
#include "util/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

namespace velkor::okp::ws_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation yield its error code in a tuple instead of throwing, so a dropped
// connection is handled as an ordinary result.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The result has three outcomes: bytes to send back, an empty optional when no reply is due, or an
// error. An empty Binary payload still gives an engaged optional, so it is echoed as an empty
// message.
WsResult<std::optional<Bytes>> handle_message(const Message& message) {
    switch (message.kind) {
        case MessageKind::Binary: return std::optional<Bytes>(message.payload);
        case MessageKind::Text:
            return std::unexpected(
                WsError::protocol(fmt::format("text frames not supported, received: {} bytes", message.payload.size())));
        case MessageKind::Ping:
        case MessageKind::Pong: return std::optional<Bytes>{};
        case MessageKind::Close: return std::unexpected(WsError::Kind::ConnectionClosed);
    }
    return std::optional<Bytes>{};
}

// Parsing and authentication fail separately. A parse failure "x" becomes a Protocol error, which
// the client reads as "protocol error: failed to parse auth capsule: x"; a refusal by the session
// is passed on unchanged.
WsResult<void> handle_auth_message(std::span<const std::uint8_t> payload, session::AuthenticatedSession& session,
                                   std::shared_ptr<const server::ServerState> state) {
    auto capsule = handshake::read_okp_capsule(payload);
    if (!capsule) return std::unexpected(WsError::protocol("failed to parse auth capsule: " + capsule.error()));
    return session.handle_auth_capsule(*capsule, std::move(state));
}

namespace {

// What the reader task passes to the connection loop.
struct Event {
    // Ended is a regular WebSocket close and Failed is any other read error; `message` has content
    // only for Message.
    enum class Kind { Message, Ended, Failed } kind = Kind::Message;
    Message message{MessageKind::Binary, {}};
};

// Moves every incoming message (and every control frame, reported by Beast's callback) into the
// channel until the stream ends or fails. It is the connection's only reader.
asio::awaitable<void> reader(WebSocket& ws, util::Sender<Event> tx) {
    // The callback is a plain function and cannot co_await, so it uses try_send and does not wait
    // for room in the channel.
    ws.control_callback([&tx](beast::websocket::frame_type kind, beast::string_view payload) {
        // A close frame needs no event here, because Beast then completes the pending read with
        // error::closed, which is queued below as Ended.
        if (kind == beast::websocket::frame_type::close) return;
        Event e;
        e.message.kind = kind == beast::websocket::frame_type::ping ? MessageKind::Ping : MessageKind::Pong;
        e.message.payload.assign(payload.begin(), payload.end());
        (void)tx.try_send(std::move(e));
    });
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
        if (ec) {
            Event e;
            e.kind = ec == beast::websocket::error::closed ? Event::Kind::Ended : Event::Kind::Failed;
            co_await tx.send(std::move(e));
            break;
        }
        Event e;
        e.message.kind = ws.got_text() ? MessageKind::Text : MessageKind::Binary;
        const auto data = buffer.data();
        e.message.payload.assign(static_cast<const std::uint8_t*>(data.data()),
                                 static_cast<const std::uint8_t*>(data.data()) + data.size());
        // async_read appends to the buffer, so without this the next message would begin with the
        // bytes of this one.
        buffer.consume(n);
        // A false result means that the receiving side takes no more events, so reading on would
        // serve nobody.
        if (!co_await tx.send(std::move(e))) break;
    }
    // The callback refers to `tx` in this coroutine's frame and has to be removed before that
    // frame is gone.
    ws.control_callback();
}

asio::awaitable<bool> send_binary(WebSocket& ws, std::span<const std::uint8_t> bytes) {
    // The stream keeps this setting for later writes; the JSON replies come through here too and
    // so leave as binary messages.
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    co_return !ec;
}

asio::awaitable<bool> send_text_bytes(WebSocket& ws, const std::string& text) {
    co_return co_await send_binary(ws, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The connection loop; returns why it ended (nobody reads the reason).
asio::awaitable<WsResult<void>> connection_loop(WebSocket& ws, util::Receiver<Event>& rx, const WsConfig& config,
                                                session::AuthenticatedSession& session,
                                                const std::shared_ptr<const server::ServerState>& state,
                                                const ConnectionOptions& options) {
    const auto& now = options.clock;
    auto heartbeat = heartbeat::HeartbeatManager::with_interval(config.heartbeat_interval, config.idle_timeout, now);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // 1. Rekey timer.
        if (session.state().is<session::Active>() && session.should_rekey()) {
            // A rekey that cannot be started ends the connection instead of going on with the old
            // key.
            if (auto r = session.initiate_rekey(); !r) co_return std::unexpected(r.error());
        }
        // 2. Closing ends the loop.
        if (session.state().is<session::Closing>()) co_return WsResult<void>{};
        // 3. Receive wait.
        std::chrono::nanoseconds wait{};
        // With the default settings the wait here is at most 300 s, and shorter when a heartbeat
        // is due sooner: 12 s to the next heartbeat gives a 12 s wait.
        if (session.state().is<session::Active>()) {
            const auto t = heartbeat.time_until_heartbeat();
            if (session.is_timed_out()) co_return std::unexpected(WsError::Kind::Timeout);
            wait = std::min<std::chrono::nanoseconds>(t, config.idle_timeout);
        } else {
            // Measured from the session's creation, not from the last message. With a 30 s limit,
            // a connection 10 s old waits 20 s more. The zero wait below is left for states other
            // than Handshaking, which has already returned by then.
            const auto elapsed = now() - session.created_at();
            // A client that has not authenticated within the time limit is told so and dropped.
            if (session.state().is<session::Handshaking>() && elapsed >= config.handshake_timeout) {
                (void)co_await send_text_bytes(ws, upgrade::create_auth_failure_response("Handshake timeout"));
                co_return std::unexpected(WsError::Kind::Timeout);
            }
            wait = elapsed >= config.handshake_timeout ? std::chrono::nanoseconds::zero()
                                                       : config.handshake_timeout - elapsed;
        }
        // 4. Heartbeat step when nothing is to be waited for.
        if (wait <= std::chrono::nanoseconds::zero()) {
            if (heartbeat.should_send_heartbeat()) {
                const auto payload = heartbeat.heartbeat_payload();
                // ping_data holds at most 125 bytes, the WebSocket limit for a control frame's
                // payload.
                beast::websocket::ping_data ping(reinterpret_cast<const char*>(payload.data()), payload.size());
                auto [ec] = co_await ws.async_ping(ping, use_nothrow);
                if (ec) co_return std::unexpected(WsError::Kind::ConnectionClosed);
            }
            // handle_missed() runs only once the heartbeat has timed out, and the connection is
            // dropped only if it returns true as well.
            if (heartbeat.is_timed_out() && heartbeat.handle_missed())
                co_return std::unexpected(WsError::Kind::Timeout);
            // Yield until the next heartbeat event instead of spinning (or a real pause when the
            // clock is driven by hand).
            auto pause = std::max<std::chrono::nanoseconds>(heartbeat.time_until_heartbeat(), std::chrono::milliseconds(1));
            timer.expires_after(std::min(pause, options.max_wait));
            co_await timer.async_wait(use_nothrow);
            continue;
        }
        // 5. Wait for the next message.
        timer.expires_after(std::min(wait, options.max_wait));
        // Whichever finishes first cancels the other. Index 0 of the result holds the received
        // event and index 1 the timer's outcome.
        auto got = co_await (rx.recv() || timer.async_wait(use_nothrow));
        if (got.index() == 1) continue;  // the wait ran out
        auto event = std::get<0>(std::move(got));
        // An empty result means the channel has no more events, and it must be tested before
        // `event` is dereferenced. Like a regular close, it counts as a normal end.
        if (!event || event->kind == Event::Kind::Ended) co_return WsResult<void>{};
        if (event->kind == Event::Kind::Failed) co_return std::unexpected(WsError::Kind::ConnectionClosed);
        Message& message = event->message;
        // Comes before the switch, so every kind of message counts as activity, pings and pongs
        // included.
        session.touch();
        switch (message.kind) {
            case MessageKind::Text: break;
            case MessageKind::Ping: break;  // Beast answers with a Pong carrying the same payload
            case MessageKind::Pong:
                if (heartbeat.handle_pong()) heartbeat.rtt().clear_class_changed();
                break;
            case MessageKind::Close: co_return WsResult<void>{};
            case MessageKind::Binary:
                if (session.state().is<session::Active>()) {
                    // Three layers are checked in turn: no error, a reply present, and the reply
                    // written. Only a failed write ends the connection.
                    auto reply = handle_message(message);
                    if (reply && *reply && !co_await send_binary(ws, **reply))
                        co_return std::unexpected(WsError::Kind::ConnectionClosed);
                } else {
                    // On success nothing more is done here than to send the reply; the next Binary
                    // message takes the echo branch once the session's state is Active.
                    auto r = handle_auth_message(message.payload, session, state);
                    if (r) {
                        if (!co_await send_text_bytes(ws, upgrade::create_auth_success_response()))
                            co_return std::unexpected(WsError::Kind::ConnectionClosed);
                    } else {
                        (void)session.state().transition(session::event::AuthFailed{r.error().to_string()}, now());
                        (void)co_await send_text_bytes(ws, upgrade::create_auth_failure_response(r.error().to_string()));
                        // One refused capsule ends the connection, with no second attempt. The
                        // failure reply is sent first and its result ignored, since the connection
                        // ends either way.
                        co_return std::unexpected(r.error());
                    }
                }
                break;
        }
    }
}

}  // namespace

// `ws` is held by reference and must outlive this coroutine. The session, the channel's receiver
// and the `loop` lambda live in this frame and are used by the spawned work, so the frame must
// stay until both halves are done.
asio::awaitable<void> handle_socket(WebSocket& ws, WsConfig config, Endpoint peer,
                                    std::shared_ptr<const server::ServerState> state, ConnectionOptions options) {
    session::AuthenticatedSession session(peer, config, options.clock);
    auto [tx, rx] = util::channel<Event>(16);
    auto loop = [&]() -> asio::awaitable<void> {
        (void)co_await connection_loop(ws, rx, config, session, state, options);
        (void)session.close(session::CloseReason{});
        // Ends the reader: its pending read fails once the socket is shut.
        rx.close();
        // Errors are ignored because the peer may already have closed the socket.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    };
    // Both halves run on one strand: the connection may be served by a multi-threaded executor,
    // and the session, the heartbeat and the stream's write side are shared by the two.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Completes only when both halves have returned, so the reader no longer uses `ws` when the
    // caller gets control back.
    co_await (asio::co_spawn(strand, reader(ws, std::move(tx)), asio::use_awaitable) &&
              asio::co_spawn(strand, loop(), asio::use_awaitable));
}

upgrade::SessionTask scaffold_session_task(std::shared_ptr<const server::ServerState> state, ConnectionOptions options) {
    // The captures live in the lambda object, not in the coroutine it starts, so the returned task
    // must outlive every connection it is serving. Each call passes on its own copy of `state` and
    // `options`.
    return [state = std::move(state), options](WebSocket& ws, WsConfig config,
                                               asio::ip::tcp::endpoint peer) -> asio::awaitable<void> {
        co_await handle_socket(ws, config, peer, state, options);
    };
}

// `state` must not be null, as it is dereferenced at once for the limiter. on_connection_end stays
// empty on this route.
std::shared_ptr<upgrade::WsRouter> websocket_routes(std::shared_ptr<const server::ServerState> state, WsConfig config,
                                                    ConnectionOptions options) {
    upgrade::RouterState rs;
    rs.limiter = state->rate_limiter();
    rs.config = config;
    rs.session = scaffold_session_task(state, std::move(options));
    return upgrade::websocket_routes(std::move(rs));
}

}  // namespace velkor::okp::ws_session
