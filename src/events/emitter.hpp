#pragma once
// The one road by which the core publishes a harness event: `emit` masks the event's value form
// with the known secrets, reads the masked value back into an event, appends durable kinds to
// the ledger and only then sends the event on the bus.

#include "audit/audit_manager.hpp"
#include "events/harness_event.hpp"
#include "util/channel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::events {

// The secret texts known to the server (loaded vendor tokens), in the order they were first
// loaded, behind a reader-writer lock. Entries are only ever appended, and wiped from memory
// when the list goes away.
//
// At start-up the list may still be being filled from a slow source (the keyring, which can
// wait for an unlock): between fill_pending() and fill_done() every read waits for it, at most
// until the given deadline, so that no event is masked against a list that lacks those tokens.
// The wait blocks the reading thread; outside that window a read costs one atomic load more.
class SecretList {
public:
    SecretList() = default;
    SecretList(const SecretList&) = delete;
    SecretList& operator=(const SecretList&) = delete;
    ~SecretList();

    // Appends `secret` unless an identical entry is present or it is too short to be a
    // credential (util::plausible_credential); true when it was appended.
    bool add(std::string secret);

    // Runs `f(std::span<const std::string>)` under the read lock and returns its result, once
    // a pending fill is done (or its deadline passed).
    template <typename F>
    decltype(auto) read(F&& f) const {
        wait_filled();
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::span<const std::string>(secrets_));
    }

    // The number of entries, once a pending fill is done (or its deadline passed).
    [[nodiscard]] std::size_t size() const;

    // More entries are on their way: reads wait for fill_done(), at most until `deadline`.
    void fill_pending(std::chrono::steady_clock::time_point deadline);
    // The entries announced by fill_pending() are in (or will not come): reads go on at once.
    void fill_done();
    // Whether reads would wait now.
    [[nodiscard]] bool filling() const;

private:
    void wait_filled() const;

    mutable std::shared_mutex mutex_;
    std::vector<std::string> secrets_;

    mutable std::atomic<bool> filling_{false};  // cleared by the first read past the deadline
    mutable std::mutex fill_mutex_;
    mutable std::condition_variable fill_changed_;
    std::chrono::steady_clock::time_point fill_deadline_;
};

inline constexpr std::size_t kEventBusCapacity = 1024;

using EventBusSender = util::BroadcastSender<HarnessEvent>;
using EventBusReceiver = util::BroadcastReceiver<HarnessEvent>;

// A broadcast channel of 1024 slots whose first receiver is dropped at once, so the bus starts
// with no subscriber; subscribers take their receivers from the sender.
[[nodiscard]] EventBusSender make_event_bus();

// What every emitter shares: the secret list, the audit store and the sender of the event bus.
// Created once at daemon start and handed around by shared handle.
struct EventState {
    explicit EventState(audit::AuditManager audit_store)
        : audit(std::move(audit_store)), bus(make_event_bus()) {}

    SecretList secrets;
    audit::AuditManager audit;
    mutable EventBusSender bus;  // thread-safe; sending does not change the state itself

    [[nodiscard]] EventBusReceiver subscribe() const { return bus.subscribe(); }
};

// Publishes `event`: value form, masked under the secret list's read lock, read back; a durable
// kind is appended to the ledger (a failure is logged at error level, never reported); the
// read-back event is then sent on the bus, except `TurnSnapshot` and `BridgeDown`, which are
// never sent, and an event whose masked value no longer reads back. Runs synchronously on the
// calling thread; never fails.
void emit(const EventState& state, HarnessEvent event);

// Masks `event` as `emit` does and sends it on the bus without storing it: a notice that is no
// fact of the ledger (a turn whose end could not be written yet).
void broadcast_only(const EventState& state, HarnessEvent event);

// A turn's terminal write, as AuditManager::finish_turn_with_events makes it.
struct TurnEnding {
    std::string_view turn_id;
    std::string_view status;
    std::string_view content;
    std::optional<std::string_view> reasoning;
    std::optional<audit::TurnUsage> usage;
    std::optional<audit::UsageCharge> charge;  // counted in the same commit, won or not
    std::optional<std::string_view> finish_reason = std::nullopt;  // the vendor's, when it gave one
};

// Events that are stored with a write of their own (a turn's admission or its end, a trigger's
// fire) made ready, masked as `emit` masks them: the durable ones serialised for the ledger, and
// the read-back events for the bus. Made before the ledger's writer is asked, so the writer's
// time is the write alone; kept across retries of the write.
struct PreparedEvents {
    std::vector<audit::EndingEvent> stored;
    std::vector<HarnessEvent> to_send;
    std::size_t secrets_seen = 0;  // the secret list's size before masking (the list only grows)
};
util::Result<PreparedEvents> prepare_events(const EventState& state, std::span<const HarnessEvent> events);
// Sends the prepared events on the bus in their order (moved out), once their write committed.
void send_prepared(const EventState& state, PreparedEvents& prepared);

// Ends a streaming turn and publishes its prepared events as one fact: the row and the durable
// events are written in one transaction, and only when that write changed the row are the
// events sent on the bus, in order (moved out of `prepared`). True when this call ended the
// turn; false when the turn was no longer streaming (nothing is stored or sent); an error when
// the write failed (nothing is stored or sent either, and `prepared` is kept for a retry).
util::Result<bool> store_turn_ending(const EventState& state, const TurnEnding& ending, PreparedEvents& prepared);

// prepare_events, then store_turn_ending.
util::Result<bool> emit_turn_ending(const EventState& state, const TurnEnding& ending,
                                    std::vector<HarnessEvent> events);

}  // namespace velkor::events
