/*
 * Sends a conversation to the router and relays its event stream as dispatch events. dispatch
 * builds the POST, wraps it in an SseReader, starts rookwell_task with the sending end of a
 * channel and returns the receiving end without waiting for an answer. A URL the reader refuses
 * therefore fails dispatch itself, while a later transport failure arrives as an Error event in
 * the stream. The task reads one event at a time and leaves the meaning of each frame to
 * rookwell::parse_frame and rookwell::frame_outcome. health is a separate GET that shares only the
 * base URL and the token loader.
 */
#include "vendors/rookwell.hpp"

#include "util/async.hpp"
#include "util/sse.hpp"
#include "vendors/json_members.hpp"
#include "vendors/rookwell_frames.hpp"

#include <boost/asio/this_coro.hpp>

namespace velkor::vendors {

namespace {

asio::awaitable<void> rookwell_task(EventSender tx, util::SseReader reader, DispatchId id, std::string provider) {
    DispatchEvent started = DispatchEvent::Started{id, now_utc()};
    if (!co_await tx.send(std::move(started))) co_return;  // no request is ever sent
    for (;;) {
        auto item = co_await reader.next();
        // Two layers are unpacked: a failed read is handled here, and a successful read without a
        // value, below, is the regular end of the stream.
        if (!item) {
            DispatchEvent error = DispatchEvent::Error{
                ErrorKind::Network, false, "Rookwell: transport error \xE2\x80\x94 " + item.error().message()};
            co_await tx.send(std::move(error));
            co_return;
        }
        if (!item->has_value()) break;  // end of the stream
        const auto* event = std::get_if<util::SseEvent>(&**item);
        if (event == nullptr) continue;  // the stream-opened notice
        auto frame = rookwell::parse_frame(event->data);
        if (!frame) continue;  // unreadable frames are skipped silently
        rookwell::FrameOutcome outcome = rookwell::frame_outcome(*frame, id, provider);
        // An empty delta gives neither an event nor an end, so the loop just reads on.
        if (outcome.event) {
            DispatchEvent out = std::move(*outcome.event);
            if (!co_await tx.send(std::move(out))) co_return;
        }
        // Tested after the send, because an ending frame also carries the event that tells the
        // receiver why the stream stops.
        if (outcome.ends) co_return;
    }
    // Reached only when the stream ran out before a done, tool_use or error frame, so no usage is
    // known and both counts are zero.
    DispatchEvent done = DispatchEvent::Done{id, 0, 0, now_utc()};
    co_await tx.send(std::move(done));
}

}  // namespace

RookwellVendor::RookwellVendor(std::shared_ptr<util::HttpClient> client, TokenLoader token_loader,
                               BaseUrlSource base_url_source, std::string default_base_url)
    : BuiltinVendor("rookwell"),
      client_(std::move(client)),
      token_loader_(std::move(token_loader)),
      base_url_source_(std::move(base_url_source)),
      default_base_url_(std::move(default_base_url)) {}

std::string RookwellVendor::base_url() const {
    // An unset source counts as empty text, since calling an empty std::function would throw.
    std::string base = base_url_source_ ? base_url_source_() : std::string();
    if (base.empty()) return default_base_url_;
    return base;
}

std::string RookwellVendor::url_for(std::string_view path) const {
    std::string base = base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

asio::awaitable<HealthResult> RookwellVendor::health() {
    util::HttpRequest request;
    request.method = "GET";
    request.url = url_for("/health");
    auto stream = co_await client_->open(std::move(request));
    if (!stream) {
        co_return std::unexpected(VendorError::network("Rookwell health check failed: " + stream.error().message()));
    }
    const int status = stream->status();
    const bool success = status >= 200 && status <= 299;
    auto body = co_await stream->read_all();
    // An unreadable body becomes a null document, in which both look-ups below fail; the probe
    // then reports unreachable instead of returning an error.
    const util::Json doc = body ? parse_outside_json(*body).value_or(util::Json()) : util::Json();
    auto is = [&doc](std::string_view key, std::string_view value) {
        const std::string* text = string_member(doc, key);
        return text != nullptr && *text == value;
    };
    const bool reachable = success && is("status", "ok") && is("service", "rookwell");
    // Comes from the token loader alone; the GET carried no token, so the router has not judged
    // it.
    const bool authenticated = loader_has_token(token_loader_);
    co_return HealthStatus{reachable, authenticated, std::nullopt, now_utc()};
}

asio::awaitable<DispatchResult> RookwellVendor::dispatch(std::string prompt, DispatchOpts opts) {
    // The same default as in build_route_body, so error texts name the provider the request
    // carried.
    std::string provider = opts.provider.value_or(std::string(rookwell::kDefaultProvider));
    std::optional<std::string> token;
    if (token_loader_) token = token_loader_();
    std::string body = rookwell::build_route_body(prompt, opts);

    util::HttpRequest request;
    request.method = "POST";
    request.url = url_for("/v1/route");
    request.headers.push_back({"Content-Type", "application/json"});
    if (token) request.headers.push_back({"Authorization", bearer_value(*token)});
    // Wiped only once the header has been built from it.
    wipe_token(token);
    request.body = std::move(body);
    auto reader = util::SseReader::create(client_, std::move(request));
    if (!reader) co_return std::unexpected(VendorError::network(reader.error().message()));

    auto [tx, rx] = util::channel<DispatchEvent>(kRookwellCapacity);
    DispatchId id = new_dispatch_id();
    auto executor = co_await asio::this_coro::executor;
    // Copied before `tx` is moved into the task, since the moved-from sender could no longer serve
    // as the second handle.
    EventSender watched = tx;
    spawn_stream_task(executor, rookwell_task(std::move(tx), std::move(*reader), std::move(id), std::move(provider)), std::move(watched));
    co_return std::move(rx);
}

}  // namespace velkor::vendors
