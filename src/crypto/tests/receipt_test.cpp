/*
 * Covers signed receipts from canonical JSON up to key files on disk. A signer turns a payload
 * into its canonical text and signs those bytes with Ed25519, so verification depends on equal
 * values always giving the same text. That is why number layout, escaping and key order are pinned
 * down first. The receipt tests then spoil one part at a time and check which error comes back,
 * and the key file tests cover creation, reloading and refusal of bad content.
 */
#include "crypto/ed25519.hpp"
#include "crypto/jcs.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor::crypto {
namespace {

using nlohmann::json;
using test::arr_from_hex;
using test::from_hex;

// Dereferences the result without a check, so it fits only values that canonicalize accepts.
std::string canon(const json& v) { return *canonicalize(v); }
// Builds a double from its exact bit pattern, so the test does not rest on how a decimal literal
// is rounded.
std::string canon_bits(std::uint64_t bits) { return canon(json(std::bit_cast<double>(bits))); }

// Integers and floating-point values stay distinct: 100 gives 100, while 100.0 keeps its fraction.
// Floating-point values are written in plain decimals from 0.00001 up to below 1e16, and in
// exponent form outside that range. Negative zero keeps its sign. A change to any of these forms
// changes the signed bytes and so invalidates existing receipts.
TEST(CanonicalJson, NumberForms) {
    EXPECT_EQ(canon(json(100.0)), "100.0");
    EXPECT_EQ(canon(json(100)), "100");
    EXPECT_EQ(canon(json(-7)), "-7");
    EXPECT_EQ(canon(json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(canon(json(1.0)), "1.0");
    EXPECT_EQ(canon(json(12.5)), "12.5");
    EXPECT_EQ(canon(json(0.000001)), "1e-6");
    EXPECT_EQ(canon(json(0.00001)), "0.00001");
    EXPECT_EQ(canon(json(1e16)), "1e+16");
    EXPECT_EQ(canon(json(1e15)), "1000000000000000.0");
    EXPECT_EQ(canon(json(1.5e-7)), "1.5e-7");
    EXPECT_EQ(canon(json(0.0)), "0.0");
    EXPECT_EQ(canon(json(-0.0)), "-0.0");
    EXPECT_EQ(canon(json(-2.5)), "-2.5");
}

// The sample values of RFC 8785 appendix B whose canonical form this layout shares with it.
TEST(CanonicalJson, Rfc8785SampleNumbers) {
    // The smallest positive double, where a single digit is enough to read the same value back.
    EXPECT_EQ(canon_bits(0x0000000000000001), "5e-324");
    EXPECT_EQ(canon_bits(0x8000000000000001), "-5e-324");
    EXPECT_EQ(canon_bits(0x7fefffffffffffff), "1.7976931348623157e+308");
    EXPECT_EQ(canon_bits(0xffefffffffffffff), "-1.7976931348623157e+308");
    EXPECT_EQ(canon_bits(0x44b52d02c7e14af5), "9.999999999999997e+22");
    EXPECT_EQ(canon_bits(0x44b52d02c7e14af6), "1e+23");
    EXPECT_EQ(canon_bits(0x44b52d02c7e14af7), "1.0000000000000001e+23");
    EXPECT_EQ(canon_bits(0x444b1ae4d6e2ef50), "1e+21");
    EXPECT_EQ(canon_bits(0x3eb0c6f7a0b5ed8c), "9.999999999999997e-7");
    // Five neighbouring doubles, one bit step apart. Each gets just enough digits to be told from
    // the next, which is why some end after seven decimals and others need eight.
    EXPECT_EQ(canon_bits(0x41b3de4355555553), "333333333.3333332");
    EXPECT_EQ(canon_bits(0x41b3de4355555554), "333333333.33333325");
    EXPECT_EQ(canon_bits(0x41b3de4355555555), "333333333.3333333");
    EXPECT_EQ(canon_bits(0x41b3de4355555556), "333333333.3333334");
    EXPECT_EQ(canon_bits(0x41b3de4355555557), "333333333.33333343");
    EXPECT_EQ(canon_bits(0x43143ff3c1cb0959), "1424953923781206.2");
}

TEST(CanonicalJson, StringsObjectsAndArrays) {
    EXPECT_EQ(canon(json::object()), "{}");
    EXPECT_EQ(canon(json::array()), "[]");
    // Only the quote, the backslash and control characters below 0x20 are escaped, with short
    // forms where JSON has them. The slash, byte 0x7f and non-ASCII text pass through unchanged.
    EXPECT_EQ(canon(json("a\"b\\c/\x7f\u00e9\x01\b\t\n\f\r")), "\"a\\\"b\\\\c/\x7f\u00e9\\u0001\\b\\t\\n\\f\\r\"");
    // Keys come out in code order at every level: B (0x42) before a (0x61), a before the longer
    // ab, and é last. Array elements keep their places.
    const json obj = json::parse(R"({"b":[true,null,{"z":1,"a":2}],"a":"x","ab":1,"\u00e9":0,"B":false})");
    EXPECT_EQ(canon(obj), R"({"B":false,"a":"x","ab":1,"b":[true,null,{"a":2,"z":1}],"é":0})");
    // A key that needs escaping is written like a string value, so the text is valid JSON.
    const json tricky = {{"k\"\x01", 1}};
    const std::string text = canon(tricky);
    EXPECT_EQ(text, "{\"k\\\"\\u0001\":1}");
    EXPECT_EQ(json::parse(text), tricky);
}

TEST(CanonicalJson, NonFiniteNumbersAreRefused) {
    // JSON has no way to write infinity, so the failure is reported instead of text that no parser
    // would read.
    EXPECT_FALSE(canonicalize(json(std::numeric_limits<double>::infinity())).has_value());
}

struct Rfc8032Case {
    const char *seed, *public_key, *message, *signature;
};

constexpr Rfc8032Case kEd25519Cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

// Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, which
// makes an exact comparison possible.
TEST(Receipts, Rfc8032Vectors) {
    for (const auto& c : kEd25519Cases) {
        const auto signer = ReceiptSigner::from_seed(arr_from_hex<32>(c.seed));
        EXPECT_EQ(hex_encode(signer.public_key()), c.public_key);
        EXPECT_EQ(hex_encode(signer.sign_bytes(from_hex(c.message))), c.signature);
    }
}

TEST(Receipts, SignAndVerifyAgainstTheTrustedKey) {
    const auto signer = ReceiptSigner::generate();
    const auto receipt = signer.sign(json::parse(R"({"b":1,"a":[1.5,"x"]})"));
    ASSERT_TRUE(receipt);
    // 32 key bytes encode to 44 characters including one equals sign. The signature uses the
    // unpadded URL form instead, where 64 bytes give 86 characters, so the two fields need
    // different Base64 variants.
    EXPECT_EQ(signer.public_key_b64().size(), 44u);
    EXPECT_EQ(signer.public_key_b64().back(), '=');
    EXPECT_EQ(receipt->signature.signature.size(), 86u);
    EXPECT_EQ(receipt->signature.signature.find('='), std::string::npos);
    EXPECT_TRUE(verify_receipt(*receipt, signer.public_key_b64()));

    // Same value with members in another order still verifies.
    auto reordered = *receipt;
    reordered.payload = json::parse(R"({"a":[1.5,"x"],"b":1})");
    EXPECT_TRUE(verify_receipt(reordered, signer.public_key_b64()));

    auto changed = *receipt;
    // The signature block is left alone, so the failure comes from the canonical text no longer
    // being the one that was signed.
    changed.payload["b"] = 2;
    auto r = verify_receipt(changed, signer.public_key_b64());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "receipt signature verification failed");

    // JSON round trip of the receipt record.
    const SignedReceipt back = json(*receipt).get<SignedReceipt>();
    EXPECT_TRUE(verify_receipt(back, signer.public_key_b64()));
}

// A receipt validly signed by some other key is refused: the caller names the key it trusts.
TEST(Receipts, ValidSignatureByAnUntrustedKeyIsRefused) {
    const auto trusted = ReceiptSigner::generate();
    const auto forger = ReceiptSigner::generate();
    const auto receipt = forger.sign(json{{"amount", 5}});
    ASSERT_TRUE(receipt);
    // Passing under the signer's own key shows that the signature itself is good, so the refusal
    // below is due to the key alone.
    EXPECT_TRUE(verify_receipt(*receipt, forger.public_key_b64()));
    auto r = verify_receipt(*receipt, trusted.public_key_b64());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiptError::Kind::VerificationFailed);
}

TEST(Receipts, MalformedSignatureBlocks) {
    const auto signer = ReceiptSigner::generate();
    // A valid receipt serves as the base, and every case below changes one field in a fresh copy.
    auto receipt = *signer.sign(json{{"a", 1}});
    const auto key = signer.public_key_b64();

    auto bad_alg = receipt;
    bad_alg.signature.alg = "ES256";
    EXPECT_EQ(verify_receipt(bad_alg, key).error().message(),
              "receipt signature is malformed: unsupported alg/crv: ES256/Ed25519");

    auto short_sig = receipt;
    // 63 bytes encode to 84 characters with nothing left over, so the text decodes cleanly and the
    // length check is what refuses it.
    short_sig.signature.signature = base64_encode(Bytes(63, 1), Base64Variant::UrlNoPadding);
    EXPECT_EQ(verify_receipt(short_sig, key).error().message(),
              "receipt signature is malformed: signature is not 64 bytes");

    auto padded = receipt;
    // The signature must be in the unpadded form, so even one added equals sign makes it
    // malformed.
    padded.signature.signature += "=";
    EXPECT_EQ(verify_receipt(padded, key).error().kind, ReceiptError::Kind::SignatureMalformed);

    auto short_key = receipt;
    // The key inside the receipt is reported by its own bad length, not as a mismatch with the
    // trusted key.
    short_key.signature.public_key = base64_encode(Bytes(31, 1));
    EXPECT_EQ(verify_receipt(short_key, key).error().message(),
              "receipt key material is malformed: expected 32 pubkey bytes, found 31");
}

// Gives each test a directory of its own, named after the process and the test so that parallel
// runs do not collide. Setup only removes leftovers and does not create the directory, because one
// test needs the path to be absent; write creates parents as needed.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velkor-receipt-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the loader opens the file. Binary mode keeps the bytes as given.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
};

