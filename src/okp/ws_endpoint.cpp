/*
 * Accepts connections, answers plain HTTP requests until one is a valid WebSocket upgrade, then
 * runs a session on the upgraded stream. run_server() starts one coroutine per socket,
 * serve_connection() checks path, headers and rate limit in that order, and ws_upgrade_handler()
 * holds the limiter's count for as long as the session lasts. The session made by
 * sealed_session_task() expects a capsule first, derives a key from it and then handles one
 * message at a time, passing opened payloads to the handler and sealing its replies. Key and
 * sequence counters are local to each session.
 */
#include "okp/ws_endpoint.hpp"

#include "okp/auth.hpp"
#include "okp/frame.hpp"
#include "okp/frame_seal.hpp"
#include "util/json.hpp"
#include "util/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <variant>

namespace velkor::okp::upgrade {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using Bytes = std::vector<std::uint8_t>;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Durations from the settings, held to a range the timers accept.
std::chrono::steady_clock::duration bounded(std::chrono::nanoseconds d) {
    constexpr auto kMax = std::chrono::hours(24 * 365);
    // A negative setting becomes zero, which expires at once, and 400 days is cut to 365.
    if (d < std::chrono::nanoseconds::zero()) return {};
    return d > kMax ? std::chrono::steady_clock::duration(kMax) : std::chrono::steady_clock::duration(d);
}

bool has_token(std::string_view header, std::string_view token) {
    // Compares whole list items without regard to case, so "keep-alive, Upgrade" contains
    // "upgrade". An absent header yields an empty list and therefore false.
    for (auto const& item : http::token_list{header})
        if (beast::iequals(item, token)) return true;
    return false;
}

asio::awaitable<bool> respond(beast::tcp_stream& stream, http::status status, unsigned version, bool keep_alive) {
    http::response<http::empty_body> response{status, version};
    response.keep_alive(keep_alive);
    // Sets a content length of zero, so a client that keeps the connection open knows where this
    // response ends.
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, use_nothrow);
    co_return !ec;
}

// Gives the counted connection back when the connection ends, whatever way it ends.
class CountedConnection {
public:
    CountedConnection(rate_limit::GlobalRateLimiterHandle limiter, asio::ip::address ip, std::function<void()> on_end)
        : limiter_(std::move(limiter)), ip_(std::move(ip)), on_end_(std::move(on_end)) {}
    // A copy would give the same connection back to the limiter twice.
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection() {
        // The count is returned before the callback runs, so the callback already sees the limiter
        // without this connection.
        limiter_.release(ip_);
        if (on_end_) on_end_();
    }

private:
    rate_limit::GlobalRateLimiterHandle limiter_;
    asio::ip::address ip_;
    std::function<void()> on_end_;
};

// Holds the router by shared_ptr in its own frame for the whole connection; the member coroutine
// it awaits has only a plain this pointer.
asio::awaitable<void> serve_one(std::shared_ptr<WsRouter> router, tcp::socket socket) {
    co_await router->serve_connection(std::move(socket));
}

Bytes take_message(beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Bytes out(p, p + data.size());
    // Emptied after copying because the next async_read appends to whatever the buffer still
    // holds.
    buffer.consume(buffer.size());
    return out;
}

asio::awaitable<bool> send_binary(WebSocket& ws, const Bytes& bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), use_nothrow);
    co_return !ec;
}

// Replies are JSON but travel as binary messages, because the client's reader discards text ones.
asio::awaitable<bool> send_text_as_binary(WebSocket& ws, const std::string& text) {
    const Bytes bytes(text.begin(), text.end());
    co_return co_await send_binary(ws, bytes);
}

asio::awaitable<void> close_quietly(WebSocket& ws) {
    // The stream may already be closed by the peer or by a timeout, and then there is no Close
    // left to send.
    if (!ws.is_open()) co_return;
    const websocket::close_reason reason(websocket::close_code::normal);
    auto [ec] = co_await ws.async_close(reason, use_nothrow);
    (void)ec;
}

