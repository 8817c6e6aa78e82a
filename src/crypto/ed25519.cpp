/*
 * Signs JSON values with Ed25519 and checks the resulting receipts, using a key pair derived from
 * a 32-byte seed that can be kept in a file. Signing and verification each build the canonical
 * text of the payload, so the signature covers the value and not the layout it arrived in. Loading
 * and generating a key both end in from_seed, which fills the secret and public halves together.
 * Failures of these steps come back as a ReceiptError with a kind and an optional detail.
 */
#include "crypto/ed25519.hpp"

#include "crypto/jcs.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor::crypto {

std::string ReceiptError::message() const {
    switch (kind) {
        case Kind::Canonicalization: return "receipt canonicalization failed: " + detail;
        case Kind::KeyIo: return "receipt key I/O failed: " + detail;
        case Kind::KeyMalformed: return "receipt key material is malformed: " + detail;
        case Kind::SignatureMalformed: return "receipt signature is malformed: " + detail;
        case Kind::VerificationFailed: return "receipt signature verification failed";
    }
    return "receipt error";
}

void to_json(nlohmann::json& j, const ReceiptSignature& s) {
    j = nlohmann::json{{"alg", s.alg}, {"crv", s.crv}, {"public_key", s.public_key}, {"signature", s.signature}};
}
// A missing member or one that is not a string makes nlohmann throw, so a malformed receipt shows
// up here as an exception and not as a ReceiptError. Additional members are ignored.
void from_json(const nlohmann::json& j, ReceiptSignature& s) {
    j.at("alg").get_to(s.alg);
    j.at("crv").get_to(s.crv);
    j.at("public_key").get_to(s.public_key);
    j.at("signature").get_to(s.signature);
}
void to_json(nlohmann::json& j, const SignedReceipt& r) {
    j = nlohmann::json{{"payload", r.payload}, {"signature", r.signature}};
}
void from_json(const nlohmann::json& j, SignedReceipt& r) {
    // The payload may be any JSON value, even null, but the member itself must be present.
    r.payload = j.at("payload");
    j.at("signature").get_to(r.signature);
}

namespace {
std::unexpected<ReceiptError> err(ReceiptError::Kind k, std::string detail = {}) {
    return std::unexpected(ReceiptError{k, std::move(detail)});
}
}  // namespace

// Declaring the copy operations and the destructor leaves the class without moves, so passing a
// signer on may copy the key. Each copy holds its own bytes and wipes them when destroyed.
ReceiptSigner::ReceiptSigner(const ReceiptSigner&) = default;
ReceiptSigner& ReceiptSigner::operator=(const ReceiptSigner&) = default;
ReceiptSigner::~ReceiptSigner() { wipe(secret_); }

// The same seed always gives the same key pair, which is why the key file needs to hold the seed
// alone.
ReceiptSigner ReceiptSigner::from_seed(const std::array<std::uint8_t, 32>& seed) {
    ensure_sodium();
    ReceiptSigner s;
    crypto_sign_seed_keypair(s.public_key_.data(), s.secret_.data(), seed.data());
    return s;
}

ReceiptSigner ReceiptSigner::generate() {
    auto seed = random_array<32>();
    ReceiptSigner s = from_seed(seed);
    wipe(seed);
    return s;
}

