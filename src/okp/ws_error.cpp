/*
 * Turns an error kind into fixed display text, where only Protocol adds its own detail; the
 * WebSocket session also sends this text to clients as the reason in its failure reply.
 */
#include "okp/ws_error.hpp"

namespace velkor::okp {

std::string WsError::to_string() const {
    switch (kind_) {
        case Kind::InvalidFrameFormat: return "invalid frame format";
        case Kind::UnknownFrameVersion: return "unknown frame version";
        case Kind::SequenceGap: return "sequence number gap";
        case Kind::ReplayDetected: return "replay detected";
        case Kind::SessionExpired: return "session expired";
        case Kind::AuthenticationFailed: return "authentication failed";
        case Kind::PayloadTooLarge: return "payload too large";
        case Kind::Protocol: return "protocol error: " + detail_;
        case Kind::ConnectionClosed: return "connection closed";
        case Kind::Timeout: return "timeout";
        case Kind::InvalidState: return "invalid state for operation";
    }
    // Reached only when kind_ holds a number outside the enum, such as 11.
    return "invalid state for operation";
}

}  // namespace velkor::okp
