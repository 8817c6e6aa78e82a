/*
 * Runs one client connection from dialing to shutdown. authenticate() dials when nothing is
 * connected yet, exchanges the capsule for a reply and stores the session that send() and recv()
 * require. Outgoing frames pass through a bounded queue to the writer coroutine, while the reader
 * coroutine fills a second queue that recv() empties. State, activity time and send counter live
 * in a Shared block that the background tasks co-own, so they can finish after the client object
 * is gone. Shutdown marks the state first and then closes the stream, since the tasks decide from
 * the state whether to stop.
 */
#include "okp/ws_client.hpp"

#include "okp/frame_seal.hpp"
#include "okp/handshake.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/strict_json.hpp"
#include "util/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <sodium.h>

#include <charconv>
#include <mutex>
#include <variant>

namespace velkor::okp::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using transport::Bytes;
using transport::TransportError;
using transport::TransportResult;
using WebSocket = websocket::stream<beast::tcp_stream>;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Completions arrive as a tuple starting with the error code instead of throwing, so a dropped
// connection or a cancelled wait is an ordinary value to test.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kQueueCapacity = 100;

// Keeps timer arithmetic in range: a negative setting becomes zero and expires at once, and
// anything above 365 days is cut to that, so adding it to the current time cannot overflow. For
// example, -5 s gives 0 and 400 days gives 365 days.
std::chrono::steady_clock::duration bounded(std::chrono::nanoseconds d) {
    constexpr auto kMax = std::chrono::hours(24 * 365);
    if (d < std::chrono::nanoseconds::zero()) return {};
    return d > kMax ? std::chrono::steady_clock::duration(kMax) : std::chrono::steady_clock::duration(d);
}

TransportError lost() { return TransportError(TransportError::Kind::ConnectionLost); }
TransportError invalid_state() { return TransportError(TransportError::Kind::InvalidState); }

}  // namespace

// Holds what the client object and its coroutines have in common. Each task and the final shutdown
// own a shared_ptr to it, while the pong callback keeps only a weak_ptr: the callback is stored in
// the stream, which this block owns, and a strong pointer there would form a cycle.
struct OkpWebSocketClient::Shared {
    Shared(asio::any_io_executor executor, MonoClock c) : strand(asio::make_strand(executor)), clock(std::move(c)) {}

    Strand strand;
    MonoClock clock;

    // Plain locks held for one read or write each, never across a suspension.
    mutable std::mutex mutex;
    WsConnectionState state = WsConnectionState::Disconnected;
    MonoTime last_activity{};
    // The number the next Data frame will take. It is read and advanced under one lock, so two
    // overlapping sends cannot get the same one.
    std::uint64_t send_sequence = 0;
    bool released = false;  // the client object is gone

    // Used on the strand only.
    std::shared_ptr<WebSocket> stream;
    // Published by the heartbeat so that shutdown can cancel its wait; otherwise the task would
    // sleep out the rest of its interval before noticing the end.
    std::shared_ptr<asio::steady_timer> heartbeat_timer;

    WsConnectionState get_state() const {
        std::lock_guard lock(mutex);
        return state;
    }
    // Overwrites whatever is there. Where the new state depends on the current one, as in
    // connect(), close() and the reader, the code takes the mutex itself and does the check and
    // the write under one lock.
    void set_state(WsConnectionState s) {
        std::lock_guard lock(mutex);
        state = s;
    }
    void touch() {
        // The clock comes from the options, so it is called before the mutex is taken and cannot
        // run while the lock is held.
        const auto now = clock();
        std::lock_guard lock(mutex);
        last_activity = now;
    }
};

// The client's ends of the two queues; the writer and reader tasks hold the opposite ends. Both
// are empty until connect() has opened a stream and again after close(), which is why callers test
// them before use.
struct OkpWebSocketClient::Queues {
    util::Sender<Bytes> outbound;
    util::Receiver<Bytes> inbound;
};