// A path that exists is read and never replaced, even when its content is malformed. If stat fails
// for whatever reason, a new seed is written instead, and the signer is returned only after the
// file has closed without error.
std::expected<ReceiptSigner, ReceiptError> ReceiptSigner::load_or_generate(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return err(ReceiptError::Kind::KeyIo, std::strerror(errno));
        std::string text;
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                // A signal interrupted the call before it read anything, so try again.
                if (errno == EINTR) continue;
                // Copied before close, which may itself change errno.
                const std::string e = std::strerror(errno);
                ::close(fd);
                return err(ReceiptError::Kind::KeyIo, e);
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        sodium_memzero(buf, sizeof buf);
        const auto ws = " \t\n\r\f\v";
        const std::size_t b = text.find_first_not_of(ws);
        const std::size_t e = text.find_last_not_of(ws);
        // A blank file leaves b at npos, and substr would throw on that, so it becomes an empty
        // view. Otherwise the end is inclusive: a space, "ab" and a newline give b = 1, e = 2 and
        // a length of 2.
        const std::string_view trimmed =
            b == std::string::npos ? std::string_view{} : std::string_view(text).substr(b, e - b + 1);
        auto seed = base64_decode(trimmed);
        // The trimmed view points into this text, so the wipe has to come after decoding.
        wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        if (!seed) return err(ReceiptError::Kind::KeyMalformed, seed.error());
        if (seed->size() != 32) {
            const std::size_t n = seed->size();
            wipe(*seed);
            return err(ReceiptError::Kind::KeyMalformed, fmt::format("expected 32 seed bytes, found {}", n));
        }
        std::array<std::uint8_t, 32> s{};
        std::memcpy(s.data(), seed->data(), 32);
        wipe(*seed);
        ReceiptSigner signer = from_seed(s);
        wipe(s);
        return signer;
    }

    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return err(ReceiptError::Kind::KeyIo, ec.message());
    }
    auto seed = random_array<32>();
    std::string text = base64_encode(seed);
    // O_EXCL: an entry that appeared since the check above is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        wipe(seed);
        return err(ReceiptError::Kind::KeyIo, std::strerror(errno));
    }
    std::size_t off = 0;
    while (off < text.size()) {
        // A write may take fewer bytes than asked; off counts those already stored, and the next
        // round continues from there.
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close and unlink can change errno. The partial file is removed because
            // the next call would find it and try to load it as a key.
            const std::string e = std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            wipe(seed);
            return err(ReceiptError::Kind::KeyIo, e);
        }
        off += static_cast<std::size_t>(n);
    }
    // Some write errors are reported only at close, so a failure here also means the key was not
    // stored.
    if (::close(fd) != 0) {
        const std::string e = std::strerror(errno);
        ::unlink(path.c_str());
        wipe(seed);
        return err(ReceiptError::Kind::KeyIo, e);
    }
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    ReceiptSigner signer = from_seed(seed);
    wipe(seed);
    return signer;
}

std::string ReceiptSigner::public_key_b64() const { return base64_encode(public_key_); }

std::array<std::uint8_t, 64> ReceiptSigner::sign_bytes(ByteView message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

std::expected<SignedReceipt, ReceiptError> ReceiptSigner::sign(const nlohmann::json& payload) const {
    auto text = canonicalize(payload);
    if (!text) return err(ReceiptError::Kind::Canonicalization, text.error().message());
    const auto sig = sign_bytes(as_bytes(*text));
    // The two encodings differ: the public key uses the default Base64 variant, the signature the
    // URL-safe one without padding. verify_receipt decodes each in the same way, so a change must
    // be made on both sides.
    return SignedReceipt{payload, ReceiptSignature{"EdDSA", "Ed25519", public_key_b64(),
                                                   base64_encode(sig, Base64Variant::UrlNoPadding)}};
}

// Malformed fields are reported under their own kinds first. A different signer and a signature
// that does not match both give VerificationFailed without detail.
std::expected<void, ReceiptError> verify_receipt(const SignedReceipt& receipt, std::string_view expected_public_key_b64) {
    ensure_sodium();
    const ReceiptSignature& s = receipt.signature;
    if (s.alg != "EdDSA" || s.crv != "Ed25519")
        return err(ReceiptError::Kind::SignatureMalformed, fmt::format("unsupported alg/crv: {}/{}", s.alg, s.crv));
    auto key = base64_decode(s.public_key);
    if (!key) return err(ReceiptError::Kind::KeyMalformed, key.error());
    if (key->size() != 32)
        return err(ReceiptError::Kind::KeyMalformed, fmt::format("expected 32 pubkey bytes, found {}", key->size()));
    // libsodium also refuses points of small order or outside the main subgroup here, so 32 bytes
    // of the right length are not enough.
    if (crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return err(ReceiptError::Kind::KeyMalformed, "public key is not a valid Ed25519 point");
    auto sig = base64_decode(s.signature, Base64Variant::UrlNoPadding);
    if (!sig) return err(ReceiptError::Kind::SignatureMalformed, sig.error());
    if (sig->size() != 64) return err(ReceiptError::Kind::SignatureMalformed, "signature is not 64 bytes");
    auto text = canonicalize(receipt.payload);
    if (!text) return err(ReceiptError::Kind::Canonicalization, text.error().message());
    // The key named in the receipt must be the one the caller trusts.
    auto expected = base64_decode(expected_public_key_b64);
    // An expected key that does not decode ends here too, as VerificationFailed and not
    // KeyMalformed.
    if (!expected || !equal_ct(*expected, *key)) return err(ReceiptError::Kind::VerificationFailed);
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text->data()), text->size(),
                                    key->data()) != 0)
        return err(ReceiptError::Kind::VerificationFailed);
    return {};
}

}  // namespace velkor::crypto
