#pragma once
// How a vendor id is reached: through the companion model router (when the router lists it as a
// usable provider), with its own token from the vault, or as built in. The router's provider
// list is fetched with one GET <base>/v1/providers (2 seconds in all, Bearer token of
// "rookwell" when the vault holds one) and kept for 30 seconds, a failed fetch included.
//
// Also the credential providers handed to the vendors at start-up: each is evaluated at every
// use, so a token stored while the daemon runs, or a changed router connector, takes effect at
// the next dispatch or health check.

#include "rpc/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::rpc {

enum class RouteSource { Routed, Vault, Builtin };

// "routed", "vault", "builtin".
std::string_view to_string(RouteSource source);

// The router's default address: plain HTTP to the IPv4 loopback address, port 8787, no path.
inline constexpr std::string_view kDefaultRouterBaseUrl = "http://127.0.0.1:8787";

// Why a send through the router cannot work: its connector's address is this machine at the
// daemon's own HTTP port (the seeded router address and the application's daemon port are both
// 8787), where no model router can listen. The text names the cause and where to mend it.
std::optional<std::string> router_address_is_the_daemon(const ServerState& state);

// Routed when list["providers"] is an array holding an element whose "provider" is the text
// `vendor_id` and whose "usable" is true; otherwise Vault with a token, else Builtin.
RouteSource decide_route(const std::optional<Json>& providers, std::string_view vendor_id, bool token_present);

// The "base_url" text of the first connector row "rookwell", exactly as stored; the default
// address when the row, the text or the read is missing.
std::string rookwell_base_url(const ServerState& state);

// "deepseek-chat" for "deepseek"; nothing for any other id.
std::optional<std::string> routed_default_model(std::string_view vendor_id);

// The router's provider list, from the state's 30-second cache or one request. Never fails:
// every failure is "nothing" (and is cached like a success).
asio::awaitable<std::optional<Json>> fetch_router_providers(std::shared_ptr<ServerState> state);

// The route of one vendor id: the provider list, then whether the vault holds a token for it.
asio::awaitable<RouteSource> resolve_vendor(std::shared_ptr<ServerState> state, std::string vendor_id);

// Credential providers for the vendors the daemon builds. Before the state is published they
// read the process-wide token cache and the vault directly (nothing is added to any secret
// list then), and the base address is the default.
vendors::TokenLoader token_provider(std::string vendor_id);
std::function<std::string()> router_base_url_provider();

}  // namespace velkor::rpc
