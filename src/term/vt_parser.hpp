#pragma once
// A VT escape-sequence parser after the DEC/ECMA-48 state machine, with UTF-8 decoded in the
// ground state. It keeps its state in fixed-size storage and calls back a handler:
//
//   void print(char32_t ch);                                    one character
//   void print_ascii(const unsigned char* bytes, size_t n);     a run of bytes 0x20..0x7F
//   void print_run(const char32_t* chars, size_t n);            characters, as print() one by one
//   void execute(unsigned char byte);                           a control byte
//   void csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates,
//                     bool ignore, unsigned char final_byte);
//   void osc_dispatch(const OscParams& params, bool bell_terminated);
//
// Escape sequences and device-control strings are recognised and skipped without a callback.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace velkor::term {

// CSI parameters: up to 32 numbers, parameters (separated by ';') and their sub-parameters
// (separated by ':') counted together.
class CsiParams {
public:
    static constexpr std::size_t kMax = 32;

    [[nodiscard]] bool full() const noexcept { return len_ == kMax; }
    [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
    // Number of stored values, sub-parameters included.
    [[nodiscard]] std::size_t value_count() const noexcept { return len_; }
    [[nodiscard]] std::uint16_t value(std::size_t i) const noexcept { return values_[i]; }

    void clear() noexcept {
        len_ = 0;
        current_sub_ = 0;
    }
    // Ends a parameter with its last value.
    void push(std::uint16_t v) noexcept {
        group_[len_ - current_sub_] = static_cast<std::uint8_t>(current_sub_ + 1);
        values_[len_++] = v;
        current_sub_ = 0;
    }
    // Adds a value that a ':' follows: the parameter goes on.
    void extend(std::uint16_t v) noexcept {
        group_[len_ - current_sub_] = static_cast<std::uint8_t>(current_sub_ + 1);
        values_[len_++] = v;
        ++current_sub_;
    }

    // Visits every parameter as a span of its sub-parameters.
    template <typename F>
    void for_each(F&& f) const {
        std::size_t i = 0;
        while (i < len_) {
            const std::size_t n = group_[i];
            f(std::span<const std::uint16_t>(values_.data() + i, n));
            i += n;
        }
    }
    // The parameter at position index (0-based), empty when there is none.
    [[nodiscard]] std::span<const std::uint16_t> param(std::size_t index) const noexcept {
        std::size_t i = 0;
        while (i < len_) {
            const std::size_t n = group_[i];
            if (index == 0) return {values_.data() + i, n};
            --index;
            i += n;
        }
        return {};
    }

private:
    std::array<std::uint16_t, kMax> values_{};
    std::array<std::uint8_t, kMax> group_{};
    std::size_t len_ = 0;
    std::size_t current_sub_ = 0;
};

// OSC payload split at ';' into at most 16 parameters; at most 1024 payload bytes are kept.
class OscParams {
public:
    static constexpr std::size_t kMaxParams = 16;
    static constexpr std::size_t kMaxBytes = 1024;

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
        return {reinterpret_cast<const char*>(raw_.data()) + bounds_[i].first, bounds_[i].second - bounds_[i].first};
    }

    void start() noexcept {
        raw_len_ = 0;
        count_ = 0;
    }
    void put(unsigned char byte) noexcept {
        if (raw_len_ == kMaxBytes) return;
        if (byte == ';') {
            if (count_ == kMaxParams) return;
            const std::size_t begin = count_ == 0 ? 0 : bounds_[count_ - 1].second;
            bounds_[count_++] = {begin, raw_len_};
            return;
        }
        raw_[raw_len_++] = byte;
    }
    // Closes the last parameter before dispatch.
    void finish() noexcept {
        if (count_ == kMaxParams) return;
        const std::size_t begin = count_ == 0 ? 0 : bounds_[count_ - 1].second;
        bounds_[count_++] = {begin, raw_len_};
    }

private:
    std::array<unsigned char, kMaxBytes> raw_{};
    std::array<std::pair<std::size_t, std::size_t>, kMaxParams> bounds_{};
    std::size_t raw_len_ = 0;
    std::size_t count_ = 0;
};

