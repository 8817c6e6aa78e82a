/*
 * Decodes UTF-8 strictly and builds white-space, word-count and lossy-conversion helpers on top.
 * decode_one is the shared core: it tells a complete character from a malformed start and from one
 * that merely ran out of bytes. decode_into uses that difference to replace bad input or to hold
 * an unfinished tail, which is what lets the stream decoder work across pieces. Validation takes
 * its own route, skipping ASCII in blocks and checking the rest with utf8_sequence_length.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

namespace velkor::util {

namespace {

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one well-formed UTF-8 character at the start of `s`. Returns its length, or 0 when the
// start is not a complete well-formed character; `more` is set when it is a valid but
// incomplete prefix.
std::size_t decode_one(std::string_view s, char32_t& out, bool& more) noexcept {
    more = false;
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. Narrowing them rejects overlong forms (E0, F0), surrogates
    // (ED) and values past U+10FFFF (F4) without checking the finished code point.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        out = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        out = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        out = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Bytes that are present are checked before the end is reported, so E2 41 is malformed, while
    // E2 82 alone sets `more`.
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size()) {
            more = true;
            return 0;
        }
        auto b = static_cast<unsigned char>(s[i]);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Each byte adds six bits: C2 A0 starts as 0x02 and ends as 0xA0.
        out = (out << 6) | (b & 0x3F);
    }
    return len;
}

// Length of the maximal invalid subpart at the start of `s` (at least 1).
std::size_t invalid_length(std::string_view s) noexcept {
    // The longest prefix of a well-formed sequence counts as one error.
    for (std::size_t n = s.size() < 4 ? s.size() : 4; n > 1; --n) {
        // For E2 82 41, lengths 3 fails on 41, then length 2 is a valid unfinished prefix, so two
        // bytes make one error.
        char32_t c = 0;
        bool more = false;
        if (decode_one(s.substr(0, n), c, more) == 0 && more) return n;
    }
    return 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `tail` is used only when `hold_tail` is set, so callers that pass false may pass null. `s` must
// not view the string behind `tail`, which is overwritten while `s` is still being read.
void decode_into(std::string_view s, std::string& out, bool hold_tail, std::string* tail) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = 0;
        bool more = false;
        std::size_t n = decode_one(s.substr(i), c, more);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else if (more && hold_tail) {
            tail->assign(s.substr(i));
            return;
        } else {
            out.append(kReplacement);
            // With `more` set, everything left is one cut-off character, so a single replacement
            // covers it.
            i += more ? s.size() - i : invalid_length(s.substr(i));
        }
    }
}

}  // namespace

bool valid_utf8(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            // The mask tests the top bit of all eight bytes at once. On a hit `i` stays put, and
            // the code below steps to the exact byte.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        // ASCII has to be handled before this call, which returns 0 for it as for malformed input.
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t white_space_at(std::string_view text) noexcept {
    char32_t c = 0;
    bool more = false;
    std::size_t n = decode_one(text, c, more);
    return n > 0 && is_white_space(c) ? n : 0;
}

std::size_t white_space_before_end(std::string_view text) noexcept {
    std::size_t start = text.size();
    // Steps back over continuation bytes (10xxxxxx) to a possible lead byte, four bytes at most,
    // the longest UTF-8 character.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        start = text.size() - back;
        auto b = static_cast<unsigned char>(text[start]);
        if ((b & 0xC0) != 0x80) break;
    }
    if (start >= text.size()) return 0;
    std::string_view last = text.substr(start);
    char32_t c = 0;
    bool more = false;
    std::size_t n = decode_one(last, c, more);
    // The character must fill the whole suffix: a space followed by a stray 0x80 decodes to length
    // 1 of 2 and is not trimmed.
    return n == last.size() && is_white_space(c) ? n : 0;
}

std::string_view trim_unicode(std::string_view text) noexcept {
    while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
    return text;
}

std::size_t count_words(std::string_view text) noexcept {
    std::size_t words = 0;
    bool in_word = false;
    while (!text.empty()) {
        if (std::size_t n = white_space_at(text)) {
            in_word = false;
            text.remove_prefix(n);
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        char32_t c = 0;
        bool more = false;
        std::size_t n = decode_one(text, c, more);
        // A malformed byte counts as part of a word and is passed singly, so the loop always
        // advances.
        text.remove_prefix(n > 0 ? n : 1);
    }
    return words;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    // Held bytes go in front of the new ones. Moving them into a local also frees pending_ to
    // receive the next tail while `input` is read.
    std::string input = std::move(pending_);
    pending_.clear();
    input.append(bytes);
    std::string out;
    out.reserve(input.size());
    decode_into(input, out, true, &pending_);
    return out;
}

std::string Utf8StreamDecoder::finish() {
    std::string out;
    // No more bytes will come, so the held prefix is written as a replacement instead of being
    // kept.
    if (!pending_.empty()) decode_into(pending_, out, false, nullptr);
    pending_.clear();
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(bytes, out, false, nullptr);
    return out;
}

bool plausible_credential(std::string_view token) noexcept {
    // The length counts bytes before trimming, so eight spaces pass the first test and fail the
    // second.
    return token.size() >= kMinCredentialBytes && !trim_unicode(token).empty();
}

}  // namespace velkor::util
