#pragma once
// The streaming coalescer of one turn: batches a vendor's answer and reasoning pieces into at
// most one `TextDelta` and one `ReasoningDelta` per 16 ms, and saves the partial answer to the
// ledger's checkpoint after 200 unsaved bytes, after 2 seconds, and at the flush.
//
// A checkpoint appends what arrived since the last one (AuditManager::append_checkpoint), so the
// bytes all checkpoints of a turn write stay in proportion to its answer however often they
// come. With deferred checkpoints (the turn engine's), what clients hear never runs more than 200
// bytes ahead of what is stored: a delta that would is held until the checkpoint written for it
// is stored, so a crash loses at most 200 bytes, or 2 seconds, of what a client was shown. While
// the writes fail (a full disk) the stream stops on screen there: clients are told why once, by
// a TurnEndDelayed notice naming the failure, the log says it once too (and once that a write is
// stored again), the write is tried again every 2 seconds however much text arrives meanwhile,
// and the held text goes out as soon as one is stored (or with the turn's ending).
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
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // The opening of the notice that tells why a stream stopped on screen; the failure follows.
    static constexpr std::string_view kCheckpointFailedReason =
        "Failed to save the answer so far (the rest is shown once it is saved; retrying): ";

    Coalescer(std::string turn_id, std::string conversation_id, std::shared_ptr<const EventState> state,
              Clock clock = &std::chrono::steady_clock::now);

    void push_text(std::string_view piece);
    void push_reasoning(std::string_view piece);
    // Emits everything pending (the held tail included) and writes a checkpoint when anything
    // arrived since the last one (with deferred checkpoints: leaves it pending).
    void flush();
    // The forced flush for an owner that sends the last deltas itself, after the write that
    // ends the turn (which stores the same text): they are returned instead of emitted, and the
    // checkpoint is left unwritten.
    [[nodiscard]] std::vector<HarnessEvent> final_deltas();

    // From now on a checkpoint that falls due is left pending instead of written: the owner
    // takes it (take_checkpoint) to write on a thread of its choosing while the stream goes on,
    // and reports the write (checkpoint_stored); deltas more than 200 bytes ahead of the stored
    // text wait for that report.
    void defer_checkpoints() noexcept { defer_checkpoints_ = true; }
    // A checkpoint is due and none is being written.
    [[nodiscard]] bool checkpoint_pending() const noexcept { return checkpoint_pending_ && !in_flight_; }
    // Anything pushed is not in the stored checkpoint.
    [[nodiscard]] bool unsaved() const noexcept { return lag() != 0; }
    // Writes, here and now, what the stored checkpoint lacks (a failure is logged).
    void write_checkpoint();

    // What the stored checkpoint lacks, taken to be written later on another thread while the
    // coalescer goes on: the pieces since the last stored write, with the offsets as they stand.
    struct Checkpoint {
        std::string turn_id;
        std::string conversation_id;
        std::string text;
        std::string reasoning;
        std::uint64_t text_offset = 0;
        std::uint64_t reasoning_offset = 0;
        // Appends the pieces to the turn's checkpoint; the failure when the write failed (the
        // coalescer logs it when told, once for a run of failures).
        [[nodiscard]] util::Status store(const audit::AuditManager& audit) const;
    };
    // Takes the pending checkpoint; it counts as written once checkpoint_stored reports it.
    [[nodiscard]] Checkpoint take_checkpoint();
    // The outcome of the write of the checkpoint taken last. Deltas held for it go out at the
    // next push or tick. The first failure of a run is logged, and the write that ends it.
    void checkpoint_stored(const util::Status& outcome);

    // Text that arrived within the emission interval waits for the interval's end, new piece or
    // not: the instant it is due, or nothing when nothing waits (text held back as the possible
    // start of a secret waits for more text or the flush, and text held for a checkpoint for its
    // write, not for the clock).
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> emit_due() const;
    // The instant the 2-second rule makes a checkpoint due for bytes not saved yet (with deferred
    // checkpoints, a failed write's bytes included), or nothing.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> checkpoint_due() const;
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
        std::size_t saved = 0;     // bytes of `full` in the stored checkpoint
        std::size_t taken = 0;     // bytes of `full` in the checkpoint being written
    };

    void push(Stream& stream, std::string_view piece);
    // Moves the decided part of the stream's undecided tail, masked, into `masked`.
    void settle(Stream& stream, bool force);
    // The emission step: deltas of everything decided (all of it when forced), into `out` or,
    // without it, onto the bus.
    void emit_pending(bool force, std::vector<HarnessEvent>* out);
    void maybe_flush(bool force);
    // Bytes pushed that the stored checkpoint lacks.
    [[nodiscard]] std::uint64_t lag() const noexcept {
        return (text_.full.size() - text_.saved) + (reasoning_.full.size() - reasoning_.saved);
    }
    // Bytes pushed since the last checkpoint attempt took its text.
    [[nodiscard]] std::uint64_t since_taken() const noexcept {
        return (text_.full.size() - text_.taken) + (reasoning_.full.size() - reasoning_.taken);
    }
    // Deltas wait: with deferred checkpoints, clients would hear more than 200 bytes beyond the
    // stored checkpoint.
    [[nodiscard]] bool holding() const noexcept { return defer_checkpoints_ && lag() > kCheckpointBytes; }
    // With deferred checkpoints, the last write failed and its bytes are still not stored: they
    // are written again by the 2-second rule, new bytes or not.
    [[nodiscard]] bool retry_due() const noexcept { return defer_checkpoints_ && failure_ && !in_flight_ && unsaved(); }
    // Deltas are held because the writes fail: tells clients why, once for each stall.
    void tell_stall();
    // The bookkeeping of a checkpoint attempt begun now.
    void checkpoint_begun();

    std::string turn_id_;
    std::string conversation_id_;
    std::shared_ptr<const EventState> state_;
    Clock clock_;
    Stream text_;
    Stream reasoning_;
    std::chrono::steady_clock::time_point last_emit_;
    std::chrono::steady_clock::time_point last_checkpoint_;
    bool defer_checkpoints_ = false;
    bool checkpoint_pending_ = false;
    bool in_flight_ = false;     // a taken checkpoint awaits its report
    std::optional<util::Error> failure_;  // why the last checkpoint write failed
    std::uint64_t failed_attempts_ = 0;   // writes failed since the last one stored
    bool stall_told_ = false;             // the notice of this stall went out
    std::chrono::steady_clock::time_point pending_since_;
    bool waiting_ = false;  // pieces arrived since the last emission step
};


}  // namespace velkor::events
