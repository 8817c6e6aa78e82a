#pragma once
// The trigger scheduler: schedule triggers fire once when their time has come, follow triggers
// after every completed operator turn on their source track. Every fire spends a charge of the
// target track's autonomy grant; a fired prompt becomes an ordinary streamed turn with the origin
// "trigger". A fire is one fact of the ledger: its charge, its turn, its event and the trigger's
// mark are written in one commit, so a crash leaves all of it or none, and a restart never fires
// again a trigger whose turn was admitted.
//
// The scheduler reaches the dispatcher's turn start, vendor registry and route decision through
// `TriggerServices`, which the daemon fills from its server state (tests fill it with stand-ins).

#include "audit/audit_manager.hpp"
#include "events/emitter.hpp"
#include "util/async.hpp"
#include "util/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::daemon {

namespace asio = boost::asio;

inline constexpr std::string_view kTriggersLogTarget = "velkor_server::triggers";
inline constexpr std::chrono::seconds kSchedulePeriod{30};

// A fire as the turn start is asked for it: the trigger's prompt on its track's conversation,
// admitted together with the charge of the track's autonomy grant, the fire's events and the
// trigger's mark, as one fact (audit::AuditManager::fire_trigger).
struct FireRequest {
    std::string trigger_id;
    std::string track_id;
    std::string prompt;
    std::string now;  // the grant's expiry test and the mark's fire time
    bool one_shot = true;
    // The fire's own events for its outcome (TriggerFired, or TriggerSkipped "busy"), stored in
    // its commit; `turn_id` is the admitted turn's.
    std::function<std::vector<events::HarnessEvent>(audit::FireResult, const audit::GrantRow&,
                                                    const std::string& turn_id)>
        events;
};

// What a turn start answered: the fire's outcome (with the grant as its charge left it), or a
// failure that wrote nothing.
struct FireStarted {
    audit::FireResult result = audit::FireResult::NotArmed;
    std::optional<audit::GrantRow> grant;
    std::string turn_id;  // the admitted turn's
};
struct TurnFailed {
    std::string message;
};
using StartOutcome = std::variant<FireStarted, TurnFailed>;

struct TriggerServices {
    std::shared_ptr<const events::EventState> events;  // the store, the secret list and the bus
    // Whether the vendor id is in the daemon's vendor registry.
    std::function<bool(std::string_view vendor_id)> vendor_registered;
    // Routes the vendor (through the model router when it lists the vendor as usable, unless the
    // vendor is "fake" or "rookwell") and starts the fire's turn with origin "trigger" on the
    // conversation `track_id`, recorded under `vendor_id`.
    std::function<asio::awaitable<StartOutcome>(std::string vendor_id, FireRequest fire)> start_turn;
    // Announces the track's autonomy grant state (`AutonomyChanged`).
    std::function<void(std::string_view track_id, std::string_view now)> emit_autonomy_changed;
    // The wall clock of the fire times and grant expiry tests.
    std::function<util::SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// When the schedule loop's ticks fall due: the first at once, later ones a period apart. After a
// pause longer than a period (a suspended machine, a long evaluation) the missed ticks collapse
// into one tick now, and the schedule goes on a period after it: a catch-up burst would spend a
// charge of a busy trigger's grant per missed tick.
class TickSchedule {
public:
    TickSchedule(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period)
        : next_(start), period_(period) {}
    // The instant the next tick is due.
    [[nodiscard]] std::chrono::steady_clock::time_point next() const noexcept { return next_; }
    // Marks the tick due at next() as taken at `now` (not before it).
    void taken(std::chrono::steady_clock::time_point now) {
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
    }

private:
    std::chrono::steady_clock::time_point next_;
    std::chrono::steady_clock::duration period_;
};

class TriggerScheduler : public std::enable_shared_from_this<TriggerScheduler> {
public:
    explicit TriggerScheduler(TriggerServices services) : services_(std::move(services)) {}

    // Fires every due schedule trigger, one after another.
    asio::awaitable<void> evaluate_schedule_triggers(std::string now);
    // Fires every follow trigger woken by the completed turn, one after another.
    asio::awaitable<void> evaluate_follow_trigger(std::string turn_id);
    // One fire; reported only through events and the log.
    asio::awaitable<void> fire_trigger(audit::TriggerRow trigger, bool one_shot);

    // Starts the schedule loop (first tick at once, then every `period`) detached on `executor`.
    util::AbortHandle spawn_schedule_loop(asio::any_io_executor executor,
                                          std::chrono::steady_clock::duration period = kSchedulePeriod);
    // Subscribes to the bus now, then starts the follow loop detached on `executor`.
    util::AbortHandle spawn_follow_loop(asio::any_io_executor executor);

    [[nodiscard]] const TriggerServices& services() const noexcept { return services_; }

private:
    void maybe_exhausted(std::string_view track_id, const audit::GrantRow& grant, std::string_view now) const;
    void emit(events::HarnessEvent event) const { events::emit(*services_.events, std::move(event)); }
    [[nodiscard]] const audit::AuditManager& store() const { return services_.events->audit; }
    // The fire of a trigger whose vendor is not registered: its charge and its TriggerSkipped in
    // one commit.
    void skip_charged(const audit::TriggerRow& trigger, std::string_view now, bool one_shot) const;

    TriggerServices services_;
};

}  // namespace velkor::daemon
