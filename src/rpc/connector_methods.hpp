#pragma once
// Connectors: velkor.connectors.upsert, velkor.connectors.list and velkor.connectors.test.
//
// A test probes the connector's stored base URL by its kind ("rookwell": GET /health, "github":
// GET /rate_limit, "railway": a GraphQL POST), with no credential, each probe bounded in all by
// OutgoingSettings::connector_probe_timeout; any failure is the outcome "unhealthy".

#include "rpc/common_methods.hpp"
#include "rpc/outgoing_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velkor::rpc {

MethodResult handle_connectors_upsert(const ServerState& state, const Json& params);
MethodResult handle_connectors_list(const ServerState& state, const Json& params);
asio::awaitable<MethodResult> handle_connectors_test(const ServerState& state, const Json& params);

// "healthy" or "unhealthy".
asio::awaitable<std::string> probe_connector(std::string kind, std::string base_url, OutgoingSettings settings);

}  // namespace velkor::rpc
