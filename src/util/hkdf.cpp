#include "util/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::util {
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

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The HKDF implementation, looked up once. Each derivation gets a fresh context from it, so no
// key, salt or info of an earlier derivation can remain in the one used (the context frees them
// with OPENSSL_clear_free).
EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

}  // namespace

Status hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                   std::span<const unsigned char> info, std::span<unsigned char> out) {
    if (out.empty() || out.size() > kHkdfSha256MaxLength) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail("invalid HKDF output length");
    }
    if (hkdf() == nullptr) return fail(openssl_error_text("HKDF is not available"));
    const KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) return fail(openssl_error_text("cannot create an HKDF context"));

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
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail(openssl_error_text("HKDF derivation failed"));
    }
    return {};
}

}  // namespace velkor::util
