#pragma once
// Capsule wrappers for callers that hold a master-key source rather than a key: each fetches the
// key, runs the capsule function, wipes its copy and reports one generic error.

#include "crypto/env_hash.hpp"
#include "crypto/okp_key_source.hpp"
#include "crypto/v2_at_rest.hpp"
#include "crypto/v2_wire.hpp"
#include "util/error.hpp"

#include <optional>

namespace velkor::crypto {

// The generic error; `key_error` is set when the source failed.
struct CapsuleError {
    std::string message;
    std::optional<OkpKeyError> key_error;
};

template <typename T>
using CapsuleResult = std::expected<T, CapsuleError>;

[[nodiscard]] CapsuleResult<Bytes> decrypt_at_rest(const MasterKeySource& source, const OkpCapsuleV2AtRest& capsule,
                                                   NonceTracker& tracker, std::uint64_t max_age_secs);
[[nodiscard]] CapsuleResult<Bytes> decrypt_payload(const MasterKeySource& source, ByteView session_material,
                                                   const OkpCapsuleV2Wire& capsule, NonceTracker& tracker,
                                                   std::uint64_t max_age_secs);
[[nodiscard]] CapsuleResult<OkpCapsuleV2AtRest> encrypt_at_rest(const MasterKeySource& source,
                                                                const SecurityContext& ctx, ByteView plaintext);
[[nodiscard]] CapsuleResult<OkpCapsuleV2Wire> encrypt_payload(const MasterKeySource& source, ByteView session_material,
                                                              ByteView plaintext);

}  // namespace velkor::crypto
