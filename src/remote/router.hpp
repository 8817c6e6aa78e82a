#pragma once
// The daemon's HTTP surface: POST "/pairing/generate" (loopback callers that present the
// operator's credential, see operator_credential.hpp), POST "/pairing/handshake", and GET
// "/okp/ws" upgraded into a remote session; CORS answers every OPTIONS request itself.
//
// A web page must not pair or drive the dispatcher: the pairing routes and the upgrade refuse a
// request whose Origin header is not the daemon's own origin (http://127.0.0.1:<port>,
// http://localhost:<port>, http://[::1]:<port>), and the pairing answers carry no
// Access-Control-Allow-Origin, so a foreign page cannot read them. Clients outside a browser send
// no Origin and are not affected. Every connection is admitted by the per-address and total limits
// of `admission` before anything is read from it; the upgrade also counts sessions per address.

#include "okp/rate_limit.hpp"
#include "remote/admission.hpp"
#include "remote/session.hpp"
#include "vault/pending_pairing.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::remote {

inline constexpr std::string_view kRouterLogTarget = "velkor_server::router";
inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;
inline constexpr std::uint32_t kMaxConnectionsPerAddress = 16;

struct RouterOptions {
    // The port the listener really has: written into the QR payload and part of the own origin.
    std::uint16_t port = 0;
    std::shared_ptr<vault::PendingPairing> pending = vault::process_pending_pairing();
    // What POST "/pairing/generate" must be shown; while empty the route arms nothing and says
    // that remote pairing is unavailable, with `operator_credential_failure` as the reason.
    vault::SecretBytes operator_credential;
    std::string operator_credential_failure;  // why the credential could not be written
    SessionContext session;
    okp::rate_limit::GlobalRateLimiterHandle limiter =
        okp::rate_limit::GlobalRateLimiterHandle::with_limits(kMaxConnectionsPerAddress, 10000);
    // Every connection, counted from accept to close (upgrades are counted by `limiter` as well).
    ConnectionAdmission admission{admission_limits_for_process()};
};

class Router {
public:
    explicit Router(RouterOptions options) : options_(std::move(options)) {}
    // Serves one HTTP connection (keep-alive requests in turn) until it closes or is upgraded.
    asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
    [[nodiscard]] RouterOptions& options() noexcept { return options_; }
    [[nodiscard]] bool own_origin(std::string_view origin) const;

private:
    RouterOptions options_;
};

std::shared_ptr<Router> create_router(RouterOptions options);
// The router of the daemon over `state`, with a fresh operator's credential written to
// operator_credential_path() (a failure to write it is logged, and the route then arms nothing
// and answers why).
std::shared_ptr<Router> create_router(std::shared_ptr<rpc::ServerState> state, std::uint16_t port);

// Accepts connections until the acceptor is closed; each connection runs on a strand of its own.
// Close the acceptor on the executor this loop runs on (a strand when the pool has several threads).
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Router> router);

}  // namespace velkor::remote
