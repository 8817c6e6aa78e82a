#pragma once
// The turn engine: the admission of a prompt (velkor.llm.send), the turn start shared with the
// trigger scheduler, the turn task that streams a vendor's answer into events and checkpoints,
// and the abort (velkor.llm.abort) with its watchdog.
//
// One conditional terminal write (AuditManager::finish_turn_if_streaming) decides among the
// parties that may end a streaming turn; only the party whose write changed the row emits the
// turn's closing events.

#include "rpc/reply.hpp"
#include "rpc/params.hpp"
#include "rpc/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkor::rpc {

// A trigger's fire that the turn start admits (audit::AuditManager::fire_trigger): the charge
// of the track's autonomy grant, the turn's admission with its opening events, the fire's own
// events and the trigger's mark, in one commit.
struct TriggerFireSpec {
    std::string trigger_id;
    std::string now;
    bool one_shot = true;
    std::function<std::vector<events::HarnessEvent>(audit::FireResult, const audit::GrantRow&,
                                                    const std::string& turn_id)>
        events;
};

struct TurnRequest {
    std::shared_ptr<ServerState> state;
    std::string conversation_id;
    std::string vendor_id;  // as requested: budgets, usage and events use it
    std::shared_ptr<vendors::AgentVendor> vendor;  // the one that serves the turn
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> custom_endpoint;
    std::optional<std::string> continuation_partial;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::string prompt;
    std::string origin = "operator";
    bool tools_enabled = false;
    // Set for a trigger's fire: the turn is admitted with the fire (origin "trigger").
    std::optional<TriggerFireSpec> fire = std::nullopt;
};

struct TurnOutcome {
    enum class Kind { Started, Busy, Failed, NotArmed };
    Kind kind = Kind::Failed;
    std::string text;  // the assistant turn id (Started) or the failure message (Failed)
    std::optional<audit::GrantRow> grant = std::nullopt;  // a fire's grant as its charge left it

    static TurnOutcome busy() { return {Kind::Busy, {}}; }
    static TurnOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

// Reads the history, admits the user and assistant turns in one store transaction (one
// streaming turn per conversation) that also creates a missing track, counts the send and
// stores the turn's opening events (its "started" wire row and TurnStarted: a recorded turn
// always reads its start before its end), and spawns the registered turn task. Its writes run on the
// ledger's writer (ServerState::write_ledger); it waits for nothing else.
asio::awaitable<TurnOutcome> start_turn(TurnRequest request);

// "Continue your previous answer exactly where it stopped. Do not repeat text already produced."
extern const std::string_view kContinuationInstruction;
inline constexpr std::string_view kLlmSendMethod = "velkor.llm.send";
// The reason of a turn whose vendor stream ended without Done, ToolUse or Error.
inline constexpr std::string_view kStreamClosedReason = "vendor stream closed without a final event";
// The reasons of a turn ended by its limits (TurnLimits), followed by the limit: "... 300 s".
inline constexpr std::string_view kIdleLimitReason = "vendor sent nothing within its idle limit of";
inline constexpr std::string_view kTotalLimitReason = "vendor answer ran past its overall limit of";

// Handlers of the method table.
asio::awaitable<HandlerResult> handle_llm_send(const std::shared_ptr<ServerState>& state,
                                               const JsonRpcRequest& request);
asio::awaitable<HandlerResult> handle_llm_abort(const std::shared_ptr<ServerState>& state,
                                                const JsonRpcRequest& request);

// Writes a turn's end and its ending events as one fact (events::emit_turn_ending); answers
// whether this write ended the turn. A failed write (a full disk) is logged and told to clients
// as a TurnEndDelayed notice (sent, not stored; no ending) whose reason names the failure and
// its disk condition, reported through `trouble` while it lasts, and retried with growing pauses
// until the end is written or the turn has ended otherwise; without `retry` the failure counts
// as not ended. Every attempt runs on the ledger's writer, followed there by `on_failure` (when
// given) if it failed.
asio::awaitable<bool> write_turn_ending(const ServerState& state, events::TurnEnding ending,
                                        std::vector<events::HarnessEvent> events, EndingTrouble* trouble,
                                        bool retry = true, std::function<void()> on_failure = {});
inline constexpr std::string_view kEndingFailedReason = "Failed to record the end of the turn (retrying): ";

// The abort watchdog: after the delay, takes the turn's registry entry (when the task has not
// removed it), stops the task, waits until it has stopped and settles the turn from its last
// checkpoint.
asio::awaitable<void> abort_watchdog(std::shared_ptr<ServerState> state, std::string turn_id);

}  // namespace velkor::rpc
