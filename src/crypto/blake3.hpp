#pragma once
// BLAKE3 (hash mode, extendable output). The project's one implementation: the bridge's
// redaction and the capsules' server environment hash both use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkor::crypto {

inline constexpr std::size_t kBlake3OutLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3Hasher {
public:
    Blake3Hasher();

    Blake3Hasher& update(std::span<const std::uint8_t> input);
    Blake3Hasher& update(std::string_view input);

    // The first 32 output bytes. The hasher stays usable: more input may follow.
    [[nodiscard]] Blake3Digest finalize() const;
    // Any number of output bytes (the extendable output); the first 32 equal finalize().
    void finalize_xof(std::span<std::uint8_t> out) const;

private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv{};
        std::uint64_t chunk_counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;
        std::uint32_t flags = 0;
        [[nodiscard]] std::size_t len() const { return 64u * blocks_compressed + block_len; }
    };
    struct Output {
        std::array<std::uint32_t, 8> input_cv;
        std::array<std::uint32_t, 16> block_words;
        std::uint64_t counter;
        std::uint32_t block_len;
        std::uint32_t flags;
    };

    static Output chunk_output(const ChunkState& c);
    static Output parent_output(const std::uint32_t* left, const std::uint32_t* right,
                                const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
    void chunk_update(std::span<const std::uint8_t> input);
    void push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

    std::array<std::uint32_t, 8> key_;
    std::uint32_t flags_ = 0;
    ChunkState chunk_;
    std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
    std::uint8_t cv_stack_len_ = 0;
};

[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> input);
[[nodiscard]] Blake3Digest blake3(std::string_view input);

}  // namespace velkor::crypto
