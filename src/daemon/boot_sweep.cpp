#include "daemon/boot_sweep.hpp"

#include "util/log.hpp"

#include <optional>
#include <string>

namespace velkor::daemon {

void seed_default_connectors(const audit::AuditManager& store) {
    auto rows = store.connectors_list();
    if (!rows) {
        util::log_error(kServerLogTarget,
                        "Failed to read connectors; default rookwell connector not seeded: " + rows.error().message());
        return;
    }
    for (const auto& row : *rows) {
        const auto id = row.find("connector_id");
        if (id != row.end() && id->is_string() && id->get_ref<const std::string&>() == "rookwell") return;
    }
    if (auto written = store.connectors_upsert("rookwell", "Rookwell", "rookwell", rpc::kDefaultRouterBaseUrl); !written)
        util::log_error(kServerLogTarget, "Failed to seed default rookwell connector: " + written.error().message());
}

void sweep_open_turns(const events::EventState& state) {
    auto open = state.audit.open_turns();
    if (!open) return;
    for (const auto& turn_id : *open) {
        // What the turn had streamed up to its last checkpoint; a failed read counts as none.
        audit::TurnCheckpoint checkpoint;
        if (auto read = state.audit.get_turn_checkpoint(turn_id); read && *read) checkpoint = std::move(**read);
        std::optional<std::string_view> reasoning;
        if (!checkpoint.partial_reasoning.empty()) reasoning = checkpoint.partial_reasoning;

        // The row and its TurnAborted are written together: a crash leaves both or neither.
        std::vector<events::HarnessEvent> aborted;
        aborted.emplace_back(events::TurnAborted{turn_id, checkpoint.partial_text, std::string(kSweepReason)});
        auto finished = events::emit_turn_ending(
            state, events::TurnEnding{turn_id, "aborted", checkpoint.partial_text, reasoning, std::nullopt, std::nullopt},
            std::move(aborted));
        if (!finished) {
            util::log_error(kServerLogTarget,
                            "Failed to finish open turn " + turn_id + ": " + finished.error().message());
            continue;
        }
    }
}

}  // namespace velkor::daemon
