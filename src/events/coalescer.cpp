#include "events/coalescer.hpp"

#include "events/masking.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velkor::events {

namespace {
constexpr std::string_view kLogTarget = "velkor_server::coalescer";

// A failed write, its cause named ("... database or disk is full").
std::string failure_text(const util::Error& error) {
    if (error.cause() == nullptr) return error.message();
    return error.message() + ": " + error.root().message();
}
}  // namespace

std::size_t decided_prefix(std::string_view tail, std::span<const std::string> secrets) {
    return TailScan().decided(tail, secrets);
}

std::string shown_partial(std::string_view text, std::span<const std::string> secrets) {
    std::string shown(text.substr(0, decided_prefix(text, secrets)));
    masking::mask_text(shown, secrets);
    return shown;
}

std::size_t TailScan::decided(std::string_view tail, std::span<const std::string> secrets) {
    // A suffix that is a proper prefix of a secret may still become that secret: nothing from its
    // start on is decided. Bounded by the secrets' lengths, not by the tail's.
    std::size_t limit = tail.size();
    for (const auto& secret : secrets) {
        if (secret.size() < 2) continue;
        const std::size_t longest = std::min(secret.size() - 1, tail.size());
        for (std::size_t k = longest; k > 0; --k) {
            if (tail.size() - k >= limit) break;  // cannot move the limit further left
            if (std::memcmp(tail.data() + tail.size() - k, secret.data(), k) == 0) {
                limit = tail.size() - k;
                break;
            }
        }
    }
    // No occurrence that starts before `limit` can still grow past the tail's end, so what the
    // scan learns below `limit` stays true as the tail grows. The limit only moves right as the
    // tail grows; a longer secret list (or a tail that is not the one scanned) starts afresh.
    if (secrets.size() != secret_count_ || limit < scanned_) {
        secret_count_ = secrets.size();
        scanned_ = reach_ = free_ = 0;
    }
    std::array<bool, 256> first{};
    for (const auto& secret : secrets) {
        if (!secret.empty()) first[static_cast<unsigned char>(secret.front())] = true;
    }
    // Every occurrence starting before `limit` is whole in the tail. A cut is free when no
    // occurrence starts before it and ends after it; the answer is the largest free cut.
    for (std::size_t at = scanned_; at < limit; ++at) {
        if (first[static_cast<unsigned char>(tail[at])]) {
            for (const auto& secret : secrets) {
                if (secret.empty() || secret.size() > tail.size() - at) continue;
                if (std::memcmp(tail.data() + at, secret.data(), secret.size()) == 0) {
                    reach_ = std::max(reach_, at + secret.size());
                }
            }
        }
        if (reach_ <= at + 1) free_ = at + 1;
    }
    scanned_ = std::max(scanned_, limit);
    return free_;
}

void TailScan::consumed(std::size_t n) noexcept {
    scanned_ -= std::min(n, scanned_);
    reach_ -= std::min(n, reach_);
    free_ -= std::min(n, free_);
}

Coalescer::Coalescer(std::string turn_id, std::string conversation_id, std::shared_ptr<const EventState> state,
                     Clock clock)
    : turn_id_(std::move(turn_id)),
      conversation_id_(std::move(conversation_id)),
      state_(std::move(state)),
      clock_(std::move(clock)),
      last_emit_(clock_()),
      last_checkpoint_(clock_()) {}

void Coalescer::push_text(std::string_view piece) {
    push(text_, piece);
    maybe_flush(false);
}

void Coalescer::push_reasoning(std::string_view piece) {
    push(reasoning_, piece);
    maybe_flush(false);
}

void Coalescer::flush() { maybe_flush(true); }

std::optional<std::chrono::steady_clock::time_point> Coalescer::emit_due() const {
    if (!waiting_ || holding()) return std::nullopt;
    return last_emit_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kEmitInterval);
}

void Coalescer::push(Stream& stream, std::string_view piece) {
    stream.full.append(piece);
    stream.undecided.append(piece);
    if (!piece.empty()) waiting_ = true;
}

void Coalescer::settle(Stream& stream, bool force) {
    if (stream.undecided.empty()) return;
    state_->secrets.read([&](std::span<const std::string> secrets) {
        const std::size_t cut = force ? stream.undecided.size() : stream.scan.decided(stream.undecided, secrets);
        if (cut == 0) return;
        stream.scan.consumed(cut);
        if (secrets.empty()) {
            stream.masked.append(stream.undecided, 0, cut);
        } else {
            std::string decided = stream.undecided.substr(0, cut);
            masking::mask_text(decided, secrets);
            stream.masked += decided;
        }
        stream.undecided.erase(0, cut);
    });
}