asio::awaitable<void> run_sealed_session(WebSocket& ws, WsConfig config, ProfileKeyLookup keys, FrameHandler handler) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;

    // The capsule must arrive within the handshake time.
    asio::steady_timer deadline(ws.get_executor());
    deadline.expires_after(bounded(config.handshake_timeout));
    auto first = co_await (ws.async_read(buffer, use_nothrow) || deadline.async_wait(use_nothrow));
    if (first.index() != 0) co_return;  // timed out: the read was cancelled, which closes the stream
    // The outer index picks the read result and the inner one its error code. A failed read or a
    // text message ends the session without a reply.
    if (std::get<0>(std::get<0>(first)) || !ws.got_binary()) co_return;
    const Bytes capsule_bytes = take_message(buffer);

    auto capsule = auth::parse_auth_capsule(capsule_bytes);
    if (!capsule) {
        co_await send_text_as_binary(ws, create_auth_failure_response(WsError::protocol(capsule.error()).to_string()));
        co_await close_quietly(ws);
        co_return;
    }
    // With no lookup function installed, every profile counts as unknown and authentication fails.
    auto profile_key = keys ? keys(capsule->server_profile_id) : std::nullopt;
    if (!profile_key) {
        co_await send_text_as_binary(ws, create_auth_failure_response(WsError(WsError::Kind::AuthenticationFailed).to_string()));
        co_await close_quietly(ws);
        co_return;
    }
    // Drawn for this connection and mixed into the key together with the profile key and client
    // nonce. The client needs it to derive the same key, so the success reply below carries it.
    const auto server_nonce = generate_server_nonce();
    const auto derived = derive_session_key(*profile_key, capsule->client_nonce, server_nonce);
    // Only the derived key is needed from here on. Wiping the profile key before the result is
    // checked covers a failed derivation as well.
    sodium_memzero(profile_key->data(), profile_key->size());
    if (!derived) co_return;
    const SessionKey& key = *derived;
    if (!co_await send_text_as_binary(ws, create_auth_success_response(server_nonce))) co_return;

    // Pongs and sealed replies share this counter. If a pong takes 0, the first reply takes 1,
    // which the client accepts because it only requires Data numbers to increase.
    std::uint64_t out_sequence = 0;
    std::optional<std::uint64_t> last_in;
    framing::FrameEncodeContext encoder;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
        if (ec) break;
        const Bytes message = take_message(buffer);
        // Tested before decoding, since these two bytes are a bare message and not an encoded
        // frame.
        if (message == Bytes{0x01, 0x05}) break;  // the client's close message
        auto frame = framing::OkpFrame::decode(message);
        if (!frame) continue;  // not a frame (the client's keep-alive among them): dropped
        // Checked ahead of both increments below, so the counter cannot wrap around and repeat a
        // number.
        if (out_sequence == UINT64_MAX) break;  // no sequence number left to send with
        const auto& h = frame->header;
        if (h.frame_type == static_cast<std::uint8_t>(framing::FrameType::Control)) {
            if (h.control_subtype != static_cast<std::uint8_t>(framing::ControlSubType::Ping)) continue;
            Bytes pong = encoder.encode_control_frame(framing::ControlSubType::Pong, out_sequence++, {});
            const bool sent = co_await send_binary(ws, pong);
            // Returned to the encoder before the result is tested, so a failed send gives the
            // buffer back too.
            encoder.release_buffer(std::move(pong));
            if (!sent) break;
            continue;
        }
        if (h.frame_type != static_cast<std::uint8_t>(framing::FrameType::Data)) continue;
        // Frames are taken in increasing sequence order only: a replayed or reordered one is
        // dropped after it failed to open or before it is opened.
        if (last_in && h.sequence <= *last_in) continue;
        auto plaintext = open_payload(key, h.sequence, frame->payload);
        if (!plaintext) continue;
        // Moved forward only by a frame that opened: after 7, a damaged frame claiming 50 is
        // dropped and 8 is still taken.
        last_in = h.sequence;
        // The handler runs inside the loop, so the next message is not read until it has returned
        // and its reply is written. Without a handler, or when it returns nothing, the frame is
        // consumed silently.
        auto reply = handler ? handler(h.channel_id, std::move(*plaintext)) : std::nullopt;
        if (!reply) continue;
        // The number goes into both the sealing and the frame header, because the client opens the
        // payload with the number it finds there. If sealing fails, the number is skipped and not
        // reused.
        const std::uint64_t sequence = out_sequence++;
        auto sealed = seal_payload(key, sequence, *reply);
        if (!sealed) continue;
        Bytes out = encoder.encode_data_frame(h.channel_id, sequence, *sealed);
        const bool sent = co_await send_binary(ws, out);
        encoder.release_buffer(std::move(out));
        if (!sent) break;
    }
    co_await close_quietly(ws);
}

}  // namespace

