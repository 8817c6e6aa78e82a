/*
 * Carries out the daemon's side of pairing. Generation draws a key pair and a nonce, keeps them as
 * Base64 in a PairingState and copies the public key and nonce into the QR JSON. Completion takes
 * that state with the client's answer, checks the nonce, computes the X25519 secret, turns it into
 * a pairing key with HKDF and stores the key before returning it. Since completion leaves the
 * state as it was, its owner has to discard it after success to keep the pairing one-time.
 */
#include "vault/pairing.hpp"

#include "util/json.hpp"
#include "util/time.hpp"
#include "vault/base64.hpp"
#include "vault/session_key.hpp"
#include "vault/vault.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace velkor::vault {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 32;

// The argument must hold at least 32 bytes, because first<32>() on a shorter span is undefined.
// The result borrows from the argument and must not outlive it.
std::span<const unsigned char, 32> first32(const SecretBytes& bytes) {
    return bytes.span().first<32>();
}

}  // namespace

// Moving the by-value texts in avoids leaving another copy of the private key in memory that the
// destructor does not wipe.
PairingState::PairingState(std::string private_key, std::string public_key, std::string nonce_text,
                           std::string created)
    : local_private_key(std::move(private_key)),
      local_public_key(std::move(public_key)),
      nonce(std::move(nonce_text)),
      created_at(std::move(created)) {}

PairingState& PairingState::operator=(const PairingState& other) {
    if (this != &other) {
        // Wiping comes before the assignment, which may release the old buffer with the key still
        // in it. The self-assignment test matters for the same reason: without it the wipe would
        // destroy the key about to be copied.
        wipe(local_private_key);
        local_private_key = other.local_private_key;
        local_public_key = other.local_public_key;
        nonce = other.nonce;
        created_at = other.created_at;
    }
    return *this;
}

PairingState& PairingState::operator=(PairingState&& other) noexcept {
    if (this != &other) {
        // A move may free the old buffer or hand it to the other string, so the old key is wiped
        // while this object still owns it.
        wipe(local_private_key);
        local_private_key = std::move(other.local_private_key);
        local_public_key = std::move(other.local_public_key);
        nonce = std::move(other.nonce);
        created_at = std::move(other.created_at);
    }
    return *this;
}

PairingState::~PairingState() { wipe(local_private_key); }

std::string QrCodePayload::to_json() const {
    util::OrderedJson json;
    json["service"] = service;
    json["port"] = port;
    json["pubkey"] = pubkey;
    json["nonce"] = nonce;
    json["version"] = version;
    return util::dump(json);
}

// libsodium clamps the scalar itself, so 32 random bytes serve as a private key without
// preparation.
SecretBytes x25519_public_key(std::span<const unsigned char, 32> private_key) {
    SecretBytes public_key(crypto_scalarmult_BYTES);
    crypto_scalarmult_base(public_key.data(), private_key.data());
    return public_key;
}

util::Result<SecretBytes> x25519(std::span<const unsigned char, 32> private_key,
                                 std::span<const unsigned char, 32> public_key) {
    SecretBytes shared(crypto_scalarmult_BYTES);
    // libsodium refuses a result of all zero bytes, which any low-order point gives.
    if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0)
        return util::fail("the key is a low-order point (the shared secret would be all zero)");
    return shared;
}

util::Result<std::pair<PairingState, std::string>> generate_pairing_qr_payload(std::uint16_t port) {
    SecretBytes secret(kKeySize);
    randombytes_buf(secret.data(), secret.size());
    const SecretBytes public_key = x25519_public_key(first32(secret));
    std::array<unsigned char, kNonceSize> nonce{};
    randombytes_buf(nonce.data(), nonce.size());

    PairingState state(base64_encode(secret.span()), base64_encode(public_key.span()), base64_encode(nonce),
                       util::format_rfc3339(std::chrono::system_clock::now()));
    QrCodePayload payload;
    payload.port = port;
    payload.pubkey = state.local_public_key;
    payload.nonce = state.nonce;
    // The JSON is built from copies of the state's texts, so the state can be moved into the
    // result afterwards. The raw key is cleared once its Base64 form is in the state.
    std::string json = payload.to_json();
    secret.clear();
    return std::pair<PairingState, std::string>(std::move(state), std::move(json));
}

util::Result<SecretBytes> complete_pairing_handshake(const PairingState& state,
                                                     const PairingHandshakeRequest& request) {
    // Compares the Base64 text, not the decoded bytes, and does so before any key is decoded.
    // PendingPairing has already compared the nonces by then; this check covers direct callers.
    if (request.nonce != state.nonce) return util::fail("Nonce mismatch in pairing handshake");

    auto private_key = base64_decode(state.local_private_key);
    if (!private_key) return util::fail("Invalid local private key: " + private_key.error().message());
    auto client_key = base64_decode(request.client_pubkey);
    if (!client_key) return util::fail("Invalid client public key: " + client_key.error().message());
    // Valid Base64 can still have the wrong length, for example 16 bytes, and first32 needs both
    // sizes settled first.
    if (private_key->size() != kKeySize)
        return util::fail(fmt::format("Invalid local private key: expected {} bytes, got {}", kKeySize,
                                      private_key->size()));
    if (client_key->size() != kKeySize)
        return util::fail(fmt::format("Invalid client public key: expected {} bytes, got {}", kKeySize,
                                      client_key->size()));

    auto shared = x25519(first32(*private_key), first32(*client_key));
    // Clearing before the result is tested wipes the decoded private key on the failure path too.
    private_key->clear();
    // The client's key gets the blame because x25519 fails for a low-order public point, which is
    // the client's input.
    if (!shared) return util::fail("Invalid client public key: " + shared.error().message());

    auto nonce = base64_decode(state.nonce);
    if (!nonce) return util::fail("Invalid nonce bytes: " + nonce.error().message());

    const auto* label = reinterpret_cast<const unsigned char*>(kPairingKeyLabel.data());
    // The nonce and label enter the derivation beside the shared secret, so the same two key pairs
    // with a different nonce give a different pairing key.
    auto pairing_key = hkdf_sha256(nonce->span(), shared->span(), std::span(label, kPairingKeyLabel.size()), kKeySize);
    shared->clear();
    if (!pairing_key) return util::fail("HKDF expansion failed: " + pairing_key.error().message());

    // Storing precedes returning, so a caller does not receive a key that the vault failed to
    // keep.
    if (auto stored = store_paired_key(request.client_id, pairing_key->span()); !stored)
        return std::unexpected(stored.error());
    return std::move(*pairing_key);
}

util::Result<SecretBytes> derive_velkor_session_key(std::span<const unsigned char, 32> paired_key,
                                                    std::span<const unsigned char, 12> client_nonce,
                                                    std::span<const unsigned char, 12> server_nonce) {
    return derive_session_key(paired_key, client_nonce, server_nonce);
}

}  // namespace velkor::vault
