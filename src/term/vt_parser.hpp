#pragma once
// A VT escape-sequence parser after the DEC/ECMA-48 state machine, with UTF-8 decoded in the
// ground state. It keeps its state in fixed-size storage and calls back a handler:
//
//   void print(char32_t ch);                                    one character
//   void print_ascii(const unsigned char* bytes, size_t n);     a run of bytes 0x20..0x7F
//   const unsigned char* print_text(const unsigned char* p, const unsigned char* end);
//                                                               whole well-formed multi-byte
//                                                               characters from p on, as print()
//                                                               one by one; returns the first
//                                                               byte that does not start one
//   void execute(unsigned char byte);                           a control byte
//   void csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates,
//                     bool ignore, unsigned char final_byte);
//   void osc_dispatch(const OscParams& params, bool bell_terminated);
//   void esc_dispatch(std::span<const unsigned char> intermediates, unsigned char final_byte);
//
// Device-control strings and SOS, PM and APC strings are recognised and skipped without a callback.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "term/utf8_decode.hpp"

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
                    // A run of printable ASCII goes to the handler in one call. Past its second
                    // byte, its end is searched eight bytes at a time: adding 0x60 to a byte below
                    // 0x80 sets its top bit exactly when it is 0x20 or above, and a carry out of a
                    // byte only comes after the first byte that ends the run.
                    const unsigned char* run = p + 1;
                    if (run < end && *run >= 0x20 && *run < 0x80) {
                        ++run;
                        for (;;) {
                            if (end - run < 8) {
                                while (run < end && *run >= 0x20 && *run < 0x80) ++run;
                                break;
                            }
                            std::uint64_t word = 0;
                            std::memcpy(&word, run, 8);
                            const std::uint64_t stops =
                                (word | ~(word + 0x6060606060606060)) & 0x8080808080808080;
                            if (stops != 0) {
                                run += std::countr_zero(stops) / 8;
                                break;
                            }
                            run += 8;
                        }
                    }
                    h.print_ascii(p, static_cast<std::size_t>(run - p));
                    p = run;
                } else if (b == 0x0A || b == 0x0D) {
                    // CAN, SUB and ESC are the only C0 bytes that change the state.
                    h.execute(b);
                    ++p;
                } else if (b >= 0xC2) {
                    // Whole well-formed multi-byte characters inside this chunk: one by one while
                    // they have the length of the first (one script, where every branch is
                    // predictable).
                    char32_t ch = 0;
                    const std::size_t n = detail::decode_utf8_whole(p, end, ch);
                    if (n == 0) break;
                    std::size_t next = n;
                    do {
                        h.print(ch);
                        p += next;
                    } while (p < end && *p >= 0xC2 && (next = detail::decode_utf8_whole(p, end, ch)) == n);
                    // A character of another length follows: a mix of scripts, printed from here
                    // on as text, without branching on lengths or widths.
                    if (p < end && *p >= 0xC2) p = h.print_text(p, end);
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
                state_ = State::Ground;
                h.esc_dispatch(std::span<const unsigned char>(), b);
            }
            return;
        case State::EscapeIntermediate:
            if (c0) {
                h.execute(b);
            } else if (b >= 0x20 && b <= 0x2F) {
                collect(b);
            } else if (b >= 0x30 && b <= 0x7E) {
                state_ = State::Ground;
                h.esc_dispatch(std::span<const unsigned char>(intermediates_.data(), intermediate_len_), b);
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
