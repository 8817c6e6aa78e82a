#include "events/coalescer.hpp"

#include "events/masking.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <cstring>

namespace velkor::events {

namespace {
constexpr std::string_view kLogTarget = "velkor::events::coalescer";
}  // namespace

std::size_t decided_prefix(std::string_view tail, std::span<const std::string> secrets) {
    std::size_t cut = tail.size();
    // A suffix that is a proper prefix of a secret may still become that secret.
    for (const auto& secret : secrets) {
        if (secret.size() < 2) continue;
        const std::size_t longest = std::min(secret.size() - 1, tail.size());
        for (std::size_t k = longest; k > 0; --k) {
            if (tail.size() - k >= cut) break;  // cannot move the cut further left
            if (std::memcmp(tail.data() + tail.size() - k, secret.data(), k) == 0) {
                cut = tail.size() - k;
                break;
            }
        }
    }
    // A secret occurrence that straddles the cut must stay whole on one side: move the cut to
    // its start, and again for any occurrence that straddles the new cut.
    for (bool moved = true; moved && cut > 0;) {
        moved = false;
        for (const auto& secret : secrets) {
            if (secret.empty() || secret.size() > tail.size()) continue;
            const std::size_t first = cut >= secret.size() ? cut - secret.size() + 1 : 0;
            const std::size_t last = std::min(cut, tail.size() - secret.size() + 1);
            for (std::size_t at = first; at < last; ++at) {
                if (at < cut && at + secret.size() > cut &&
                    std::memcmp(tail.data() + at, secret.data(), secret.size()) == 0) {
                    cut = at;
                    moved = true;
                    break;
                }
            }
        }
    }
    return cut;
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

void Coalescer::push(Stream& stream, std::string_view piece) {
    stream.full.append(piece);
    stream.undecided.append(piece);
    unsaved_bytes_ += piece.size();
}

void Coalescer::settle(Stream& stream, bool force) {
    if (stream.undecided.empty()) return;
    state_->secrets.read([&](std::span<const std::string> secrets) {
        const std::size_t cut = force ? stream.undecided.size() : decided_prefix(stream.undecided, secrets);
        if (cut == 0) return;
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

void Coalescer::maybe_flush(bool force) {
    const auto now = clock_();
    // A tail held back from the last checkpoint still has to reach one at the flush.
    const bool held_tail = !text_.undecided.empty() || !reasoning_.undecided.empty();
    auto elapsed = [now](std::chrono::steady_clock::time_point since) {
        return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - since));
    };

    // Emission step: answer text first, then reasoning; both share one pacing instant.
    if (force || elapsed(last_emit_) >= kEmitInterval) {
        settle(text_, force);
        if (text_.masked.size() > text_.offset) {
            std::string piece = text_.masked.substr(text_.offset);
            const std::uint64_t offset = text_.offset;
            text_.offset = text_.masked.size();
            emit(*state_, TextDelta{turn_id_, offset, std::move(piece)});
        }
        settle(reasoning_, force);
        if (reasoning_.masked.size() > reasoning_.offset) {
            std::string piece = reasoning_.masked.substr(reasoning_.offset);
            const std::uint64_t offset = reasoning_.offset;
            reasoning_.offset = reasoning_.masked.size();
            emit(*state_, ReasoningDelta{turn_id_, offset, std::move(piece)});
        }
        last_emit_ = now;
    }

    // Checkpoint step: the masked, decided text of both streams with the offsets sent so far.
    if ((unsaved_bytes_ != 0 &&
         (force || elapsed(last_checkpoint_) >= kCheckpointInterval || unsaved_bytes_ >= kCheckpointBytes)) ||
        (force && held_tail)) {
        settle(text_, force);
        settle(reasoning_, force);
        auto saved = state_->audit.upsert_checkpoint(turn_id_, conversation_id_, text_.masked, reasoning_.masked,
                                                     text_.offset, reasoning_.offset);
        if (!saved) util::log_error(kLogTarget, "Failed to upsert checkpoint: " + saved.error().message());
        last_checkpoint_ = now;
        unsaved_bytes_ = 0;
    }
}

}  // namespace velkor::events
