#pragma once
// The Antigravity vendor ("antigravity"): one POST of the prompt to Google Antigravity's
// managed-agents service per dispatch; the answer's server-sent data lines become text deltas.

#include "util/http_client.hpp"
#include "vendors/vendor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::vendors {

inline constexpr std::string_view kAntigravityDefaultEndpoint = "https://antigravity.googleapis.com/v1/dispatches";
// Read once, at construction, when no endpoint is given.
inline constexpr std::string_view kAntigravityUrlVariable = "ANTIGRAVITY_API_URL";

// Stream: Started, TextDelta per data line with text, then Done (usage 0 and 0), after one
// recoverable Network Error when the response stream broke; or, when no response arrived or
// its status was not a success, Started and one non-recoverable Error and no Done. Failed
// sends are ignored: the task reads the response to its end. Channel capacity 100.
class AntigravityVendor final : public BuiltinVendor {
public:
    // The endpoint is `endpoint` when given, else $ANTIGRAVITY_API_URL when set and valid UTF-8
    // (the empty text included), else the default endpoint. Without a token loader every
    // dispatch fails.
    explicit AntigravityVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader = {},
                               std::optional<std::string> endpoint = std::nullopt);

    // Fails with Auth (the key-not-found text) without a non-empty token, and with Auth
    // "Invalid API key format" when the token holds a byte a header value cannot carry.
    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // reachable true, authenticated when a token is obtained, vendor_version "v1-managed".
    asio::awaitable<HealthResult> health() override;

    [[nodiscard]] const std::string& api_url() const noexcept { return api_url_; }

private:
    [[nodiscard]] std::expected<std::string, VendorError> load_token() const;

    std::string api_url_;
    std::shared_ptr<util::HttpClient> client_;
    TokenLoader token_loader_;  // empty when absent
};

// "Antigravity API key not found — store it with velkor.vault.set {"vendor_id":"antigravity"}."
extern const std::string_view kAntigravityKeyNotFound;

}  // namespace velkor::vendors
