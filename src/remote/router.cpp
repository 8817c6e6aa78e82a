/*
 * Serves the daemon's HTTP port: an accept loop starts a coroutine per connection, which answers
 * requests in turn or becomes a WebSocket session. A request passes its checks in a fixed order:
 * preflight, path, method, origin, then the route's own. Most branches only fill in one response,
 * sent at the end of the loop; an oversized body and an accepted upgrade leave earlier. The
 * connections share the router's options, among them the limiter, the pending pairing and the
 * operator credential.
 */
#include "remote/router.hpp"

#include "remote/operator_credential.hpp"
#include "remote/records.hpp"
#include "util/async.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>

namespace velkor::remote {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Failures come back as an error code in the tuple instead of an exception, so a caller that
// depends on success has to test it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Response = http::response<http::string_body>;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOperatorCredentialRefusal =
    "Arming a pairing needs the operator: send the content of the pairing-credential file of the data folder as "
    "\"Authorization: Bearer <credential>\", or pair from the window";

std::string remote_pairing_unavailable(const std::string& failure) {
    return "Remote pairing is unavailable: " +
           (failure.empty() ? std::string("the daemon has no pairing credential")
                            : "the daemon could not write its pairing credential (" + failure + ")") +
           ", so no request can arm a pairing; the window still pairs devices";
}

Response make_response(http::status status, unsigned version, bool keep_alive, bool cors) {
    Response r{status, version};
    r.keep_alive(keep_alive);
    if (cors) r.set(http::field::access_control_allow_origin, "*");
    r.set(http::field::vary, kVary);
    return r;
}

void set_text(Response& r, std::string body) {
    r.set(http::field::content_type, kTextPlain);
    r.body() = std::move(body);
}

bool is_loopback(const tcp::endpoint& peer) {
    const auto ip = okp::upgrade::peer_ip(peer);
    return ip.is_loopback();
}

// Parameters after ";" are cut off, and case and blanks are ignored: "Application/JSON;
// charset=utf-8" becomes "application/json", and "application/problem+json" passes by its suffix.
bool json_content_type(std::string_view value) {
    const std::string_view media = value.substr(0, value.find(';'));
    std::string lower;
    for (char c : media)
        if (c != ' ' && c != '\t') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

// Gives a counted connection back to the limiter when the connection ends.
struct Counted {
    // A reference, so the limiter must outlive the connection. This object must not be copied:
    // each copy would release the same address once more.
    okp::rate_limit::GlobalRateLimiterHandle& limiter;
    asio::ip::address ip;
    ~Counted() { limiter.release(ip); }
};

}  // namespace

bool Router::own_origin(std::string_view origin) const {
    const std::uint16_t p = options_.port;
    return origin == fmt::format("http://127.0.0.1:{}", p) || origin == fmt::format("http://localhost:{}", p) ||
           origin == fmt::format("http://[::1]:{}", p);
}

asio::awaitable<void> Router::serve_connection(tcp::socket accepted) {
    // The connection's socket runs on this task's strand, so its timers and its two session
    // coroutines never touch it at the same time.
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    // Asked before the release, which leaves `accepted` without its descriptor; assign needs the
    // protocol to adopt that descriptor on this coroutine's executor.
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) co_return;
    tcp::socket socket(executor);
    socket.assign(protocol, accepted.release(), ec);
    if (ec) co_return;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    // Frames are small and each goes out whole: an event's frame followed by a reply's must not
    // wait for the client's (delayed) ACK of the first.
    boost::system::error_code no_delay_ec;
    socket.set_option(tcp::no_delay(true), no_delay_ec);
    // Refused connections are closed before anything is read or any timer is armed.
    const auto ticket = options_.admission.admit(okp::upgrade::peer_ip(peer));
    if (!ticket) {
        socket.close(ec);
        co_return;
    }

    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request: bytes read past the end of one request wait here for the next
    // parser.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(kMaxJsonBody);
        // One deadline for waiting, reading and, as it is not set anew, writing the ordinary
        // reply. An idle kept-alive connection ends by it as well.
        stream.expires_after(std::chrono::seconds(30));
        auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
        const unsigned version = parser.get().version();
        if (read_ec == http::error::body_limit) {
            // Keep-alive is off because the unread rest of the body would otherwise be taken for
            // the next request.
            Response r = make_response(http::status::payload_too_large, version, false, true);
            set_text(r, "Failed to buffer the request body: length limit exceeded");
            r.prepare_payload();
            co_await http::async_write(stream, r, use_nothrow);
            // Let the client finish sending before the connection closes, so the answer is not
            // lost to a reset; the rest of the body is read and dropped for a bounded time.
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(std::chrono::seconds(5));
            std::array<char, 16384> sink{};
            // Ends when the client closes, when the 5 seconds are over (one deadline for all these
            // reads), or at four times the body limit.
            for (std::size_t drained = 0; drained < 4 * kMaxJsonBody;) {
                auto [drain_ec, got] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
                if (drain_ec) break;
                drained += got;
            }
            co_return;
        }
        if (read_ec) co_return;
        auto request = parser.release();
        const bool keep_alive = request.keep_alive();
        // `target`, `path` and `query` are views into `request` and valid only as long as it
        // lives.
        const std::string_view target = request.target();
        const std::size_t q = target.find('?');
        const std::string_view path = target.substr(0, q);
        const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
        const auto started = std::chrono::steady_clock::now();

