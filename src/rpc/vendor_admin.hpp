#pragma once
// The vendor-facing methods: the health probe of every (or one) vendor, the mixer with its
// vendor rows and budgets, and the vault token method.

#include "rpc/params.hpp"
#include "rpc/reply.hpp"
#include "rpc/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace velkor::rpc {

// One mixer row: cost profile, budget and the day's usage with its estimated spend.
Json mixer_vendor_row(const ServerState& state, const std::string& vendor_id, const std::string& day);
Json collect_mixer_vendor_rows(const ServerState& state, const std::vector<std::string>& vendor_ids,
                               const std::string& day);

asio::awaitable<HandlerResult> handle_vendor_health(const std::shared_ptr<ServerState>& state,
                                                    const JsonRpcRequest& request);
asio::awaitable<HandlerResult> handle_mixer_get(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request);
// Runs on the ledger's writer (ledger_method).
HandlerResult handle_mixer_set(const ServerState& state, const Json& params);
asio::awaitable<HandlerResult> handle_vault_set(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request);

}  // namespace velkor::rpc
