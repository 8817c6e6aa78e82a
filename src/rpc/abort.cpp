// velkor.llm.abort and the abort watchdog.

#include "rpc/turn.hpp"

namespace velkor::rpc {

namespace {

// Settles a streaming turn as "aborted" from its last checkpoint; emits TurnAborted when this
// write closed it.
void settle_from_checkpoint(const ServerState& state, const std::string& turn_id) {
    std::string partial;
    std::string reasoning;
    if (auto checkpoint = state.audit().get_turn_checkpoint(turn_id); checkpoint && *checkpoint) {
        partial = std::move((*checkpoint)->partial_text);
        reasoning = std::move((*checkpoint)->partial_reasoning);
    }
    std::optional<std::string_view> r;
    if (!reasoning.empty()) r = reasoning;
    auto won = state.audit().finish_turn_if_streaming(turn_id, "aborted", partial, r, std::nullopt);
    if (won && *won) state.emit(events::TurnAborted{turn_id, std::move(partial), "operator"});
}

}  // namespace

asio::awaitable<void> abort_watchdog(std::shared_ptr<ServerState> state, std::string turn_id) {
    co_await state->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(ServerState::kWatchdogDelay));
    auto entry = state->take_turn(turn_id);
    if (!entry) co_return;
    // The task is stopped, and has stopped, before the turn is settled: none of its events can
    // follow the TurnAborted written here.
    entry->abort.abort();
    (void)co_await entry->abort.join();
    settle_from_checkpoint(*state, turn_id);
}

asio::awaitable<HandlerResult> handle_llm_abort(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request) {
    const std::string turn_id = params::text_or(request.params, "turn_id", "");
    if (state->signal_cancel(turn_id)) {
        util::spawn(state->executor(), abort_watchdog(state, turn_id));
        co_return ack();
    }
    auto status = state->audit().turn_status(turn_id);
    if (!status) co_return std::unexpected(RpcError::internal(status.error().message()));
    if (!*status) co_return std::unexpected(RpcError::invalid_params("Unknown turn_id " + turn_id));
    if (**status != "streaming") {
        Json extra = Json::object();
        extra["already_terminal"] = true;
        co_return ack(std::move(extra));
    }
    settle_from_checkpoint(*state, turn_id);
    co_return ack();
}

}  // namespace velkor::rpc