        const bool pairing = path == "/pairing/generate" || path == "/pairing/handshake";
        // Starts as 200 with an empty body, so a branch that sets nothing more, such as a
        // completed handshake, answers just that. Pairing replies get no allow-origin header here,
        // so a browser withholds them from pages of other origins.
        Response r = make_response(http::status::ok, version, keep_alive, !pairing);
        if (request.method() == http::verb::options) {
            // Answered ahead of the path, method and origin checks: a preflight gets 200 on any
            // path and runs no route.
            r.set(http::field::access_control_allow_origin, "*");
            r.set(http::field::access_control_allow_methods, "*");
            r.set(http::field::access_control_allow_headers, "*");
        } else if (path != "/pairing/generate" && path != "/pairing/handshake" && path != okp::upgrade::kWsPath) {
            r.result(http::status::not_found);
        } else if ((path == okp::upgrade::kWsPath) != (request.method() == http::verb::get) ||
                   (path != okp::upgrade::kWsPath && request.method() != http::verb::post)) {
            // The WebSocket path takes only GET, the pairing paths only POST. The first test
            // catches GET on a pairing path and other methods on the WebSocket path; the second
            // catches what is left, such as PUT on a pairing path.
            r.result(http::status::method_not_allowed);
        } else if (auto origin = request[http::field::origin]; !origin.empty() && !own_origin(origin)) {
            // A request without Origin, as programs other than browsers usually send it, does not
            // come here; one that names an origin must match the daemon's own.
            util::log_warn(kRouterLogTarget, fmt::format("Refused {} from a foreign origin", path));
            r.result(http::status::forbidden);
        } else if (path == "/pairing/generate") {
            if (!is_loopback(peer)) {
                r.result(http::status::forbidden);
            } else if (options_.operator_credential.empty()) {
                // No request can arm a pairing then: asking for the credential would send the
                // caller after a file that is not there.
                r.result(http::status::forbidden);
                set_text(r, remote_pairing_unavailable(options_.operator_credential_failure));
            } else if (!presents_operator_credential(request[http::field::authorization], options_.operator_credential)) {
                r.result(http::status::forbidden);
                set_text(r, std::string(kOperatorCredentialRefusal));
            } else if (auto made = options_.pending->generate(options_.port); !made) {
                r.result(http::status::internal_server_error);
                set_text(r, "Failed to generate pairing payload: " + made.error().message());
            } else {
                util::OrderedJson body = util::OrderedJson::object();
                body["qr_payload"] = made->first;
                body["created_at"] = made->second;
                r.set(http::field::content_type, "application/json");
                r.body() = util::dump(body);
            }
        } else if (path == "/pairing/handshake") {
            // Asking for a JSON type also keeps out plain HTML forms, which cannot send one.
            if (!json_content_type(request[http::field::content_type])) {
                r.result(http::status::unsupported_media_type);
                set_text(r, "Expected request with `Content-Type: application/json`");
            } else if (auto body = read_pairing_handshake_request(request.body()); !body) {
                // 400 when the text is not valid JSON, 422 when it is but a member is missing,
                // repeated or of the wrong type.
                r.result(body.error().syntax ? http::status::bad_request : http::status::unprocessable_entity);
                set_text(r, (body.error().syntax ? "Failed to parse the request body as JSON: "
                                                 : "Failed to deserialize the JSON body into the target type: ") +
                                body.error().message);
            } else {
                // The outcomes map to 400, 429 and 401; what remains is success and keeps the 200
                // the response started with.
                auto outcome = options_.pending->complete(*body, okp::upgrade::peer_ip(peer).to_string());
                using Outcome = vault::PendingPairing::Outcome;
                if (outcome.outcome == Outcome::NoPending) {
                    r.result(http::status::bad_request);
                    set_text(r, std::string(vault::kNoPendingPairing));
                } else if (outcome.outcome == Outcome::Throttled) {
                    // Not logged: a flood of wrong handshakes costs a bounded number of lines.
                    r.result(http::status::too_many_requests);
                    set_text(r, outcome.message);
                } else if (outcome.outcome == Outcome::Failed) {
                    util::log_error(kRouterLogTarget, "Pairing handshake failed: " + outcome.message);
                    r.result(http::status::unauthorized);
                    set_text(r, "Pairing handshake failed: " + outcome.message);
                } else {
                    util::log_info(kRouterLogTarget, "Pairing handshake succeeded for client: " +
                                                         vault::escape_client_id(body->client_id));
                    // The device is where it paired from: its sessions from there are kept over others.
                    if (options_.session.unproven)
                        options_.session.unproven->proven_at(body->client_id, okp::upgrade::peer_ip(peer));
                }
            }
        } else {
            // GET "/okp/ws"
            auto params = read_ws_params(query);
            // The limiter is asked last, after the query and the upgrade headers, because passing
            // it counts the connection and only the branch behind it gives the count back.
            if (!params) {
                r.result(http::status::bad_request);
                set_text(r, "Failed to deserialize query string: " + params.error());
            } else if (auto refusal = okp::upgrade::upgrade_refusal(request)) {
                r.result(*refusal);
            } else if (okp::upgrade::check_rate_limit(options_.limiter, peer)) {
                r.result(http::status::too_many_requests);
            } else {
                // Made before the upgrade can fail, so a failed accept gives the count back as
                // well. `ws` is declared later and thus destroyed first: the socket is gone before
                // the count drops.
                const Counted counted{options_.limiter, okp::upgrade::peer_ip(peer)};
                // The request's 30 second deadline would otherwise stay set and cut the session
                // off.
                stream.expires_never();
                WebSocket ws(std::move(stream));
                ws.read_message_max(options_.session.settings.max_capsule_bytes);
                ws.write_buffer_bytes(131072);
                auto [accept_ec] = co_await ws.async_accept(request, use_nothrow);
                if (accept_ec) co_return;
                co_await handle_ws_connection(ws, params->client_id.value_or("default"), options_.session);
                // `stream` was moved into `ws`, so this branch must end the coroutine and not
                // reach the shared write below.
                co_return;
            }
        }
        // Sets Content-Length from the body, so it has to follow the last change to it.
        r.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(stream, r, use_nothrow);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (r.result_int() >= 500)
            util::log_error(kRouterLogTarget, fmt::format("{} {} failed with {} after {} ms",
                                                          std::string_view(request.method_string()), path,
                                                          r.result_int(), ms.count()));
        if (write_ec || !keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

std::shared_ptr<Router> create_router(RouterOptions options) { return std::make_shared<Router>(std::move(options)); }

std::shared_ptr<Router> create_router(std::shared_ptr<rpc::ServerState> state, std::uint16_t port) {
    RouterOptions options;
    options.port = port;
    options.session = session_context(std::move(state));
    // A failure is not fatal: the credential stays empty, "/pairing/generate" refuses with the
    // kept reason, and the router still serves its other routes.
    if (auto issued = issue_operator_credential(operator_credential_path())) {
        options.operator_credential = std::move(*issued);
    } else {
        options.operator_credential_failure = issued.error().message();
        util::log_error(kRouterLogTarget, "Failed to write the pairing credential, so /pairing/generate arms nothing: " +
                                              issued.error().message());
    }
    return create_router(std::move(options));
}

asio::awaitable<void> serve_http(tcp::acceptor& acceptor, std::shared_ptr<Router> router) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
        if (ec) {
            // A closed or cancelled acceptor ends the loop; after another error accepting goes on.
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // The lambda takes parameters instead of captures: the temporary lambda is gone once this
        // statement ends, while a coroutine keeps its parameters in its own frame. The copied
        // pointer keeps the router, and with it the limiter and the options, alive until the
        // connection ends.
        util::spawn(acceptor.get_executor(),
                    [](std::shared_ptr<Router> r, tcp::socket s) -> asio::awaitable<void> {
                        co_await r->serve_connection(std::move(s));
                    }(router, std::move(socket)));
    }
}

}  // namespace velkor::remote
