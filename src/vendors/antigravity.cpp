/*
 * Turns one prompt into one HTTP POST and relays the answer as events on a channel. The caller's
 * coroutine does the checks that can fail early, builds the request and hands the sending end to a
 * separately spawned task, then returns the receiving end. That task owns the exchange from there:
 * it opens the request, passes body chunks through a scanner and sends the resulting texts.
 * Problems with the token are therefore returned as a failed result, while network and status
 * problems arrive as events.
 */
#include "vendors/antigravity.hpp"

#include "util/async.hpp"
#include "util/env.hpp"
#include "util/text_encoding.hpp"
#include "vendors/antigravity_stream.hpp"

#include <boost/asio/this_coro.hpp>


namespace velkor::vendors {

const std::string_view kAntigravityKeyNotFound =
    "Antigravity API key not found \xE2\x80\x94 store it with velkor.vault.set {\"vendor_id\":\"antigravity\"}.";

namespace {

// An endpoint given as "" still counts as given, so neither the environment nor the default is
// consulted.
std::string choose_endpoint(std::optional<std::string> endpoint) {
    if (endpoint) return std::move(*endpoint);
    if (auto value = util::env_text(std::string(kAntigravityUrlVariable).c_str())) return std::move(*value);
    return std::string(kAntigravityDefaultEndpoint);
}

// The parameters are taken by value because the coroutine runs on after dispatch() has returned;
// references would dangle.
asio::awaitable<void> antigravity_task(EventSender tx, std::shared_ptr<util::HttpClient> client,
                                       util::HttpRequest request, DispatchId id, Timestamp started_at) {
    // Every send's outcome is ignored: without a receiver the task still reads to the end.
    DispatchEvent started = DispatchEvent::Started{id, started_at};
    co_await tx.send(std::move(started));

    auto stream = co_await client->open(std::move(request));
    if (!stream) {
        DispatchEvent error =
            DispatchEvent::Error{ErrorKind::Network, false, "HTTP request failed: " + stream.error().message()};
        co_await tx.send(std::move(error));
        co_return;
    }
    const int status = stream->status();
    if (status < 200 || status > 299) {
        auto body = co_await stream->read_all();
        std::string text;
        // If the body cannot be read, text stays empty and the error still carries the status.
        if (body) text = util::decode_labelled_text(*body, stream->head().header("content-type").value_or(""));
        DispatchEvent error = DispatchEvent::Error{
            ErrorKind::Auth, false, "API returned status " + util::http_status_text(status) + ": " + text};
        co_await tx.send(std::move(error));
        co_return;
    }

    antigravity::StreamScanner scanner;
    for (;;) {
        // The result has three cases: an error, a chunk of bytes, or an empty optional that marks
        // the end of the body.
        auto chunk = co_await stream->next_chunk();
        if (!chunk) {
            DispatchEvent error =
                DispatchEvent::Error{ErrorKind::Network, true, "Stream read error: " + chunk.error().message()};
            co_await tx.send(std::move(error));
            // Leaves the loop instead of returning, so Done still follows the error. finish() is
            // not called on this path.
            break;
        }
        std::vector<std::string> texts;
        if (chunk->has_value()) {
            texts = scanner.feed(**chunk);
        } else {
            texts = scanner.finish();
        }
        for (auto& text : texts) {
            DispatchEvent delta = DispatchEvent::TextDelta{std::move(text)};
            co_await tx.send(std::move(delta));
        }
        // Tested only after the sends, so that the texts from finish() go out before Done.
        if (!chunk->has_value()) break;
    }
    DispatchEvent done = DispatchEvent::Done{id, 0, 0, now_utc()};
    co_await tx.send(std::move(done));
}

}  // namespace

AntigravityVendor::AntigravityVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader,
                                     std::optional<std::string> endpoint)
    : BuiltinVendor("antigravity"),
      api_url_(choose_endpoint(std::move(endpoint))),
      client_(std::move(client)),
      token_loader_(std::move(token_loader)) {}

std::expected<std::string, VendorError> AntigravityVendor::load_token() const {
    if (token_loader_) {
        std::optional<std::string> token = token_loader_();
        if (token && !token->empty()) return std::move(*token);
        // Reached with no token or an empty one; both end in the same key-not-found error.
        wipe_token(token);
    }
    return std::unexpected(VendorError::auth(std::string(kAntigravityKeyNotFound)));
}

asio::awaitable<DispatchResult> AntigravityVendor::dispatch(std::string prompt, DispatchOpts opts) {
    auto token = load_token();
    if (!token) co_return std::unexpected(token.error());
    std::string authorization = bearer_value(*token);
    // Checked before the channel and the task exist, so a bad key leaves nothing to undo.
    if (!antigravity::valid_header_value(authorization)) {
        wipe_secret(authorization);
        co_return std::unexpected(VendorError::auth("Invalid API key format"));
    }
    auto [tx, rx] = util::channel<DispatchEvent>(kAntigravityCapacity);

    util::HttpRequest request;
    request.method = "POST";
    request.url = api_url_;
    request.headers.push_back({"authorization", std::move(authorization)});
    request.headers.push_back({"content-type", "application/json"});
    request.body = antigravity::build_request_body(prompt, opts);

    DispatchId id = new_dispatch_id();
    Timestamp started_at = now_utc();
    auto executor = co_await asio::this_coro::executor;
    // The task gets its own shared_ptr to the client, which keeps the client alive even if this
    // vendor is destroyed mid-stream.
    spawn_stream_task(executor, antigravity_task(std::move(tx), client_, std::move(request), std::move(id), started_at));
    // rx is a structured binding, which co_return does not move implicitly, hence the std::move.
    co_return std::move(rx);
}

// Sends no request: only the token lookup affects the outcome, and the token is wiped once its
// presence is known.
asio::awaitable<HealthResult> AntigravityVendor::health() {
    auto token = load_token();
    const bool authenticated = token.has_value();
    if (token) wipe_secret(*token);
    co_return HealthStatus{true, authenticated, std::string("v1-managed"), now_utc()};
}

}  // namespace velkor::vendors
