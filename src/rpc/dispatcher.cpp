// The method switch.
//
// How a method file plugs in: a file `<area>_methods.cpp` defines its handlers, each with the
// `Handler` signature of dispatcher.hpp (a coroutine taking the shared state and the request and
// returning the result value or an RpcError), declares them in `<area>_methods.hpp`, and enters
// each name in kMethods below with the wrapper that says where it runs: sync_method (a plain
// function on the caller's thread), ledger_method (a plain function on the ledger's writer) or
// async_method (a coroutine that waits on the network). Handlers read their parameters only
// through rpc/params.hpp, build results with rpc/reply.hpp, emit their events through
// ServerState::emit before they return, and turn a failed store call into internal_error
// (its outermost message, with the disk condition that caused it).
//
// The frame itself keeps no state and takes no lock.

#include "rpc/dispatcher.hpp"

#include "rpc/turn.hpp"
#include "rpc/vendor_admin.hpp"

#include "rpc/atlas_methods.hpp"
#include "rpc/autonomy_methods.hpp"
#include "rpc/connector_methods.hpp"
#include "rpc/grants_methods.hpp"
#include "rpc/planner_methods.hpp"
#include "rpc/preset_methods.hpp"
#include "rpc/spec_methods.hpp"
#include "rpc/term_methods.hpp"
#include "rpc/tracks_methods.hpp"
#include "rpc/trigger_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <exception>
#include <utility>

namespace velkor::rpc {

namespace {

struct MethodEntry {
    std::string_view name;
    Handler handler;
};

// The whole table, 34 names. Entries are matched byte for byte against the request's method.
constexpr std::array<MethodEntry, 34> kMethods{{
    {"velkor.llm.send", &handle_llm_send},
    {"velkor.llm.abort", &handle_llm_abort},
    {"velkor.tool.result", &ledger_method<handle_tool_result>},
    {"velkor.track.list", &sync_method<handle_track_list>},
    {"velkor.track.create", &ledger_method<handle_track_create>},
    {"velkor.conversation.get", &sync_method<handle_conversation_get>},
    {"velkor.track.arm", &ledger_method<handle_track_arm>},
    {"velkor.track.disarm", &ledger_method<handle_track_disarm>},
    {"velkor.autonomy.arm", &ledger_method<handle_autonomy_arm>},
    {"velkor.autonomy.disarm", &ledger_method<handle_autonomy_disarm>},
    {"velkor.autonomy.freeze", &ledger_method<handle_autonomy_freeze>},
    {"velkor.trigger.create", &ledger_method<handle_trigger_create>},
    {"velkor.trigger.list", &sync_method<handle_trigger_list>},
    {"velkor.trigger.delete", &ledger_method<handle_trigger_delete>},
    {"velkor.preset.list", &sync_method<handle_preset_list>},
    {"velkor.preset.save", &ledger_method<handle_preset_save>},
    {"velkor.preset.delete", &ledger_method<handle_preset_delete>},
    {"velkor.schedule.getDay", &sync_method<handle_schedule_get_day>},
    {"velkor.schedule.createTask", &sync_method<handle_schedule_create_task>},
    {"velkor.schedule.generateDayPlan", &sync_method<handle_schedule_generate_day_plan>},
    {"velkor.schedule.acceptProposal", &sync_method<handle_schedule_accept_proposal>},
    {"velkor.schedule.rejectProposal", &sync_method<handle_schedule_reject_proposal>},
    {"velkor.term.log", &ledger_method<handle_term_log>},
    {"velkor.spec.get", &sync_method<handle_spec_get>},
    {"velkor.atlas.get", &sync_method<handle_atlas_get>},
    {"velkor.atlas.update", &ledger_method<handle_atlas_update>},
    {"velkor.atlas.pollLive", &async_method<handle_atlas_poll_live>},
    {"velkor.connectors.list", &sync_method<handle_connectors_list>},
    {"velkor.connectors.test", &async_method<handle_connectors_test>},
    {"velkor.connectors.upsert", &ledger_method<handle_connectors_upsert>},
    {"velkor.vendor.health", &handle_vendor_health},
    {"velkor.mixer.get", &handle_mixer_get},
    {"velkor.mixer.set", &ledger_method<handle_mixer_set>},
    {"velkor.vault.set", &handle_vault_set},
}};

constexpr std::array<std::string_view, 34> make_names() {
    std::array<std::string_view, 34> out{};
    for (std::size_t i = 0; i < kMethods.size(); ++i) out[i] = kMethods[i].name;
    return out;
}
constexpr std::array<std::string_view, 34> kNames = make_names();

}  // namespace

std::span<const std::string_view> method_names() { return kNames; }

Handler find_handler(std::string_view method) {
    for (const auto& entry : kMethods) {
        if (entry.name == method) return entry.handler;
    }
    return nullptr;
}

asio::awaitable<Json> dispatch(std::shared_ptr<ServerState> state, JsonRpcRequest request) {
    const Handler handler = find_handler(request.method);
    if (handler == nullptr) co_return error_reply(request.id, RpcError::method_not_found());
    HandlerResult result;
    std::exception_ptr failure;
    try {
        result = co_await handler(state, request);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        result = std::unexpected(RpcError::internal(e.what()));
    }
    if (failure) {
        // A caller that went away cancelled the handler's waits: the operation ends without a
        // reply, as the caller asked.
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    }
    if (!result) co_return error_reply(request.id, result.error());
    co_return success_reply(request.id, std::move(*result));
}

}  // namespace velkor::rpc
