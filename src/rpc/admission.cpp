// velkor.llm.send: the vendor, its route, mute and budget, a continuation, then the turn start.

#include "rpc/turn.hpp"
#include "rpc/vendor_route.hpp"

#include <algorithm>
#include <limits>

namespace velkor::rpc {

namespace {

// The budget check against the vendor as requested: the rejection reason, or nothing.
std::optional<std::string> budget_rejection(const audit::AuditManager& audit, const std::string& vendor_id,
                                            const std::string& day) {
    // The day's usage is counted under the vendor the caller named, even when the send later
    // travels through the router.
    auto budget = audit.budget_get(vendor_id);
    if (!budget || !*budget) return std::nullopt;  // unreadable or no row: no limit
    const audit::BudgetRow& row = **budget;
    bool exhausted = false;
    // The limit is used up once usage reaches it: with a limit of 1000, a usage of 999 passes and
    // 1000 is rejected, and a limit of 0 rejects the first send. A row without a limit can still
    // reject through its mute.
    if (row.max_tokens_day) {
        std::int64_t used = 0;
        if (auto usage = audit.usage_today(vendor_id, day)) used = usage->usage_in + usage->usage_out;
        exhausted = !(*row.max_tokens_day > used);
    }
    // Mute is tested first, so a vendor both muted and over its limit answers "muted".
    if (row.muted) return std::string("muted");
    if (exhausted) return std::string("budget");
    return std::nullopt;
}

}  // namespace

// Every refusal comes before start_turn. The budget is checked before the continuation, so a send
// over budget that also names an unknown turn answers the budget error. Both parameters are
// references held across suspensions: the caller must keep them alive until the awaitable has
// finished.
asio::awaitable<HandlerResult> handle_llm_send(const std::shared_ptr<ServerState>& state,
                                               const JsonRpcRequest& request) {
    const Json& p = request.params;
    const std::string conversation_id = params::text_or(p, "conversation_id", "main");
    const std::string vendor_id = params::text_or(p, "vendor_id", "deepseek");
    auto vendor = state->vendor(vendor_id);
    if (!vendor) co_return std::unexpected(RpcError::invalid_params("Vendor " + vendor_id + " not found"));
    std::optional<std::string> model = params::text(p, "model");
    std::optional<std::string> provider = params::text(p, "provider");

    // A provider named by the caller switches this routing off, and the vendors "rookwell" and
    // "fake" are never routed again.
    if (!provider && vendor_id != "rookwell" && vendor_id != "fake") {
        const RouteSource route = co_await resolve_vendor(state, vendor_id);
        if (route == RouteSource::Routed) {
            // Only the vendor object changes here. vendor_id keeps the requested name, which the
            // budget, the events and the turn go on using. If no router is registered, the vendor
            // found above stays in use without a provider.
            if (auto router = state->vendor("rookwell")) {
                vendor = std::move(router);
                provider = vendor_id;
                if (!model) model = routed_default_model(vendor_id);
            }
        }
    }

    // A send through the router to the daemon's own port could only fail, and with a reply that
    // names neither: say why before a turn is admitted.
    if (vendor == state->vendor("rookwell")) {
        // Reached both by a direct request for the router and by one routed above.
        if (auto why = router_address_is_the_daemon(*state)) co_return std::unexpected(RpcError::internal(*why));
    }

    const std::optional<std::string> custom_endpoint = params::text(p, "custom_endpoint");
    // A limit beyond 32 bits means "as many as possible", never the low bits of the number.
    std::optional<std::uint32_t> max_tokens;
    // For example 4294967296 becomes 4294967295, where a plain cast would give 0.
    if (auto m = params::uint64(p, "max_tokens"))
        max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*m, std::numeric_limits<std::uint32_t>::max()));
    std::optional<float> temperature;
    if (auto t = params::number(p, "temperature")) temperature = static_cast<float>(*t);
    const bool tools_enabled = params::boolean(p, "tools_enabled").value_or(false);
    // Taken once, so the usage checked and the rejection counted belong to the same day even if
    // midnight passes in between.
    const std::string day = today_utc();

    const audit::AuditManager& audit = state->audit();
    if (auto reason = budget_rejection(audit, vendor_id, day)) {
        (void)audit.usage_bump_rejections(vendor_id, day);
        // The rejection is announced twice, as an event of the conversation and as a wire entry
        // whose duration is 0 because no vendor was contacted.
        state->emit(events::SendRejected{conversation_id, vendor_id, *reason});
        events::WireEntry entry;
        entry.method = std::string(kLlmSendMethod);
        entry.vendor_id = vendor_id;
        entry.status = "rejected";
        entry.ms = 0;
        entry.ts = now_ts();
        state->emit(events::WireAppended{std::move(entry)});
        co_return std::unexpected(RpcError::budget(*reason));
    }

    std::string prompt;
    std::optional<std::string> partial;
    // With continue_from present, a "prompt" in the request is not read: the fixed instruction
    // takes its place.
    if (auto continue_from = params::text(p, "continue_from")) {
        auto found = audit.turn_status_and_content(*continue_from);
        if (!found) co_return std::unexpected(RpcError::internal(internal_message(found.error())));
        if (!*found) co_return std::unexpected(RpcError::invalid_params("Unknown continue_from turn " + *continue_from));
        if ((*found)->first != "aborted")
            co_return std::unexpected(RpcError::invalid_params("continue_from turn is not aborted"));
        // An owner that cannot be read is refused like a foreign one, so the partial text of one
        // conversation cannot enter another.
        auto owner = audit.conversation_id_for_turn(*continue_from);
        if (!owner || !*owner || **owner != conversation_id)
            co_return std::unexpected(RpcError::invalid_params("continue_from turn belongs to another conversation"));
        partial = std::move((*found)->second);
        prompt = std::string(kContinuationInstruction);
    } else {
        prompt = params::text_or(p, "prompt", "");
    }

    TurnRequest turn{
        .state = state,
        .conversation_id = conversation_id,
        .vendor_id = vendor_id,
        .vendor = std::move(vendor),
        .model = std::move(model),
        .provider = std::move(provider),
        .custom_endpoint = custom_endpoint,
        .continuation_partial = std::move(partial),
        .max_tokens = max_tokens,
        .temperature = temperature,
        .prompt = std::move(prompt),
        .origin = "operator",
        .tools_enabled = tools_enabled,
    };
    // The outcome's text is the turn id when the turn started, and the error message for the kinds
    // that fall through to the internal error below.
    const TurnOutcome outcome = co_await start_turn(std::move(turn));
    switch (outcome.kind) {
        case TurnOutcome::Kind::Started: {
            Json extra = Json::object();
            extra["turn_id"] = outcome.text;
            co_return ack(std::move(extra));
        }
        case TurnOutcome::Kind::Busy: co_return std::unexpected(RpcError::busy());
        case TurnOutcome::Kind::Failed:
        case TurnOutcome::Kind::NotArmed: break;
    }
    co_return std::unexpected(RpcError::internal(outcome.text));
}

}  // namespace velkor::rpc
