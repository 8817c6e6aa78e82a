#include "okp/anti_replay.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace velkor::okp::anti_replay {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t high_of(std::uint64_t lowest, std::uint64_t size) {
    const std::uint64_t sum = sat_add(lowest, size);
    return sum == 0 ? 0 : sum - 1;
}

[[noreturn]] void assertion(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

std::string ReplayError::to_string() const {
    switch (kind) {
        case Kind::TooOld: return fmt::format("sequence {} is below window (lowest accepted: {})", sequence, lowest);
        case Kind::TooFarAhead:
            return fmt::format("sequence {} is too far ahead (window high: {}, max allowed: {})", sequence, window_high,
                               max_allowed);
        case Kind::Duplicate: return fmt::format("sequence {} already received (duplicate)", sequence);
        case Kind::InvalidConfig: return "invalid window size configuration";
    }
    return "replay error";
}

AntiReplayWindow::AntiReplayWindow(std::uint64_t size, std::uint64_t start)
    : bits_((size + 63) / 64, 0), lowest_(start), window_high_(high_of(start, size)), window_size_(size) {}

AntiReplayWindow AntiReplayWindow::with_window_size(std::uint64_t size) {
    if (size == 0) assertion("window size must be greater than 0");
    if (size > 4294967295ULL) assertion("window size too large");
    return AntiReplayWindow(size, 0);
}

ReplayResult AntiReplayWindow::classify(std::uint64_t seq) const {
    if (seq < lowest_) return std::unexpected(ReplayError{ReplayError::Kind::TooOld, seq, lowest_, 0, 0});
    const std::uint64_t limit = sat_add(lowest_, max_ahead_);
    if (seq > limit) return std::unexpected(ReplayError{ReplayError::Kind::TooFarAhead, seq, 0, window_high_, limit});
    // Marks are looked up by offset from lowest: near 2^64 the saturated window_high stops short of
    // the window's last slot, and sequence 2^64 - 1 must still be caught as a duplicate.
    if (seq - lowest_ < window_size_ && bit(seq - lowest_))
        return std::unexpected(ReplayError{ReplayError::Kind::Duplicate, seq, 0, 0, 0});
    return {};
}

ReplayResult AntiReplayWindow::would_accept(std::uint64_t seq) const { return classify(seq); }

void AntiReplayWindow::slide_to(std::uint64_t seq) {
    const std::uint64_t new_lowest = sat_add(seq < window_size_ ? 0 : seq - window_size_, 1);
    const std::uint64_t shift = new_lowest > lowest_ ? new_lowest - lowest_ : 0;
    const std::uint64_t len = window_size_;
    if (shift >= len) {
        std::fill(bits_.begin(), bits_.end(), 0);
    } else if (shift > 0) {
        // Move bits [shift, len) down to [0, len - shift) a word at a time.
        const std::size_t words = bits_.size();
        const std::size_t ws = static_cast<std::size_t>(shift / 64);
        const unsigned bs = static_cast<unsigned>(shift % 64);
        for (std::size_t i = 0; i < words; ++i) {
            const std::size_t src = i + ws;
            std::uint64_t v = src < words ? bits_[src] >> bs : 0;
            if (bs != 0 && src + 1 < words) v |= bits_[src + 1] << (64 - bs);
            bits_[i] = v;
        }
        // Clear [len - shift, len) and any bits past len in the last word.
        for (std::uint64_t i = len - shift; i < len; ++i) {
            if (i % 64 == 0 && i + 64 <= len) {
                bits_[i / 64] = 0;
                i += 63;
            } else {
                bits_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
            }
        }
        if (len % 64 != 0) bits_.back() &= (std::uint64_t{1} << (len % 64)) - 1;
    }
    // Near 2^64 the new lowest can fall at or below the current one; the window then stays where
    // it is, so that every kept mark still stands for the sequence it was set for.
    if (new_lowest > lowest_) {
        lowest_ = new_lowest;
        window_high_ = high_of(new_lowest, window_size_);
    }
}

ReplayResult AntiReplayWindow::check_and_accept(std::uint64_t seq) {
    if (auto r = classify(seq); !r) return r;
    if (seq - lowest_ >= window_size_) slide_to(seq);
    const std::uint64_t off = seq - lowest_;
    if (off < window_size_) set_bit(off);
    return {};
}

bool AntiReplayWindow::is_received(std::uint64_t seq) const {
    if (seq < lowest_) return false;
    const std::uint64_t off = seq - lowest_;
    return off < window_size_ && bit(off);
}

std::uint64_t AntiReplayWindow::received_count() const {
    std::uint64_t n = 0;
    for (const std::uint64_t w : bits_) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

void AntiReplayWindow::reset(std::uint64_t start) {
    lowest_ = start;
    window_high_ = high_of(start, window_size_);
    std::fill(bits_.begin(), bits_.end(), 0);
}

}  // namespace velkor::okp::anti_replay
