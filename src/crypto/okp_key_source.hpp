#pragma once
// Where the capsule wrappers get their master key, environment hash and server profile id.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::crypto {

enum class OkpKeyError { SourceUnavailable, InvalidKeySize };
[[nodiscard]] std::string_view okp_key_error_text(OkpKeyError e);
[[nodiscard]] std::string_view okp_key_error_name(OkpKeyError e);

class MasterKeySource {
public:
    virtual ~MasterKeySource() = default;
    // The 32-byte master key; the caller wipes its copy when done.
    [[nodiscard]] virtual std::expected<std::array<std::uint8_t, 32>, OkpKeyError> master_key() const = 0;
    [[nodiscard]] virtual std::array<std::uint8_t, 32> env_hash() const = 0;
    [[nodiscard]] virtual std::string server_profile_id() const = 0;
};

}  // namespace velkor::crypto
