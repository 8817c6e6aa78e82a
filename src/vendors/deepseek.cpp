#include "vendors/deepseek.hpp"

#include "util/async.hpp"
#include "util/sse.hpp"
#include "util/text_encoding.hpp"
#include "vendors/deepseek_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::vendors {

namespace {

// After a tool call the service still sends its usage chunk and the end marker; the answer is
// not held up for them longer than this.
constexpr std::chrono::seconds kUsageReadOnLimit{5};

// Reads on after the tool calls until the usage arrives, the stream ends or the limit passes.
asio::awaitable<void> read_on_for_usage(util::SseReader& reader, std::uint32_t& usage_in, std::uint32_t& usage_out) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kUsageReadOnLimit);
    for (;;) {
        auto next = co_await (reader.next() || limit.async_wait(asio::use_awaitable));
        if (next.index() != 0) co_return;
        auto& item = std::get<0>(next);
        if (!item || !item->has_value()) co_return;
        const auto* event = std::get_if<util::SseEvent>(&**item);
        if (event == nullptr) continue;
        bool counted = false;
        for (const auto& delta : deepseek::parse_sse_chunk("data: " + event->data + "\n\n")) {
            if (delta.done) co_return;
            if (delta.prompt_tokens) usage_in = *delta.prompt_tokens;
            if (delta.completion_tokens) usage_out = *delta.completion_tokens;
            counted = counted || delta.prompt_tokens || delta.completion_tokens;
        }
        if (counted) co_return;
    }
}

asio::awaitable<void> deepseek_task(EventSender tx, util::SseReader reader, DispatchId id) {
    DispatchEvent started = DispatchEvent::Started{id, now_utc()};
    if (!co_await tx.send(std::move(started))) co_return;  // no request is ever sent

    std::uint32_t usage_in = 0;
    std::uint32_t usage_out = 0;
    // A character may reach us as two escaped surrogate halves in two chunks: each streamed text
    // pairs them, and a half left alone becomes U+FFFD before anything else is sent.
    util::SurrogateJoiner content_halves;
    util::SurrogateJoiner reasoning_halves;
    auto flush_halves = [&]() -> asio::awaitable<bool> {
        if (std::string rest = content_halves.finish(); !rest.empty()) {
            DispatchEvent text = DispatchEvent::TextDelta{std::move(rest)};
            if (!co_await tx.send(std::move(text))) co_return false;
        }
        if (std::string rest = reasoning_halves.finish(); !rest.empty()) {
            DispatchEvent progress = DispatchEvent::Progress{"reasoning", std::move(rest)};
            if (!co_await tx.send(std::move(progress))) co_return false;
        }
        co_return true;
    };
    // Only deltas that carry tool-call fragments or a finish reason matter to the accumulation,
    // so text-only deltas are not kept.
    std::vector<deepseek::ParsedDelta> kept;
    bool end_marker = false;
    std::optional<std::string> finish_reason;  // why the service said the answer ended
    // Chunks read and data lines that could not be: a stream of nothing but the latter is no
    // answer, however it ends.
    std::size_t readable = 0;
    std::size_t unreadable = 0;
    for (;;) {
        auto item = co_await reader.next();
        if (!item) {
            if (!co_await flush_halves()) co_return;
            DispatchEvent error = DispatchEvent::Error{ErrorKind::Network, false, item.error().message()};
            co_await tx.send(std::move(error));
            co_return;
        }
        if (!item->has_value()) break;  // end of the stream
        const auto* event = std::get_if<util::SseEvent>(&**item);
        if (event == nullptr) continue;  // the stream-opened notice

        auto parsed = deepseek::parse_sse_event("data: " + event->data + "\n\n");
        unreadable += parsed.unreadable;
        bool end = false;
        for (auto& delta : parsed.deltas) {
            if (delta.done) {
                end = true;
                continue;
            }
            ++readable;
            if (delta.content) {
                if (std::string ready = content_halves.feed(*delta.content); !ready.empty()) {
                    DispatchEvent text = DispatchEvent::TextDelta{std::move(ready)};
                    if (!co_await tx.send(std::move(text))) co_return;
                }
            }
            if (delta.reasoning) {
                if (std::string ready = reasoning_halves.feed(*delta.reasoning); !ready.empty()) {
                    DispatchEvent progress = DispatchEvent::Progress{"reasoning", std::move(ready)};
                    if (!co_await tx.send(std::move(progress))) co_return;
                }
            }
            if (delta.prompt_tokens) usage_in = *delta.prompt_tokens;
            if (delta.completion_tokens) usage_out = *delta.completion_tokens;
            if (delta.finish_reason && !delta.finish_reason->empty()) finish_reason = delta.finish_reason;
            if (delta.error_message) {
                if (!co_await flush_halves()) co_return;
                DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, *delta.error_message};
                co_await tx.send(std::move(error));
                co_return;
            }
            // The accumulation yields calls only once a delta finishes with "tool_calls", and the
            // task ends right then, so it runs at most once per answer.
            const bool finishes_with_tools = delta.finish_reason && *delta.finish_reason == "tool_calls";
            if (!delta.tool_calls.empty() || delta.finish_reason) kept.push_back(std::move(delta));
            if (!finishes_with_tools) continue;
            if (auto calls = deepseek::accumulate_tool_calls(kept)) {
                if (!co_await flush_halves()) co_return;
                for (auto& call : *calls) {
                    DispatchEvent tool = DispatchEvent::ToolUse{std::move(call.name), std::move(call.input)};
                    co_await tx.send(std::move(tool));
                }
                // The usage of a tool-call answer comes after the call: the turn is charged
                // with it (Done after the calls carries it; the turn has ended at the first call).
                co_await read_on_for_usage(reader, usage_in, usage_out);
                DispatchEvent done = DispatchEvent::Done{id, usage_in, usage_out, now_utc()};
                co_await tx.send(std::move(done));
                co_return;
            }
        }
        if (end) {
            end_marker = true;
            break;
        }
    }
    if (!co_await flush_halves()) co_return;
    if (readable == 0 && unreadable > 0) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, std::string(kUnreadableStreamMessage)};
        co_await tx.send(std::move(error));
        co_return;
    }
    if (!end_marker && !finish_reason) {
        // Cut off: neither the end marker nor a finish reason arrived. What came is kept by
        // whoever reads the stream; the answer is not reported as complete.
        DispatchEvent error = DispatchEvent::Error{ErrorKind::Network, false, std::string(kTruncatedStreamMessage)};
        co_await tx.send(std::move(error));
        co_return;
    }
    DispatchEvent done = DispatchEvent::Done{id, usage_in, usage_out, now_utc(), std::move(finish_reason)};
    co_await tx.send(std::move(done));
}

}  // namespace