namespace {

using SharedPtr = std::shared_ptr<OkpWebSocketClient::Shared>;

// WebSocket -> inbound queue.
asio::awaitable<void> reader_task(SharedPtr shared, util::Sender<Bytes> inbound) {
    // A copy of the pointer keeps the stream alive for the pending read even after shutdown has
    // emptied the slot. If shutdown ran first, the slot is null and there is nothing to read.
    const auto ws = shared->stream;
    if (!ws) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        const auto state = shared->get_state();
        if (state == WsConnectionState::Closing || state == WsConnectionState::Closed) break;
        auto [ec, n] = co_await ws->async_read(buffer, use_nothrow);
        if (ec) {
            // Check and write share one lock so that a read failing because close() shut the
            // socket leaves Closing in place. Otherwise a WebSocket close or an end of file gives
            // Closed, and another error, such as a connection reset, gives Failed.
            std::lock_guard lock(shared->mutex);
            if (shared->state != WsConnectionState::Closing && shared->state != WsConnectionState::Closed)
                shared->state = (ec == websocket::error::closed || ec == asio::error::eof) ? WsConnectionState::Closed
                                                                                           : WsConnectionState::Failed;
            break;
        }
        const bool binary = ws->got_binary();
        const auto data = buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        Bytes message(p, p + data.size());
        // async_read appends to the buffer, so it is emptied once the message is copied out;
        // otherwise the next message would begin with the bytes of this one.
        buffer.consume(buffer.size());
        // Text messages are dropped before touch(), so they neither reach recv() nor postpone a
        // ping.
        if (!binary) continue;
        shared->touch();
        if (!co_await inbound.send(std::move(message))) break;
    }
}

// Outbound queue -> WebSocket, each entry one binary message.
asio::awaitable<void> writer_task(SharedPtr shared, util::Receiver<Bytes> outbound) {
    // This task is the one place that writes messages to the stream. Beast allows a single
    // outstanding message write, so the heartbeat and send() queue their bytes instead of writing
    // them.
    const auto ws = shared->stream;
    if (!ws) co_return;
    for (;;) {
        auto message = co_await outbound.recv();
        if (!message) break;
        ws->binary(true);
        // The buffer passed here only refers to the message, which therefore stays in this
        // coroutine's frame until the write has finished.
        auto [ec, n] = co_await ws->async_write(asio::buffer(*message), use_nothrow);
        if (ec) break;
    }
}

// Wakes once per interval and pings only if the connection has been quiet for longer than that.
// With 30 s and the last activity at 10 s, the wake at 30 s sees 20 s and stays silent, while the
// one at 60 s sees 50 s and pings. Queuing a ping does not count as activity, so pings repeat at
// each wake until something else does.
asio::awaitable<void> heartbeat_task(SharedPtr shared, std::chrono::nanoseconds interval, util::Sender<Bytes> outbound) {
    auto timer = std::make_shared<asio::steady_timer>(shared->strand);
    shared->heartbeat_timer = timer;
    for (;;) {
        MonoTime last;
        bool authenticated = false;
        {
            std::lock_guard lock(shared->mutex);
            // Needed besides the state check because the destructor leaves the state as it was;
            // without the flag, a heartbeat woken by the destructor's shutdown would carry on.
            if (shared->released) break;
            if (shared->state != WsConnectionState::Connected && shared->state != WsConnectionState::Authenticated)
                break;
            authenticated = shared->state == WsConnectionState::Authenticated;
            last = shared->last_activity;
        }
        // No ping goes out before the capsule has been answered: a server takes the first
        // message of a connection as the capsule.
        if (authenticated && heartbeat_due(last, shared->clock(), interval))
            (void)co_await outbound.send(build_ping_frame());
        timer->expires_after(bounded(interval));
        auto [ec] = co_await timer->async_wait(use_nothrow);
        (void)ec;  // a cancelled wait re-reads the state
    }
    // Clears the slot only while it still holds this task's own timer, so a timer stored there by
    // another heartbeat would be left alone.
    if (shared->heartbeat_timer == timer) shared->heartbeat_timer.reset();
}

// Shuts the stream down on the strand: the slot is emptied first, so nothing waits for the
// reader; a Close is sent (bounded by the stream's handshake timeout) and the socket closed,
// which ends a pending read at once.
asio::awaitable<void> shutdown_stream(SharedPtr shared) {
    // Wakes the heartbeat, which then reads the state again. Callers must therefore set Closing or
    // released before starting this shutdown, or the task would simply go back to waiting.
    if (auto timer = shared->heartbeat_timer) timer->cancel();
    // Moving the pointer out also makes a second shutdown harmless: when the destructor follows
    // close(), it finds the slot empty and returns.
    auto ws = std::move(shared->stream);
    shared->stream.reset();
    if (!ws) co_return;
    if (ws->is_open()) {
        const websocket::close_reason reason{};
        auto [ec] = co_await ws->async_close(reason, use_nothrow);
        (void)ec;
    }
    // The peer may already have disconnected, in which case the socket shutdown fails; the error
    // is dropped because the socket is closed next either way.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
}

