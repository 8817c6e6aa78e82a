// velkor.llm.abort and the abort watchdog.

#include "rpc/turn.hpp"

#include "util/log.hpp"

namespace velkor::rpc {

namespace {

// How long an abort of a running turn waits to learn what became of the turn's ending (its task
// reads the cancel signal at once unless it waits for its vendor's dispatch).
constexpr std::chrono::milliseconds kAbortReportLimit{1000};

// Settles a streaming turn as "aborted" from its last checkpoint, with its TurnAborted in the
// same write. Won: true; lost: false; a failed write (when not retried): its error.
asio::awaitable<util::Result<bool>> settle_from_checkpoint(const ServerState& state, const std::string& turn_id,
                                                          bool retry) {
    // Read after every write asked for before (a checkpoint of the stopped task still on its way).
    auto read = [&] { return state.audit().get_turn_checkpoint(turn_id); };
    std::string partial;
    std::string reasoning;
    if (auto checkpoint = co_await state.write_ledger(read); checkpoint && *checkpoint) {
        partial = std::move((*checkpoint)->partial_text);
        reasoning = std::move((*checkpoint)->partial_reasoning);
    }
    events::TurnEnding ending{turn_id, "aborted", partial, std::nullopt, std::nullopt, std::nullopt};
    if (!reasoning.empty()) ending.reasoning = reasoning;
    std::vector<events::HarnessEvent> aborted;
    aborted.emplace_back(events::TurnAborted{turn_id, partial, "operator"});
    if (retry) co_return co_await write_turn_ending(state, ending, std::move(aborted), nullptr);
    // One attempt, written on the ledger's writer: the caller answers a failure to whoever asked.
    auto failed = [&](util::Error error) -> util::Result<bool> {
        util::log_error("velkor_server::turn", "Failed to record the abort of turn " + turn_id + ": " + error.full());
        return std::unexpected(std::move(error));
    };
    auto prepared = events::prepare_events(*state.event_state(), aborted);
    if (!prepared) co_return failed(std::move(prepared.error()));
    auto attempt = [&] { return events::store_turn_ending(*state.event_state(), ending, *prepared); };
    auto won = co_await state.write_ledger(attempt);
    if (!won) co_return failed(std::move(won.error()));
    co_return *won;
}

}  // namespace

asio::awaitable<void> abort_watchdog(std::shared_ptr<ServerState> state, std::string turn_id) {
    co_await state->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(ServerState::kWatchdogDelay));
    // A task retrying its failed final write is left to it: it holds the turn's true end.
    auto entry = state->take_turn_untroubled(turn_id);
    if (!entry) co_return;
    // The task is stopped, and has stopped, before the turn is settled: none of its events can
    // follow the TurnAborted written here.
    entry->abort.abort();
    (void)co_await entry->abort.join();
    (void)co_await settle_from_checkpoint(*state, turn_id, true);
}

asio::awaitable<HandlerResult> handle_llm_abort(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request) {
    const std::string turn_id = params::text_or(request.params, "turn_id", "");
    if (auto trouble = state->ending_report(turn_id)) {
        // A turn whose end cannot be written (a full disk) cannot be ended by an abort either.
        if (auto failing = trouble->get()) co_return std::unexpected(RpcError::internal(*failing));
        if (state->signal_cancel(turn_id)) {
            util::spawn(state->executor(), abort_watchdog(state, turn_id));
            // The answer tells what became of the ending the cancel asked for: written (or the
            // turn ended otherwise), or failing while its task retries. A task that does not
            // read its cancel signal yet (it waits for its vendor's dispatch) is left to the
            // watchdog.
            if (trouble->listening()) {
                if (auto failing = co_await trouble->next_report(kAbortReportLimit))
                    co_return std::unexpected(RpcError::internal(*failing));
            }
            co_return ack();
        }
    }
    auto status = state->audit().turn_status(turn_id);
    if (!status) co_return std::unexpected(RpcError::internal(internal_message(status.error())));
    if (!*status) co_return std::unexpected(RpcError::invalid_params("Unknown turn_id " + turn_id));
    if (**status != "streaming") {
        Json extra = Json::object();
        extra["already_terminal"] = true;
        co_return ack(std::move(extra));
    }
    auto settled = co_await settle_from_checkpoint(*state, turn_id, false);
    if (!settled) co_return std::unexpected(RpcError::internal(internal_message(settled.error())));
    co_return ack();
}

}  // namespace velkor::rpc
