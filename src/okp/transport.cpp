/*
 * Turns the transport's error and close-reason values into display text and trims base URLs;
 * detail is appended only for the kinds that carry it.
 */
#include "okp/transport.hpp"

namespace velkor::okp::transport {

std::string TransportError::to_string() const {
    switch (kind_) {
        case Kind::AuthenticationFailed: return "authentication failed";
        case Kind::ConnectionLost: return "connection lost";
        case Kind::Timeout: return "operation timed out";
        case Kind::PayloadTooLarge: return "payload too large";
        case Kind::NotSupported: return "transport not supported";
        case Kind::InvalidState: return "invalid state for operation";
        case Kind::Protocol: return "protocol error: " + detail_;
        case Kind::Okp: return "okp error: " + detail_;
    }
    // Reached only if `kind_` holds a value outside the enum. The switch has no default, so
    // compilers can warn when a new kind lacks a text.
    return "connection lost";
}

std::string CloseReason::to_string() const {
    switch (kind_) {
        case Kind::NormalShutdown: return "normal shutdown";
        case Kind::Error: return "error: " + detail_;
        case Kind::ServerDraining: return "server draining";
        case Kind::ClientReconnecting: return "client reconnecting";
    }
    return "normal shutdown";
}

std::string OkpClientError::to_string() const {
    switch (kind_) {
        case Kind::Http: return "http error: " + detail_;
        case Kind::Decode: return "protocol decode failed: " + detail_;
        case Kind::Crypto: return "crypto error: " + detail_;
    }
    return "http error: " + detail_;
}

std::string trim_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // Copies the text, so the result does not depend on the caller's buffer. "a/b//" gives "a/b",
    // and "//" gives an empty string.
    return std::string(base_url);
}

}  // namespace velkor::okp::transport