struct Endpoint {
    std::string host;
    std::string port;
    std::string target;
};

std::expected<Endpoint, TransportError> parse_ws_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(lost());
    // Only plain WebSocket URLs: this client offers no TLS.
    if (parsed->scheme() != "ws") return std::unexpected(lost());
    Endpoint e;
    e.host = std::string(parsed->host_address());
    if (e.host.empty()) return std::unexpected(lost());
    e.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    e.target = std::string(parsed->encoded_target());
    if (e.target.empty()) e.target = "/";
    return e;
}

// Resolves, connects and performs the WebSocket handshake in turn, mapping the first failure to a
// transport error. It sets no time limit of its own; connect() races it against a timer and
// cancels it when the timer wins.
asio::awaitable<std::expected<std::shared_ptr<WebSocket>, TransportError>> open_stream(Strand strand, Endpoint endpoint,
                                                                                        std::chrono::nanoseconds close_limit) {
    tcp::resolver resolver(strand);
    auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_nothrow);
    if (rec) co_return std::unexpected(map_ws_error(rec));
    auto ws = std::make_shared<WebSocket>(strand);
    auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(results, use_nothrow);
    if (cec) co_return std::unexpected(map_ws_error(cec));
    const std::string host = endpoint.host + ":" + endpoint.port;
    auto [hec] = co_await ws->async_handshake(host, endpoint.target, use_nothrow);
    if (hec) co_return std::unexpected(map_ws_error(hec));
    // Set after the opening handshake, so the first value now limits the closing one. There is no
    // idle timeout and no automatic ping: a quiet connection stays open, and liveness is left to
    // the heartbeat.
    websocket::stream_base::timeout timeouts{bounded(close_limit), websocket::stream_base::none(), false};
    ws->set_option(timeouts);
    co_return ws;
}

bool accepted_status(std::string_view status) {
    // Matches exactly and with case; authenticate() reports any other status as
    // AuthenticationFailed.
    return status == "success" || status == "ok" || status == "authenticated";
}

// The server nonce a success reply may carry (Base64 of 12 bytes).
std::optional<std::array<std::uint8_t, 12>> reply_server_nonce(const Bytes& reply) {
    // A missing or malformed nonce is not an error here: the result is empty, and the caller then
    // leaves the session key as it is. The length check comes before the copy, which reads exactly
    // 12 bytes.
    auto doc = util::parse_json_strict(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("server_nonce");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    auto decoded = util::base64_decode(it->get<std::string>());
    if (!decoded || decoded->size() != 12) return std::nullopt;
    std::array<std::uint8_t, 12> nonce{};
    std::copy_n(decoded->data(), 12, nonce.begin());
    return nonce;
}

}  // namespace

transport::Bytes build_ping_frame() { return {0x01, 0x02}; }
// The sealed session on the server compares a whole message with these two bytes to recognise the
// end, so both places have to change together.
transport::Bytes build_close_frame() { return {0x01, 0x05}; }

TransportError map_ws_error(boost::system::error_code error) {
    // An end of the stream is tested before the WebSocket category below, because the closed code
    // belongs to that same category.
    if (error == websocket::error::closed || error == asio::error::eof || error == asio::error::not_connected ||
        error == asio::error::bad_descriptor)
        return lost();
    if (error == beast::error::timeout || error == asio::error::timed_out)
        return TransportError(TransportError::Kind::Timeout);
    if (error.category() == websocket::make_error_code(websocket::error::bad_opcode).category()) {
        const int v = error.value();
        // Relies on the order of Beast's error enumeration, where the frame violations lie between
        // these two values. Handshake errors such as a declined upgrade fall outside the range and
        // become ConnectionLost.
        if (v >= static_cast<int>(websocket::error::bad_opcode) && v <= static_cast<int>(websocket::error::bad_close_payload))
            return TransportError::protocol("WebSocket protocol: " + error.message());
    }
    return lost();
}

