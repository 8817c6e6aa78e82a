/*
 * Checks, repairs and trims UTF-8 text. Validation and lossy decoding both walk the bytes with
 * sequence_length, which rejects malformed input and says how much of it to skip. Trimming uses
 * decode_at instead, which checks nothing and therefore needs text already known to be valid.
 */
#include "term/text.hpp"

#include <cstdint>

namespace velkor::term {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 with `valid_prefix` set to the
// number of bytes that form the longest valid prefix of a broken sequence (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& valid_prefix) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    valid_prefix = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // These bounds are narrowed for the second byte only, then reset. After E0 and F0 a higher
    // minimum excludes overlong forms; after ED a lower maximum excludes surrogates, and after F4
    // values past U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the input is broken too; valid_prefix already covers
        // the bytes that were there.
        if (i + k >= bytes.size()) return 0;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        valid_prefix = k + 1;
    }
    return need + 1;
}

// Reads the continuation bytes without a bounds check. E2 82 AC has length 3 and gives 0x2, then
// 0x82, then 0x20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t v = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return v;
}

bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    std::size_t prefix = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t prefix = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, prefix);
        // The prefix is at least 1, so the loop always advances. E2 82 41 gives one U+FFFD for the
        // first two bytes, then A.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 0;
        if (!is_space(decode_at(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    // Text of white space alone has start at its end already, so this loop is skipped and the
    // result is empty.
    while (end > start) {
        // Step back to the first byte of the last character.
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
        std::size_t len = 0;
        if (!is_space(decode_at(text, b, len))) break;
        end = b;
    }
    // The result is a view into the caller's bytes and lives no longer than they do.
    return text.substr(start, end - start);
}

}  // namespace velkor::term
