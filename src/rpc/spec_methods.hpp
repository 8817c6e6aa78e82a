#pragma once
// velkor.spec.get: the protocol document (docs/PROTOCOL.md), embedded byte for byte at build time.

#include "rpc/common_methods.hpp"

#include <string_view>

namespace velkor::rpc {

// The embedded document, exactly the bytes of docs/PROTOCOL.md.
std::string_view protocol_document();

MethodResult handle_spec_get(const ServerState& state, const Json& params);

}  // namespace velkor::rpc