// The first failed check decides the status, and an empty result means the upgrade may proceed. A
// POST gets 405 whatever its headers are, while an HTTP/1.0 GET that has all the headers gets 426.
std::optional<http::status> upgrade_refusal(const Request& request) {
    if (request.method() != http::verb::get) return http::status::method_not_allowed;
    if (!has_token(request[http::field::connection], "upgrade")) return http::status::bad_request;
    if (!has_token(request[http::field::upgrade], "websocket")) return http::status::bad_request;
    if (request[http::field::sec_websocket_version] != "13") return http::status::bad_request;
    if (request[http::field::sec_websocket_key].empty()) return http::status::bad_request;
    if (request.version() < 11) return http::status::upgrade_required;
    return std::nullopt;
}

asio::ip::address peer_ip(const tcp::endpoint& peer) {
    const auto address = peer.address();
    // An IPv4 client reaching an IPv6 socket shows up as a mapped address. Turning it back into
    // IPv4 makes the limiter treat it as the same client, and checking and releasing both use this
    // form, so the counts match.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

bool check_rate_limit(rate_limit::GlobalRateLimiterHandle& limiter, const tcp::endpoint& peer) {
    // A value from the limiter means refusal. A passing check has also recorded the connection, so
    // it must be followed by exactly one release.
    return !limiter.check_and_record(peer_ip(peer)).has_value();
}

std::string create_auth_failure_response(std::string_view reason) {
    util::Json j = util::Json::object();
    // The client does not count "error" among its accepted statuses, so this reply ends its
    // authentication.
    j["status"] = "error";
    j["reason"] = std::string(reason);
    return util::dump(j);
}

std::string create_auth_success_response() {
    util::Json j = util::Json::object();
    j["status"] = "ok";
    j["capabilities"] = util::Json::object();
    j["capabilities"]["streaming"] = true;
    j["capabilities"]["rekey"] = true;
    return util::dump(j);
}

std::string create_auth_success_response(std::span<const std::uint8_t, 12> server_nonce) {
    // Extends the plain success reply, so status and capabilities are defined in one place. The 12
    // nonce bytes become 16 Base64 characters, and the client rejects a nonce of any other decoded
    // length.
    util::Json j = util::Json::parse(create_auth_success_response());
    j["server_nonce"] = util::base64_encode(server_nonce);
    return util::dump(j);
}

std::shared_ptr<WsRouter> websocket_routes(RouterState state) { return std::make_shared<WsRouter>(std::move(state)); }

asio::awaitable<void> WsRouter::serve_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may already have fetched the start of the next request
    // on a kept-alive connection.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // A Beast parser handles a single message, so each request gets a new one. Exceeding
            // the limit of 16 KiB for headers or 64 KiB for the body fails the read and ends the
            // connection.
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            // Restarted for each request, so a kept-alive connection that sends nothing more is
            // dropped after the handshake time.
            stream.expires_after(bounded(state_.config.handshake_timeout));
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
            if (ec) co_return;
            Request request = parser.release();
            const std::string_view target = request.target();
            // Cuts off the query: "/a?b=1" is compared as "/a", and a target without "?" is taken
            // whole.
            const std::string_view path = target.substr(0, target.find('?'));
            const bool keep_alive = request.keep_alive();
            if (path != kWsPath) {
                if (!co_await respond(stream, http::status::not_found, request.version(), keep_alive) || !keep_alive)
                    co_return;
                continue;
            }
            boost::system::error_code peer_ec;
            const tcp::endpoint peer = stream.socket().remote_endpoint(peer_ec);
            if (peer_ec) {
                co_await respond(stream, http::status::internal_server_error, request.version(), false);
                co_return;
            }
            // The header checks come first, so a malformed upgrade is never counted by the
            // limiter. Repeating them below tells the two causes apart: an empty result there
            // means the limiter refused, giving 429.
            if (upgrade_refusal(request) || check_rate_limit(state_.limiter, peer)) {
                const auto status = upgrade_refusal(request).value_or(http::status::too_many_requests);
                if (!co_await respond(stream, status, request.version(), keep_alive) || !keep_alive) co_return;
                continue;
            }
            // The WebSocket stream brings its own timeouts; a deadline left over from the HTTP
            // read would cut the session off.
            stream.expires_never();
            co_await ws_upgrade_handler(stream, std::move(request), peer);
            co_return;
        }
    } catch (const std::exception&) {
        // A failing connection ends here; nothing else is affected.
    }
}

