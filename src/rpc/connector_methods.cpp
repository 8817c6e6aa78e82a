#include "rpc/connector_methods.hpp"

#include "util/strict_json.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <vector>

namespace velkor::rpc {

namespace {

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

bool router_says_ok(const std::string& body) {
    auto parsed = util::parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return false;
    auto status = parsed->find("status");
    auto service = parsed->find("service");
    return status != parsed->end() && *status == Json("ok") && service != parsed->end() && *service == Json("rookwell");
}

}  // namespace

asio::awaitable<std::string> probe_connector(std::string kind, std::string base_url, OutgoingSettings settings) {
    util::HttpRequest request;
    request.timeout = settings.connector_probe_timeout;
    if (kind == "rookwell") {
        request.url = trim_trailing_slashes(base_url) + "/health";
    } else if (kind == "github") {
        request.url = trim_trailing_slashes(base_url) + "/rate_limit";
    } else if (kind == "railway") {
        request.method = "POST";
        request.url = base_url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = util::dump(Json{{"query", "{ me { name email } }"}});
    } else {
        co_return kUnhealthy;
    }
    if (!util::is_absolute_http_url(request.url)) co_return kUnhealthy;

    // A fresh client per test: no connection is shared between tests.
    util::HttpClient client(co_await asio::this_coro::executor, settings.http_options);
    auto opened = co_await client.open(std::move(request));
    if (!opened || !is_2xx(opened->status())) co_return kUnhealthy;
    if (kind != "rookwell") co_return kHealthy;
    auto body = co_await opened->read_all();
    co_return (body && router_says_ok(*body)) ? kHealthy : kUnhealthy;
}

MethodResult handle_connectors_upsert(const ServerState& state, const Json& params) {
    const std::string connector_id = params::text_or(params, "connector_id", "");
    const std::string kind = params::text_or(params, "kind", "");
    if (connector_id.empty() || kind.empty()) return invalid_params("connector_id and kind are required");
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
    for (auto& row : *rows) out.push_back(std::move(row));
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
            row = candidate;
            break;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    if (!row) co_return invalid_params("Connector " + connector_id + " not found");

    std::string kind = text_member(*row, "kind");
    std::string base_url = text_member(*row, "base_url");
    OutgoingSettings settings = state.outgoing();
    const std::string health = co_await probe_connector(std::move(kind), std::move(base_url), std::move(settings));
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
    out["health"] = health;
    co_return out;
}

}  // namespace velkor::rpc
