#pragma once
// Terminal screen updates at rest: the terminal's master key (kept in the key vault under the
// reserved account "velkor-terminal-audit-master", made on first use) and the sealing of an
// update's JSON form with the capsule layer.

#include "bridge/records.hpp"
#include "crypto/capsule.hpp"
#include "crypto/nonce_tracker.hpp"
#include "crypto/okp_key_source.hpp"
#include "util/error.hpp"

#include <array>
#include <cstdint>

namespace velkor::bridge {

class TerminalAuditKeySource final : public crypto::MasterKeySource {
public:
    // Reads the master key from the vault, or makes (and stores) a new random one.
    static util::Result<TerminalAuditKeySource> load_or_generate();

    TerminalAuditKeySource(const std::array<std::uint8_t, 32>& key);
    TerminalAuditKeySource(const TerminalAuditKeySource& other) : TerminalAuditKeySource(other.key_) {}
    TerminalAuditKeySource& operator=(const TerminalAuditKeySource&) = delete;
    ~TerminalAuditKeySource() override;

    [[nodiscard]] std::expected<std::array<std::uint8_t, 32>, crypto::OkpKeyError> master_key() const override;
    // The BLAKE3 digest of the master key.
    [[nodiscard]] std::array<std::uint8_t, 32> env_hash() const override { return digest_; }
    [[nodiscard]] std::string server_profile_id() const override;

private:
    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 32> digest_{};
};

util::Result<crypto::OkpCapsuleV2AtRest> encrypt_terminal_screen_update(const TerminalScreenUpdate& update,
                                                                       const TerminalAuditKeySource& source);
// Opens the capsule and reads the update back; the plaintext is wiped whatever happens.
util::Result<TerminalScreenUpdate> decrypt_terminal_screen_update(const crypto::OkpCapsuleV2AtRest& capsule,
                                                                  const TerminalAuditKeySource& source,
                                                                  crypto::NonceTracker& tracker,
                                                                  std::uint64_t max_age_secs);

}  // namespace velkor::bridge