TEST_F(KeyFile, MissingFileIsCreatedPrivateAndLoadsAgain) {
    // Neither a nor b exists yet, so the call has to create the whole chain of directories as well
    // as the file.
    const auto path = dir_ / "a" / "b" / "receipt.key";
    auto first = ReceiptSigner::load_or_generate(path);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 44 is the padded Base64 length of a 32-byte seed, so nothing follows it, not even a newline.
    EXPECT_EQ(std::filesystem::file_size(path), 44u);
    auto second = ReceiptSigner::load_or_generate(path);
    ASSERT_TRUE(second);
    // Equal public keys show that the second call read the stored seed instead of generating a new
    // one.
    EXPECT_EQ(second->public_key_b64(), first->public_key_b64());
}

TEST_F(KeyFile, ContentRules) {
    const std::string b64 = base64_encode(Bytes(32, 7));
    // Blanks and a newline around the text are tolerated, as a hand-edited file might have them.
    write(dir_ / "ok.key", "  " + b64 + "\n");
    EXPECT_TRUE(ReceiptSigner::load_or_generate(dir_ / "ok.key"));

    // 43 of the 44 characters leave out just the closing equals sign, so the seed bits are
    // complete and only the form is wrong.
    write(dir_ / "unpadded.key", b64.substr(0, 43));
    auto r = ReceiptSigner::load_or_generate(dir_ / "unpadded.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiptError::Kind::KeyMalformed);

    // Valid Base64 of the wrong length, which gets past decoding and fails on the byte count.
    write(dir_ / "short.key", base64_encode(Bytes(16, 7)));
    r = ReceiptSigner::load_or_generate(dir_ / "short.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "receipt key material is malformed: expected 32 seed bytes, found 16");
}

TEST_F(KeyFile, ParentThatIsAFileGivesKeyIo) {
    write(dir_ / "plain", "x");
    // A directory cannot be made below a regular file. The error must be the input/output kind,
    // which tells a caller that the key's content was never judged.
    auto r = ReceiptSigner::load_or_generate(dir_ / "plain" / "receipt.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiptError::Kind::KeyIo);
}

}  // namespace
}  // namespace velkor::crypto