void Coalescer::emit_pending(bool force, std::vector<HarnessEvent>* out) {
    // What a stream has decided and not sent yet, as one delta of its kind.
    auto deliver = [&](Stream& stream, auto make) {
        settle(stream, force);
        if (stream.masked.size() <= stream.offset) return;
        HarnessEvent delta = make(stream.offset, stream.masked.substr(stream.offset));
        stream.offset = stream.masked.size();
        if (out != nullptr) out->push_back(std::move(delta));
        else emit(*state_, std::move(delta));
    };
    deliver(text_, [&](std::uint64_t offset, std::string piece) {
        return HarnessEvent(TextDelta{turn_id_, offset, std::move(piece)});
    });
    deliver(reasoning_, [&](std::uint64_t offset, std::string piece) {
        return HarnessEvent(ReasoningDelta{turn_id_, offset, std::move(piece)});
    });
    waiting_ = false;
}

void Coalescer::maybe_flush(bool force) {
    const auto now = clock_();
    auto elapsed = [now](std::chrono::steady_clock::time_point since) {
        return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - since));
    };

    // Emission step: answer text first, then reasoning; both share one pacing instant. With
    // deferred checkpoints, text more than 200 bytes ahead of the stored checkpoint waits for
    // the write due for it.
    // A tail held back from the clients at the last checkpoint leaves at the flush: the
    // checkpoint then takes the offsets that include it.
    const bool held_tail = !text_.undecided.empty() || !reasoning_.undecided.empty();
    if (force || (!holding() && elapsed(last_emit_) >= kEmitInterval)) {
        emit_pending(force, nullptr);
        last_emit_ = now;
    } else if (holding() && failure_) {
        tell_stall();
    }

    // Checkpoint step: what arrived since the stored checkpoint, as it arrived (held-back tail
    // included: the same text the turn's row gets at its end, whoever ends it), with the offsets
    // of the masked streams sent so far.
    const std::uint64_t unsaved = since_taken();
    const bool by_time = elapsed(last_checkpoint_) >= kCheckpointInterval;
    // While the writes fail (a full disk) they are tried again by the clock alone: new bytes
    // would only make another attempt that fails the same way.
    const bool due = force || by_time || (!failure_ && unsaved >= kCheckpointBytes);
    if ((unsaved != 0 && due) || (force && held_tail) || (retry_due() && (force || by_time))) {
        if (!checkpoint_pending_) pending_since_ = now;
        checkpoint_pending_ = true;
        if (!defer_checkpoints_) write_checkpoint();
    }
}

void Coalescer::checkpoint_begun() {
    last_checkpoint_ = checkpoint_pending_ ? pending_since_ : clock_();
    checkpoint_pending_ = false;
}

Coalescer::Checkpoint Coalescer::take_checkpoint() {
    Checkpoint checkpoint{turn_id_, conversation_id_, text_.full.substr(text_.saved),
                          reasoning_.full.substr(reasoning_.saved), text_.offset, reasoning_.offset};
    text_.taken = text_.full.size();
    reasoning_.taken = reasoning_.full.size();
    in_flight_ = true;
    checkpoint_begun();
    return checkpoint;
}

void Coalescer::checkpoint_stored(const util::Status& outcome) {
    if (!in_flight_) return;
    in_flight_ = false;
    if (!outcome) {
        // Logged once for the stall, not at every attempt (again only should its cause change).
        const std::string failure = failure_text(outcome.error());
        if (!failure_ || failure_text(*failure_) != failure)
            util::log_error(kLogTarget, "Failed to upsert checkpoint: " + failure);
        failure_ = outcome.error();
        ++failed_attempts_;
        return;
    }
    if (failure_) {
        util::log_info(kLogTarget, "Checkpoint of turn " + turn_id_ + " stored again after " +
                                       std::to_string(failed_attempts_) + " failed attempts");
    }
    failure_.reset();
    failed_attempts_ = 0;
    stall_told_ = false;
    text_.saved = text_.taken;
    reasoning_.saved = reasoning_.taken;
}

void Coalescer::tell_stall() {
    if (stall_told_ || !failure_) return;
    stall_told_ = true;
    broadcast_only(*state_, TurnEndDelayed{turn_id_, std::string(kCheckpointFailedReason) + failure_text(*failure_)});
}

void Coalescer::write_checkpoint() {
    const Checkpoint checkpoint = take_checkpoint();
    checkpoint_stored(checkpoint.store(state_->audit));
}

std::vector<HarnessEvent> Coalescer::final_deltas() {
    std::vector<HarnessEvent> out;
    emit_pending(true, &out);
    last_emit_ = clock_();
    if (unsaved()) {
        if (!checkpoint_pending_) pending_since_ = last_emit_;
        checkpoint_pending_ = true;
    }
    return out;
}

std::optional<std::chrono::steady_clock::time_point> Coalescer::checkpoint_due() const {
    if ((since_taken() == 0 && !retry_due()) || checkpoint_pending_) return std::nullopt;
    return last_checkpoint_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCheckpointInterval);
}

util::Status Coalescer::Checkpoint::store(const audit::AuditManager& audit) const {
    // A failed write is logged by checkpoint_stored, once for a stall however many attempts it
    // takes, with its cause: the store's own line at every attempt would say the same again.
    util::sqlite::FailuresLoggedByCaller logged_here;
    return audit.append_checkpoint(turn_id, conversation_id, text, reasoning, text_offset, reasoning_offset);
}

}  // namespace velkor::events
