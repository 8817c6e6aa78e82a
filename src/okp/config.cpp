/*
 * Turns protocol errors into text and frame-layer errors, checks configured limits and incoming
 * values, and wipes key bytes. The checks return the first failed rule as an OkpError and an empty
 * result on success. Limits are gathered by the builder, turned into an OkpConfig by build() and
 * range-checked only when validate() is called on the result. The constants 86400, 65536 and 1024
 * are the highest values accepted, not the first refused.
 */
#include "okp/config.hpp"

#include <sodium.h>

#include <algorithm>

namespace velkor::okp {

// Runs from the destructor of a key handle's shared block. sodium_memzero is used because the
// compiler may drop a plain memset on memory that is about to be freed.
void wipe_bytes(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

std::string OkpError::to_string() const {
    switch (kind_) {
        case Kind::InvalidAeadTag: return "AEAD authentication failed";
        case Kind::StaleTimestamp: return "capsule timestamp outside allowed drift";
        case Kind::HeaderIdMismatch: return "plaintext header_id mismatch";
        case Kind::InvalidVersion: return "capsule version not supported";
        case Kind::KeyLength: return "invalid key length";
        case Kind::Config: return "configuration rejected";
        case Kind::Codec: return "encoding or decoding failure";
        case Kind::NonceReuse: return "nonce reuse detected";
        case Kind::NonceCollision: return "nonce collision detected";
        case Kind::KeyDerivation: return "hkdf expansion failed";
        case Kind::InvalidNonceLength: return "nonce length mismatch";
        case Kind::InvalidTimestamp: return "timestamp out of range";
    }
    return "okp error";
}

// Only Config and Codec pass their detail text on to the frame layer. Kinds without a case of
// their own, such as NonceReuse or KeyDerivation, all collapse into the same general protocol
// error.
WsError OkpError::to_ws_error() const {
    switch (kind_) {
        case Kind::InvalidAeadTag: return WsError::Kind::InvalidFrameFormat;
        case Kind::StaleTimestamp: return WsError::Kind::SessionExpired;
        case Kind::InvalidVersion: return WsError::Kind::UnknownVersion;
        case Kind::Config:
        case Kind::Codec: return WsError::protocol(detail_);
        default: return WsError::protocol("okp error");
    }
}

OkpResult<void> OkpConfig::validate() const {
    if (allowed_versions.empty()) return std::unexpected(OkpError::config("no protocol versions allowed"));
    if (max_timestamp_drift > 86400) return std::unexpected(OkpError::config("timestamp drift out of bounds"));
    // Zero is refused as well as anything above the cap, so 1 and 65536 pass while 0 and 65537
    // fail.
    if (max_payload_len == 0 || max_payload_len > 65536)
        return std::unexpected(OkpError::config("payload length out of bounds"));
    if (max_fingerprint_len == 0 || max_fingerprint_len > 1024)
        return std::unexpected(OkpError::config("fingerprint length out of bounds"));
    return {};
}

// Callable only on an rvalue, because the builder is moved into the result. On refusal the error
// replaces the builder, so a chain cannot go on with a bad drift.
OkpResult<OkpConfigBuilder> OkpConfigBuilder::max_timestamp_drift(std::uint64_t seconds) && {
    if (seconds > 86400) return std::unexpected(OkpError::Kind::InvalidTimestamp);
    drift_ = seconds;
    return std::move(*this);
}

// Unset fields keep OkpConfig's own defaults. A field set to zero still counts as set:
// max_payload_len(0) gives a config that validate() then rejects.
OkpConfig OkpConfigBuilder::build() const {
    OkpConfig c;
    if (versions_) c.allowed_versions = *versions_;
    if (drift_) c.max_timestamp_drift = *drift_;
    if (payload_) c.max_payload_len = *payload_;
    if (fingerprint_) c.max_fingerprint_len = *fingerprint_;
    return c;
}

OkpResult<ClientNonce> ClientNonce::try_from_slice(std::span<const std::uint8_t> bytes) {
    // The length must be exact, since the copy below fills a fixed 12-byte array and has no other
    // bound.
    if (bytes.size() != 12) return std::unexpected(OkpError::Kind::InvalidNonceLength);
    ClientNonce n;
    std::copy(bytes.begin(), bytes.end(), n.bytes.begin());
    return n;
}

OkpResult<void> ServerEnvironmentProfile::validate(std::size_t limit) const {
    for (const auto* d : {&cpu_descriptor, &nic_descriptor, &os_descriptor, &build_descriptor})
        if (d->size() > limit) return std::unexpected(OkpError::codec("server fingerprint too long"));
    // An absent quote passes; a present one obeys the same limit as the descriptors.
    if (tpm_quote && tpm_quote->size() > limit) return std::unexpected(OkpError::codec("tpm quote too long"));
    return {};
}

OkpResult<void> NetworkContextV1::validate() const {
    if (path_hint == 0) return std::unexpected(OkpError::codec("path_hint must be non-zero"));
    return {};
}

OkpResult<void> SessionDerivation::validate() const {
    if (path_hint == 0) return std::unexpected(OkpError::codec("path_hint must be non-zero"));
    return {};
}

}  // namespace velkor::okp
