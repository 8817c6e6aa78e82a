#include "vault/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace velkor::vault {

namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Why libsodium refused the text, in words a person can act on.
std::string explain(std::string_view text) {
    std::size_t padding_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            padding_at = i;
            break;
        }
        if (!in_alphabet(c)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    for (std::size_t i = padding_at; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    if (text.size() % 4 != 0 || text.size() - padding_at > 2) return "Invalid padding";
    if (padding_at % 4 == 1) return "Invalid input length";
    return fmt::format("Invalid last symbol {}, offset {}.",
                       static_cast<unsigned char>(text[padding_at - 1]), padding_at - 1);
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

util::Result<SecretBytes> base64_decode(std::string_view text) {
    SecretBytes out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                     &written, &end, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != text.data() + text.size()) return util::fail(explain(text));
    SecretBytes decoded(out.span().first(written));
    return decoded;
}

}  // namespace velkor::vault