std::uint16_t parse_channel(std::optional<std::string_view> channel) {
    if (!channel) return 0;
    std::string_view text = *channel;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    // Requiring digits throughout rejects a second sign or trailing text: "+7" gives 7, while
    // "++7" and "7a" give 0. "70000" passes this loop but does not fit 16 bits, so from_chars
    // reports an error and the result is again 0.
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool heartbeat_due(MonoTime last_activity, MonoTime now, std::chrono::nanoseconds interval) {
    // The order is tested first so that an activity time later than now means "not due" and is
    // never subtracted. With a 30 s interval, exactly 30 s is not yet due.
    return now > last_activity && now - last_activity > interval;
}

OkpWebSocketClient::OkpWebSocketClient(asio::any_io_executor executor, ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>(std::move(executor), options_.clock)),
      queues_(std::make_unique<Queues>()) {
    // Seeds the counter from options_, not from the parameter, which has been moved from by now.
    // The initializers above also read options_.clock, which works because options_ is declared
    // before shared_.
    shared_->send_sequence = options_.first_sequence;
}

// A destructor cannot wait, so the close message is only offered to the queue and the shutdown
// runs detached, holding its own reference to the shared block. The executor has to keep running
// for that shutdown to complete.
OkpWebSocketClient::~OkpWebSocketClient() {
    if (queues_->outbound) (void)queues_->outbound.try_send(build_close_frame());
    {
        std::lock_guard lock(shared_->mutex);
        shared_->released = true;
    }
    // The connection is shut down too, so that its tasks end instead of waiting on the peer.
    asio::co_spawn(shared_->strand, shutdown_stream(shared_), asio::detached);
}

WsConnectionState OkpWebSocketClient::state() const { return shared_->get_state(); }

std::uint64_t OkpWebSocketClient::next_sequence() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->send_sequence;
}