// The connection has been counted by the limiter; it is given back when this returns or throws.
asio::awaitable<void> WsRouter::ws_upgrade_handler(beast::tcp_stream& stream, Request request, tcp::endpoint peer) {
    // Declared before the WebSocket so that it is destroyed after it: the count is returned only
    // once the stream is gone, even if the accept below fails.
    const CountedConnection counted(state_.limiter, peer_ip(peer), state_.on_connection_end);
    WebSocket ws(std::move(stream));
    ws.read_message_max(state_.config.max_message_size);
    ws.write_buffer_bytes(131072);
    // The first value limits the accept and the closing handshake, the second ends a silent
    // connection. The last one turns on keep-alive pings: with an idle timeout of 60 s, Beast
    // pings after about 30 s of silence.
    websocket::stream_base::timeout timeouts{bounded(state_.config.handshake_timeout),
                                             bounded(state_.config.idle_timeout), true};
    ws.set_option(timeouts);
    // The upgrade request was already read by the HTTP loop, so it is handed over here instead of
    // being read from the stream again.
    auto [ec] = co_await ws.async_accept(request, use_nothrow);
    if (ec || !state_.session) co_return;
    try {
        co_await state_.session(ws, state_.config, peer);
    } catch (const std::exception&) {
        // The session's failure ends this connection only.
    }
}

asio::awaitable<void> run_server(tcp::acceptor& acceptor, std::shared_ptr<WsRouter> router) {
    for (;;) {
        // Each connection runs on a strand of its own: its session and the WebSocket's timers
        // never run at the same time on a multi-threaded executor.
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        auto [ec] = co_await acceptor.async_accept(socket, use_nothrow);
        if (ec) {
            // A closed or cancelled acceptor ends the server. Other errors concern a single
            // accept, so the loop goes on to the next one.
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // Taken before the call because the socket is moved in the same argument list, where the
        // order of evaluation is not fixed.
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_one(router, std::move(socket)), asio::detached);
    }
}

SessionTask sealed_session_task(ProfileKeyLookup keys, FrameHandler handler) {
    return [keys = std::move(keys), handler = std::move(handler)](WebSocket& ws, WsConfig config,
                                                                  tcp::endpoint) -> asio::awaitable<void> {
        // The lambda is not a coroutine itself. It copies the lookup and the handler into the
        // session's parameters, so a suspended session does not depend on the lambda's captures
        // staying alive.
        return run_sealed_session(ws, config, keys, handler);
    };
}

}  // namespace velkor::okp::upgrade
