/*
 * Turns harness events into masked copies, writes the durable ones to the audit store and hands
 * the sendable ones to the bus. Masking goes through the shared secret list, whose readers may
 * first wait out a pending fill. An event can go out singly, store first and bus second, or in a
 * batch that is masked up front, written together with the end of a turn and sent only once that
 * write has won.
 */
#include "events/emitter.hpp"

#include "events/masking.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

namespace velkor::events {

namespace {
constexpr std::string_view kLogTarget = "velkor_server::events";

// An event as the ledger stores it and as subscribers get it: its value form masked under the
// secret list's read lock (held for the masking alone), and that value read back, so that
// subscribers get exactly what the ledger stores.
struct Masked {
    HarnessEventKind kind;
    Json value;
    util::Result<HarnessEvent> event;

    // `TurnSnapshot` and `BridgeDown` are never sent, nor an event whose masked value no longer
    // reads back.
    [[nodiscard]] bool sendable() const {
        return event && kind != HarnessEventKind::TurnSnapshot && kind != HarnessEventKind::BridgeDown;
    }
};

Masked masked(const EventState& state, const HarnessEvent& event) {
    // The kind is taken from the unmasked event, so the durable and sendable decisions stay valid
    // even when the masked value fails to read back.
    Masked out{event.kind(), harness_event_to_value(event), {}};
    state.secrets.read([&](std::span<const std::string> secrets) { masking::mask_secrets(out.value, secrets); });
    out.event = harness_event_from_value(out.value);
    return out;
}

}  // namespace

SecretList::~SecretList() {
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    for (auto& secret : secrets_) {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    }
}

bool SecretList::add(std::string secret) {
    if (!util::plausible_credential(secret)) {
        // The parameter is this function's own copy, so a refused text is wiped here instead of
        // lingering in freed memory.
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
        return false;
    }
    // One exclusive lock spans the search and the append; with two separate locks, two threads
    // could both miss the same text and add it twice.
    std::unique_lock lock(mutex_);
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
        return false;
    }
    secrets_.push_back(std::move(secret));
    return true;
}

std::size_t SecretList::size() const {
    wait_filled();
    std::shared_lock lock(mutex_);
    return secrets_.size();
}

void SecretList::fill_pending(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(fill_mutex_);
    fill_deadline_ = deadline;
    filling_.store(true);
}

void SecretList::fill_done() {
    {
        // The flag changes under the mutex so that a reader which has just tested it, but is not
        // yet asleep, cannot miss the notification below.
        std::lock_guard lock(fill_mutex_);
        filling_.store(false);
    }
    fill_changed_.notify_all();
}

bool SecretList::filling() const {
    if (!filling_.load()) return false;
    std::lock_guard lock(fill_mutex_);
    // Tested again under the mutex, since fill_done() may have run after the first load, and the
    // deadline may only be read with the mutex held.
    return filling_.load() && std::chrono::steady_clock::now() < fill_deadline_;
}

void SecretList::wait_filled() const {
    if (!filling_.load()) return;
    std::unique_lock lock(fill_mutex_);
    // wait_until returns the predicate's last result, so false means the deadline passed with the
    // fill still pending.
    if (!fill_changed_.wait_until(lock, fill_deadline_, [this] { return !filling_.load(); }))
        filling_.store(false);  // late entries are masked once they arrive; nobody waits again
}

EventBusSender make_event_bus() {
    auto [sender, first_receiver] = util::broadcast<HarnessEvent>(kEventBusCapacity);
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(sender);  // the first receiver is dropped here
}

void emit(const EventState& state, HarnessEvent event) {
    Masked m = masked(state, event);
    // Durable kinds go to the ledger before anyone can see them.
    if (is_durable(m.kind)) {
        // A failed append is only logged; the send below still happens.
        auto appended = state.audit.append_event(kind_name(m.kind), m.value);
        if (!appended) {
            util::log_error(kLogTarget,
                            "Failed to append durable event to store: " + appended.error().message());
        }
    }
    // With no subscriber the send drops the event silently.
    if (m.sendable()) state.bus.send(std::move(*m.event));
}

void broadcast_only(const EventState& state, HarnessEvent event) {
    Masked m = masked(state, event);
    if (m.sendable()) state.bus.send(std::move(*m.event));
}

util::Result<PreparedEvents> prepare_events(const EventState& state, std::span<const HarnessEvent> events) {
    PreparedEvents prepared;
    // Read before the first masking and after any pending fill: if it is 3 here and a fourth
    // secret arrives during the loop, a later size() of 4 shows that some events may lack that
    // mask.
    prepared.secrets_seen = state.secrets.size();
    prepared.stored.reserve(events.size());
    prepared.to_send.reserve(events.size());
    try {
        for (const auto& event : events) {
            Masked m = masked(state, event);
            // The two lists need not match in length: a TextDelta goes only to `to_send`, a
            // TurnStarted to both, a TurnSnapshot to neither.
            if (is_durable(m.kind)) prepared.stored.push_back({kind_name(m.kind), util::dump(m.value)});
            if (m.sendable()) prepared.to_send.push_back(std::move(*m.event));
        }
    } catch (const std::exception& ex) {
        return util::fail(util::Error("Failed to serialize payload", util::Error(ex.what())));
    }
    return prepared;
}

util::Result<bool> store_turn_ending(const EventState& state, const TurnEnding& ending, PreparedEvents& prepared) {
    auto won = state.audit.finish_turn_with_events(ending.turn_id, ending.status, ending.content, ending.reasoning,
                                                   ending.usage, prepared.stored, ending.charge, ending.finish_reason);
    // Neither early return touches `prepared`, which is what lets a caller retry after an error.
    if (!won) return std::unexpected(std::move(won.error()));
    if (!*won) return false;
    send_prepared(state, prepared);
    return true;
}

void send_prepared(const EventState& state, PreparedEvents& prepared) {
    for (auto& event : prepared.to_send) state.bus.send(std::move(event));
    // The sent events are moved-from husks by now; clearing them makes a second call send nothing.
    prepared.to_send.clear();
}

util::Result<bool> emit_turn_ending(const EventState& state, const TurnEnding& ending,
                                    std::vector<HarnessEvent> events) {
    auto prepared = prepare_events(state, events);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return store_turn_ending(state, ending, *prepared);
}

}  // namespace velkor::events
