/*
 * Turns a capsule error into text in two forms: a sentence for display, and a diagnostic form that
 * gives the kind's name with its payload. Both switch over the same kind and read just the fields
 * that kind uses, so a new kind needs a case in each. Free text goes into the sentence as it
 * stands, but passes through the quoting helper in the diagnostic form.
 */
#include "crypto/compat.hpp"

#include <fmt/format.h>

namespace velkor::crypto {

// A kind built without its payload prints the field defaults: the bare UnsupportedVersion kind
// gives "Unsupported capsule version: 0".
std::string OkpCompatError::message() const {
    switch (kind) {
        case Kind::MasterKeyLen: return "Master key must be 32 bytes";
        case Kind::ProfileKeyLen: return "Profile key must be 32 bytes";
        case Kind::SessionKeyLen: return "Session key must be 32 bytes";
        case Kind::PayloadTooLarge: return fmt::format("Payload exceeds maximum {} bytes", number);
        case Kind::UnsupportedVersion: return fmt::format("Unsupported capsule version: {}", number);
        case Kind::NotObject: return "Capsule must be a JSON object";
        case Kind::InvalidStructure: return "Invalid capsule structure";
        case Kind::InvalidCtx: return "Missing or invalid context (ctx)";
        case Kind::InvalidCtxField: return "Invalid capsule context";
        case Kind::Schema: return "OKP capsule schema error: " + text;
        case Kind::CapsuleAuth:
            return "Capsule authentication failed \u2014 classification tier mismatch or tampering detected";
        case Kind::StaleTimestamp:
            return fmt::format("Capsule timestamp outside allowed drift (drift {}s, max {}s)", drift_secs, max_drift);
        case Kind::HeaderIdMismatch: return "capsule header_id mismatch";
        case Kind::NonceReuse: return "nonce reuse detected";
        case Kind::VersionNotAllowed: return fmt::format("capsule protocol version not allowed: {}", number);
        case Kind::ConfigInvalid: return "OKP config invalid: " + text;
        case Kind::InvalidNetworkContext: return "invalid network context (path_hint must be non-zero)";
        case Kind::InvalidServerProfileId: return "invalid server profile id";
        case Kind::InvalidTimestamp: return "invalid timestamp";
        case Kind::OuterTimestampMismatch: return "outer ts does not match capsule plaintext timestamp";
    }
    // Each enumerator returns above, so only a kind value outside the enumeration gets here.
    // Having no default case lets compilers warn when a new enumerator is not handled.
    return "capsule error";
}

// Other bytes are copied unchanged, so a newline in the text stays a raw newline. The three bytes
// a"b come out as "a\"b", six bytes with the outer quotes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string OkpCompatError::debug() const {
    switch (kind) {
        case Kind::MasterKeyLen: return "MasterKeyLen";
        case Kind::ProfileKeyLen: return "ProfileKeyLen";
        case Kind::SessionKeyLen: return "SessionKeyLen";
        case Kind::PayloadTooLarge: return fmt::format("PayloadTooLarge({})", number);
        case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", number);
        case Kind::NotObject: return "NotObject";
        case Kind::InvalidStructure: return "InvalidStructure";
        case Kind::InvalidCtx: return "InvalidCtx";
        case Kind::InvalidCtxField: return "InvalidCtxField";
        case Kind::Schema: return "Schema(" + quoted(text) + ")";
        case Kind::CapsuleAuth: return "CapsuleAuth";
        case Kind::StaleTimestamp:
            // Doubled braces are fmt's escape for literal ones: a drift of 75 against a limit of
            // 60 gives StaleTimestamp { drift_secs: 75, max_drift: 60 }.
            return fmt::format("StaleTimestamp {{ drift_secs: {}, max_drift: {} }}", drift_secs, max_drift);
        case Kind::HeaderIdMismatch: return "HeaderIdMismatch";
        case Kind::NonceReuse: return "NonceReuse";
        case Kind::VersionNotAllowed: return fmt::format("VersionNotAllowed {{ version: {} }}", number);
        case Kind::ConfigInvalid: return "ConfigInvalid(" + quoted(text) + ")";
        case Kind::InvalidNetworkContext: return "InvalidNetworkContext";
        case Kind::InvalidServerProfileId: return "InvalidServerProfileId";
        case Kind::InvalidTimestamp: return "InvalidTimestamp";
        case Kind::OuterTimestampMismatch: return "OuterTimestampMismatch";
    }
    return "Unknown";
}

}  // namespace velkor::crypto