namespace detail {

// The forms of a UTF-8 sequence, for the text-run decoder.
struct SequenceForm {
    std::uint32_t lead_mask;   // value bits of the lead byte
    std::uint32_t cont_mask;   // continuation bytes' top bits, in the little-endian word
    std::uint32_t cont_value;
    std::uint32_t shift;       // of the four-byte assembly down to this length
    std::uint32_t min;         // no overlong form
    std::uint32_t span;        // max - min
    std::uint64_t length;
};
// Form 0 (no multi-byte character starts here) matches nothing; forms 2 to 4 are the sequences
// of that length; form 5 is the three-byte form after 0xED, whose second byte stays below 0xA0
// (no surrogates).
inline constexpr std::array<SequenceForm, 6> kSequenceForms{{
    {0, 0, 1, 0, 0, 0, 0},
    {0, 0, 1, 0, 0, 0, 0},
    {0x1F, 0xC000, 0x8000, 12, 0x80, 0x7FF - 0x80, 2},
    {0x0F, 0xC0C000, 0x808000, 6, 0x800, 0xFFFF - 0x800, 3},
    {0x07, 0xC0C0C000, 0x80808000, 0, 0x10000, 0x10FFFF - 0x10000, 4},
    {0x0F, 0xC0E000, 0x808000, 6, 0x800, 0xFFFF - 0x800, 3},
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
static_assert(std::endian::native == std::endian::little, "the run decoder reads little-endian words");

}  // namespace detail

class VtParser {
public:
    static constexpr std::size_t kMaxIntermediates = 2;

    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsString,  // every DCS state: nothing of it is acted on
        SosPmApcString,
        OscString,
        Utf8,
    };

    [[nodiscard]] State state() const noexcept { return state_; }

    template <typename Handler>
    void advance(Handler& h, std::span<const unsigned char> bytes);

private:
    template <typename Handler>
    void step(Handler& h, unsigned char b);
    template <typename Handler>
    void utf8_step(Handler& h, unsigned char b);

    // The character whose lead byte (0xC2 or above) is at p, when its whole well-formed sequence
    // lies before end: its length, with the value in `out`; 0 otherwise (the byte-wise decoder
    // then takes over). The same ranges as util::utf8_sequence_length, decoded on the way.
    static std::size_t decode_whole_utf8(const unsigned char* p, const unsigned char* end, char32_t& out) noexcept {
        const unsigned b0 = p[0];
        const auto avail = static_cast<std::size_t>(end - p);
        if (b0 <= 0xDF) {
            if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
            out = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
            return 2;
        }
        if (b0 <= 0xEF) {
            // Both continuation bytes at once; then no overlong form below U+0800 and no
            // surrogate, checked on the value.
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

    // Text runs: whole well-formed multi-byte characters, decoded into a buffer and printed by one
    // call. The decoder does not branch on a character's length, so a random mix of scripts
    // costs no mispredictions; it needs four readable bytes at each character and stops at the
    // first byte that does not start one (ASCII, which has its own faster path, a control, a
    // malformed or cut sequence). A run's characters start within its first kTextRun bytes, so
    // it has at most as many.
    static constexpr std::size_t kTextRun = 256;

    // Decodes characters from p into out; returns how many, with p moved past them, and whether
    // their lengths differ in `mixed`.
    static std::size_t decode_text_run(const unsigned char*& p, const unsigned char* end, char32_t* out,
                                       bool& mixed) noexcept {
        mixed = false;
        if (end - p < 4) return 0;
        const std::uint64_t first_length = detail::kSequenceForms[detail::kSequenceFormOf[*p]].length;
        std::uint64_t other_lengths = 0;
        // The last place a character may start: a whole word readable, inside the run's bytes.
        const unsigned char* const last = p + std::min<std::size_t>(static_cast<std::size_t>(end - p) - 4, kTextRun - 1);
        const unsigned char* at = p;
        char32_t* next = out;
        do {
            std::uint32_t word = 0;
            std::memcpy(&word, at, 4);
            const detail::SequenceForm& form = detail::kSequenceForms[detail::kSequenceFormOf[word & 0xFF]];
            const std::uint32_t whole = ((word & form.lead_mask) << 18) | ((word & 0x3F00) << 4) |
                                        ((word >> 10) & 0xFC0) | (word >> 24 & 0x3F);
            const std::uint32_t value = whole >> form.shift;
            // One test for both conditions (continuation bytes, range): no branch on which failed.
            const bool ok = ((word & form.cont_mask) == form.cont_value) & (value - form.min <= form.span);
            if (!ok) break;
            *next++ = value;
            at += form.length;
            other_lengths |= form.length ^ first_length;
        } while (at <= last);
        p = at;
        mixed = other_lengths != 0;
        return static_cast<std::size_t>(next - out);
    }

    void clear() noexcept {
        params_.clear();
        param_ = 0;
        intermediate_len_ = 0;
        ignoring_ = false;
    }
    void collect(unsigned char b) noexcept {
        if (intermediate_len_ == kMaxIntermediates) {
            ignoring_ = true;
        } else {
            intermediates_[intermediate_len_++] = b;
        }
    }
    void param_byte(unsigned char b) noexcept {
        if (params_.full()) {
            ignoring_ = true;
            return;
        }
        if (b == ';') {
            params_.push(param_);
            param_ = 0;
        } else if (b == ':') {
            params_.extend(param_);
            param_ = 0;
        } else {
            const std::uint32_t v = std::uint32_t{param_} * 10 + (b - '0');
            param_ = v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v);
        }
    }
    template <typename Handler>
    void csi_dispatch(Handler& h, unsigned char final_byte) {
        if (params_.full()) {
            ignoring_ = true;
        } else {
            params_.push(param_);
        }
        h.csi_dispatch(params_, std::span<const unsigned char>(intermediates_.data(), intermediate_len_), ignoring_,
                       final_byte);
    }
    template <typename Handler>
    void enter(Handler& h, State next) {
        if (state_ == State::OscString) {
            osc_.finish();
            h.osc_dispatch(osc_, false);
        }
        state_ = next;
        if (next == State::Escape || next == State::CsiEntry || next == State::DcsString) clear();
        if (next == State::OscString) osc_.start();
    }

    State state_ = State::Ground;
    CsiParams params_;
    std::uint16_t param_ = 0;
    std::array<unsigned char, kMaxIntermediates> intermediates_{};
    std::size_t intermediate_len_ = 0;
    bool ignoring_ = false;
    // Whether the last stretch of multi-byte text mixed sequence lengths (a mix of scripts): the
    // next one then starts as a run.
    bool mixed_text_ = false;
    OscParams osc_;
    // UTF-8 decoding
    char32_t utf8_value_ = 0;
    std::uint8_t utf8_needed_ = 0;
    unsigned char utf8_lower_ = 0x80;
    unsigned char utf8_upper_ = 0xBF;
};

template <typename Handler>
void VtParser::advance(Handler& h, std::span<const unsigned char> bytes) {
    const unsigned char* p = bytes.data();
    const unsigned char* const end = p + bytes.size();
    while (p < end) {
        if (state_ == State::Ground) {
            // Printing and line ends leave the parser in the ground state: stay in this loop
            // while they go on.
            while (p < end) {
                const unsigned char b = *p;
                if (b >= 0x20 && b < 0x80) {
                    // A run of printable ASCII goes to the handler in one call.
                    const unsigned char* run = p + 1;
                    while (run < end && *run >= 0x20 && *run < 0x80) ++run;
                    h.print_ascii(p, static_cast<std::size_t>(run - p));
                    p = run;
                } else if (b == 0x0A || b == 0x0D) {
                    // CAN, SUB and ESC are the only C0 bytes that change the state.
                    h.execute(b);
                    ++p;
                } else if (b >= 0xC2) {
                    char32_t text[kTextRun];
                    if (mixed_text_) {
                        // The text before was a mix of scripts: a run from the start, until text
                        // of one length comes.
                        const std::size_t count = decode_text_run(p, end, text, mixed_text_);
                        if (count != 0) {
                            h.print_run(text, count);
                            continue;
                        }
                    }
                    // Whole well-formed multi-byte characters inside this chunk: one by one while
                    // they have the length of the first (one script, where every branch is
                    // predictable).
                    char32_t ch = 0;
                    const std::size_t n = decode_whole_utf8(p, end, ch);
                    if (n == 0) break;
                    std::size_t next = n;
                    do {
                        h.print(ch);
                        p += next;
                    } while (p < end && *p >= 0xC2 && (next = decode_whole_utf8(p, end, ch)) == n);
                    // A character of another length follows: a mix of scripts, taken as one run
                    // decoded and printed without branching on lengths or widths.
                    if (p < end && *p >= 0xC2) {
                        const std::size_t count = decode_text_run(p, end, text, mixed_text_);
                        if (count != 0) {
                            h.print_run(text, count);
                            mixed_text_ = true;
                        }
                    }
                } else {
                    break;
                }
            }
            if (p == end) break;
        } else if (state_ == State::CsiEntry || state_ == State::CsiParam) {
            // Fast path: parameter digits and separators.
            const unsigned char* run = p;
            while (run < end && *run >= 0x30 && *run <= 0x3B) param_byte(*run++);
            if (run != p) {
                state_ = State::CsiParam;
                p = run;
                continue;
            }
        }
        step(h, *p++);
    }
}

template <typename Handler>
void VtParser::utf8_step(Handler& h, unsigned char b) {
    if (b < utf8_lower_ || b > utf8_upper_) {
        // The byte that breaks the sequence is consumed with it.
        state_ = State::Ground;
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
        h.print(U'\uFFFD');
        return;
    }
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    utf8_value_ = (utf8_value_ << 6) | (b & 0x3F);
    if (--utf8_needed_ == 0) {
        state_ = State::Ground;
        h.print(utf8_value_);
    }
}

template <typename Handler>
void VtParser::step(Handler& h, unsigned char b) {
    if (state_ == State::Utf8) {
        utf8_step(h, b);
        return;
    }
    // Transitions from every state.
    if (b == 0x18 || b == 0x1A) {
        enter(h, State::Ground);
        h.execute(b);
        return;
    }
    if (b == 0x1B) {
        enter(h, State::Escape);
        return;
    }
    const bool c0 = b < 0x20;
    switch (state_) {
        case State::Ground:
            if (c0 || (b >= 0x80 && b <= 0x9F)) {
                h.execute(b);
            } else if (b < 0x80) {
                h.print(static_cast<char32_t>(b));
            } else if (b >= 0xC2 && b <= 0xF4) {
                state_ = State::Utf8;
                if (b <= 0xDF) {
                    utf8_needed_ = 1;
                    utf8_value_ = b & 0x1F;
                } else if (b <= 0xEF) {
                    utf8_needed_ = 2;
                    utf8_value_ = b & 0x0F;
                    if (b == 0xE0) utf8_lower_ = 0xA0;
                    if (b == 0xED) utf8_upper_ = 0x9F;
                } else {
                    utf8_needed_ = 3;
                    utf8_value_ = b & 0x07;
                    if (b == 0xF0) utf8_lower_ = 0x90;
                    if (b == 0xF4) utf8_upper_ = 0x8F;
                }
            }
            // 0xA0..0xC1 and 0xF5..0xFF alone print nothing.
            return;
        case State::Escape:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
                state_ = State::EscapeIntermediate;
            } else if (b == 'P') {
                enter(h, State::DcsString);
            } else if (b == 'X' || b == '^' || b == '_') {
                enter(h, State::SosPmApcString);
            } else if (b == '[') {
                enter(h, State::CsiEntry);
            } else if (b == ']') {
                enter(h, State::OscString);
            } else if (b >= 0x30 && b <= 0x7E) {
                state_ = State::Ground;  // escape dispatch: nothing to do
            }
            return;
        case State::EscapeIntermediate:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
            } else if (b >= 0x30 && b <= 0x7E) {
                state_ = State::Ground;
            }
            return;
        case State::CsiEntry:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
                state_ = State::CsiIntermediate;
            } else if (b >= 0x30 && b <= 0x3B) {
                param_byte(b);
                state_ = State::CsiParam;
            } else if (b >= 0x3C && b <= 0x3F) {
                collect(b);
                state_ = State::CsiParam;
            } else if (b >= 0x40 && b <= 0x7E) {
                csi_dispatch(h, b);
                state_ = State::Ground;
            }
            return;
        case State::CsiParam:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x30 && b <= 0x3B) {
                param_byte(b);
            } else if (b >= 0x3C && b <= 0x3F) {
                state_ = State::CsiIgnore;
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
                state_ = State::CsiIntermediate;
            } else if (b >= 0x40 && b <= 0x7E) {
                csi_dispatch(h, b);
                state_ = State::Ground;
            }
            return;
        case State::CsiIntermediate:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
            } else if (b >= 0x30 && b <= 0x3F) {
                state_ = State::CsiIgnore;
            } else if (b >= 0x40 && b <= 0x7E) {
                csi_dispatch(h, b);
                state_ = State::Ground;
            }
            return;
        case State::CsiIgnore:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x40 && b <= 0x7E) {
                state_ = State::Ground;
            }
            return;
        case State::DcsString:
        case State::SosPmApcString:
            return;
        case State::OscString:
            if (b == 0x07) {
                osc_.finish();
                state_ = State::Ground;
                h.osc_dispatch(osc_, true);
            } else if (b >= 0x20) {
                osc_.put(b);
            }
            return;
        case State::Utf8:
            return;
    }
}

}  // namespace velkor::term
