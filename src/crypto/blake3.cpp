#include "crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkor::crypto {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                              0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// Message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
    constexpr std::array<std::uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
    return s;
}();

inline std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void words_from_block(const std::uint8_t* block, std::uint32_t* m) {
    for (std::size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

#define VELKOR_B3_G(a, b, c, d, x, y)           \
    do {                                        \
        v[a] = v[a] + v[b] + (x);               \
        v[d] = std::rotr(v[d] ^ v[a], 16);      \
        v[c] = v[c] + v[d];                     \
        v[b] = std::rotr(v[b] ^ v[c], 12);      \
        v[a] = v[a] + v[b] + (y);               \
        v[d] = std::rotr(v[d] ^ v[a], 8);       \
        v[c] = v[c] + v[d];                     \
        v[b] = std::rotr(v[b] ^ v[c], 7);       \
    } while (0)

inline void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint32_t m[16],
                           std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
    for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];
    v[8] = kIv[0];
    v[9] = kIv[1];
    v[10] = kIv[2];
    v[11] = kIv[3];
    v[12] = static_cast<std::uint32_t>(counter);
    v[13] = static_cast<std::uint32_t>(counter >> 32);
    v[14] = block_len;
    v[15] = flags;
    for (const auto& s : kSchedule) {
        VELKOR_B3_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
        VELKOR_B3_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
        VELKOR_B3_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
        VELKOR_B3_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
        VELKOR_B3_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
        VELKOR_B3_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
        VELKOR_B3_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
        VELKOR_B3_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
}
#undef VELKOR_B3_G

// Compression keeping only the new chaining value (the first eight words).
inline void compress_in_place(std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags) {
    std::uint32_t v[16];
    compress_state(v, cv, m, counter, block_len, flags);
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Hashes one whole 1024-byte chunk straight from the input.
inline void hash_full_chunk(const std::uint8_t* chunk, const std::uint32_t key[8], std::uint64_t counter,
                            std::uint32_t flags, std::uint32_t out[8]) {
    std::memcpy(out, key, 32);
    std::uint32_t m[16];
    for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
        std::uint32_t f = flags;
        if (b == 0) f |= kChunkStart;
        if (b == kChunkLen / kBlockLen - 1) f |= kChunkEnd;
        words_from_block(chunk + b * kBlockLen, m);
        compress_in_place(out, m, counter, kBlockLen, f);
    }
}

}  // namespace

Blake3Hasher::Blake3Hasher() : key_(kIv) {
    chunk_.cv = key_;
    chunk_.flags = flags_;
}

Blake3Hasher::Output Blake3Hasher::chunk_output(const ChunkState& c) {
    Output o{};
    o.input_cv = c.cv;
    std::array<std::uint8_t, 64> block{};
    std::memcpy(block.data(), c.block.data(), c.block_len);
    words_from_block(block.data(), o.block_words.data());
    o.counter = c.chunk_counter;
    o.block_len = c.block_len;
    o.flags = c.flags | (c.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    return o;
}

Blake3Hasher::Output Blake3Hasher::parent_output(const std::uint32_t* left, const std::uint32_t* right,
                                                 const std::array<std::uint32_t, 8>& key, std::uint32_t flags) {
    Output o{};
    o.input_cv = key;
    std::memcpy(o.block_words.data(), left, 32);
    std::memcpy(o.block_words.data() + 8, right, 32);
    o.counter = 0;
    o.block_len = kBlockLen;
    o.flags = kParent | flags;
    return o;
}

void Blake3Hasher::chunk_update(std::span<const std::uint8_t> input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (chunk_.block_len == kBlockLen) {
            std::uint32_t m[16];
            words_from_block(chunk_.block.data(), m);
            const std::uint32_t f = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
            compress_in_place(chunk_.cv.data(), m, chunk_.chunk_counter, kBlockLen, f);
            ++chunk_.blocks_compressed;
            chunk_.block_len = 0;
        }
        const std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, input.size() - pos);
        std::memcpy(chunk_.block.data() + chunk_.block_len, input.data() + pos, take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        pos += take;
    }
}

void Blake3Hasher::push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
    // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        const Output parent = parent_output(cv_stack_[cv_stack_len_].data(), cv.data(), key_, flags_);
        std::array<std::uint32_t, 8> merged = parent.input_cv;
        compress_in_place(merged.data(), parent.block_words.data(), 0, kBlockLen, parent.flags);
        cv = merged;
        total_chunks >>= 1;
    }
    cv_stack_[cv_stack_len_++] = cv;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) {
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    while (n > 0) {
        if (chunk_.len() == kChunkLen) {
            const Output o = chunk_output(chunk_);
            std::array<std::uint32_t, 8> cv = o.input_cv;
            compress_in_place(cv.data(), o.block_words.data(), o.counter, o.block_len, o.flags);
            const std::uint64_t total = chunk_.chunk_counter + 1;
            push_cv(cv, total);
            chunk_ = ChunkState{};
            chunk_.cv = key_;
            chunk_.chunk_counter = total;
            chunk_.flags = flags_;
        }
        // Whole chunks straight from the input while more input follows them (the last chunk
        // must stay buffered: it may be the root).
        if (chunk_.len() == 0) {
            while (n > kChunkLen) {
                std::array<std::uint32_t, 8> cv{};
                hash_full_chunk(p, key_.data(), chunk_.chunk_counter, flags_, cv.data());
                const std::uint64_t total = chunk_.chunk_counter + 1;
                push_cv(cv, total);
                chunk_.chunk_counter = total;
                p += kChunkLen;
                n -= kChunkLen;
            }
        }
        const std::size_t take = std::min(kChunkLen - chunk_.len(), n);
        chunk_update({p, take});
        p += take;
        n -= take;
    }
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view input) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
    Output o = chunk_output(chunk_);
    for (std::size_t i = cv_stack_len_; i > 0; --i) {
        std::array<std::uint32_t, 8> cv = o.input_cv;
        compress_in_place(cv.data(), o.block_words.data(), o.counter, o.block_len, o.flags);
        o = parent_output(cv_stack_[i - 1].data(), cv.data(), key_, flags_);
    }
    std::uint64_t counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::uint32_t v[16];
        compress_state(v, o.input_cv.data(), o.block_words.data(), counter, o.block_len, o.flags | kRoot);
        std::uint8_t block[64];
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint32_t lo = v[i] ^ v[i + 8];
            const std::uint32_t hi = v[i + 8] ^ o.input_cv[i];
            for (std::size_t b = 0; b < 4; ++b) {
                block[4 * i + b] = static_cast<std::uint8_t>(lo >> (8 * b));
                block[32 + 4 * i + b] = static_cast<std::uint8_t>(hi >> (8 * b));
            }
        }
        const std::size_t take = std::min<std::size_t>(64, out.size() - pos);
        std::memcpy(out.data() + pos, block, take);
        pos += take;
        ++counter;
    }
}

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest d{};
    finalize_xof(d);
    return d;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) { return Blake3Hasher().update(input).finalize(); }
Blake3Digest blake3(std::string_view input) { return Blake3Hasher().update(input).finalize(); }

}  // namespace velkor::crypto
