// velkor.mixer.get, velkor.mixer.set and velkor.vault.set.

#include "rpc/vendor_admin.hpp"
#include "rpc/wire_records.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkor::rpc {

namespace {

constexpr std::string_view kLogTarget = "velkor::rpc";

// The text with every occurrence of `secret` masked, for failure texts that might quote it.
std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 12))
        text.replace(at, secret.size(), "***MASKED***");
    return text;
}

Json budget_json(const std::optional<audit::BudgetRow>& row) {
    Json out = Json::object();
    out["muted"] = row ? row->muted : false;
    out["max_tokens_day"] = row && row->max_tokens_day ? Json(*row->max_tokens_day) : Json(nullptr);
    return out;
}

}  // namespace

Json mixer_vendor_row(const ServerState& state, const std::string& vendor_id, const std::string& day) {
    const auto vendor = state.vendor(vendor_id);
    const vendors::CostProfile cost = vendor ? vendor->cost_profile() : vendors::CostProfile{};
    std::optional<audit::BudgetRow> budget;
    if (auto b = state.audit().budget_get(vendor_id)) budget = *b;
    audit::UsageRow usage;
    if (auto u = state.audit().usage_today(vendor_id, day)) usage = *u;
    const double est = (static_cast<double>(usage.usage_in) * cost.input_cost_per_mtok +
                        static_cast<double>(usage.usage_out) * cost.output_cost_per_mtok) /
                       1'000'000.0;

    Json today = Json::object();
    today["day_iso"] = day;
    today["usage_in"] = usage.usage_in;
    today["usage_out"] = usage.usage_out;
    today["sends"] = usage.sends;
    today["rejections"] = usage.rejections;
    today["est_usd"] = est;
    Json row = Json::object();
    row["vendor_id"] = vendor_id;
    row["display_name"] = vendor ? std::string(vendor->display_name()) : vendor_id;
    row["cost_profile"] = vendors::to_json(cost);
    row["budget"] = budget_json(budget);
    row["today"] = std::move(today);
    return row;
}

Json collect_mixer_vendor_rows(const ServerState& state, const std::vector<std::string>& vendor_ids,
                               const std::string& day) {
    Json rows = Json::array();
    for (const auto& id : vendor_ids) rows.push_back(mixer_vendor_row(state, id, day));
    return rows;
}

asio::awaitable<HandlerResult> handle_mixer_get(const std::shared_ptr<ServerState>& state, const JsonRpcRequest&) {
    const std::string day = today_utc();
    std::vector<std::string> ids;
    for (const auto& [id, vendor] : state->vendors()) ids.push_back(id);
    Json out = Json::object();
    out["vendors"] = collect_mixer_vendor_rows(*state, ids, day);
    std::vector<Json> tracks;
    if (auto rows = state->audit().tracks_list()) tracks = std::move(*rows);
    out["tracks"] = collect_track_rows(state->audit(), tracks, util::format_rfc3339(state->now()));
    co_return out;
}

HandlerResult handle_mixer_set(const ServerState& state, const Json& p) {
    const std::string vendor_id = params::text_or(p, "vendor_id", "");
    if (!state.vendor(vendor_id)) return std::unexpected(RpcError::invalid_params("Vendor " + vendor_id + " not found"));
    // Read and written in one go on the ledger's writer: two changes of one vendor's budget
    // never both read the row before either writes it.
    std::optional<audit::BudgetRow> current;
    if (auto b = state.audit().budget_get(vendor_id)) current = *b;
    const bool muted = params::boolean(p, "muted").value_or(current ? current->muted : false);
    std::optional<std::int64_t> max_tokens_day = current ? current->max_tokens_day : std::nullopt;
    if (const Json* given = params::member(p, "max_tokens_day")) {
        if (given->is_null()) {
            max_tokens_day.reset();
        } else if (auto n = params::int64_value(*given)) {
            max_tokens_day = *n;
        } else {
            return std::unexpected(RpcError::invalid_params("max_tokens_day must be an integer or null"));
        }
    }
    if (auto stored = state.audit().budget_set(vendor_id, muted, max_tokens_day); !stored)
        return std::unexpected(RpcError::internal(internal_message(stored.error())));
    Json budget = Json::object();
    budget["muted"] = muted;
    budget["max_tokens_day"] = max_tokens_day ? Json(*max_tokens_day) : Json(nullptr);
    state.emit(events::BudgetChanged{vendor_id, std::move(budget)});
    return ack();
}

asio::awaitable<HandlerResult> handle_vault_set(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request) {
    // A vendor's token by "vendor_id", or a connector's by "connector_id": two places apart.
    const auto vendor_id = params::text(request.params, "vendor_id");
    const auto connector_id = params::text(request.params, "connector_id");
    auto token = params::text(request.params, "token");
    if (vendor_id && connector_id) {
        if (token) vendors::wipe_secret(*token);
        co_return std::unexpected(RpcError::invalid_params("vault.set takes vendor_id or connector_id, not both"));
    }
    const bool for_connector = connector_id.has_value();
    if ((!vendor_id && !connector_id) || !token) {
        if (token) vendors::wipe_secret(*token);
        co_return std::unexpected(RpcError::invalid_params(for_connector ? "vault.set requires connector_id and token"
                                                                         : "vault.set requires vendor_id and token"));
    }
    if (!util::plausible_credential(*token)) {
        vendors::wipe_secret(*token);
        co_return std::unexpected(RpcError::invalid_params(std::string(util::kCredentialRefusal)));
    }
    const std::string& id = for_connector ? *connector_id : *vendor_id;
    // A token given with vendor_id for an id that names no vendor is a connector's (where older
    // clients put one): it goes to the connector's place like one given with connector_id.
    const bool connector_token = for_connector || vendor_place_holds_connector_token(*state, id);
    auto stored = connector_token ? state->vault().store_connector(id, *token) : state->vault().store(id, *token);
    if (!stored) {
        // The vault's own texts never need the token; should one quote it, it is masked here.
        const std::string reason = without_secret(stored.error().message(), *token);
        util::log_error(kLogTarget, std::string(connector_token ? "Failed to store connector token: "
                                                                : "Failed to store vendor token: ") +
                                        without_secret(stored.error().full(), *token));
        vendors::wipe_secret(*token);
        co_return std::unexpected(RpcError::internal("vault store failed: " + reason));
    }
    // The token takes effect at its next use. A connector's token lives in the connector's place
    // alone: a token the vendor tokens held under its id is an older one, and is removed.
    util::Status forgotten;
    if (connector_token) {
        connector_cache_put(*state, id, *token);
        forgotten = forget_connector_token_among_vendor_tokens(*state, id);
    } else {
        vault_cache_put(*state, id, *token);
    }
    // The new token is in use; an older copy that did not come away is said.
    if (forgotten && !stored->older_copies_removed) forgotten = std::move(stored->older_copies_removed);
    if (!forgotten) {
        const std::string reason = without_secret(forgotten.error().message(), *token);
        util::log_error(kLogTarget, "Stored the token of " + id + ", but an older copy stays: " +
                                        without_secret(forgotten.error().full(), *token));
        state->secrets().add(std::move(*token));
        co_return std::unexpected(RpcError::internal("token stored, but an older copy stays: " + reason));
    }
    state->secrets().add(std::move(*token));
    Json out = Json::object();
    out["accepted"] = true;
    // Where the token went, so that the client can say so: "secret_service", or "file" with its path.
    out["stored_in"] = stored->file ? "file" : "secret_service";
    if (stored->file) out["path"] = stored->file->string();
    co_return out;
}

}  // namespace velkor::rpc
