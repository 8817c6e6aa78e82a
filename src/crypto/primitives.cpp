#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace velkor::crypto {

void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) std::abort();  // no secure random source: nothing here can run safely
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool equal_ct(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
int sodium_variant(Base64Variant v) {
    return v == Base64Variant::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}
}  // namespace

std::string base64_encode(ByteView bytes, Base64Variant v) {
    ensure_sodium();
    const int variant = sodium_variant(v);
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text, Base64Variant v) {
    ensure_sodium();
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_variant(v)) != 0) {
        return std::unexpected(std::string("invalid base64 input"));
    }
    if (end != text.data() + text.size()) {
        return std::unexpected("invalid base64 character at offset " + std::to_string(end - text.data()));
    }
    out.resize(len);
    return out;
}

std::string hex_encode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

Sha256Digest sha256(ByteView data) {
    ensure_sodium();
    Sha256Digest d{};
    crypto_hash_sha256(d.data(), data.data(), data.size());
    return d;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
    ensure_sodium();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    std::array<std::uint8_t, 32> tag{};
    crypto_auth_hmacsha256_final(&st, tag.data());
    sodium_memzero(&st, sizeof st);
    return tag;
}

namespace {

const EVP_CIPHER* gcm_cipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One cipher context per thread, reused: setting the key again resets it and the context's key
// schedule is cleared by OpenSSL when the context is reinitialised or freed.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

}  // namespace

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// HMAC-SHA256 (RFC 2104) on OpenSSL's SHA-256 through one reused digest context per thread: the
// provider's HMAC object costs more to set up per call than the few blocks it hashes here.
bool hmac_parts(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> holder(EVP_MD_CTX_new());
    EVP_MD_CTX* ctx = holder.get();
    if (md == nullptr || ctx == nullptr) return false;
    std::uint8_t block[64] = {};
    if (key.size() > sizeof block) {
        unsigned int n = 0;
        if (EVP_Digest(key.data(), key.size(), block, &n, md, nullptr) != 1) return false;
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[64];
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    std::uint8_t inner[32];
    unsigned int n = 0;
    bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1;
    for (const ByteView p : parts)
        if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, inner, &n) == 1;
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1 &&
         EVP_DigestUpdate(ctx, inner, 32) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1;
    sodium_memzero(block, sizeof block);
    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner, sizeof inner);
    return ok;
}

}  // namespace

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    // RFC 5869: PRK = HMAC(salt, IKM); T(i) = HMAC(PRK, T(i-1) | info | i).
    if (out.empty() || out.size() > 255 * 32) return false;
    std::uint8_t prk[32];
    if (!hmac_parts(salt, {ikm}, prk)) return false;
    std::uint8_t t[32];
    std::size_t have = 0;
    bool ok = true;
    for (std::uint8_t i = 1; ok && have < out.size(); ++i) {
        const ByteView prev = i == 1 ? ByteView{} : ByteView(t, 32);
        ok = hmac_parts(ByteView(prk, 32), {prev, info, ByteView(&i, 1)}, t);
        const std::size_t take = std::min<std::size_t>(32, out.size() - have);
        if (ok) std::memcpy(out.data() + have, t, take);
        have += take;
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(t, sizeof t);
    if (!ok) sodium_memzero(out.data(), out.size());
    return ok;
}

bool aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertext_out,
                    std::uint8_t* tag_out) {
    if (key.size() != 32 || nonce.size() != kGcmNonceLen) return false;
    if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    if (ctx == nullptr || gcm_cipher() == nullptr) return false;
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, gcm_cipher(), key.data(), nonce.data(), nullptr) == 1;
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx, ciphertext_out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    if (ok) ok = EVP_EncryptFinal_ex(ctx, ciphertext_out + plaintext.size(), &len) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag_out) == 1;
    EVP_CIPHER_CTX_reset(ctx);
    return ok;
}

bool aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                    std::uint8_t* plaintext_out) {
    if (key.size() != 32 || nonce.size() != kGcmNonceLen || tag.size() != kGcmTagLen) return false;
    if (ciphertext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    if (ctx == nullptr || gcm_cipher() == nullptr) return false;
    int len = 0;
    bool ok = EVP_DecryptInit_ex2(ctx, gcm_cipher(), key.data(), nonce.data(), nullptr) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !ciphertext.empty())
        ok = EVP_DecryptUpdate(ctx, plaintext_out, &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, const_cast<std::uint8_t*>(tag.data())) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(ctx, plaintext_out + ciphertext.size(), &len) == 1;
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok && !ciphertext.empty()) sodium_memzero(plaintext_out, ciphertext.size());
    return ok;
}

}  // namespace velkor::crypto
