/*
 * Declares the handlers through which clients read, store and remove presets, each answering with
 * a MethodResult.
 */
#pragma once
// velkor.preset.list, velkor.preset.save and velkor.preset.delete.

#include "rpc/common_methods.hpp"

namespace velkor::rpc {

MethodResult handle_preset_list(const ServerState& state, const Json& params);
MethodResult handle_preset_save(const ServerState& state, const Json& params);
MethodResult handle_preset_delete(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
