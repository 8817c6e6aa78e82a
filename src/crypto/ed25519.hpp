#pragma once
// Signed receipts: a JSON value signed with Ed25519 over its canonical text, and the signing key
// kept as a Base64 seed in a 0600 key file.

#include "crypto/primitives.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <string>

namespace velkor::crypto {

struct ReceiptError {
    enum class Kind { Canonicalization, KeyIo, KeyMalformed, SignatureMalformed, VerificationFailed };
    Kind kind;
    std::string detail;
    [[nodiscard]] std::string message() const;
};

struct ReceiptSignature {
    std::string alg;
    std::string crv;
    std::string public_key;
    std::string signature;
    bool operator==(const ReceiptSignature&) const = default;
};

struct SignedReceipt {
    nlohmann::json payload;
    ReceiptSignature signature;
};

void to_json(nlohmann::json& j, const ReceiptSignature& s);
void from_json(const nlohmann::json& j, ReceiptSignature& s);
void to_json(nlohmann::json& j, const SignedReceipt& r);
void from_json(const nlohmann::json& j, SignedReceipt& r);

class ReceiptSigner {
public:
    ReceiptSigner(const ReceiptSigner&);
    ReceiptSigner& operator=(const ReceiptSigner&);
    ~ReceiptSigner();

    [[nodiscard]] static std::expected<ReceiptSigner, ReceiptError> load_or_generate(const std::filesystem::path& path);
    [[nodiscard]] static ReceiptSigner generate();
    [[nodiscard]] static ReceiptSigner from_seed(const std::array<std::uint8_t, 32>& seed);

    [[nodiscard]] std::string public_key_b64() const;
    [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
    [[nodiscard]] std::expected<SignedReceipt, ReceiptError> sign(const nlohmann::json& payload) const;
    // Pure Ed25519 signature of raw bytes.
    [[nodiscard]] std::array<std::uint8_t, 64> sign_bytes(ByteView message) const;

private:
    ReceiptSigner() = default;
    std::array<std::uint8_t, 64> secret_{};  // libsodium's expanded form: seed then public key
    std::array<std::uint8_t, 32> public_key_{};
};

// Checks the receipt against the signer the caller trusts: the receipt must name that public key
// (standard Base64) and its signature must verify under it. A receipt signed by any other key,
// even validly, fails with VerificationFailed.
[[nodiscard]] std::expected<void, ReceiptError> verify_receipt(const SignedReceipt& receipt,
                                                               std::string_view expected_public_key_b64);

}  // namespace velkor::crypto
