#pragma once
// The protocol library's shared vocabulary: its general error, the protocol limits with their
// builder, the 32-byte key handles (shared, wiped when the last holder lets go), the client nonce,
// the server environment profile and the validation of the session-key inputs.

#include "okp/ws_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velkor::okp {

class OkpError {
public:
    enum class Kind {
        InvalidAeadTag, StaleTimestamp, HeaderIdMismatch, InvalidVersion, KeyLength, Config, Codec, NonceReuse,
        NonceCollision, KeyDerivation, InvalidNonceLength, InvalidTimestamp,
    };
    OkpError(Kind k) : kind_(k) {}  // NOLINT: kinds read as values
    static OkpError config(std::string detail) { return OkpError(Kind::Config, std::move(detail)); }
    static OkpError codec(std::string detail) { return OkpError(Kind::Codec, std::move(detail)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Config and Codec carry a detail text that the display text does not show.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string to_string() const;
    // The frame layer's reading of this error.
    [[nodiscard]] WsError to_ws_error() const;
    bool operator==(const OkpError&) const = default;

private:
    OkpError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using OkpResult = std::expected<T, OkpError>;

enum class ProtocolVersion { V1 };

struct OkpConfig {
    std::set<ProtocolVersion> allowed_versions{ProtocolVersion::V1};
    std::uint64_t max_timestamp_drift = 300;
    std::size_t max_payload_len = 65536;
    std::size_t max_fingerprint_len = 1024;

    [[nodiscard]] OkpResult<void> validate() const;
    [[nodiscard]] bool is_version_allowed(ProtocolVersion v) const { return allowed_versions.contains(v); }
    bool operator==(const OkpConfig&) const = default;
};

class OkpConfigBuilder {
public:
    OkpConfigBuilder& allowed_versions(std::set<ProtocolVersion> v) { versions_ = std::move(v); return *this; }
    // Refuses a drift above one day with InvalidTimestamp.
    OkpResult<OkpConfigBuilder> max_timestamp_drift(std::uint64_t seconds) &&;
    OkpConfigBuilder& max_payload_len(std::size_t n) { payload_ = n; return *this; }
    OkpConfigBuilder& max_fingerprint_len(std::size_t n) { fingerprint_ = n; return *this; }
    [[nodiscard]] OkpConfig build() const;

private:
    std::optional<std::set<ProtocolVersion>> versions_;
    std::optional<std::uint64_t> drift_;
    std::optional<std::size_t> payload_;
    std::optional<std::size_t> fingerprint_;
};

// A 32-byte key in a shared block; copies share the bytes, which are zeroed when the last copy
// goes. The debug text never shows them.
template <typename Tag>
class KeyHandle {
public:
    explicit KeyHandle(std::span<const std::uint8_t, 32> bytes) : block_(std::make_shared<Block>()) {
        std::copy(bytes.begin(), bytes.end(), block_->bytes.begin());
    }
    static KeyHandle from_bytes(std::span<const std::uint8_t, 32> bytes) { return KeyHandle(bytes); }
    // Master and secret keys unwrapped by a hardware security module arrive as their 32 bytes;
    // the handle holds its own copy, as for any other key.
    static KeyHandle from_hsm(std::span<const std::uint8_t, 32> bytes)
        requires(Tag::kFromHsm)
    {
        return KeyHandle(bytes);
    }
    [[nodiscard]] std::span<const std::uint8_t, 32> bytes() const { return block_->bytes; }
    [[nodiscard]] std::string debug() const { return Tag::debug(); }
    [[nodiscard]] long use_count() const { return block_.use_count(); }

private:
    struct Block {
        std::array<std::uint8_t, 32> bytes{};
        ~Block();
    };
    std::shared_ptr<Block> block_;
};

void wipe_bytes(std::span<std::uint8_t> bytes);

template <typename Tag>
KeyHandle<Tag>::Block::~Block() {
    wipe_bytes(bytes);
}

struct MasterKeyTag {
    static constexpr bool kFromHsm = true;
    static std::string debug() { return "MasterKey(\"[REDACTED]\")"; }
};
struct ProfileKeyTag {
    static constexpr bool kFromHsm = false;
    static std::string debug() { return "ProfileKey(\"[REDACTED]\")"; }
};
struct SessionKeyTag {
    static constexpr bool kFromHsm = false;
    static std::string debug() { return "SessionKey(\"[REDACTED]\")"; }
};
struct SecretKeyTag {
    static constexpr bool kFromHsm = true;
    static std::string debug() { return "SecretKey { bytes: \"[REDACTED]\" }"; }
};
using MasterKey = KeyHandle<MasterKeyTag>;
using ProfileKey = KeyHandle<ProfileKeyTag>;
using V1SessionKey = KeyHandle<SessionKeyTag>;
using SecretKey = KeyHandle<SecretKeyTag>;

class MasterKeyProvider {
public:
    virtual ~MasterKeyProvider() = default;
    [[nodiscard]] virtual OkpResult<MasterKey> master_key() const = 0;
};

// Holds exactly one master key and hands out shared copies of it.
class InMemoryKeyProvider : public MasterKeyProvider {
public:
    explicit InMemoryKeyProvider(std::span<const std::uint8_t, 32> bytes) : key_(bytes) {}
    // A master key that a hardware security module unwrapped, handed over as its 32 bytes.
    static InMemoryKeyProvider from_hsm_wrapped(std::span<const std::uint8_t, 32> bytes) {
        return InMemoryKeyProvider(bytes);
    }
    [[nodiscard]] OkpResult<MasterKey> master_key() const override { return key_; }

private:
    MasterKey key_;
};

struct ClientNonce {
    std::array<std::uint8_t, 12> bytes{};
    static OkpResult<ClientNonce> try_from_slice(std::span<const std::uint8_t> bytes);
    bool operator==(const ClientNonce&) const = default;
};

struct ServerEnvironmentProfile {
    std::string cpu_descriptor;
    std::string nic_descriptor;
    std::string os_descriptor;
    std::string build_descriptor;
    std::optional<std::vector<std::uint8_t>> tpm_quote;
    [[nodiscard]] OkpResult<void> validate(std::size_t limit) const;
};

struct NetworkContextV1 {
    std::uint8_t rtt_bucket = 0;
    std::uint16_t path_hint = 0;
    [[nodiscard]] OkpResult<void> validate() const;
};

struct SessionDerivation {
    std::vector<std::uint8_t> key_material;
    std::uint64_t server_profile_id = 0;
    std::array<std::uint8_t, 12> client_nonce{};
    std::uint16_t path_hint = 0;
    std::uint8_t rtt_bucket = 0;
    [[nodiscard]] OkpResult<void> validate() const;
};

}  // namespace velkor::okp
