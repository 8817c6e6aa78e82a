#pragma once
// Connectors: velkor.connectors.upsert, velkor.connectors.list and velkor.connectors.test.
//
// A test probes the connector's stored base URL by its kind ("rookwell": GET /health, "github":
// GET /rate_limit, "railway": a GraphQL POST), with no credential (the user and password of an
// address are not sent either), each probe bounded in all by
// OutgoingSettings::connector_probe_timeout; any failure is the outcome "unhealthy", answered with
// its reason. A password in a stored address is never shown.

#include "rpc/common_methods.hpp"
#include "rpc/outgoing_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

#include <string>
#include <string_view>

namespace velkor::rpc {

MethodResult handle_connectors_upsert(const ServerState& state, const Json& params);
MethodResult handle_connectors_list(const ServerState& state, const Json& params);
asio::awaitable<MethodResult> handle_connectors_test(const ServerState& state, const Json& params);

// The outcome of a probe: "healthy", or "unhealthy" with the reason.
struct ProbeOutcome {
    std::string health;
    std::optional<std::string> error;
};
// The address's user information is left out of the request.
asio::awaitable<ProbeOutcome> probe_connector(std::string kind, std::string base_url, OutgoingSettings settings);

// An address with the password of its user information ("user:password@") shown as "***".
std::string without_password(std::string url);
// A connector row as clients are shown it: its base URL without_password.
Json connector_row_for_display(Json row);

}  // namespace velkor::rpc
