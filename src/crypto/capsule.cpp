/*
 * Encrypts and decrypts at-rest and wire capsules for callers that hold a key source. The four
 * public functions differ in the lambda and error prefix they give with_key, which controls how
 * long the key lives and turns both kinds of failure into CapsuleError. The lambdas read the
 * environment hash from that same source, after the key fetch has succeeded.
 */
#include "crypto/capsule.hpp"

namespace velkor::crypto {
namespace {

// Wipes in the destructor, so an error return or exception unwinding out of with_key clears the
// key too.
struct KeyCopy {
    std::array<std::uint8_t, 32> k{};
    ~KeyCopy() { wipe(k); }
};

// T appears only in the return type, so callers must name it; F is deduced.
template <typename T, typename F>
CapsuleResult<T> with_key(const MasterKeySource& source, std::string_view prefix, F&& run) {
    auto key = source.master_key();
    if (!key) return std::unexpected(CapsuleError{std::string(okp_key_error_text(key.error())), key.error()});
    KeyCopy copy;
    copy.k = *key;
    // Wiped before run starts, leaving copy.k as the one key array this function still holds
    // during the operation.
    wipe(*key);
    CompatResult<T> r = run(copy.k);
    // An empty key_error tells callers the key was obtained but the capsule operation failed.
    if (!r) return std::unexpected(CapsuleError{std::string(prefix) + r.error().debug(), std::nullopt});
    return std::move(*r);
}

}  // namespace

CapsuleResult<Bytes> decrypt_at_rest(const MasterKeySource& source, const OkpCapsuleV2AtRest& capsule,
                                     NonceTracker& tracker, std::uint64_t max_age_secs) {
    return with_key<Bytes>(source, "OKP V2 at-rest decryption failed: ", [&](const auto& key) {
        // If the key fetch fails this lambda never runs, so tracker stays untouched.
        return decrypt_with_master_v2_at_rest(key, capsule, source.env_hash(), tracker, max_age_secs);
    });
}

CapsuleResult<Bytes> decrypt_payload(const MasterKeySource& source, ByteView session_material,
                                     const OkpCapsuleV2Wire& capsule, NonceTracker& tracker,
                                     std::uint64_t max_age_secs) {
    return with_key<Bytes>(source, "OKP V2 Wire decryption failed: ", [&](const auto& key) {
        return decrypt_capsule_v2_wire(key, session_material, source.env_hash(), capsule, tracker, max_age_secs);
    });
}

CapsuleResult<OkpCapsuleV2AtRest> encrypt_at_rest(const MasterKeySource& source, const SecurityContext& ctx,
                                                  ByteView plaintext) {
    return with_key<OkpCapsuleV2AtRest>(source, "OKP V2 at-rest encryption failed: ", [&](const auto& key) {
        const auto env = source.env_hash();
        const auto profile = source.server_profile_id();
        return encrypt_with_master_v2_at_rest(key, ctx, profile, env, plaintext);
    });
}

CapsuleResult<OkpCapsuleV2Wire> encrypt_payload(const MasterKeySource& source, ByteView session_material,
                                                ByteView plaintext) {
    return with_key<OkpCapsuleV2Wire>(source, "OKP V2 Wire encryption failed: ", [&](const auto& key) {
        const auto env = source.env_hash();
        const auto profile = source.server_profile_id();
        // Each call that gets a key requests its own nonce.
        return encrypt_capsule_v2_wire(key, session_material, profile, env, generate_nonce(), 0, 1, 1, plaintext);
    });
}

}  // namespace velkor::crypto
