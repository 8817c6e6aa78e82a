/*
 * Stores connectors, lists them and tests whether their addresses answer. A test finds the row in
 * the list, hands its kind and address to probe_connector, then saves the resulting health,
 * announces it and returns it. The probe turns its failures into an unhealthy outcome with a
 * reason instead of an error. Stored addresses may carry a user name and password: find_user_info
 * locates them, and its two users cut them out before a request or mask the password before the
 * address is shown.
 */
#include "rpc/connector_methods.hpp"

#include "util/quote.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::rpc {

namespace {

// These texts serve as the stored health, the event's health, the wire entry's status and the
// reply, so changing one changes all four.
constexpr const char* kHealthy = "healthy";
constexpr const char* kUnhealthy = "unhealthy";

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string text_member(const Json& row, const char* name) {
    if (!row.is_object()) return {};
    auto it = row.find(name);
    return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Both members must be exactly these strings; "OK" or true does not count. This keeps another
// service that happens to answer on the same address from passing as the router.
bool router_says_ok(const std::string& body) {
    auto parsed = util::parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return false;
    auto status = parsed->find("status");
    auto service = parsed->find("service");
    return status != parsed->end() && *status == Json("ok") && service != parsed->end() && *service == Json("rookwell");
}

// Where the user information of an address lies ("user:password@" right after "scheme://"),
// read by hand so that stored text which is no valid URL is handled alike.
struct UserInfo {
    // All three are offsets into the whole address, with start <= colon < at when there is a
    // colon.
    std::size_t start;                 // its first character
    std::size_t at;                    // the "@" that ends it
    std::optional<std::size_t> colon;  // the ":" before the password
};
std::optional<UserInfo> find_user_info(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t start = scheme_end + 3;
    // Without a path, query or fragment the search gives npos, and the minimum turns that into the
    // end of the text. The limit keeps an "@" in a path from being taken for the end of user
    // information.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    // The last "@" counts, so a password that itself holds an unescaped "@" is covered whole.
    const auto at = url.substr(start, authority_end - start).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    UserInfo info{start, start + at, std::nullopt};
    // The first colon counts, so a password containing colons is covered from its start.
    if (const auto colon = url.substr(start, at).find(':'); colon != std::string_view::npos) info.colon = start + colon;
    return info;
}

// The address without its user information: a probe sends no credential of any kind.
std::string without_user_info(std::string url) {
    if (auto info = find_user_info(url)) url.erase(info->start, info->at + 1 - info->start);
    return url;
}

// Quotes the address as given, so the caller must have masked the password already.
std::string with_reason(std::string_view what, const std::string& base_url) {
    return fmt::format("base URL {} {}", util::quoted(std::string_view(base_url)), what);
}

}  // namespace

std::string without_password(std::string url) {
    if (auto info = find_user_info(url); info && info->colon)
        url.replace(*info->colon + 1, info->at - *info->colon - 1, "***");
    return url;
}

// Works on its own copy of the row, so the address in the store keeps its password.
Json connector_row_for_display(Json row) {
    if (row.is_object()) {
        auto url = row.find("base_url");
        if (url != row.end() && url->is_string()) *url = without_password(url->get<std::string>());
    }
    return row;
}

// The parameters are taken by value because the coroutine suspends: references could outlive the
// caller's objects.
asio::awaitable<ProbeOutcome> probe_connector(std::string kind, std::string base_url, OutgoingSettings settings) {
    auto unhealthy = [](std::string why) { return ProbeOutcome{kUnhealthy, std::move(why)}; };
    util::HttpRequest request;
    request.timeout = settings.connector_probe_timeout;
    const std::string address = without_user_info(base_url);
    // The kind decides what is asked. The router and GitHub get a path appended to the trimmed
    // address, while Railway receives a GraphQL query at the address itself.
    if (kind == "rookwell") {
        request.url = trim_trailing_slashes(address) + "/health";
    } else if (kind == "github") {
        request.url = trim_trailing_slashes(address) + "/rate_limit";
    } else if (kind == "railway") {
        request.method = "POST";
        request.url = address;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = util::dump(Json{{"query", "{ me { name email } }"}});
    } else {
        co_return unhealthy(fmt::format("connector kind {} has no probe", util::quoted(std::string_view(kind))));
    }
    // Tested on the finished URL, but the message shows the stored address with its password
    // masked, so it can be recognised. An empty base URL ends here for the router and GitHub, as
    // "/health" alone is not absolute.
    if (!util::is_absolute_http_url(request.url))
        co_return unhealthy(with_reason("is not an http or https address", without_password(base_url)));

    // A fresh client per test: no connection is shared between tests.
    util::HttpClient client(co_await asio::this_coro::executor, settings.http_options);
    auto opened = co_await client.open(std::move(request));
    if (!opened) co_return unhealthy(opened.error().message());
    if (!is_2xx(opened->status())) co_return unhealthy(fmt::format("HTTP status {}", opened->status()));
    // For the other kinds a 2xx status is enough, and their body is not read.
    if (kind != "rookwell") co_return ProbeOutcome{kHealthy, std::nullopt};
    auto body = co_await opened->read_all();
    if (!body) co_return unhealthy(body.error().message());
    if (!router_says_ok(*body))
        co_return unhealthy(
            "the answer is not the router's health (a JSON object with \"status\": \"ok\" and \"service\": "
            "\"rookwell\")");
    co_return ProbeOutcome{kHealthy, std::nullopt};
}

MethodResult handle_connectors_upsert(const ServerState& state, const Json& params) {
    const std::string connector_id = params::text_or(params, "connector_id", "");
    const std::string kind = params::text_or(params, "kind", "");
    if (connector_id.empty() || kind.empty()) return invalid_params("connector_id and kind are required");
    // A missing name falls back to the id. The address is stored as given; an empty or malformed
    // one shows up as unhealthy when the connector is tested.
    const std::string name = params::text_or(params, "name", connector_id);
    const std::string base_url = params::text_or(params, "base_url", "");
    if (auto stored = state.audit().connectors_upsert(connector_id, name, kind, base_url); !stored)
        return internal_error(stored.error());
    return ack();
}

MethodResult handle_connectors_list(const ServerState& state, const Json&) {
    // A failed read answers an error: an empty list would look like a store without connectors.
    auto rows = state.audit().connectors_list();
    if (!rows) return internal_error(rows.error());
    Json out = Json::array();
    for (auto& row : *rows) out.push_back(connector_row_for_display(std::move(row)));
    return out;
}

asio::awaitable<MethodResult> handle_connectors_test(const ServerState& state, const Json& params) {
    const std::string connector_id = params::text_or(params, "connector_id", "");
    // A failed read is an error, not a connector that does not exist.
    auto rows = state.audit().connectors_list();
    if (!rows) co_return internal_error(rows.error());
    std::optional<Json> row;
    for (const Json& candidate : *rows) {
        if (!candidate.is_object()) continue;
        auto id = candidate.find("connector_id");
        if (id != candidate.end() && id->is_string() && id->get_ref<const std::string&>() == connector_id) {
            // Copies the first matching row.
            row = candidate;
            break;
        }
    }
    // Started after the list was read, so the reported milliseconds cover the probe and the health
    // write. The steady clock keeps them right when the system time is changed.
    const auto started = std::chrono::steady_clock::now();
    if (!row) co_return invalid_params("Connector " + connector_id + " not found");

    std::string kind = text_member(*row, "kind");
    std::string base_url = text_member(*row, "base_url");
    OutgoingSettings settings = state.outgoing();
    const ProbeOutcome outcome = co_await probe_connector(std::move(kind), std::move(base_url), std::move(settings));
    const std::string& health = outcome.health;
    (void)state.audit().connectors_set_health(connector_id, health);  // a failed write is not reported
    state.emit(events::ConnectorHealth{.connector_id = connector_id, .health = health});

    events::WireEntry entry;
    entry.method = "velkor.connectors.test";
    entry.vendor_id = connector_id;
    entry.status = health;
    entry.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    entry.ts = now_text(state);
    state.emit(events::WireAppended{.entry = std::move(entry)});

    Json out = ack();
    // An unhealthy connector is still a successful reply, with the reason under "error". The call
    // itself fails only when the list cannot be read or the id is unknown.
    out["health"] = health;
    if (outcome.error) out["error"] = *outcome.error;
    co_return out;
}

}  // namespace velkor::rpc
