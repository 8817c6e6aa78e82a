#include "vault/session_key.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace velkor::vault {

namespace {

std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// OpenSSL wants writable pointers for input parameters; it does not write through them.
void* mutable_ptr(std::span<const unsigned char> bytes) {
    static unsigned char empty = 0;
    return bytes.empty() ? &empty : const_cast<unsigned char*>(bytes.data());
}

}  // namespace

util::Result<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                                      std::span<const unsigned char> info, std::size_t length) {
    if (length == 0 || length > 255 * 32) return util::fail("invalid HKDF output length");
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) return util::fail(openssl_error_text("HKDF is not available"));
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!ctx) return util::fail(openssl_error_text("cannot create an HKDF context"));

    char digest[] = "SHA256";
    std::array<OSSL_PARAM, 5> params{};
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(ikm), ikm.size());
    // An empty salt is the same as no salt: HKDF then uses a string of zero bytes.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_ptr(info), info.size());
    params[n++] = OSSL_PARAM_construct_end();

    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1)
        return util::fail(openssl_error_text("HKDF derivation failed"));
    return out;
}

util::Result<SecretBytes> derive_session_key(std::span<const unsigned char> paired_key,
                                             std::span<const unsigned char, 12> client_nonce,
                                             std::span<const unsigned char, 12> server_nonce) {
    std::array<unsigned char, 24> salt{};
    std::copy(client_nonce.begin(), client_nonce.end(), salt.begin());
    std::copy(server_nonce.begin(), server_nonce.end(), salt.begin() + 12);
    const auto* label = reinterpret_cast<const unsigned char*>(kSessionKeyLabel.data());
    return hkdf_sha256(salt, paired_key, std::span(label, kSessionKeyLabel.size()), 32);
}

}  // namespace velkor::vault
