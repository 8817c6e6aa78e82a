/*
 * Serves the protocol document from a byte array linked into the program. protocol_document()
 * views the bytes in place, and the handler copies them into its reply, ignoring state and
 * parameters.
 */
#include "rpc/spec_methods.hpp"

#include <cstddef>

// Generated at build time from docs/PROTOCOL.md (see embed_protocol.cmake).
extern "C" const unsigned char velkor_protocol_md[];
extern "C" const std::size_t velkor_protocol_md_size;

namespace velkor::rpc {

std::string_view protocol_document() {
    return {reinterpret_cast<const char*>(velkor_protocol_md), velkor_protocol_md_size};
}

MethodResult handle_spec_get(const ServerState&, const Json&) {
    Json out = Json::object();
    out["filename"] = "PROTOCOL.md";
    out["content"] = std::string(protocol_document());
    return out;
}

}  // namespace velkor::rpc
