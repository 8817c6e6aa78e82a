/*
 * Works out how a vendor id is reached and supplies the router address and tokens for doing so.
 * resolve_vendor awaits fetch_router_providers, looks up the vendor's own token and hands both to
 * decide_route, which touches no state. The provider cache in ServerState is shared between calls
 * and guarded by its mutex, while the router address is read from the connector rows at each use.
 */
#include "rpc/vendor_route.hpp"

#include "util/strict_json.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace velkor::rpc {

std::string_view to_string(RouteSource source) {
    switch (source) {
        case RouteSource::Routed: return "routed";
        case RouteSource::Vault: return "vault";
        case RouteSource::Builtin: return "builtin";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new enumerator lacks its case.
    return "builtin";
}

RouteSource decide_route(const std::optional<Json>& providers, std::string_view vendor_id, bool token_present) {
    if (providers && providers->is_object()) {
        auto list = providers->find("providers");
        if (list != providers->end() && list->is_array()) {
            for (const auto& element : *list) {
                if (!element.is_object()) continue;
                auto provider = element.find("provider");
                if (provider == element.end() || !provider->is_string() ||
                    provider->get_ref<const std::string&>() != vendor_id)
                    continue;
                auto usable = element.find("usable");
                // An unusable match does not end the search: with two entries for the same vendor,
                // the first "usable": false and the second true, the answer is Routed.
                if (usable != element.end() && usable->is_boolean() && usable->get<bool>()) return RouteSource::Routed;
            }
        }
    }
    return token_present ? RouteSource::Vault : RouteSource::Builtin;
}

std::string rookwell_base_url(const ServerState& state) {
    auto rows = state.audit().connectors_list();
    if (!rows) return std::string(kDefaultRouterBaseUrl);
    for (const auto& row : *rows) {
        auto id = row.find("connector_id");
        if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>() != "rookwell") continue;
        auto base = row.find("base_url");
        if (base != row.end() && base->is_string()) return base->get<std::string>();
        // The first "rookwell" row decides, so one without a text address gives the default and
        // later rows are not consulted.
        return std::string(kDefaultRouterBaseUrl);
    }
    return std::string(kDefaultRouterBaseUrl);
}

std::optional<std::string> router_address_is_the_daemon(const ServerState& state) {
    const std::uint16_t own = state.http_port();
    // Port 0 means there is no own port to compare with, so no conflict is reported.
    if (own == 0) return std::nullopt;
    const std::string base = rookwell_base_url(state);
    const auto url = boost::urls::parse_uri(base);
    if (!url) return std::nullopt;
    bool here = false;
    switch (url->host_type()) {
        case boost::urls::host_type::ipv4: {
            const auto address = url->host_ipv4_address();
            here = address.is_loopback() || address.to_uint() == 0;
            break;
        }
        case boost::urls::host_type::ipv6: here = url->host_ipv6_address().is_loopback(); break;
        case boost::urls::host_type::name: here = url->encoded_host() == "localhost"; break;
        default: break;
    }
    const std::uint16_t port = url->has_port() ? url->port_number() : (url->scheme() == "https" ? 443 : 80);
    if (!here || port != own) return std::nullopt;
    return fmt::format("The Rookwell router's address {} is this VELKOR daemon's own port {}: no model router "
                       "answers there. Set the Rookwell Router Base URL in the CONNECTORS pane (HARNESS workspace) "
                       "to where your router listens, or send with another vendor.",
                       base, own);
}

std::optional<std::string> routed_default_model(std::string_view vendor_id) {
    if (vendor_id == "deepseek") return std::string("deepseek-chat");
    return std::nullopt;
}

asio::awaitable<std::optional<Json>> fetch_router_providers(std::shared_ptr<ServerState> state) {
    ProviderCache& cache = state->provider_cache();
    {
        // The lock ends with this block, before the co_await below: a mutex must not stay held
        // while the coroutine is suspended, as it could resume on another thread.
        std::lock_guard lock(cache.mutex);
        if (cache.fetched_at && state->steady_now() - *cache.fetched_at < ServerState::kProviderCacheTtl)
            co_return cache.result;
    }
    std::string url = rookwell_base_url(*state);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/v1/providers";

    util::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ServerState::kProviderFetchTimeout);
    if (auto token = load_vendor_token_masked(*state, "rookwell"))
        request.headers.push_back(util::HttpHeader{"Authorization", "Bearer " + *token});

    std::optional<Json> result;
    auto response = co_await state->http().send(std::move(request));
    if (response && response->head.status >= 200 && response->head.status <= 299) {
        util::StrictJsonOptions options;
        // A repeated key in the router's answer does not make the whole list unreadable.
        options.reject_duplicate_keys = false;
        auto parsed = util::parse_json_strict(response->body, options);
        if (parsed) result = std::move(*parsed);
    }
    {
        // Time and result change under one lock, so a reader sees a matching pair. The age counts
        // from the end of the request, not its start.
        std::lock_guard lock(cache.mutex);
        cache.fetched_at = state->steady_now();
        cache.result = result;
    }
    co_return result;
}

// The parameters are taken by value so that the coroutine keeps them alive across the wait.
asio::awaitable<RouteSource> resolve_vendor(std::shared_ptr<ServerState> state, std::string vendor_id) {
    auto providers = co_await fetch_router_providers(state);
    const bool token = load_vendor_token_masked(*state, vendor_id).has_value();
    co_return decide_route(providers, vendor_id, token);
}

vendors::TokenLoader token_provider(std::string vendor_id) {
    // The closure holds the id but no state, so it can be made before the state exists and picks
    // its source at each call.
    return [id = std::move(vendor_id)]() -> std::optional<std::string> {
        if (auto state = global_state()) return load_vendor_token_masked(*state, id);
        return load_token_cached(*process_token_cache(), default_vault_access(), id);
    };
}

std::function<std::string()> router_base_url_provider() {
    return [] {
        if (auto state = global_state()) return rookwell_base_url(*state);
        return std::string(kDefaultRouterBaseUrl);
    };
}

}  // namespace velkor::rpc
