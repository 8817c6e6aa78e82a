#include "util/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::util {
namespace {

constexpr std::size_t kHashLength = 32;

std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// HMAC, looked up once.
EVP_MAC* hmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

MacCtx new_hmac_sha256() {
    if (hmac() == nullptr) return {};
    MacCtx ctx(EVP_MAC_CTX_new(hmac()));
    char digest[] = "SHA256";
    const std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params.data()) != 1) return {};
    return ctx;
}

// Each thread keeps one HMAC-SHA256 context and re-keys it for every step: building and freeing
// a context per derivation costs several times the hashing. Between derivations it holds the
// all-zero key only (see forget_key).
MacCtx& thread_hmac() {
    thread_local MacCtx ctx;
    if (!ctx) ctx = new_hmac_sha256();
    return ctx;
}

// Starts a MAC under `key`. OpenSSL reads a null key as "keep the last one", so an empty key (an
// empty salt: HMAC pads it to zeros, the same as HKDF's string of zero bytes) is given as a
// pointer to nothing.
bool start(EVP_MAC_CTX* ctx, std::span<const unsigned char> key) {
    static const unsigned char nothing = 0;
    return EVP_MAC_init(ctx, key.empty() ? &nothing : key.data(), key.size(), nullptr) == 1;
}

// Feeds `parts` into the started MAC and writes its 32 bytes to `out`.
bool finish(EVP_MAC_CTX* ctx, std::initializer_list<std::span<const unsigned char>> parts, unsigned char* out) {
    for (const auto part : parts)
        if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) return false;
    std::size_t written = 0;
    return EVP_MAC_final(ctx, out, &written, kHashLength) == 1 && written == kHashLength;
}

// Re-keys the context with zeros, which overwrites its copy of the last key, the inner and outer
// hash states taken from it and the state of the last block. Should that fail, the context is
// freed instead (OpenSSL wipes it on free) and the next derivation builds a new one.
void forget_key(MacCtx& ctx) {
    static const std::array<unsigned char, kHashLength> zeros{};
    if (!start(ctx.get(), zeros)) ctx.reset();
}

// RFC 5869: PRK = HMAC(salt, IKM); T(i) = HMAC(PRK, T(i-1) | info | i), out = T(1) | T(2) | ...
// The PRK and the block in hand live on the stack only and are wiped before returning.
bool derive(EVP_MAC_CTX* ctx, std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
            std::span<const unsigned char> info, std::span<unsigned char> out) {
    std::array<unsigned char, kHashLength> prk{};
    std::array<unsigned char, kHashLength> block{};
    bool ok = start(ctx, salt) && finish(ctx, {ikm}, prk.data()) && start(ctx, prk);
    std::span<const unsigned char> previous;
    for (std::size_t done = 0, i = 1; ok && done < out.size(); ++i) {
        const unsigned char counter = static_cast<unsigned char>(i);
        // After the first block, a null key restarts the MAC under the PRK already set.
        ok = (i == 1 || EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1) &&
             finish(ctx, {previous, info, std::span(&counter, 1)}, block.data());
        if (!ok) break;
        const std::size_t n = std::min(kHashLength, out.size() - done);
        std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        previous = block;
        done += n;
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(block.data(), block.size());
    return ok;
}

}  // namespace

Status hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm,
                   std::span<const unsigned char> info, std::span<unsigned char> out) {
    const auto refuse = [&](std::string why) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail(std::move(why));
    };
    if (out.empty() || out.size() > kHkdfSha256MaxLength) return refuse("invalid HKDF output length");
    MacCtx& ctx = thread_hmac();
    if (!ctx) return refuse(openssl_error_text("HMAC-SHA256 is not available"));
    const bool ok = derive(ctx.get(), salt, ikm, info, out);
    forget_key(ctx);
    if (!ok) return refuse(openssl_error_text("HKDF derivation failed"));
    return {};
}

}  // namespace velkor::util
