/*
 * Lists, saves and deletes presets in the audit store, taking JSON parameters and answering with
 * JSON or an RpcError. Saving and deleting emit PresetsChanged once the store has reported
 * success, so listeners hear of no change that failed. Store failures become internal errors,
 * while missing or unknown input becomes invalid params.
 */
#include "rpc/preset_methods.hpp"

#include "util/uuid.hpp"

namespace velkor::rpc {

MethodResult handle_preset_list(const ServerState& state, const Json&) {
    // A failed read answers an error: an empty list would look like a store without presets.
    auto rows = state.audit().presets_list();
    if (!rows) return internal_error(rows.error());
    Json out = Json::array();
    for (auto& row : *rows) out.push_back(std::move(row));
    return out;
}

MethodResult handle_preset_save(const ServerState& state, const Json& params) {
    const std::string label = params::text_or(params, "label", "");
    const std::string prompt = params::text_or(params, "prompt", "");
    if (label.empty() || prompt.empty()) return invalid_params("label and prompt are required");
    // Without a preset_id a new one is made, and the reply returns it so that the client can
    // address the preset later.
    const std::string preset_id = params::text(params, "preset_id").value_or(util::new_uuid_v4());
    const std::optional<std::string> vendor_id = params::text(params, "vendor_id");
    std::int64_t position = 0;
    if (auto given = params::int64(params, "position")) {
        position = *given;
    } else if (auto rows = state.audit().presets_list()) {
        // Without a position the current count is used: with three presets numbered 0 to 2, the
        // next gets 3. If the list can't be read, position stays 0 and the save is still tried.
        position = static_cast<std::int64_t>(rows->size());
    }
    std::optional<std::string_view> vendor;
    // The view points into vendor_id, which must outlive the preset_save call; it stays empty when
    // no vendor was given.
    if (vendor_id) vendor = *vendor_id;
    if (auto saved = state.audit().preset_save(preset_id, label, prompt, vendor, position); !saved)
        return internal_error(saved.error());
    state.emit(events::PresetsChanged{.preset_id = preset_id, .change = "saved"});
    Json out = ack();
    out["preset_id"] = preset_id;
    return out;
}

MethodResult handle_preset_delete(const ServerState& state, const Json& params) {
    const std::string preset_id = params::text_or(params, "preset_id", "");
    if (preset_id.empty()) return invalid_params("preset_id is required");
    auto deleted = state.audit().preset_delete(preset_id);
    if (!deleted) return internal_error(deleted.error());
    // The store succeeded but found nothing to delete, which is the caller's mistake and emits no
    // event.
    if (!*deleted) return invalid_params("Unknown preset_id " + preset_id);
    state.emit(events::PresetsChanged{.preset_id = preset_id, .change = "deleted"});
    return ack();
}

}  // namespace velkor::rpc
