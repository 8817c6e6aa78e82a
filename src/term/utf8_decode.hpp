#pragma once
// Decoding of whole, well-formed multi-byte UTF-8 characters for the printing fast paths. Both
// decoders accept exactly what the parser's byte-wise decoder accepts as one character; anything
// else (ASCII, a control, a malformed or cut sequence) is left to that decoder.

#include <bit>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkor::term::detail {

// The forms of a UTF-8 sequence, for the word decoder.
struct SequenceForm {
    std::uint32_t lead_mask;   // value bits of the lead byte
    std::uint32_t cont_mask;   // continuation bytes' top bits, in the little-endian word
    std::uint32_t cont_value;
    std::uint32_t shift;       // of the four-byte assembly down to this length
    std::uint32_t min;         // no overlong form
    std::uint32_t span;        // max - min
};
// Form 0 (no multi-byte character starts here) matches nothing; forms 2 to 4 are the sequences
// of that length; form 5 is the three-byte form after 0xED, whose second byte stays below 0xA0
// (no surrogates).
inline constexpr std::array<SequenceForm, 6> kSequenceForms{{
    {0, 0, 1, 0, 0, 0},
    {0, 0, 1, 0, 0, 0},
    {0x1F, 0xC000, 0x8000, 12, 0x80, 0x7FF - 0x80},
    {0x0F, 0xC0C000, 0x808000, 6, 0x800, 0xFFFF - 0x800},
    {0x07, 0xC0C0C000, 0x80808000, 0, 0x10000, 0x10FFFF - 0x10000},
    {0x0F, 0xC0E000, 0x808000, 6, 0x800, 0xFFFF - 0x800},
}};
constexpr std::array<std::uint8_t, 256> sequence_forms() noexcept {
    std::array<std::uint8_t, 256> forms{};
    for (unsigned b = 0xC2; b <= 0xDF; ++b) forms[b] = 2;
    for (unsigned b = 0xE0; b <= 0xEF; ++b) forms[b] = 3;
    for (unsigned b = 0xF0; b <= 0xF4; ++b) forms[b] = 4;
    forms[0xED] = 5;
    return forms;
}
inline constexpr std::array<std::uint8_t, 256> kSequenceFormOf = sequence_forms();
static_assert(std::endian::native == std::endian::little, "the word decoder reads little-endian words");

// The character starting at `at`, of which four bytes are readable: its length, with its value in
// `out`, or 0 when no whole well-formed multi-byte character starts there. It does not branch on
// the character's length, so a random mix of scripts costs no mispredictions.
inline std::size_t decode_utf8_word(const unsigned char* at, char32_t& out) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, at, 4);
    const SequenceForm& form = kSequenceForms[kSequenceFormOf[word & 0xFF]];
    const std::uint32_t whole = ((word & form.lead_mask) << 18) | ((word & 0x3F00) << 4) | ((word >> 10) & 0xFC0) |
                                (word >> 24 & 0x3F);
    const std::uint32_t value = whole >> form.shift;
    out = value;
    // One test for both conditions (continuation bytes, range): no branch on which failed. Where
    // it holds, the length is the lead byte's count of leading ones, worked out from the word
    // itself, so that reading the next character waits for no table load.
    const bool ok = ((word & form.cont_mask) == form.cont_value) & (value - form.min <= form.span);
    return ok ? static_cast<std::size_t>(std::countl_one(word << 24)) : 0;
}

// The character whose lead byte (0xC2 or above) is at p, when its whole well-formed sequence lies
// before end: its length, with the value in `out`; 0 otherwise. The same ranges as
// util::utf8_sequence_length, decoded on the way.
inline std::size_t decode_utf8_whole(const unsigned char* p, const unsigned char* end, char32_t& out) noexcept {
    const unsigned b0 = p[0];
    const auto avail = static_cast<std::size_t>(end - p);
    if (b0 <= 0xDF) {
        if (b0 < 0xC2 || avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
        out = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 <= 0xEF) {
        // Both continuation bytes at once; then no overlong form below U+0800 and no surrogate,
        // checked on the value.
        if (avail < 3 || ((p[1] | p[2] << 8) & 0xC0C0) != 0x8080) return 0;
        const char32_t value = ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
        if (value < 0x800 || (value >> 11) == (0xD800 >> 11)) return 0;
        out = value;
        return 3;
    }
    if (b0 <= 0xF4) {
        // No overlong form below U+10000 and nothing past U+10FFFF, checked on the value.
        if (avail < 4 || ((p[1] | p[2] << 8 | p[3] << 16) & 0xC0C0C0) != 0x808080) return 0;
        const char32_t value = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
        if (value < 0x10000 || value > 0x10FFFF) return 0;
        out = value;
        return 4;
    }
    return 0;
}

}  // namespace velkor::term::detail
