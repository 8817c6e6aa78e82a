// velkor.vendor.health: every vendor's (or one vendor's) health probe, one after another, each
// bounded by 5 seconds, with the way the core would reach the vendor.

#include "rpc/vendor_admin.hpp"
#include "rpc/vendor_route.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velkor::rpc {

asio::awaitable<HandlerResult> handle_vendor_health(const std::shared_ptr<ServerState>& state,
                                                    const JsonRpcRequest& request) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> ids;
    if (auto only = params::text(request.params, "vendor_id")) {
        // An unknown id is refused before any network wait, and the loop below can then look up
        // each id without a check.
        if (!state->vendor(*only)) co_return std::unexpected(RpcError::invalid_params("Vendor " + *only + " not found"));
        ids.push_back(*only);
    } else {
        for (const auto& [id, vendor] : state->vendors()) ids.push_back(id);  // byte order
    }

    // Fetched once ahead of the loop, so every row's route is judged against the same provider
    // list.
    const std::optional<Json> providers = co_await fetch_router_providers(state);
    Json rows = Json::array();
    for (const auto& id : ids) {
        const bool token = load_vendor_token_masked(*state, id).has_value();
        // The ids "fake" and "rookwell" are never reported as routed, whatever the provider list
        // says.
        const bool routed =
            id != "fake" && id != "rookwell" && decide_route(providers, id, token) == RouteSource::Routed;

        auto vendor = state->vendor(id);
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ServerState::kHealthProbeLimit);
        // The first wait to succeed cancels the other, and index 0 means the probe won. A probe
        // that throws does not end the race: the sleep runs out and the row reports a timeout.
        auto probe = co_await (vendor->health() || state->sleep(limit));
        // A timeout is turned into an ordinary vendor error, so it fills the row through the same
        // branch as a probe that failed by itself.
        vendors::HealthResult result =
            probe.index() == 0 ? std::move(std::get<0>(probe))
                               : vendors::HealthResult(std::unexpected(
                                     vendors::VendorError::network("health probe timed out after 5s")));

        Json row = Json::object();
        row["vendor_id"] = id;
        if (result) {
            row["reachable"] = result->reachable;
            row["authenticated"] = result->authenticated;
            row["vendor_version"] = result->vendor_version ? Json(*result->vendor_version) : Json(nullptr);
            row["error"] = nullptr;
        } else {
            // One vendor's failure stays in its own row, and the remaining vendors are still
            // probed.
            row["reachable"] = false;
            row["authenticated"] = false;
            row["vendor_version"] = nullptr;
            row["error"] = result.error().display();
        }
        // The order sets the precedence: a routed vendor that also has a token shows "routed", and
        // "builtin" is left for one that reports itself authenticated with neither. The source
        // does not depend on reachability, so a vendor with a token whose probe timed out still
        // shows "vault".
        if (routed) row["source"] = "routed";
        else if (token) row["source"] = "vault";
        else if (result && result->authenticated) row["source"] = "builtin";
        else row["source"] = "none";
        rows.push_back(std::move(row));
    }
    co_return rows;
}

}  // namespace velkor::rpc
