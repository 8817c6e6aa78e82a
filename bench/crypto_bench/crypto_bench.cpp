// crypto_bench [capsules] [blake3-megabytes]
// Prints the BLAKE3 line (when b3sum is installed) and then, last, the capsule line.
#include "crypto/blake3.hpp"
#include "crypto/env_hash.hpp"
#include "crypto/nonce_tracker.hpp"
#include "crypto/primitives.hpp"
#include "crypto/v2_wire.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace velkor::crypto;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bare AES-256-GCM: one reused context, the cipher fetched once, key and nonce set per message.
struct BareGcm {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The struct owns both handles, so one object serves a whole benchmark loop and releases them
    // at its end.
    ~BareGcm() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Writes as many bytes to out as in holds, so out must already be that large. The 16-byte tag
    // is returned separately through tag.
    void seal(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& in, Bytes& out, std::uint8_t* tag) {
        int len = 0;
        // Passing cipher, key and nonce again restarts the context, which lets seal and open take
        // turns on the same one.
        EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        // The tag exists only once the final call has finished the message, so it is read after
        // it.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    bool open(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& in, Bytes& out, std::uint8_t* tag) {
        int len = 0;
        EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr);
        EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        // The expected tag must be set before the final call, which compares it and returns 1 only
        // on a match. The decrypted bytes are already in out by then, so they count only if this
        // method returns true.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        return EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    }
};

double bench_capsules(std::size_t n, const Bytes& payload) {
    const Bytes master(32, 0x42);
    const Bytes material(32, 0x17);
    const auto env = compute_env_hash(as_bytes("bench environment"));
    // Sized one above the n nonces that the loop passes through it.
    NonceTracker tracker(n + 1);
    std::size_t opened = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        auto nonce = generate_nonce();
        auto c = encrypt_capsule_v2_wire(master, material, "bench-profile", env, nonce, i, 3, 7, payload);
        // A failed seal or open aborts the run, so an early error return can't be timed as fast
        // work.
        if (!c) std::abort();
        auto p = decrypt_capsule_v2_wire(master, material, env, *c, tracker, 3600);
        if (!p || p->size() != payload.size()) std::abort();
        ++opened;
    }
    const double s = seconds_since(t0);
    if (opened != n) std::abort();
    return s;
}

double bench_bare(std::size_t n, const Bytes& payload) {
    BareGcm gcm;
    const Bytes key(32, 0x42);
    Bytes ct(payload.size() + 16), back(payload.size() + 16);
    std::uint8_t tag[16];
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // The nonce is drawn inside the timed loop, as in bench_capsules, so its cost is part of
        // both times.
        auto nonce = generate_nonce();
        gcm.seal(key.data(), nonce.data(), payload, ct, tag);
        // open takes the message length from the vector's size, so the 16 spare bytes must be cut
        // off first: 16,384 instead of 16,400 for the payload used here. The full size is restored
        // after opening.
        ct.resize(payload.size());
        if (!gcm.open(key.data(), nonce.data(), ct, back, tag)) std::abort();
        ct.resize(payload.size() + 16);
    }
    return seconds_since(t0);
}

// Our BLAKE3 over the buffer against b3sum on one thread over the same bytes in a file.
void bench_blake3(std::size_t megabytes) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
        std::puts("blake3: b3sum not installed, skipped");
        return;
    }
    Bytes data(megabytes << 20);
    // Multiplies first, then shifts, and keeps the low byte: byte 0 is 0 and byte 1 is 187.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const auto file = std::filesystem::temp_directory_path() / fmt::format("velkor-b3-bench-{}", ::getpid());
    // The stream is a temporary that closes at the end of this statement, so the file is fully
    // written before b3sum reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    const std::string cmd = fmt::format("b3sum --num-threads 1 --no-names {} > /dev/null", file.string());
    (void)std::system(cmd.c_str());  // warm the page cache
    auto t0 = Clock::now();
    // This time also covers starting the shell and b3sum and reading the file, while ours hashes
    // bytes already in memory.
    if (std::system(cmd.c_str()) != 0) std::abort();
    const double reference = seconds_since(t0);
    t0 = Clock::now();
    const auto digest = blake3(data);
    const double ours = seconds_since(t0);
    std::filesystem::remove(file);
    // Printing the first 16 hex digits, 8 bytes of the digest, also keeps the hash result in use.
    fmt::print("blake3 {} MiB: ours {:.3f} s, b3sum {:.3f} s ({})\n", megabytes, ours, reference,
               hex_encode(digest).substr(0, 16));
    fmt::print("blake3 ratio={:.2f}\n", ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    bench_blake3(mb);
    // Every capsule and bare run uses this one 16 KiB payload, so the two times cover equal
    // amounts of data.
    Bytes payload(16384);
    random_bytes(payload);
    (void)bench_capsules(n / 20 + 1, payload);  // warm-up
    (void)bench_bare(n / 20 + 1, payload);
    // The timed runs follow warm-ups of n / 20 + 1 messages, 5,001 for the default count. The
    // added one leaves a warm-up even when n is below 20.
    const double bare = bench_bare(n, payload);
    const double ours = bench_capsules(n, payload);
    fmt::print("{} capsules of 16 KiB sealed and opened: ours {:.3f} s, bare AES-256-GCM {:.3f} s\n", n, ours, bare);
    fmt::print("capsule_v2 ratio={:.2f}\n", ours / bare);
    return 0;
}
