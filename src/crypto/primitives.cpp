/*
 * Wraps libsodium and OpenSSL calls behind span-based functions that answer with a value or a
 * bool. The random, hashing, HMAC and comparison functions pass through a one-time libsodium
 * initialisation. AES-GCM runs on a cipher context kept per thread, so concurrent callers share
 * only the fetched cipher. Seal and open follow the same sequence: check sizes, key the context,
 * feed associated data and then text, settle the tag, and overwrite the key before returning.
 */
#include "crypto/primitives.hpp"

#include "util/hkdf.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace velkor::crypto {

void ensure_sodium() {
    // A function-local static is initialised once even when threads race here. sodium_init answers
    // 1 when the library was already set up, so only a negative result is a failure.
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
    // The multi-part interface takes a key of any length, while libsodium's one-shot call expects
    // exactly 32 bytes.
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    std::array<std::uint8_t, 32> tag{};
    crypto_auth_hmacsha256_final(&st, tag.data());
    // The state is derived from the key, so it must not stay behind on the stack.
    sodium_memzero(&st, sizeof st);
    return tag;
}

namespace {

const EVP_CIPHER* gcm_cipher() {
    // Fetched once and kept for the life of the process. A failed fetch stays null, and seal and
    // open then return false.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One cipher context per thread, reused.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

// The context's copy of the key (its key schedule and GCM subkey) is overwritten before an
// operation returns: keying the context again with zeros replaces them in place, which costs far
// less than freeing and rebuilding the context.
void forget_key(EVP_CIPHER_CTX* ctx) {
    static const std::uint8_t zero[32] = {};
    if (EVP_EncryptInit_ex2(ctx, nullptr, zero, nullptr, nullptr) != 1) EVP_CIPHER_CTX_reset(ctx);
}

}  // namespace

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    return util::hkdf_sha256(salt, ikm, info, out).has_value();
}

// The caller provides plaintext.size() bytes at ciphertext_out and 16 at tag_out; neither holds a
// usable result when this returns false.
bool aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertext_out,
                    std::uint8_t* tag_out) {
    if (key.size() != 32 || nonce.size() != kGcmNonceLen) return false;
    // EVP takes lengths as int, so a larger size would be mangled by the casts below.
    if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    if (ctx == nullptr || gcm_cipher() == nullptr) return false;
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, gcm_cipher(), key.data(), nonce.data(), nullptr) == 1;
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted. It has to go in before the text.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx, ciphertext_out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    // GCM finalisation emits no bytes, so this one-past-the-end pointer is not written through.
    // The tag can be read only after it.
    if (ok) ok = EVP_EncryptFinal_ex(ctx, ciphertext_out + plaintext.size(), &len) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag_out) == 1;
    forget_key(ctx);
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
    // The expected tag must be set before the final call, which does the comparison. The
    // const_cast only satisfies the void pointer parameter.
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, const_cast<std::uint8_t*>(tag.data())) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(ctx, plaintext_out + ciphertext.size(), &len) == 1;
    forget_key(ctx);
    // The update step writes plaintext before the tag has been checked, so a failure clears what
    // the caller could otherwise read. The early returns above leave the buffer untouched.
    if (!ok && !ciphertext.empty()) sodium_memzero(plaintext_out, ciphertext.size());
    return ok;
}

}  // namespace velkor::crypto
