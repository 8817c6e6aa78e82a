#pragma once
// The one-time pairing of a remote client: the daemon shows a QR code with a one-time X25519
// public key and a random nonce; the client answers with its own public key, the nonce and its
// client id; both sides derive the same 32-byte pairing key, which the daemon keeps in the key
// vault under the client id.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::vault {

// The 28-byte label of the pairing-key derivation; client and daemon use the same bytes.
inline constexpr std::string_view kPairingKeyLabel = "velkor-pairing-key-derive-v1";
static_assert(kPairingKeyLabel.size() == 28);

inline constexpr std::string_view kPairingServiceType = "_velkor._tcp.local.";
inline constexpr std::string_view kPairingPayloadVersion = "v1";

// The daemon's half of one pending pairing, in memory only. The Base64 copy of the private key is
// wiped when the state is released.
struct PairingState {
    std::string local_private_key;  // Base64 of the 32-byte X25519 secret
    std::string local_public_key;   // Base64 of the 32-byte X25519 public key
    std::string nonce;              // Base64 of 32 random bytes
    std::string created_at;         // RFC 3339, UTC, "+00:00"

    PairingState() = default;
    PairingState(std::string private_key, std::string public_key, std::string nonce_text, std::string created);
    PairingState(const PairingState&) = default;
    PairingState(PairingState&&) noexcept = default;
    PairingState& operator=(const PairingState& other);
    PairingState& operator=(PairingState&& other) noexcept;
    ~PairingState();
};

// The content of the QR code.
struct QrCodePayload {
    std::string service{kPairingServiceType};
    std::uint16_t port = 0;
    std::string pubkey;
    std::string nonce;
    std::string version{kPairingPayloadVersion};

    // Compact JSON with the members in this order.
    [[nodiscard]] std::string to_json() const;
};

// The client's answer.
struct PairingHandshakeRequest {
    std::string client_pubkey;  // Base64 of the client's 32-byte X25519 public key
    std::string nonce;          // the QR code's nonce text, unchanged
    std::string client_id;      // names the pairing key's Secret Service account and vault file
};

// A fresh pending pairing and the QR payload JSON for it.
util::Result<std::pair<PairingState, std::string>> generate_pairing_qr_payload(std::uint16_t port);

// Derives the pairing key from the pending state and the client's answer and stores it in the key
// vault under the client id. Reads the state, never changes it; on any failure nothing is stored.
util::Result<SecretBytes> complete_pairing_handshake(const PairingState& state,
                                                     const PairingHandshakeRequest& request);

// The session key of a paired client's connection (see derive_session_key).
util::Result<SecretBytes> derive_velkor_session_key(std::span<const unsigned char, 32> paired_key,
                                                    std::span<const unsigned char, 12> client_nonce,
                                                    std::span<const unsigned char, 12> server_nonce);

// X25519 (RFC 7748): the shared secret of a private scalar and a peer's public key. Fails for a
// low-order public key, whose shared secret would be all zero bytes.
util::Result<SecretBytes> x25519(std::span<const unsigned char, 32> private_key,
                                 std::span<const unsigned char, 32> public_key);
// X25519 with the base point: the public key of a private scalar.
SecretBytes x25519_public_key(std::span<const unsigned char, 32> private_key);

}  // namespace velkor::vault
