#pragma once
// The Atlas board: velkor.atlas.get, velkor.atlas.update (an object, nothing else, replaces the
// board) and velkor.atlas.pollLive.
//
// The live poll asks the GitHub REST API for the latest workflow run of each bound card's
// repository, one card after another, and merges the live objects it built into the document as
// it is stored when the poll ends, so an update made while the poll waited on the network is
// kept. The connector's own token (load_connector_token_masked) is sent only for a card bound to
// a connector of kind "github" whose repository is a plain owner/name.

#include "rpc/common_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace velkor::rpc {

MethodResult handle_atlas_get(const ServerState& state, const Json& params);
MethodResult handle_atlas_update(const ServerState& state, const Json& params);
boost::asio::awaitable<MethodResult> handle_atlas_poll_live(const ServerState& state, const Json& params);

// True for "owner/name": two non-empty parts of letters, digits, '.', '-' and '_', neither
// holding "..", joined by one slash.
bool is_plain_repo(std::string_view repo);

}  // namespace velkor::rpc
