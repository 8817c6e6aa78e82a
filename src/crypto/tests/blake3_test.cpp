#include "crypto/blake3.hpp"
#include "crypto/primitives.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <unistd.h>

namespace velkor::crypto {
namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

struct Vector {
    std::size_t len;
    const char* hash_prefix;  // the first 64 hex digits of the published extended output
};

// From the BLAKE3 team's published test_vectors.json (input: bytes 0..250 repeating).
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
};

// Every kernel this processor has (16 or 8 chunks side by side, and one at a time) against the
// published vectors and a long input that needs the side-by-side path several times over.
TEST(Blake3, PublishedVectorsWithEveryKernel) {
    const Bytes long_input = pattern(16 * 1024 * 3 + 5);
    std::optional<Blake3Digest> long_digest;
    for (std::size_t lanes : {16u, 8u, 1u}) {
        detail::blake3_limit_lanes(lanes);
        SCOPED_TRACE(detail::blake3_lanes());
        for (const auto& v : kVectors) {
            SCOPED_TRACE(v.len);
            const Bytes input = pattern(v.len);
            const std::string prefix = v.hash_prefix;
            EXPECT_EQ(hex_encode(blake3(input)).substr(0, prefix.size()), prefix);
        }
        const auto d = blake3(long_input);
        if (long_digest) {
            EXPECT_EQ(d, *long_digest);
        }
        long_digest = d;
    }
    detail::blake3_limit_lanes(16);
}

TEST(Blake3, ExtendedOutputOfEmptyInput) {
    std::array<std::uint8_t, 131> out{};
    Blake3Hasher().finalize_xof(out);
    EXPECT_EQ(hex_encode(out),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe0"
              "85b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b4026"
              "31f277ca96f2defdf1078282314e763699a31c5363165421cce14d");
}

TEST(Blake3, IncrementalUpdatesMatchOneShotAtEverySplit) {
    const Bytes input = pattern(5000);
    const auto whole = blake3(input);
    for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 4999u, 5000u}) {
        Blake3Hasher h;
        h.update(ByteView(input.data(), split));
        h.update(ByteView(input.data() + split, input.size() - split));
        EXPECT_EQ(h.finalize(), whole) << split;
    }
    // Byte by byte crosses every block and chunk boundary one step at a time.
    Blake3Hasher h;
    for (std::uint8_t b : input) h.update(ByteView(&b, 1));
    EXPECT_EQ(h.finalize(), whole);
}

// Updates that start off a 256-chunk boundary, land on one, or end one byte past it: the batch of
// the widest kernel takes only aligned whole subtrees, and every split gives the one-shot hash.
TEST(Blake3, IncrementalUpdatesAcrossSubtreeBatches) {
    const Bytes input = pattern(3 * 262144 + 4100);
    for (std::size_t lanes : {16u, 8u, 1u}) {
        detail::blake3_limit_lanes(lanes);
        SCOPED_TRACE(detail::blake3_lanes());
        const auto whole = blake3(input);
        for (std::size_t split : {1u, 16384u, 100000u, 262144u, 262145u, 524288u + 1024u}) {
            Blake3Hasher h;
            h.update(ByteView(input.data(), split));
            h.update(ByteView(input.data() + split, input.size() - split));
            EXPECT_EQ(h.finalize(), whole) << split;
        }
    }
    detail::blake3_limit_lanes(16);
}

// Debian's b3sum over a few sizes that cross chunk and subtree boundaries.
TEST(Blake3, AgreesWithB3sum) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("velkor-b3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(7);
    for (std::size_t n : {0u, 64u, 1024u, 1025u, 8192u, 8193u, 65536u + 17u, 262144u, 262145u, 1048576u + 3u}) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const auto file = dir / "in.bin";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        const std::string cmd = "b3sum --no-names --length 80 " + file.string();
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = {};
        ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
        ::pclose(p);
        std::string expected(buf);
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
        for (std::size_t lanes : {16u, 8u, 1u}) {
            detail::blake3_limit_lanes(lanes);
            std::array<std::uint8_t, 80> out{};
            Blake3Hasher().update(data).finalize_xof(out);
            EXPECT_EQ(hex_encode(out), expected) << n << " bytes, " << detail::blake3_lanes() << " lanes";
        }
        detail::blake3_limit_lanes(16);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::crypto
