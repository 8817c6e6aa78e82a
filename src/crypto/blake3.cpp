/*
 * Computes BLAKE3 hashes incrementally, with output of any length, as a binary tree over 1024-byte
 * chunks. update() turns each finished chunk into an eight-word chaining value, by scalar code or
 * by an AVX2 or AVX-512 kernel chosen at run time, and push_cv() joins these values into subtrees
 * on a stack. The newest chunk stays buffered until more input arrives, because the root
 * compression needs a flag that cannot be added afterwards. finalize_xof() then folds the buffered
 * chunk with the stack, right to left, and expands the root into output bytes. It changes nothing
 * in the hasher, so hashing can go on after it. The kernels and the scalar path must agree bit for
 * bit; the process-wide lane limit changes speed, not digests.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkor::crypto {
namespace {

// The BLAKE3 initial value, the same words as in SHA-256. It serves twice: as the key of the
// unkeyed hash, and with its first four words as the fixed part of each compression state.
constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                              0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// Sixteen blocks of 64 bytes. Chunk boundaries decide the shape of the tree, so changing either
// length changes the digests.
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;
// Chunks of the widest kernel's batch: a whole subtree of 256 KiB.
constexpr std::size_t kBatchChunks = 256;
// The four flags go into the last state word and keep the roles of a compression apart. They are
// single bits because roles combine: the one block of a short message is start, end and root, 1 |
// 2 | 8 = 11.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// Message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
    // Round r takes its order from round r - 1 through this table. For the first word: round 0
    // uses word 0, round 1 uses perm[0] = 2, and round 2 uses s[1][2] = perm[2] = 3. Computing the
    // orders at compile time spares moving the message words between rounds.
    constexpr std::array<std::uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
    return s;
}();

// Builds the word byte by byte, so the result is little-endian on any host and the pointer needs
// no alignment: bytes 01 02 03 04 give 0x04030201.
inline std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly 64 bytes; a shorter last block has to be padded by the caller first, as
// chunk_output() does.
inline void words_from_block(const std::uint8_t* block, std::uint32_t* m) {
    for (std::size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// The quarter round. It works on an array named v in the enclosing scope, mixing the four state
// words a, b, c, d with two message words. Additions wrap modulo 2^32.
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

// Runs the seven rounds and leaves the raw 16-word state in v, without the closing XOR. The
// callers differ there: a chaining value needs only the first half folded with the second, while
// root output also mixes the input chaining value into the second half.
inline void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint32_t m[16],
                           std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
    for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];
    v[8] = kIv[0];
    v[9] = kIv[1];
    v[10] = kIv[2];
    v[11] = kIv[3];
    // The 64-bit counter is split low word first: 2^32 + 5 gives v[12] = 5 and v[13] = 1.
    v[12] = static_cast<std::uint32_t>(counter);
    v[13] = static_cast<std::uint32_t>(counter >> 32);
    v[14] = block_len;
    v[15] = flags;
    for (const auto& s : kSchedule) {
        // The first four steps mix the columns of the 4x4 state, the next four its diagonals, so a
        // change in one column reaches the others within a round. Steps within a group touch
        // disjoint words; the two groups must stay in this order.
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
    // The state is a separate array, so cv can be both input and output: it is copied into v
    // before it is overwritten.
    std::uint32_t v[16];
    compress_state(v, cv, m, counter, block_len, flags);
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Hashes one whole 1024-byte chunk straight from the input.
inline void hash_full_chunk(const std::uint8_t* chunk, const std::uint32_t key[8], std::uint64_t counter,
                            std::uint32_t flags, std::uint32_t out[8]) {
    // out doubles as the running chaining value, starting from the key and updated by each of the
    // 16 blocks. No root flag is set here unless it is in flags, so callers use this for chunks
    // known to have more input after them.
    std::memcpy(out, key, 32);
    std::uint32_t m[16];
    for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
        // The flags are rebuilt for each block, so the start bit of block 0 does not leak into
        // block 1; block 15 gets the end bit.
        std::uint32_t f = flags;
        if (b == 0) f |= kChunkStart;
        if (b == kChunkLen / kBlockLen - 1) f |= kChunkEnd;
        words_from_block(chunk + b * kBlockLen, m);
        compress_in_place(out, m, counter, kBlockLen, f);
    }
}


#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Switches on the vector loops in update(). The compiler test is needed because the kernels rely
// on the target attribute and on __builtin_cpu_supports, which let one binary hold AVX code that
// it runs only where the processor has it.
#define VELKOR_B3_SIMD 1

// Many whole chunks at once, one chunk per vector lane (the chunks lie back to back in the
// input, so each message word of every lane is one gather). Both widths share this body.
#define VELKOR_B3_VG(a, b, c, d, x, y)         \
    do {                                         \
        v[a] = VADD(VADD(v[a], v[b]), x);        \
        v[d] = VROR(VXOR(v[d], v[a]), 16);       \
        v[c] = VADD(v[c], v[d]);                 \
        v[b] = VROR(VXOR(v[b], v[c]), 12);       \
        v[a] = VADD(VADD(v[a], v[b]), y);        \
        v[d] = VROR(VXOR(v[d], v[a]), 8);        \
        v[c] = VADD(v[c], v[d]);                 \
        v[b] = VROR(VXOR(v[b], v[c]), 7);        \
    } while (0)

// The message words of one block of every lane, one gather per word.
#define VELKOR_B3_GATHER_ALL(m, base, vidx)                                  \
    do {                                                                     \
        for (std::size_t w = 0; w < 16; ++w) m[w] = VGATHER((base) + 4 * w, vidx); \
    } while (0)

// One round with the message word order as compile-time indices, so the words stay in registers.
#define VELKOR_B3_VROUND(r)                                                                    \
    do {                                                                                       \
        VELKOR_B3_VG(0, 4, 8, 12, m[kSchedule[r][0]], m[kSchedule[r][1]]);                     \
        VELKOR_B3_VG(1, 5, 9, 13, m[kSchedule[r][2]], m[kSchedule[r][3]]);                     \
        VELKOR_B3_VG(2, 6, 10, 14, m[kSchedule[r][4]], m[kSchedule[r][5]]);                    \
        VELKOR_B3_VG(3, 7, 11, 15, m[kSchedule[r][6]], m[kSchedule[r][7]]);                    \
        VELKOR_B3_VG(0, 5, 10, 15, m[kSchedule[r][8]], m[kSchedule[r][9]]);                    \
        VELKOR_B3_VG(1, 6, 11, 12, m[kSchedule[r][10]], m[kSchedule[r][11]]);                  \
        VELKOR_B3_VG(2, 7, 8, 13, m[kSchedule[r][12]], m[kSchedule[r][13]]);                   \
        VELKOR_B3_VG(3, 4, 9, 14, m[kSchedule[r][14]], m[kSchedule[r][15]]);                   \
    } while (0)

// Body shared by the chunk and parent kernels. It picks up input, key, counter, flags and out by
// name from the enclosing function, and needs VADD, VXOR and VROR defined there. STRIDE is the
// byte distance between lanes, CSTEP the counter step per lane. Each lane's counter is summed in
// 64 bits before the split, so a carry stays right: from 0xFFFFFFFF, lane 1 gets lo 0 and hi 1.
// The vectors hold word i of all lanes, so the results are transposed at the end to give one row
// per lane.
#define VELKOR_B3_MANY(V, SET1, ADD, XOR, ROR, MSGLOAD, LOAD, STORE, LANES, BLOCKS, STRIDE, CSTEP, FSTART, FEND)                                  \
    V cv[8];                                                                                              \
    for (std::size_t i = 0; i < 8; ++i) cv[i] = SET1(static_cast<int>(key[i]));                          \
    alignas(64) std::uint32_t lo[LANES], hi[LANES], idx[LANES];                                           \
    for (std::size_t l = 0; l < LANES; ++l) {                                                             \
        const std::uint64_t c = counter + l * (CSTEP);                                                    \
        lo[l] = static_cast<std::uint32_t>(c);                                                            \
        hi[l] = static_cast<std::uint32_t>(c >> 32);                                                      \
        idx[l] = static_cast<std::uint32_t>(l * (STRIDE));                                                \
    }                                                                                                     \
    const V clo = LOAD(lo), chi = LOAD(hi), vidx = LOAD(idx);                                             \
    for (std::size_t b = 0; b < (BLOCKS); ++b) {                                                          \
        V m[16];                                                                                          \
        MSGLOAD(m, input + b * kBlockLen, vidx);                                                          \
        std::uint32_t f = flags;                                                                          \
        if (b == 0) f |= (FSTART);                                                                        \
        if (b == (BLOCKS) - 1) f |= (FEND);                                                               \
        V v[16];                                                                                          \
        for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];                                                 \
        v[8] = SET1(static_cast<int>(kIv[0]));                                                            \
        v[9] = SET1(static_cast<int>(kIv[1]));                                                            \
        v[10] = SET1(static_cast<int>(kIv[2]));                                                           \
        v[11] = SET1(static_cast<int>(kIv[3]));                                                           \
        v[12] = clo;                                                                                      \
        v[13] = chi;                                                                                      \
        v[14] = SET1(static_cast<int>(kBlockLen));                                                        \
        v[15] = SET1(static_cast<int>(f));                                                                \
        VELKOR_B3_VROUND(0);                                                                              \
        VELKOR_B3_VROUND(1);                                                                              \
        VELKOR_B3_VROUND(2);                                                                              \
        VELKOR_B3_VROUND(3);                                                                              \
        VELKOR_B3_VROUND(4);                                                                              \
        VELKOR_B3_VROUND(5);                                                                              \
        VELKOR_B3_VROUND(6);                                                                              \
        for (std::size_t i = 0; i < 8; ++i) cv[i] = XOR(v[i], v[i + 8]);                                  \
    }                                                                                                     \
    alignas(64) std::uint32_t lanes[8][LANES];                                                            \
    for (std::size_t i = 0; i < 8; ++i) STORE(lanes[i], cv[i]);                                           \
    for (std::size_t l = 0; l < LANES; ++l)                                                               \
        for (std::size_t i = 0; i < 8; ++i) out[l][i] = lanes[i][l];

// GCC 12 reports its own _mm512_undefined_epi32 (used inside the ror and gather intrinsics) as
// uninitialised; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The 16 message words of one block of 16 inputs `stride` bytes apart (chunks, or the two chaining
// values of parents), one input per lane: sixteen row loads and a 16x16 transpose (32-bit, then 64-bit interleaves, then two 128-bit lane shuffles).
__attribute__((target("avx512f"))) inline void load_transposed16(__m512i m[16], const std::uint8_t* base,
                                                                    std::size_t stride) {
    // r holds one row per input, t and u the two interleave stages. The aim is that m[w] holds
    // word w of all 16 inputs, with input l in lane l.
    __m512i r[16], t[16], u[16];
    for (std::size_t l = 0; l < 16; ++l) {
        // Sixteen streams 1 KiB apart are more than the hardware prefetcher follows well: ask for
        // each lane's block four blocks ahead.
        _mm_prefetch(reinterpret_cast<const char*>(base + l * stride + 4 * kBlockLen), _MM_HINT_T0);
        // An unaligned load, because the caller's input may start at any address.
        r[l] = _mm512_loadu_si512(base + l * stride);
    }
    // Pairs neighbouring rows within each 128-bit part. In the first part, rows 0 and 1 give t[0]
    // = r0w0 r1w0 r0w1 r1w1, and t[1] the same for words 2 and 3.
    for (std::size_t i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // Joins pairs into groups of four rows. Afterwards part j of u[4g + k] holds word 4j + k of
    // rows 4g to 4g + 3, so each 128-bit part is already a finished quarter of some m.
    for (std::size_t g = 0; g < 4; ++g) {
        u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    // Collects the finished quarters. For k = 0, x0 and x1 take the low and high parts of rows 0
    // to 7, x2 and x3 those of rows 8 to 15; part 0 of all four groups then makes m[0], part 1
    // m[4], part 2 m[8] and part 3 m[12].
    for (std::size_t k = 0; k < 4; ++k) {
        const __m512i x0 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i x1 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512i x2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i x3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
        m[k] = _mm512_shuffle_i32x4(x0, x2, _MM_SHUFFLE(2, 0, 2, 0));
        m[k + 4] = _mm512_shuffle_i32x4(x0, x2, _MM_SHUFFLE(3, 1, 3, 1));
        m[k + 8] = _mm512_shuffle_i32x4(x1, x3, _MM_SHUFFLE(2, 0, 2, 0));
        m[k + 12] = _mm512_shuffle_i32x4(x1, x3, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

// Hashes 16 consecutive chunks, chunk l with counter + l, and writes 16 rows to out. It reads 16
// KiB from input, and the processor must support AVX-512F, which simd_lanes() checks for the
// callers.
__attribute__((target("avx512f"))) void hash16_chunks(const std::uint8_t* input, const std::uint32_t key[8],
                                                      std::uint64_t counter, std::uint32_t flags,
                                                      std::uint32_t out[][8]) {
// The aligned forms are right here because the macro applies them to its own arrays, which are
// aligned to 64 bytes, and not to input or out.
#define V512_LOAD(p) _mm512_load_si512(p)
#define V512_STORE(p, x) _mm512_store_si512(p, x)
#define V512_GATHER(base, vi) _mm512_i32gather_epi32(vi, base, 1)
#define V512_ROR(x, n) _mm512_ror_epi32(x, n)
#define VADD _mm512_add_epi32
#define VXOR _mm512_xor_si512
#define VROR V512_ROR
// Row loads and a transpose replace the per-word gathers, so the index vector is not needed; the
// cast to void keeps it from being reported as unused.
#define V512_MSGLOAD(m, base, vi) ((void)(vi), load_transposed16(m, base, kChunkLen))
    VELKOR_B3_MANY(__m512i, _mm512_set1_epi32, _mm512_add_epi32, _mm512_xor_si512, V512_ROR, V512_MSGLOAD, V512_LOAD,
                   V512_STORE, 16, kChunkLen / kBlockLen, kChunkLen, 1, kChunkStart, kChunkEnd)
#undef V512_LOAD
#undef V512_STORE
#undef V512_GATHER
#undef V512_MSGLOAD
#undef V512_ROR
#undef VADD
#undef VXOR
#undef VROR
}

// Sixteen parent nodes at once: parent i joins the chaining values 2i and 2i + 1 of `cvs`, so
// each parent's 64-byte block is one contiguous run (rows 64 bytes apart). Reads 32 values.
__attribute__((target("avx512f"))) void parents16(const std::uint32_t cvs[][8], const std::uint32_t key[8],
                                                  std::uint32_t flags, std::uint32_t out[][8]) {
    // The value words are read as message bytes without conversion. This works because x86 is
    // little-endian, so their memory layout equals the serialised form.
    const auto* input = reinterpret_cast<const std::uint8_t*>(&cvs[0][0]);
    // Named for the macro, which reads it. Parents use counter 0, and with a CSTEP of 0 this holds
    // in all lanes.
    const std::uint64_t counter = 0;
#define V512_LOAD(p) _mm512_load_si512(p)
#define V512_STORE(p, x) _mm512_store_si512(p, x)
#define V512_ROR(x, n) _mm512_ror_epi32(x, n)
#define VADD _mm512_add_epi32
#define VXOR _mm512_xor_si512
#define VROR V512_ROR
#define V512_MSGLOAD(m, base, vi) ((void)(vi), load_transposed16(m, base, kBlockLen))
    // With one block per parent, block 0 is both first and last, so passing kParent as the start
    // flag and 0 as the end flag sets the parent bit exactly once.
    VELKOR_B3_MANY(__m512i, _mm512_set1_epi32, _mm512_add_epi32, _mm512_xor_si512, V512_ROR, V512_MSGLOAD, V512_LOAD,
                   V512_STORE, 16, 1, kBlockLen, 0, kParent, 0)
#undef V512_LOAD
#undef V512_STORE
#undef V512_MSGLOAD
#undef V512_ROR
#undef VADD
#undef VXOR
#undef VROR
}

// The AVX2 counterpart of hash16_chunks() for eight chunks, reading 8 KiB and writing eight rows.
// The gather takes byte offsets of l * 1024 for lane l, so it needs no alignment of input.
__attribute__((target("avx2"))) void hash8_chunks(const std::uint8_t* input, const std::uint32_t key[8],
                                                  std::uint64_t counter, std::uint32_t flags, std::uint32_t out[][8]) {
#define V256_LOAD(p) _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
#define V256_STORE(p, x) _mm256_store_si256(reinterpret_cast<__m256i*>(p), x)
#define V256_GATHER(base, vi) _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), vi, 1)
// AVX2 has no 32-bit rotate, so two shifts are combined: a rotation by 7 is a right shift by 7
// or-ed with a left shift by 25.
#define V256_ROR(x, n) _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - (n)))
#define VADD _mm256_add_epi32
#define VXOR _mm256_xor_si256
#define VROR V256_ROR
#define VGATHER V256_GATHER
    VELKOR_B3_MANY(__m256i, _mm256_set1_epi32, _mm256_add_epi32, _mm256_xor_si256, V256_ROR, VELKOR_B3_GATHER_ALL, V256_LOAD,
                   V256_STORE, 8, kChunkLen / kBlockLen, kChunkLen, 1, kChunkStart, kChunkEnd)
#undef V256_LOAD
#undef V256_STORE
#undef V256_GATHER
#undef VGATHER
#undef V256_ROR
#undef VADD
#undef VXOR
#undef VROR
}
// Eight parent nodes at once: parent i joins the chaining values 2i and 2i + 1 of `cvs`, which
// lie back to back, so each parent's 64-byte block is one contiguous run.
__attribute__((target("avx2"))) void parents8(const std::uint32_t cvs[][8], const std::uint32_t key[8],
                                              std::uint32_t flags, std::uint32_t out[][8]) {
    // Sixteen values are read whatever the caller uses, so cvs must have 16 rows even when fewer
    // than eight parents are wanted.
    const auto* input = reinterpret_cast<const std::uint8_t*>(&cvs[0][0]);
    const std::uint64_t counter = 0;
#define V256_LOAD(p) _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
#define V256_STORE(p, x) _mm256_store_si256(reinterpret_cast<__m256i*>(p), x)
#define V256_GATHER(base, vi) _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), vi, 1)
#define V256_ROR(x, n) _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - (n)))
#define VADD _mm256_add_epi32
#define VXOR _mm256_xor_si256
#define VROR V256_ROR
#define VGATHER V256_GATHER
    // The stride is 64 bytes, two chaining values, so lane l finds the left child in words 0 to 7
    // and the right child in words 8 to 15.
    VELKOR_B3_MANY(__m256i, _mm256_set1_epi32, _mm256_add_epi32, _mm256_xor_si256, V256_ROR, VELKOR_B3_GATHER_ALL, V256_LOAD,
                   V256_STORE, 8, 1, kBlockLen, 0, kParent, 0)
#undef V256_LOAD
#undef V256_STORE
#undef V256_GATHER
#undef VGATHER
#undef V256_ROR
#undef VADD
#undef VXOR
#undef VROR
}
#pragma GCC diagnostic pop
#undef VELKOR_B3_MANY
#undef VELKOR_B3_VG
#undef VELKOR_B3_VROUND
#undef VELKOR_B3_GATHER_ALL

// Shared by all hashers of the process; 16 allows the widest kernel. Relaxed access is enough
// because no other data depends on it and a hasher may change width between calls without changing
// its digest.
std::atomic<std::size_t> lane_limit{16};

// Lanes of the widest kernel this processor runs (1: none), within the limit.
std::size_t simd_lanes() {
    // The processor is asked once, at the first call, while the limit is read anew each time.
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const std::size_t limit = lane_limit.load(std::memory_order_relaxed);
    // The limit is a ceiling, not a lane count: 16 or more allows AVX-512, 8 to 15 at most AVX2,
    // and less than 8 means scalar code.
    if (avx512 && limit >= 16) return 16;
    if (avx2 && limit >= 8) return 8;
    return 1;
}
#else
// Without vector kernels the limit can still be stored, but has no effect on the lane count.
std::atomic<std::size_t> lane_limit{1};
std::size_t simd_lanes() { return 1; }
#endif

}  // namespace

// Each chunk starts from the key and not from its predecessor's result, which is what lets chunks
// be hashed side by side.
Blake3Hasher::Blake3Hasher() : key_(kIv) {
    chunk_.cv = key_;
    chunk_.flags = flags_;
}

// Gathers the inputs of the chunk's last compression without running it. The caller decides
// whether it becomes an ordinary chaining value or, with kRoot added, output.
Blake3Hasher::Output Blake3Hasher::chunk_output(const ChunkState& c) {
    Output o{};
    o.input_cv = c.cv;
    // The unused tail of the block is zero. The real length goes into the compression as well, so
    // a message and the same message with a zero byte appended still differ.
    std::array<std::uint8_t, 64> block{};
    std::memcpy(block.data(), c.block.data(), c.block_len);
    words_from_block(block.data(), o.block_words.data());
    o.counter = c.chunk_counter;
    o.block_len = c.block_len;
    // When no block has been compressed yet, the last block is also the first and takes both
    // flags.
    o.flags = c.flags | (c.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    return o;
}

// Describes a parent compression, again without running it. left and right are eight words each,
// and left must cover the earlier input: swapping them gives another hash. The chaining input is
// the key; the children enter only as the message.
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

// Adds bytes to the current chunk. The caller must not pass more than the chunk has room for,
// since nothing here moves to the next one.
void Blake3Hasher::chunk_update(std::span<const std::uint8_t> input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        // A full block is compressed only when another byte follows, because the chunk's last
        // block needs the end flag from chunk_output(). After 64 bytes nothing is compressed yet;
        // byte 65 triggers it. A full chunk therefore has 15 blocks compressed and one waiting.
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

// Files the value of a finished subtree. total_chunks counts subtrees of that size so far,
// including this one, and must not be 0, or the loop would find no set bit to stop at. Afterwards
// the stack has one entry per set bit of the count. For 3 (binary 11) nothing merges and two
// entries remain; for 4 (binary 100) the new value joins the third chunk, then the pair before it,
// leaving one.
void Blake3Hasher::push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
    // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
    while ((total_chunks & 1) == 0) {
        // The popped entry covers earlier input, so it is the left child and the new value the
        // right one.
        --cv_stack_len_;
        const Output parent = parent_output(cv_stack_[cv_stack_len_].data(), cv.data(), key_, flags_);
        std::array<std::uint32_t, 8> merged = parent.input_cv;
        compress_in_place(merged.data(), parent.block_words.data(), 0, kBlockLen, parent.flags);
        cv = merged;
        total_chunks >>= 1;
    }
    cv_stack_[cv_stack_len_++] = cv;
}

// Takes input in pieces of any size; how it is split does not affect the digest. Input is hashed
// directly from the caller's memory where whole chunks allow it, and the rest is copied into the
// chunk buffer.
Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) {
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    while (n > 0) {
        // The buffered chunk is full and n > 0 proves that more input follows, so it cannot be the
        // root and may be finished as an ordinary chunk.
        if (chunk_.len() == kChunkLen) {
            const Output o = chunk_output(chunk_);
            std::array<std::uint32_t, 8> cv = o.input_cv;
            compress_in_place(cv.data(), o.block_words.data(), o.counter, o.block_len, o.flags);
            const std::uint64_t total = chunk_.chunk_counter + 1;
            push_cv(cv, total);
            // The counter must carry on at total: it is both the next chunk's position in the hash
            // and the basis of the merge count.
            chunk_ = ChunkState{};
            chunk_.cv = key_;
            chunk_.chunk_counter = total;
            chunk_.flags = flags_;
        }
        // Whole chunks straight from the input while more input follows them (the last chunk
        // must stay buffered: it may be the root).
        if (chunk_.len() == 0) {
#ifdef VELKOR_B3_SIMD
            // Read once per pass, so a limit changed by another thread cannot switch kernels in
            // the middle of the loops below.
            const std::size_t lanes = simd_lanes();
            // With the 16-chunk kernel, aligned runs of 256 chunks are hashed as one subtree whose
            // parents are joined sixteen at a time: joining each 16-chunk group alone wastes
            // most lanes of its upper levels.
            while (lanes == 16 && chunk_.chunk_counter % kBatchChunks == 0 && n > kBatchChunks * kChunkLen) {
                // These take 8 KiB and 4 KiB of stack: 256 chunk values, and the at most 128
                // parents of one level.
                alignas(64) std::uint32_t cvs[kBatchChunks][8] = {};
                alignas(64) std::uint32_t level[kBatchChunks / 2][8] = {};
                for (std::size_t g = 0; g < kBatchChunks; g += 16)
                    hash16_chunks(p + g * kChunkLen, key_.data(), chunk_.chunk_counter + g, flags_, cvs + g);
                // Eight passes, 256 values to 128 and so on down to 1. Each level is copied back
                // to the front of cvs, so the next one finds its children packed together.
                for (std::size_t count = kBatchChunks; count > 1; count /= 2) {
                    // A level of fewer than 16 parents reads values past `count`: unused lanes.
                    for (std::size_t i = 0; i < count / 2; i += 16) parents16(cvs + 2 * i, key_.data(), flags_, level + i);
                    std::memcpy(cvs, level, count / 2 * 32);
                }
                std::array<std::uint32_t, 8> root{};
                std::memcpy(root.data(), cvs[0], 32);
                chunk_.chunk_counter += kBatchChunks;
                // The root stands for 256 chunks, so the count is passed in units of 256. After
                // 512 chunks it is 2, and push_cv() joins the two batches once.
                push_cv(root, chunk_.chunk_counter / kBatchChunks);
                p += kBatchChunks * kChunkLen;
                n -= kBatchChunks * kChunkLen;
            }
            // The comparison is strict so that at least one byte remains. With 16 lanes, exactly
            // 16384 bytes are left to the scalar loop, which hashes 15 chunks and leaves the last
            // for the buffer.
            while (lanes > 1 && n > lanes * kChunkLen) {
                // Sixteen rows even for eight lanes, because parents8() reads that many.
                alignas(32) std::uint32_t cvs[16][8] = {};
                if (lanes == 16)
                    hash16_chunks(p, key_.data(), chunk_.chunk_counter, flags_, cvs);
                else
                    hash8_chunks(p, key_.data(), chunk_.chunk_counter, flags_, cvs);
                // A group forms one subtree only when it starts at a multiple of its size. With 8
                // lanes, chunks 8 to 15 do; chunks 5 to 12 span two subtrees and have to be filed
                // one by one.
                if (chunk_.chunk_counter % lanes == 0) {
                    // A whole aligned subtree: join it level by level, eight parents at a time,
                    // and file its root as one entry (the stack holds only larger subtrees).
                    alignas(32) std::uint32_t level[16][8] = {};
                    // Sixteen lanes take four passes and eight lanes three. Once count is below
                    // 16, parents8() also computes parents from leftover rows; the copy keeps just
                    // the first count / 2.
                    for (std::size_t count = lanes; count > 1; count /= 2) {
                        parents8(cvs, key_.data(), flags_, level);
                        std::memcpy(cvs, level, count / 2 * 32);
                    }
                    std::array<std::uint32_t, 8> root{};
                    std::memcpy(root.data(), cvs[0], 32);
                    chunk_.chunk_counter += lanes;
                    // Counted in subtrees of this width, for the same reason as in the larger
                    // batch.
                    push_cv(root, chunk_.chunk_counter / lanes);
                    p += lanes * kChunkLen;
                    n -= lanes * kChunkLen;
                    continue;
                }
                // The values go in from left to right with the count raised each time, since
                // push_cv() derives its merges from that count.
                for (std::size_t l = 0; l < lanes; ++l) {
                    std::array<std::uint32_t, 8> cv{};
                    std::memcpy(cv.data(), cvs[l], 32);
                    const std::uint64_t total = chunk_.chunk_counter + 1;
                    push_cv(cv, total);
                    chunk_.chunk_counter = total;
                }
                p += lanes * kChunkLen;
                n -= lanes * kChunkLen;
            }
#endif
            // Handles what is left below a full vector group, or all whole chunks when there is no
            // kernel. It too stops with 1 to 1024 bytes remaining, so the possible last chunk goes
            // to the buffer.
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
        // Tops up a partly filled chunk or buffers the tail. If input remains, the chunk is now
        // full and the next pass finishes it before returning to the direct loops.
        const std::size_t take = std::min(kChunkLen - chunk_.len(), n);
        chunk_update({p, take});
        p += take;
        n -= take;
    }
    return *this;
}

// Hashes the bytes of the text as they are, without a terminator or its length.
Blake3Hasher& Blake3Hasher::update(std::string_view input) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Works on copies, so it can be called repeatedly and between updates. With no input at all it
// still hashes one chunk, whose only block has length 0.
void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
    Output o = chunk_output(chunk_);
    // Folds the right edge of the tree, from the smallest subtree on the stack to the largest.
    // With three chunks the stack holds the pair 0-1 and chunk 2 is buffered, so one step makes
    // the root. The last node stays uncompressed in o, because it still needs kRoot; with an empty
    // stack that node is the chunk itself.
    for (std::size_t i = cv_stack_len_; i > 0; --i) {
        std::array<std::uint32_t, 8> cv = o.input_cv;
        compress_in_place(cv.data(), o.block_words.data(), o.counter, o.block_len, o.flags);
        o = parent_output(cv_stack_[i - 1].data(), cv.data(), key_, flags_);
    }
    // Numbers the 64-byte output blocks and replaces the node's own counter. The root is
    // compressed again for each block, so a shorter output is a prefix of a longer one. For 100
    // bytes two blocks are made, and 36 bytes of the second are used; an empty span gets nothing.
    std::uint64_t counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::uint32_t v[16];
        compress_state(v, o.input_cv.data(), o.block_words.data(), counter, o.block_len, o.flags | kRoot);
        std::uint8_t block[64];
        for (std::size_t i = 0; i < 8; ++i) {
            // The first half equals the chaining value this compression would give; the second
            // half mixes in the input chaining value and exists only for root output.
            const std::uint32_t lo = v[i] ^ v[i + 8];
            const std::uint32_t hi = v[i + 8] ^ o.input_cv[i];
            for (std::size_t b = 0; b < 4; ++b) {
                // Words are written low byte first, matching load32().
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

// The digest is simply the start of the extended output, as long as the digest type.
Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest d{};
    finalize_xof(d);
    return d;
}

// Affects all hashers from their next read of the limit. A value above what the processor supports
// does not enable a wider kernel.
void detail::blake3_limit_lanes(std::size_t lanes) { lane_limit.store(lanes, std::memory_order_relaxed); }
// Reports the width in effect now, after both the processor check and the limit.
std::size_t detail::blake3_lanes() { return simd_lanes(); }

// One-shot form; the temporary hasher lives until the end of the expression, so the reference
// returned by update() is still valid for finalize().
Blake3Digest blake3(std::span<const std::uint8_t> input) { return Blake3Hasher().update(input).finalize(); }
Blake3Digest blake3(std::string_view input) { return Blake3Hasher().update(input).finalize(); }

}  // namespace velkor::crypto
