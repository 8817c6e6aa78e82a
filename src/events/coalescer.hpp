#pragma once
// The streaming coalescer of one turn: batches a vendor's answer and reasoning pieces into at
// most one `TextDelta` and one `ReasoningDelta` per 16 ms, and saves the partial answer to the
// ledger's checkpoint row after more than 199 unsaved bytes, after 2 seconds, and at the flush.
//
// Every checkpoint rewrites the whole partial answer, so a long answer checkpointed at a fixed
// step would write bytes in proportion to the square of its length. Between flushes a checkpoint
// is therefore written only while everything the turn's checkpoints have written so far is no
// more than the text the new one saves: the saved size at least doubles from one to the next,
// and all checkpoints of a turn together write under twice its answer (plus the final flush).
//
// Secrets and piece boundaries: a vendor may split a known secret across two pieces, and per-
// event masking would then let each half through. The coalescer therefore masks the stream
// itself before it delivers or checkpoints anything, and holds back the undecided tail (bytes
// that could still be the start of a secret, or part of a secret occurrence the cut would split)
// until more text or the flush decides it. Deltas carry the masked stream; their offsets count
// bytes of that masked stream, so deltas always join up without gaps. Checkpoints hold all the
// text as it arrived, held tail included (the turn's row holds the same at its end, however the
// turn ends), with those offsets; whoever shows a checkpoint shows `shown_partial` of it. The
// flush releases the held tail.
//
// Single owner (the turn task); takes no lock of its own.

#include "events/emitter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::events {

// The number of leading bytes of `tail` that can be released, masked independently of what
// follows, without any secret occurrence (present, or possible once more text arrives) crossing
// the cut. Exposed for tests.
[[nodiscard]] std::size_t decided_prefix(std::string_view tail, std::span<const std::string> secrets);

// What may be shown of a checkpoint's `text` (kept as it arrived) while its turn still streams:
// its decided prefix, masked. A tail that could still become a secret stays hidden, as the
// deltas hold it back.
[[nodiscard]] std::string shown_partial(std::string_view text, std::span<const std::string> secrets);

// `decided_prefix` for a tail that grows at its end and loses decided prefixes at its front,
// keeping what it has learnt about the tail's start: every byte is examined once, so a long run
// that stays undecided (a secret made of one repeated character) costs time linear in its length
// instead of being scanned again for every piece. The secret list may only grow between calls
// (as the server's list does); a longer list starts the scan afresh. Exposed for tests.
class TailScan {
public:
    [[nodiscard]] std::size_t decided(std::string_view tail, std::span<const std::string> secrets);
    // The first `n` bytes of the tail, at most the last decided length, have been released.
    void consumed(std::size_t n) noexcept;

private:
    std::size_t secret_count_ = 0;  // size of the list the state below was learnt with
    std::size_t scanned_ = 0;       // occurrences starting before this offset are known
    std::size_t reach_ = 0;         // furthest end of those occurrences
    std::size_t free_ = 0;          // largest offset <= scanned_ that no occurrence crosses
};

class Coalescer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::nanoseconds kEmitInterval = std::chrono::milliseconds(16);
    static constexpr std::chrono::nanoseconds kCheckpointInterval = std::chrono::seconds(2);
    static constexpr std::uint64_t kCheckpointBytes = 200;
    // Between flushes, the checkpoints' bytes written stay within this many times the text saved.
    static constexpr std::uint64_t kCheckpointBudget = 2;

    Coalescer(std::string turn_id, std::string conversation_id, std::shared_ptr<const EventState> state,
              Clock clock = &std::chrono::steady_clock::now);

    void push_text(std::string_view piece);
    void push_reasoning(std::string_view piece);
    // Emits everything pending (the held tail included) and writes a checkpoint when anything
    // arrived since the last one.
    void flush();

    // From now on a checkpoint that falls due is left pending instead of written: the owner
    // takes it (take_checkpoint) to write on a thread of its choosing while the stream goes on,
    // or writes it here with write_checkpoint.
    void defer_checkpoints() noexcept { defer_checkpoints_ = true; }
    [[nodiscard]] bool checkpoint_pending() const noexcept { return checkpoint_pending_; }
    // Writes the checkpoint row of the texts as they stand (a failure is logged).
    void write_checkpoint();

    // The checkpoint row of the texts as they stand, taken to be written later on another thread
    // while the coalescer goes on; taking it counts as writing it (the checkpoint is no longer
    // pending).
    struct Checkpoint {
        std::string turn_id;
        std::string conversation_id;
        std::string text;
        std::string reasoning;
        std::uint64_t text_offset = 0;
        std::uint64_t reasoning_offset = 0;
        // Writes the row (a failure is logged).
        void store(const audit::AuditManager& audit) const;
    };
    [[nodiscard]] Checkpoint take_checkpoint();

    // Text that arrived within the emission interval waits for the interval's end, new piece or
    // not: the instant it is due, or nothing when nothing waits (text held back as the possible
    // start of a secret waits for more text or the flush, not for the clock).
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> emit_due() const;
    // Runs the unforced flush rule without a new piece: what is due goes out.
    void tick() { maybe_flush(false); }

    // Everything pushed so far, unmasked (the turn's final record is masked by the emitter).
    [[nodiscard]] const std::string& full_text() const noexcept { return text_.full; }
    [[nodiscard]] const std::string& full_reasoning() const noexcept { return reasoning_.full; }
    // Bytes of the masked streams already sent in deltas.
    [[nodiscard]] std::uint64_t text_offset() const noexcept { return text_.offset; }
    [[nodiscard]] std::uint64_t reasoning_offset() const noexcept { return reasoning_.offset; }

private:
    struct Stream {
        std::string full;       // every piece, unmasked
        std::string masked;     // masked form of the decided part of `full`
        std::string undecided;  // raw tail of `full` not yet decided
        TailScan scan;          // what is known about `undecided`
        std::uint64_t offset = 0;  // bytes of `masked` already sent
    };

    void push(Stream& stream, std::string_view piece);
    // Moves the decided part of the stream's undecided tail, masked, into `masked`.
    void settle(Stream& stream, bool force);
    void maybe_flush(bool force);
    // The bookkeeping of a checkpoint written or taken: `saved` bytes of text.
    void checkpoint_taken(std::uint64_t saved);

    std::string turn_id_;
    std::string conversation_id_;
    std::shared_ptr<const EventState> state_;
    Clock clock_;
    Stream text_;
    Stream reasoning_;
    std::chrono::steady_clock::time_point last_emit_;
    std::chrono::steady_clock::time_point last_checkpoint_;
    std::uint64_t unsaved_bytes_ = 0;
    bool defer_checkpoints_ = false;
    bool checkpoint_pending_ = false;
    std::chrono::steady_clock::time_point pending_since_;
    std::uint64_t checkpoint_bytes_written_ = 0;  // by this turn's checkpoint attempts so far
    bool waiting_ = false;  // pieces arrived since the last emission step
};


}  // namespace velkor::events
