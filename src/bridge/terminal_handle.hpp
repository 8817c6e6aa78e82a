#pragma once
// The terminal handle: one terminal emulator, its selection (remembered by the generation
// numbers of committed lines) and its identity, shared by reference counting across the C
// interface.

#include "bridge/records.hpp"
#include "term/terminal.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace velkor::bridge {

// A declared failure of a bridge call (FfiError::Message).
class FfiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Per-session numbering of screen updates.
class TerminalEventSeqCounter {
public:
    std::uint64_t next(const std::string& session_id);

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> counters_;
};

struct SelectionEndpoint {
    std::optional<std::uint64_t> line;  // generation of a committed line; none for the current line
    std::uint32_t col = 0;
};

class TerminalHandle {
public:
    // A terminal over the default grid and painter.
    TerminalHandle();
    // A terminal with the given painter (tests).
    explicit TerminalHandle(std::unique_ptr<term::BackgroundPainter> painter);

    // Reference counting of the handle that crosses the interface (starts at 1).
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; deletes the handle with the last one.
    static void release(TerminalHandle* handle) noexcept;
    [[nodiscard]] std::uint64_t ref_count() const noexcept { return refs_.load(); }

    // Feeds shell output. Answers "{}", or a JSON object with "reply" (the bytes the terminal
    // answers the program, to be written back to it) and "modes" (the key modes, when this feed
    // changed them: "application_cursor" and "application_keypad").
    std::string feed(std::span<const std::uint8_t> bytes);
    void resize(std::uint32_t rows, std::uint32_t cols);
    void select_range(std::uint32_t anchor_row, std::uint32_t anchor_col, std::uint32_t head_row,
                      std::uint32_t head_col);
    void clear_selection();
    std::string copy_selection();
    void send_input(std::span<const std::uint8_t> bytes);
    [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
    static std::string subscribe_events();
    GridSnapshot snapshot();
    // The snapshot written straight in its serial form (the same bytes as writing snapshot()).
    void write_snapshot(Writer& w);
    TerminalScreenUpdate screen_update(std::optional<std::int32_t> exit_code, RedactionPosture posture);

    // Marks the terminal lock as poisoned, as a failure while holding it does (tests).
    void poison() noexcept;

private:
    // Runs `f` under the terminal lock; a failure escaping `f` poisons the lock.
    template <typename F>
    decltype(auto) locked(F&& f);

    std::atomic<std::uint64_t> refs_{1};
    std::string session_id_;
    // One feed at a time, the painter's run included. The terminal lock (mutex_) is held only
    // while the terminal is read or changed, never while the painter runs, so input, selection
    // and snapshots do not wait for a background picture.
    std::mutex feed_mutex_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    struct KeyModes {
        bool application_cursor = false;
        bool application_keypad = false;
        bool operator==(const KeyModes&) const = default;
    };
    KeyModes reported_modes_;  // as the last feed reported them (feed_mutex_)
    std::optional<std::pair<SelectionEndpoint, SelectionEndpoint>> selection_;
    term::Terminal terminal_;
    TerminalEventSeqCounter counter_;
};

// The colour text of a grid colour ("default", "ansi16:N", "ansi256:N", "rgb(r,g,b)").
const std::string& color_text(const term::Color& color);

// The screen text of a snapshot: every row's characters (cells of width 0 left out) joined
// with "\n".
std::string screen_text(const GridSnapshot& snapshot);

}  // namespace velkor::bridge
