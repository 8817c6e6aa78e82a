#include "rpc/tracks_methods.hpp"

#include "rpc/wire_records.hpp"
#include "util/uuid.hpp"

namespace velkor::rpc {

MethodResult handle_track_list(const ServerState& state, const Json&) {
    // A failed read answers an error: an empty list would look like a store without tracks.
    auto records = read_track_records(state.audit(), now_text(state));
    if (!records) return internal_error(records.error());
    return std::move(*records);
}

MethodResult handle_track_create(const ServerState& state, const Json& params) {
    const std::string name = params::text_or(params, "name", "");
    if (name.empty()) return invalid_params("name is required");
    const std::string vendor_id = params::text_or(params, "vendor_id", "deepseek");
    const std::string track_id = util::new_uuid_v4();
    const std::int64_t position = state.audit().track_next_position().value_or(0);
    if (auto stored = state.audit().track_upsert(track_id, name, vendor_id, position); !stored)
        return internal_error(stored.error());

    state.emit(events::TrackChanged{.track = new_track_wire_json(track_id, name, vendor_id, position)});
    Json out = ack();
    out["track_id"] = track_id;
    return out;
}

MethodResult handle_conversation_get(const ServerState& state, const Json& params) {
    const std::string conversation_id = params::text_or(params, "conversation_id", "");
    if (conversation_id.empty()) return invalid_params("conversation_id is required");
    // With a turn id, only that turn's rows: the prompt it was sent with and its own row.
    const std::string turn_id = params::text_or(params, "turn_id", "");
    auto turns = turn_id.empty() ? state.audit().get_conversation_turns(conversation_id)
                                 : state.audit().get_turn_rows(conversation_id, turn_id);
    if (!turns) return internal_error(turns.error());
    Json out = Json::array();
    for (auto& turn : *turns) out.push_back(std::move(turn));
    return out;
}

}  // namespace velkor::rpc