DeepSeekVendor::DeepSeekVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader,
                               std::string api_base)
    : BuiltinVendor("deepseek"),
      client_(std::move(client)),
      token_loader_(std::move(token_loader)),
      endpoint_(std::move(api_base) + "/chat/completions") {}

asio::awaitable<DispatchResult> DeepSeekVendor::dispatch(std::string prompt, DispatchOpts opts) {
    util::Json body = deepseek::build_request_body(prompt, opts);
    std::optional<std::string> token;
    if (token_loader_) token = token_loader_();
    if (!token) co_return std::unexpected(VendorError::auth("No token - use velkor.vault.set"));

    util::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers.push_back({"Authorization", bearer_value(*token)});
    wipe_token(token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = util::dump(body);
    auto reader = util::SseReader::create(client_, std::move(request));
    if (!reader) co_return std::unexpected(VendorError::network(reader.error().message()));

    auto [tx, rx] = util::channel<DispatchEvent>(kDeepSeekCapacity);
    DispatchId id = new_dispatch_id();
    auto executor = co_await asio::this_coro::executor;
    EventSender watched = tx;
    spawn_stream_task(executor, deepseek_task(std::move(tx), std::move(*reader), std::move(id)), std::move(watched));
    co_return std::move(rx);
}

asio::awaitable<HealthResult> DeepSeekVendor::health() {
    const bool authenticated = loader_has_token(token_loader_);
    co_return HealthStatus{true, authenticated, std::nullopt, now_utc()};
}

}  // namespace velkor::vendors
