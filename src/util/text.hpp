#pragma once
// UTF-8 text helpers: validation, lossy and streaming decoding, Unicode white space and word
// counts. Only the standard library is used here (the terminal fuzz target builds this file on
// its own).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::util {

// ASCII lower case: 'A'..'Z' become 'a'..'z'; every other byte stays as it is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}
// Equal but for ASCII case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Length in bytes (2 to 4) of the well-formed multi-byte UTF-8 character starting at s[i], 0 when
// none starts there (an ASCII byte, a stray or bad lead byte, a broken or truncated sequence, an
// overlong form, a surrogate or a value past U+10FFFF).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t ch) {
    const auto c = static_cast<std::uint32_t>(ch);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

// Length in bytes of the Unicode white-space character at the start of `text`, or 0. White
// space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t white_space_at(std::string_view text) noexcept;
// Same, for the white-space character that ends `text`.
std::size_t white_space_before_end(std::string_view text) noexcept;
// `text` without Unicode white space at both ends. Bytes that are not well-formed UTF-8 are never
// white space.
std::string_view trim_unicode(std::string_view text) noexcept;
// Number of maximal runs of non-white-space characters.
std::size_t count_words(std::string_view text) noexcept;

// Whether `token` can be a stored credential: at least kMinCredentialBytes bytes, and not only
// white space. Anything else is refused where a token is stored, and never becomes a secret
// that event texts are masked with (masking "abc" would mangle ordinary words).
inline constexpr std::size_t kMinCredentialBytes = 8;
inline constexpr std::string_view kCredentialRefusal =
    "token must be at least 8 bytes long and not only white space";
bool plausible_credential(std::string_view token) noexcept;

// Decodes UTF-8 arriving in pieces: a character split across two pieces is decoded whole, and
// every malformed sequence becomes U+FFFD (one per maximal invalid subpart).
class Utf8StreamDecoder {
public:
    // The text of `bytes`, keeping an incomplete character at the end for the next call.
    std::string feed(std::string_view bytes);
    // Whatever incomplete character is still held, as U+FFFD; empty when none.
    std::string finish();

private:
    std::string pending_;
};

// `bytes` decoded as UTF-8, each malformed sequence (its maximal invalid subpart, the longest
// prefix of a well-formed character) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkor::util
