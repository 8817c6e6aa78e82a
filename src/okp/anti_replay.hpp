/*
 * Tracks which sequence numbers were seen, and moves its range upward as higher ones come in.
 * would_accept and check_and_accept apply the same classification, but only check_and_accept marks
 * the number, sliding the window first if it lies above the top. Sliding discards the oldest
 * marks, so their numbers are refused as too old from then on. Nothing here locks, so concurrent
 * callers must synchronise themselves.
 */
#pragma once
// Sliding-window filter of 64-bit frame sequence numbers: new, already seen, too old or too far
// ahead. One bit per sequence; the window slides up when a sequence above it arrives.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velkor::okp::anti_replay {

struct ReplayError {
    enum class Kind { TooOld, TooFarAhead, Duplicate, InvalidConfig };
    Kind kind;
    std::uint64_t sequence = 0;
    std::uint64_t lowest = 0;       // TooOld
    std::uint64_t window_high = 0;  // TooFarAhead
    std::uint64_t max_allowed = 0;  // TooFarAhead
    [[nodiscard]] std::string to_string() const;
    bool operator==(const ReplayError&) const = default;
};

using ReplayResult = std::expected<void, ReplayError>;

class AntiReplayWindow {
public:
    static constexpr std::uint64_t kDefaultWindowSize = 65536;
    // Counted from lowest_, not from the window's top: with lowest 0, 100000 is accepted and
    // 100001 refused. Accepting 70000 in a default window at 0 moves lowest to 70000 - 65536 + 1 =
    // 4465.
    static constexpr std::uint64_t kMaxAhead = 100000;

    AntiReplayWindow() : AntiReplayWindow(kDefaultWindowSize, 0) {}
    // 1 <= size <= 2^32 - 1; any other size is a caller error and stops the program.
    static AntiReplayWindow with_window_size(std::uint64_t size);
    static AntiReplayWindow with_start_sequence(std::uint64_t start) { return AntiReplayWindow(kDefaultWindowSize, start); }

    ReplayResult check_and_accept(std::uint64_t seq);
    [[nodiscard]] ReplayResult would_accept(std::uint64_t seq) const;
    [[nodiscard]] bool is_received(std::uint64_t seq) const;
    // Counts the marks still inside the window, not everything accepted since the start.
    [[nodiscard]] std::uint64_t received_count() const;
    void reset(std::uint64_t start);

    [[nodiscard]] std::uint64_t lowest() const noexcept { return lowest_; }
    [[nodiscard]] std::uint64_t window_high() const noexcept { return window_high_; }
    [[nodiscard]] std::uint64_t window_size() const noexcept { return window_size_; }
    [[nodiscard]] std::uint64_t max_ahead() const noexcept { return max_ahead_; }
    bool operator==(const AntiReplayWindow&) const = default;

private:
    AntiReplayWindow(std::uint64_t size, std::uint64_t start);
    [[nodiscard]] ReplayResult classify(std::uint64_t seq) const;
    // i is an offset from lowest_ and must be below window_size_; neither helper checks it.
    [[nodiscard]] bool bit(std::uint64_t i) const { return (bits_[i / 64] >> (i % 64)) & 1u; }
    void set_bit(std::uint64_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
    void slide_to(std::uint64_t seq);

    std::vector<std::uint64_t> bits_;
    std::uint64_t lowest_;
    std::uint64_t window_high_;
    std::uint64_t window_size_;
    std::uint64_t max_ahead_ = kMaxAhead;
};

struct AntiReplayPair {
    AntiReplayWindow rx;
    AntiReplayWindow tx;

    // Takes the tx start first, although the struct stores rx first.
    static AntiReplayPair with_start_sequences(std::uint64_t tx_start, std::uint64_t rx_start) {
        return AntiReplayPair{AntiReplayWindow::with_start_sequence(rx_start),
                              AntiReplayWindow::with_start_sequence(tx_start)};
    }
    void reset(std::uint64_t tx_start, std::uint64_t rx_start) {
        rx.reset(rx_start);
        tx.reset(tx_start);
    }
    bool operator==(const AntiReplayPair&) const = default;
};

}  // namespace velkor::okp::anti_replay
