/*
 * Checks hkdf_sha256 against fixed vectors and against OpenSSL's HKDF, which is called here
 * directly. The vectors pass through derive, which turns output and error alike into text, so one
 * comparison covers both. length_cases feeds a single-threaded comparison and a threaded one that
 * works out its expected bytes before a thread starts. The last test marks the limits: zero and
 * one past the maximum are refused, the maximum itself is accepted.
 */
#include "util/hkdf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace velkor::util {
namespace {

using Bytes = std::vector<unsigned char>;

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is wider than a byte:
// with a last of 0xff a byte counter would wrap to 0 and the loop would not end.
Bytes range(unsigned first, unsigned last) {
    Bytes out;
    for (unsigned i = first; i <= last; ++i) out.push_back(static_cast<unsigned char>(i));
    return out;
}

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The high half comes first: 0x3c gives digits[3] and digits[12], "3c".
    for (const unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// rfc5869() fills the fields by position, so their order matters. okm is lower-case hex, to
// compare equal with what hex() writes.
struct Vector {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
};

// RFC 5869, appendix A, the three SHA-256 cases (the third without salt and info).
const std::vector<Vector>& rfc5869() {
    static const std::vector<Vector> cases = {
        {"test case 1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"test case 3", Bytes(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    return cases;
}

std::string derive(const Vector& v) {
    // The size of out is the requested length; hkdf_sha256 gets no other.
    Bytes out(v.length);
    const auto derived = hkdf_sha256(v.salt, v.ikm, v.info, out);
    // An error text cannot equal a hex string, so a failed derivation shows up as a mismatch that
    // carries its message.
    return derived ? hex(out) : "error: " + derived.error().message();
}

// Each derivation starts from a clean context: a salted case followed by an unsalted one (whose
// salt is HKDF's zeros, not the salt before it), in every order and on more than one thread.
TEST(Hkdf, Rfc5869VectorsInAnyOrderOnAnyThread) {
    const auto run_all = [](std::vector<std::string>& failures) {
        // Index 2 is the unsalted case. It runs after each salted one (0 then 2, 1 then 2) and
        // before each (2 then 1, 2 then 0), and 0 also follows itself.
        for (const std::size_t i : {0, 2, 1, 2, 0, 0, 2}) {
            const auto& v = rfc5869()[i];
            if (const auto got = derive(v); got != v.okm) failures.push_back(std::string(v.name) + ": " + got);
        }
    };
    std::vector<std::string> here, there;
    run_all(here);
    // The second thread has its own list, and is joined before the third pass, so no lock is
    // needed.
    std::thread other([&] { run_all(there); });
    other.join();
    run_all(here);
    // front() is evaluated only when the check fails, that is when the list has an element.
    EXPECT_TRUE(here.empty()) << here.front();
    EXPECT_TRUE(there.empty()) << there.front();
}

// OpenSSL's own HKDF, as the reference for the cases the RFC leaves out.
Bytes openssl_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // OSSL_PARAM wants a non-const pointer even for input, hence the cast.
    auto ptr = [](const Bytes& b) { return const_cast<unsigned char*>(b.empty() ? nullptr : b.data()); };
    std::vector<OSSL_PARAM> params{OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
                                   OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size())};
    if (!salt.empty()) params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()));
    // OpenSSL finds the end of the array by this marker, not by a count, so it must come last.
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(length);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // Empty output stands for failure, which works because no case asks for length 0.
    return ok ? out : Bytes{};
}

struct LengthCase {
    Bytes salt, ikm, info;
    std::size_t length;
};

// Every length around a block edge and the longest, with and without salt and info.
std::vector<LengthCase> length_cases() {
    // SHA-256 yields 32 bytes a block, so 31, 32 and 33 surround the first edge. Seven lengths
    // with four salt and info combinations make 28 cases, and the one added after the loop makes
    // 29.
    std::vector<LengthCase> cases;
    for (const std::size_t length : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                     std::size_t{64}, std::size_t{65}, kHkdfSha256MaxLength})
        for (const bool salted : {true, false})
            for (const bool with_info : {true, false})
                cases.push_back({salted ? range(0x20, 0x3f) : Bytes{}, range(0x40, 0x5f),
                                 with_info ? range(0x60, 0x7e) : Bytes{}, length});
    cases.push_back({range(0x00, 0x63), range(0x01, 0x99), range(0x02, 0xc7), 100});  // inputs over a block
    return cases;
}

TEST(Hkdf, EveryLengthMatchesOpenSslsHkdf) {
    for (const auto& c : length_cases()) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", salt " << c.salt.size() << ", info "
                                        << c.info.size());
        const Bytes expected = openssl_hkdf(c.salt, c.ikm, c.info, c.length);
        // Stops here if the reference itself failed, before its empty result is taken for the
        // expected bytes.
        ASSERT_EQ(expected.size(), c.length);
        Bytes out(c.length);
        ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out).has_value());
        EXPECT_EQ(hex(out), hex(expected));
    }
}

// Threads deriving side by side, each through its own context, all get the same bytes.
TEST(HkdfStress, ConcurrentDerivationsAgree) {
    const auto cases = length_cases();
    std::vector<Bytes> expected;
    for (const auto& c : cases) expected.push_back(openssl_hkdf(c.salt, c.ikm, c.info, c.length));
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // Each thread writes only its own element, and the elements are read after the joins, so plain
    // ints are enough.
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    // Each thread walks the cases from its own starting point.
                    const std::size_t k = (i + static_cast<std::size_t>(t)) % cases.size();
                    Bytes out(cases[k].length);
                    if (!hkdf_sha256(cases[k].salt, cases[k].ikm, cases[k].info, out) || out != expected[k])
                        ++mismatches[static_cast<std::size_t>(t)];
                }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST(Hkdf, RefusesLengthsItCannotGive) {
    for (const std::size_t length : {std::size_t{0}, kHkdfSha256MaxLength + 1}) {
        SCOPED_TRACE(length);
        // The filler is not zero, so zeros found afterwards must have been written by the call.
        // For length 0 the comparison is between two empty vectors.
        Bytes out(length, 0xaa);
        const auto derived = hkdf_sha256({}, Bytes(32, 1), {}, out);
        ASSERT_FALSE(derived.has_value());
        EXPECT_EQ(derived.error().message(), "invalid HKDF output length");
        EXPECT_EQ(out, Bytes(length, 0)) << "out is zeroed on failure";
    }
    Bytes longest(kHkdfSha256MaxLength);
    EXPECT_TRUE(hkdf_sha256({}, Bytes(32, 1), {}, longest).has_value());
}

}  // namespace
}  // namespace velkor::util
