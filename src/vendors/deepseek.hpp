#pragma once
// The DeepSeek vendor ("deepseek"): one POST to the hosted chat-completions service per
// dispatch, answered as server-sent events whose JSON chunks become dispatch events.

#include "util/http_client.hpp"
#include "vendors/vendor.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace velkor::vendors {

// The hosted API host; the vendor posts to <base>/chat/completions.
inline constexpr std::string_view kDeepSeekApiBase = "https://api.deepseek.com";
// The error of a stream that ended with neither the end marker nor a finish reason.
inline constexpr std::string_view kTruncatedStreamMessage =
    "the answer stream ended before the answer was complete (no end marker, no finish reason)";
// The error of a stream whose data lines could none of them be read, whatever ended it.
inline constexpr std::string_view kUnreadableStreamMessage =
    "the answer stream held no readable chunk, only data lines that are not JSON";

// Stream: Started, then TextDelta / Progress("reasoning") in chunk order, then Done (end marker,
// or end of the stream after a finish reason, with the last usage seen and the last finish
// reason, "length" for an answer cut at the token limit); or ToolUse events when the answer
// finishes with tool calls, then Done with the usage read on for (at most 5 s) after them; or
// one Error (Network for a reader failure or a stream cut off without end marker and finish
// reason, VendorInternal for an error chunk or a stream whose data lines none could be read;
// never recoverable) and no Done. The request
// is torn down as soon as the receiver goes away. The task stops at its first failed send,
// except that it still offers the remaining ToolUse events of one answer. Channel capacity 128.
// A character whose escaped UTF-16 surrogate pair the service splits across two chunks arrives
// whole; a half left alone becomes U+FFFD (sent before the event that ends the stream).
class DeepSeekVendor final : public BuiltinVendor {
public:
    DeepSeekVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader,
                   std::string api_base = std::string(kDeepSeekApiBase));

    // Fails with Auth "No token - use velkor.vault.set" when the loader returns nothing, and with
    // Network "expected a cloneable request" when the address is not an absolute http(s) URL.
    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // reachable true, authenticated when the loader returns a token; no request is sent.
    asio::awaitable<HealthResult> health() override;

private:
    std::shared_ptr<util::HttpClient> client_;
    TokenLoader token_loader_;
    std::string endpoint_;
};

}  // namespace velkor::vendors
