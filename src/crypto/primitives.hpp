#pragma once
// The primitives every capsule and token module builds on: system randomness, wiping, strict
// Base64 (the system's one codec, util/base64.hpp), SHA-256 and HMAC-SHA256 (libsodium),
// HKDF-SHA256 and AES-256-GCM (OpenSSL).

#include "util/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// libsodium is initialised once per process before any of its calls.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_bytes(a);
    return a;
}

// Overwrites the bytes in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(Bytes& bytes) {
    wipe(std::span<std::uint8_t>(bytes.data(), bytes.capacity()));
}

// Constant-time equality of two byte strings (false when the lengths differ).
[[nodiscard]] bool equal_ct(ByteView a, ByteView b);

// A byte vector whose contents are wiped when it is released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView b) : bytes_(b.begin(), b.end()) {}
    explicit SecretBytes(Bytes&& b) : bytes_(std::move(b)) {}
    SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) { clear(); bytes_ = o.bytes_; }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) { clear(); bytes_ = std::move(o.bytes_); }
        return *this;
    }
    ~SecretBytes() { clear(); }
    void clear() { wipe(bytes_); bytes_.clear(); }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] ByteView view() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    bool operator==(const SecretBytes& o) const { return bytes_ == o.bytes_; }

private:
    Bytes bytes_;
};

// Base64 is the system's one codec (util/base64.hpp): standard alphabet with '=' padding, or
// URL-safe without padding; decoding accepts only the canonical form.
using util::Base64Variant;
using util::base64_decode;
using util::base64_encode;

[[nodiscard]] std::string hex_encode(ByteView bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;
[[nodiscard]] Sha256Digest sha256(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869) through the system's one HKDF (util::hkdf_sha256): extract with salt,
// expand with info to out.size() bytes (at most 255 * 32). False when the primitive refuses.
[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. seal writes ciphertext (same length as the
// plaintext) and tag; open writes the plaintext and answers false when the tag does not verify.
inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;
[[nodiscard]] bool aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                  std::uint8_t* ciphertext_out, std::uint8_t* tag_out);
[[nodiscard]] bool aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                                  std::uint8_t* plaintext_out);

// Little-endian writers for the capsule and frame layouts.
inline void put_le(Bytes& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint64_t get_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace velkor::crypto
