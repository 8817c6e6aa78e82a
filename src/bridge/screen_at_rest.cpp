/*
 * Seals terminal screen updates for storage and opens them again under one 32-byte master key.
 * load_or_generate must come first, as it yields the key source that both directions hand to the
 * capsule layer. An update travels from JSON text to capsule and back, and the plaintext buffers
 * held here are zeroed before the results are examined.
 */
#include "bridge/screen_at_rest.hpp"

#include "crypto/blake3.hpp"
#include "vault/pending_pairing.hpp"
#include "vault/vault.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace velkor::bridge {

namespace {

constexpr std::string_view kOperatorLabel = "local-operator";    // 14 characters
// Used twice: as the provider in the sealing context and as the profile id of the key source.
constexpr std::string_view kProducerLabel = "velkor-terminal";   // 15 characters

}  // namespace

// Three outcomes of the lookup are kept apart: a vault error is passed on, a stored key of another
// length is refused rather than overwritten, and only an absent key leads to a new one.
util::Result<TerminalAuditKeySource> TerminalAuditKeySource::load_or_generate() {
    auto stored = vault::get_paired_key(vault::kTerminalAuditMasterClientId);
    if (!stored) return std::unexpected(stored.error());
    std::array<std::uint8_t, 32> key{};
    if (*stored && (*stored)->size() == key.size()) {
        std::copy_n((*stored)->data(), key.size(), key.begin());
    } else if (*stored) {
        return util::fail("Stored terminal audit master key has the wrong length");
    } else {
        randombytes_buf(key.data(), key.size());
        // The new key is stored before anything can be sealed with it. If it were used after a
        // failed save, its capsules could not be opened once the process had ended.
        if (auto saved = vault::store_paired_key(vault::kTerminalAuditMasterClientId, key); !saved) {
            sodium_memzero(key.data(), key.size());
            return std::unexpected(saved.error());
        }
    }
    TerminalAuditKeySource source(key);
    // The source holds its own copy by now, so the local one can go. sodium_memzero is used
    // because a plain memset on a dying buffer may be optimised away.
    sodium_memzero(key.data(), key.size());
    return source;
}

// The digest is computed once here and must match key_. The copy constructor delegates to this
// one, so copies keep that rule.
TerminalAuditKeySource::TerminalAuditKeySource(const std::array<std::uint8_t, 32>& key)
    : key_(key), digest_(crypto::blake3(std::span<const std::uint8_t>(key))) {}

TerminalAuditKeySource::~TerminalAuditKeySource() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(digest_.data(), digest_.size());
}

// Never fails here; the expected type comes from the overridden interface. The caller gets a copy,
// while the destructor wipes only the member.
std::expected<std::array<std::uint8_t, 32>, crypto::OkpKeyError> TerminalAuditKeySource::master_key() const {
    return key_;
}

std::string TerminalAuditKeySource::server_profile_id() const { return std::string(kProducerLabel); }

util::Result<crypto::OkpCapsuleV2AtRest> encrypt_terminal_screen_update(const TerminalScreenUpdate& update,
                                                                       const TerminalAuditKeySource& source) {
    std::string json = screen_update_json(update);
    crypto::SecurityContext context;
    context.user_id = std::string(kOperatorLabel);
    context.provider = std::string(kProducerLabel);
    context.classification = crypto::ClassificationTier::Local;
    context.session_id = update.session_id;
    // Whole seconds since the system clock's epoch.
    context.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto sealed = crypto::encrypt_at_rest(
        source, context, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // Wiped before the result is checked, so the error return cannot skip it.
    sodium_memzero(json.data(), json.size());
    if (!sealed) return util::fail(sealed.error().message);
    return std::move(*sealed);
}

util::Result<TerminalScreenUpdate> decrypt_terminal_screen_update(const crypto::OkpCapsuleV2AtRest& capsule,
                                                                  const TerminalAuditKeySource& source,
                                                                  crypto::NonceTracker& tracker,
                                                                  std::uint64_t max_age_secs) {
    auto plain = crypto::decrypt_at_rest(source, capsule, tracker, max_age_secs);
    if (!plain) return util::fail(plain.error().message);
    std::string error;
    auto update = decode_screen_update(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()), &error);
    // The wipe must follow the decoding, which reads these bytes through a view, and precede the
    // check of its result.
    sodium_memzero(plain->data(), plain->size());
    if (!update) return util::fail(error);
    return std::move(*update);
}

}  // namespace velkor::bridge
