/*
 * Converts between bytes and Base64 text through libsodium. Encoding and decoding first make sure
 * the library is initialised, and the vector decoder is a sizing wrapper around the span decoder.
 * Only when libsodium rejects a text is it scanned again, to find a reason to report.
 */
#include "util/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

namespace velkor::util {

namespace {

int sodium_variant(Base64Variant v) {
    return v == Base64Variant::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

void ensure_sodium() {
    // The static runs sodium_init once, even with concurrent first callers; it returns 1 if
    // already initialised, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no randomness source: nothing of the system can run
}

bool in_alphabet(unsigned char c, Base64Variant v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return v == Base64Variant::Standard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

// Why libsodium refused the text, in words a person can act on.
std::string explain(std::string_view text, Base64Variant v) {
    std::size_t padding_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=' && v == Base64Variant::Standard) {
            padding_at = i;
            break;
        }
        if (!in_alphabet(c, v)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    // Runs only for Standard text with an "=": "QQ=A" reports symbol 65, offset 3.
    for (std::size_t i = padding_at; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    if (v == Base64Variant::Standard && (text.size() % 4 != 0 || text.size() - padding_at > 2))
        return "Invalid padding";
    if (padding_at % 4 == 1) return "Invalid input length";
    // Empty text must stop here, since padding_at - 1 below would wrap around.
    if (padding_at == 0) return "Invalid padding";
    // What remains is stray low bits: in "QR==" padding_at is 2, so 'R' is reported as symbol 82,
    // offset 1.
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[padding_at - 1]),
                       padding_at - 1);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant v) {
    ensure_sodium();
    const int variant = sodium_variant(v);
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<std::size_t, std::string> base64_decode_into(std::string_view text, std::span<std::uint8_t> out,
                                                           Base64Variant v) {
    ensure_sodium();
    // Checked first so that a later failure can be blamed on the text, not on lack of room.
    if (out.size() < base64_decoded_capacity(text)) return std::unexpected(std::string("Output buffer too small"));
    std::size_t written = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                                     sodium_variant(v));
    // Given an end pointer, libsodium can return 0 after stopping early at a foreign character, so
    // the end must be compared too.
    if (rc != 0 || end != text.data() + text.size()) return std::unexpected(explain(text, v));
    return written;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Variant v) {
    std::vector<std::uint8_t> out(base64_decoded_capacity(text));
    auto written = base64_decode_into(text, out, v);
    if (!written) return std::unexpected(std::move(written.error()));
    // "QQ==" reserves 6 bytes and keeps 1.
    out.resize(*written);
    return out;
}

}  // namespace velkor::util