asio::awaitable<TransportResult<void>> OkpWebSocketClient::connect() {
    {
        // Checks and claims the state under one lock, so of two overlapping calls only one opens a
        // stream. Connected is thus set before a socket exists, and the error returns below turn
        // it into Failed.
        std::lock_guard lock(shared_->mutex);
        if (shared_->state != WsConnectionState::Disconnected && shared_->state != WsConnectionState::Closed)
            co_return std::unexpected(invalid_state());
        shared_->state = WsConnectionState::Connected;
    }
    auto endpoint = parse_ws_url(options_.url);
    if (!endpoint) {
        shared_->set_state(WsConnectionState::Failed);
        co_return std::unexpected(endpoint.error());
    }
    using namespace asio::experimental::awaitable_operators;
    // One deadline covers name resolution, the TCP connection and the handshake together, not each
    // of them separately.
    asio::steady_timer deadline(shared_->strand);
    deadline.expires_after(bounded(options_.connect_timeout));
    // Waiting for the peer's Close is capped at 5 s: the default connect timeout of 10 s gives 5
    // s, a timeout of 2 s gives 2 s.
    const auto close_limit = std::min<std::chrono::nanoseconds>(options_.connect_timeout, std::chrono::seconds(5));
    auto raced = co_await (open_stream(shared_->strand, std::move(*endpoint), close_limit) ||
                           deadline.async_wait(use_nothrow));
    // Index 1 means the timer finished first and the open was cancelled. A failed open reports its
    // error by value, so it also counts as finishing and arrives as index 0 without waiting for
    // the deadline.
    if (raced.index() == 1) {
        shared_->set_state(WsConnectionState::Failed);
        co_return std::unexpected(TransportError(TransportError::Kind::Timeout));
    }
    auto opened = std::move(std::get<0>(raced));
    if (!opened) {
        shared_->set_state(WsConnectionState::Failed);
        co_return std::unexpected(opened.error());
    }

    auto [out_tx, out_rx] = util::channel<Bytes>(kQueueCapacity);
    auto [in_tx, in_rx] = util::channel<Bytes>(kQueueCapacity);
    queues_->outbound = std::move(out_tx);
    queues_->inbound = std::move(in_rx);
    auto ws = std::move(*opened);
    // Pongs count as activity.
    ws->control_callback([shared = std::weak_ptr<Shared>(shared_)](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        if (auto s = shared.lock()) s->touch();
    });
    shared_->stream = std::move(ws);  // no task runs on the stream yet
    shared_->touch();  // before the heartbeat's first tick
    asio::co_spawn(shared_->strand, reader_task(shared_, std::move(in_tx)), asio::detached);
    asio::co_spawn(shared_->strand, writer_task(shared_, std::move(out_rx)), asio::detached);
    // A zero or negative interval switches the heartbeat off. The task gets its own copy of the
    // outbound sender, so it queues pings without reaching into the client object.
    if (options_.heartbeat_interval > std::chrono::nanoseconds::zero())
        asio::co_spawn(shared_->strand, heartbeat_task(shared_, options_.heartbeat_interval, queues_->outbound),
                       asio::detached);
    co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<transport::TransportSession>> OkpWebSocketClient::authenticate() {
    // Only Disconnected and Connected are accepted. Nothing sets the state back to Disconnected,
    // so a client that has closed or failed gets InvalidState here and a new object is needed to
    // connect again.
    const auto state = shared_->get_state();
    if (state == WsConnectionState::Disconnected) {
        auto connected = co_await connect();
        if (!connected) co_return std::unexpected(connected.error());
    } else if (state != WsConnectionState::Connected) {
        co_return std::unexpected(invalid_state());
    }
    if (!profile_key_) co_return std::unexpected(invalid_state());

    // sodium_init returns 1 when the library is already initialised, so repeated calls pass; only
    // a negative result means that the random bytes below cannot be drawn.
    if (sodium_init() < 0) co_return std::unexpected(TransportError::protocol("serialize error: no random source"));
    handshake::OkpCapsule capsule;
    capsule.version = 1;
    randombytes_buf(&capsule.header_id, sizeof capsule.header_id);
    randombytes_buf(capsule.client_nonce.data(), capsule.client_nonce.size());
    capsule.server_profile_id = options_.server_profile_id;
    // The capsule carries an empty payload so that a server reading the full capsule record
    // accepts it.
    const std::string json = capsule.to_json();
    Bytes message(json.begin(), json.end());

    if (!queues_->outbound || !co_await queues_->outbound.send(std::move(message)))
        co_return std::unexpected(lost());
    if (!queues_->inbound) co_return std::unexpected(lost());

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(shared_->strand);
    deadline.expires_after(bounded(options_.auth_timeout));
    // The reply is taken straight from the inbound queue. recv() refuses to run before a session
    // is stored, so it cannot take the reply away during a first authentication.
    auto raced = co_await (queues_->inbound.recv() || deadline.async_wait(use_nothrow));
    if (raced.index() == 1) co_return std::unexpected(TransportError(TransportError::Kind::Timeout));
    auto reply = std::move(std::get<0>(raced));
    if (!reply) co_return std::unexpected(lost());

    auto wire = handshake::read_auth_response_wire(*reply);
    if (!wire) co_return std::unexpected(TransportError::protocol("invalid auth response: " + wire.error()));
    if (!accepted_status(wire->status)) co_return std::unexpected(TransportError(TransportError::Kind::AuthenticationFailed));

    // The server derives its key from the same three inputs, so the client nonce must be the one
    // sent in the capsule. Without a server nonce, a key given through set_session_key() stays in
    // use.
    if (auto server_nonce = reply_server_nonce(*reply))
        session_key_ = derive_session_key(profile_key_->bytes, capsule.client_nonce, *server_nonce);
    sodium_memzero(capsule.client_nonce.data(), capsule.client_nonce.size());

    transport::TransportSession session;
    session.session_token = wire->session_token.value_or("");
    session.capability_flags.fill(true);
    session.rtt_bucket = wire->rtt_bucket.value_or(0);
    session_ = session;
    last_inbound_sequence_.reset();
    // Set after the key and session are stored, because this state is what lets send() proceed and
    // the heartbeat start pinging.
    shared_->set_state(WsConnectionState::Authenticated);
    co_return session;
}

asio::awaitable<TransportResult<void>> OkpWebSocketClient::send(std::span<const std::uint8_t> payload,
                                                                std::optional<std::string_view> channel) {
    if (!session_) co_return std::unexpected(invalid_state());
    if (shared_->get_state() != WsConnectionState::Authenticated) co_return std::unexpected(lost());
    const std::uint16_t channel_id = parse_channel(channel);
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(shared_->mutex);
        // The last number is never used: the counter would have nowhere to go after it.
        if (shared_->send_sequence == UINT64_MAX) co_return std::unexpected(invalid_state());
        // The number is used up even if a later step fails, so it is never given out twice. If
        // frame 1 of 0, 1, 2 cannot be sealed, the server sees 0 and 2, which it accepts because
        // it asks only for increasing numbers.
        sequence = shared_->send_sequence++;
    }
    if (!session_key_) co_return std::unexpected(invalid_state());
    auto sealed = encrypt_frame(*session_key_, sequence, payload);
    if (!sealed) co_return std::unexpected(TransportError::protocol("encryption failed"));

    framing::OkpFrame frame;
    frame.header = framing::FrameHeader{framing::FRAME_VERSION, static_cast<std::uint8_t>(framing::FrameType::Data), 0,
                                        channel_id, sequence, 0};
    // The frame payload is the nonce followed by the ciphertext, and the receiver opens it in that
    // layout. The header length covers both parts, so it can be filled in only after they are
    // joined.
    frame.payload.reserve(kFrameNonceLen + sealed->ciphertext.size());
    frame.payload.insert(frame.payload.end(), sealed->nonce.begin(), sealed->nonce.end());
    frame.payload.insert(frame.payload.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    frame.header.payload_len = static_cast<std::uint32_t>(frame.payload.size());
    Bytes buffer = buffer_pool_.acquire();
    frame.encode_into(buffer);

    // Success means the frame was queued, not that it was written or received. Sending also counts
    // as activity and so postpones the next ping.
    if (!queues_->outbound || !co_await queues_->outbound.send(std::move(buffer))) co_return std::unexpected(lost());
    shared_->touch();
    co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<std::optional<Bytes>>> OkpWebSocketClient::recv() {
    if (!session_) co_return std::unexpected(invalid_state());
    // A connection the peer has ended (the reader set Closed or Failed) still hands out the
    // messages received before its end, then reports the end; nothing received is dropped.
    const auto state = shared_->get_state();
    if (state == WsConnectionState::Disconnected || state == WsConnectionState::Closing || !queues_->inbound)
        co_return std::unexpected(lost());
    auto message = co_await queues_->inbound.recv();
    if (!message) {
        shared_->set_state(WsConnectionState::Closed);
        co_return std::optional<Bytes>{};
    }
    // A message that does not decode costs only itself: the caller gets an error, the state is
    // unchanged and the next call takes the next message.
    auto frame = framing::OkpFrame::decode(*message);
    if (!frame) co_return std::unexpected(TransportError::protocol("frame decode failed"));
    if (!session_key_) co_return std::unexpected(invalid_state());
    shared_->touch();
    if (frame->header.frame_type != static_cast<std::uint8_t>(framing::FrameType::Data))
        co_return std::optional<Bytes>(std::move(frame->payload));
    // Sealed Data frames are opened, in increasing sequence order only.
    const std::uint64_t sequence = frame->header.sequence;
    // The first Data frame may carry any number. After 4, both 5 and 9 are accepted, while a
    // second 4 or a late 3 is refused.
    if (last_inbound_sequence_ && sequence <= *last_inbound_sequence_)
        co_return std::unexpected(TransportError::protocol("replayed frame"));
    auto plaintext = open_payload(*session_key_, sequence, frame->payload);
    if (!plaintext) co_return std::unexpected(TransportError::protocol("frame decryption failed"));
    // Recorded only once the frame has opened. If a damaged frame claims 900 after 5, the mark
    // stays at 5 and frame 6 is still accepted.
    last_inbound_sequence_ = sequence;
    co_return std::optional<Bytes>(std::move(*plaintext));
}

asio::awaitable<TransportResult<void>> OkpWebSocketClient::close(transport::CloseReason reason) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == WsConnectionState::Disconnected || shared_->state == WsConnectionState::Closed)
            co_return TransportResult<void>{};
        // Set before the shutdown so that the reader does not record its aborted read as a failure
        // and the woken heartbeat sees that it should end.
        shared_->state = WsConnectionState::Closing;
    }
    // Without waiting: a peer that reads nothing must not hold the close up.
    if (queues_->outbound) (void)queues_->outbound.try_send(build_close_frame());
    // Runs on the strand because the reader and writer use the stream there, and waits for it to
    // finish before the queues are replaced.
    co_await asio::co_spawn(shared_->strand, shutdown_stream(shared_), asio::use_awaitable);
    queues_->outbound = util::Sender<Bytes>();
    if (queues_->inbound) queues_->inbound.close();
    queues_->inbound = util::Receiver<Bytes>();
    shared_->set_state(WsConnectionState::Closed);
    // With the session gone, later send() and recv() calls report InvalidState instead of using an
    // old key.
    session_.reset();
    session_key_.reset();
    (void)reason;  // not transmitted
    co_return TransportResult<void>{};
}

}  // namespace velkor::okp::client
