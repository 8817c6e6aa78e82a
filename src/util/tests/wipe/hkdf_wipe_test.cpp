// What a derivation leaves in OpenSSL's memory. This program routes every OpenSSL allocation
// through hooks that keep a list of the live blocks and look into each block as it is freed, so it
// runs on its own: the hooks must be in place before OpenSSL's first allocation.
#include "util/hkdf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::util {
namespace {

using Bytes = std::vector<unsigned char>;

// Each block carries its size and its place in the list of live blocks ahead of the bytes handed
// out.
struct alignas(std::max_align_t) Header {
    std::size_t size;
    Header* prev;
    Header* next;
};

struct Heap {
    std::mutex mutex;
    Header live{0, &live, &live};
    std::atomic<bool> watching{false};
    std::vector<Bytes> secrets;     // set while no one watches
    std::vector<std::string> found;  // what a freed block still held
};

Heap& heap() {
    static Heap* const h = new Heap;  // outlives every OpenSSL free at exit
    return *h;
}

unsigned char* bytes_of(Header* h) { return reinterpret_cast<unsigned char*>(h + 1); }

// The index of the first secret found in `data`, or -1.
int secret_in(const std::vector<Bytes>& secrets, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < secrets.size(); ++i)
        if (std::search(data, data + size, secrets[i].begin(), secrets[i].end()) != data + size)
            return static_cast<int>(i);
    return -1;
}

void* hook_malloc(std::size_t size, const char*, int) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    Heap& hp = heap();
    const std::lock_guard lock(hp.mutex);
    *h = {size, hp.live.prev, &hp.live};
    hp.live.prev->next = h;
    hp.live.prev = h;
    return bytes_of(h);
}

void hook_free(void* ptr, const char* file, int line) {
    if (ptr == nullptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    Heap& hp = heap();
    {
        const std::lock_guard lock(hp.mutex);
        if (hp.watching.load()) {
            if (const int i = secret_in(hp.secrets, bytes_of(h), h->size); i >= 0)
                hp.found.push_back("secret " + std::to_string(i) + " in a block freed at " +
                                   (file != nullptr ? file : "?") + ":" + std::to_string(line));
        }
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    std::free(h);
}

void* hook_realloc(void* ptr, std::size_t size, const char* file, int line) {
    if (ptr == nullptr) return hook_malloc(size, file, line);
    if (size == 0) {
        hook_free(ptr, file, line);
        return nullptr;
    }
    void* grown = hook_malloc(size, file, line);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, ptr, std::min(size, (static_cast<Header*>(ptr) - 1)->size));
    hook_free(ptr, file, line);
    return grown;
}

const bool hooked = CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1;

// What live blocks hold one of the secrets.
std::vector<std::string> secrets_in_live_blocks() {
    Heap& hp = heap();
    const std::lock_guard lock(hp.mutex);
    std::vector<std::string> out;
    for (Header* h = hp.live.next; h != &hp.live; h = h->next)
        if (const int i = secret_in(hp.secrets, bytes_of(h), h->size); i >= 0)
            out.push_back("secret " + std::to_string(i) + " in a live block of " + std::to_string(h->size) + " bytes");
    return out;
}

Bytes pattern(unsigned char seed, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(seed + i * 37 + (i >> 3) * 11);
    return out;
}

// SHA-256 keeps its state as eight 32-bit words: a hash left in a context reads with each word's
// bytes reversed on a little-endian machine.
Bytes as_state_words(Bytes b) {
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4) std::reverse(b.begin() + static_cast<std::ptrdiff_t>(i),
                                                                   b.begin() + static_cast<std::ptrdiff_t>(i + 4));
    return b;
}

// OpenSSL's own HKDF, run before the watch starts, for the PRK and the blocks.
Bytes openssl_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t length, bool extract_only) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    int mode = extract_only ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    auto ptr = [](const Bytes& b) { return const_cast<unsigned char*>(b.data()); };
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
                                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
                                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
                                 OSSL_PARAM_construct_end()};
    Bytes out(length);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : Bytes{};
}

// A session key's derivation (a 32-byte key as salt) into two blocks, the second one cut short:
// afterwards no OpenSSL block, live or freed on the way, holds the salt, the input key, the PRK
// or either whole block, as bytes or as a hash state.
TEST(HkdfWipe, NoKeyMaterialStaysInOpenSslMemory) {
    ASSERT_TRUE(hooked) << "OpenSSL allocated before the hooks were set";
    const Bytes salt = pattern(0x5a, 32), ikm = pattern(0xc3, 32), info = pattern(0x11, 27);
    const Bytes prk = openssl_hkdf(salt, ikm, info, 32, true);
    const Bytes blocks = openssl_hkdf(salt, ikm, info, 64, false);
    ASSERT_EQ(prk.size(), 32u);
    ASSERT_EQ(blocks.size(), 64u);
    const Bytes t1(blocks.begin(), blocks.begin() + 32), t2(blocks.begin() + 32, blocks.end());
    Heap& hp = heap();
    {
        const std::lock_guard lock(hp.mutex);
        hp.secrets = {salt, ikm, prk, t1, t2, as_state_words(prk), as_state_words(t1), as_state_words(t2)};
        hp.found.clear();
    }
    EXPECT_TRUE(secrets_in_live_blocks().empty());

    hp.watching = true;
    Bytes out(48);
    const auto derived = hkdf_sha256(salt, ikm, info, out);
    hp.watching = false;
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(out, Bytes(blocks.begin(), blocks.begin() + 48));

    std::vector<std::string> found = secrets_in_live_blocks();
    {
        const std::lock_guard lock(hp.mutex);
        found.insert(found.end(), hp.found.begin(), hp.found.end());
        hp.secrets.clear();
    }
    std::string all;
    for (const auto& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << "(0 salt, 1 input key, 2 PRK, 3-4 blocks, 5-7 the same as hash states)\n" << all;
}

}  // namespace
}  // namespace velkor::util
