#pragma once
// The model-router vendor ("rookwell"): forwards one conversation to the companion router, which
// streams the provider's answer back as server-sent events carrying JSON frames.

#include "util/http_client.hpp"
#include "vendors/vendor.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::vendors {

// The router's built-in address: plain HTTP on the IPv4 loopback, port 8787, no path.
inline constexpr std::string_view kRookwellDefaultBaseUrl = "http://127.0.0.1:8787";

// Returns the configured base URL of the router, or the empty text. Called once per dispatch
// and per health probe.
using BaseUrlSource = std::function<std::string()>;

// Stream: Started, TextDelta per non-empty delta frame, then Done (a done frame with the
// router's usage, or the end of the stream with 0 and 0); or one ToolUse and no Done; or one
// Error (never recoverable) and no Done. The task stops at its first failed send. Channel
// capacity 64.
class RookwellVendor final : public BuiltinVendor {
public:
    // `default_base_url` stands in when the source gives the empty text.
    RookwellVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader, BaseUrlSource base_url_source,
                   std::string default_base_url = std::string(kRookwellDefaultBaseUrl));

    // POST <base>/v1/route. Fails only with Network "expected a cloneable request" when the URL
    // is not an absolute http(s) URL; without a token the request goes without Authorization.
    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // GET <base>/health: reachable when it answers 2xx with {"status":"ok","service":"rookwell"};
    // a Network error "Rookwell health check failed: ..." when no answer arrives (the token
    // loader is not called then).
    asio::awaitable<HealthResult> health() override;

    // The source's text, or the default base URL when it is empty; unchanged otherwise.
    [[nodiscard]] std::string base_url() const;

private:
    // The base without its trailing slashes, followed by `path`.
    [[nodiscard]] std::string url_for(std::string_view path) const;

    std::shared_ptr<util::HttpClient> client_;
    TokenLoader token_loader_;
    BaseUrlSource base_url_source_;
    std::string default_base_url_;
};

}  // namespace velkor::vendors
