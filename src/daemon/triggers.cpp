/*
 * Fires triggers that are due at a time or that follow another track's turns. Two loops feed one
 * path: schedule_loop wakes on a timer and asks the store for due triggers, follow_loop waits for
 * completed turns and looks for triggers on their conversation, and both pass what they find to
 * fire_trigger(). That looks at the grant, picks the vendor and leaves the commit to the turn
 * start, or to skip_charged() when the vendor is not registered. Broadcasts of a charged skip
 * follow its commit.
 */
#include "daemon/triggers.hpp"

#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velkor::daemon {

namespace {

// Grants are looked up by this pair, so arming a track must store the same two strings.
constexpr std::string_view kAutonomyClass = "autonomy";
constexpr std::string_view kAutonomyTool = "autonomous_dispatch";

events::HarnessEvent skipped(const audit::TriggerRow& trigger, std::string_view reason) {
    return events::HarnessEvent(events::TriggerSkipped{trigger.trigger_id, trigger.track_id, std::string(reason)});
}

}  // namespace

// Called after a fire that spent a charge, with the grant as the commit left it, so the
// announcement comes once the last charge is gone. The callback may be unset.
void TriggerScheduler::maybe_exhausted(std::string_view track_id, const audit::GrantRow& grant,
                                       std::string_view now) const {
    if (grant.status == "exhausted" && services_.emit_autonomy_changed) services_.emit_autonomy_changed(track_id, now);
}

// Spends a charge and stores the skip in one commit, with no turn to admit. The charge bounds the
// repeats of a trigger that stays due: a grant of two runs allows two such skips, and the third
// look ends as not_armed_autonomy.
void TriggerScheduler::skip_charged(const audit::TriggerRow& trigger, std::string_view now, bool one_shot) const {
    const auto& state = *services_.events;
    std::optional<events::PreparedEvents> prepared;
    auto with_skip = [&](audit::FireResult, const audit::GrantRow&) -> util::Result<std::vector<audit::EndingEvent>> {
        const events::HarnessEvent skip = skipped(trigger, "vendor_missing");
        auto made = events::prepare_events(state, std::span(&skip, 1));
        if (!made) return std::unexpected(std::move(made.error()));
        prepared = std::move(*made);
        return prepared->stored;
    };
    auto fired = store().fire_trigger(audit::TriggerFire{trigger.trigger_id, trigger.track_id, now, one_shot, std::nullopt},
                                      with_skip);
    if (!fired) {
        util::log_error(kTriggersLogTarget,
                        fmt::format("trigger {} grant check failed: {}", trigger.trigger_id, fired.error().message()));
        return;
    }
    if (fired->result == audit::FireResult::NotArmed) {
        emit(skipped(trigger, "not_armed_autonomy"));
        return;
    }
    // Past the NotArmed return the callback has run and filled `prepared`, so it can be
    // dereferenced. Sending waits until here so that no listener hears of a skip that failed to
    // commit.
    events::send_prepared(state, *prepared);
    maybe_exhausted(trigger.track_id, *fired->grant, now);
}

// Takes the trigger by value, because the coroutine must own it across the co_await of the turn
// start.
asio::awaitable<void> TriggerScheduler::fire_trigger(audit::TriggerRow trigger, bool one_shot) {
    // Read anew for each trigger, so in a long list the later ones are checked and marked with
    // their own time, not that of the query that found them.
    const std::string now = util::format_rfc3339(services_.clock());

    // A look at the grant first, so that an unarmed track is not routed for; the charge itself is
    // spent in the fire's commit, which looks again.
    auto covering = store().covering_grant(kAutonomyClass, trigger.track_id, kAutonomyTool, now);
    if (!covering) {
        util::log_error(kTriggersLogTarget,
                        fmt::format("trigger {} grant check failed: {}", trigger.trigger_id, covering.error().message()));
        co_return;
    }
    if (!*covering) {
        emit(skipped(trigger, "not_armed_autonomy"));
        co_return;
    }

    std::string vendor_id;
    if (trigger.vendor_id) {
        vendor_id = *trigger.vendor_id;
    } else {
        auto bound = store().track_vendor(trigger.track_id);
        // A failed lookup and a track without a vendor both end in this fallback.
        vendor_id = bound && *bound ? std::move(**bound) : std::string("deepseek");
    }
    if (!services_.vendor_registered(vendor_id)) {
        skip_charged(trigger, now, one_shot);
        co_return;
    }

    FireRequest fire{trigger.trigger_id, trigger.track_id, trigger.prompt, now, one_shot, {}};
    // Holds its own copy of the trigger, since the request is moved into the turn start. Results
    // other than Admitted and Busy give an empty list; the skip for NotArmed is emitted below
    // instead.
    fire.events = [trigger](audit::FireResult result, const audit::GrantRow& grant, const std::string& turn_id) {
        std::vector<events::HarnessEvent> out;
        if (result == audit::FireResult::Admitted)
            out.emplace_back(events::TriggerFired{trigger.trigger_id, trigger.track_id, turn_id, grant.grant_id});
        else if (result == audit::FireResult::Busy)
            out.push_back(skipped(trigger, "busy"));
        return out;
    };
    const StartOutcome outcome = co_await services_.start_turn(vendor_id, std::move(fire));
    if (const auto* failed = std::get_if<TurnFailed>(&outcome)) {
        // Nothing of the fire was written: no charge, no turn, no mark; the trigger stays due. The
        // skip names the failure, as the turn start gave it (a full disk's cause included).
        util::log_error(kTriggersLogTarget, fmt::format("trigger {} dispatch error: {}", trigger.trigger_id, failed->message));
        emit(skipped(trigger, "error: " + failed->message));
        co_return;
    }
    const auto& started = std::get<FireStarted>(outcome);
    // Possible although a grant was found above: it may have been used up by the time the commit
    // looked again.
    if (started.result == audit::FireResult::NotArmed) {
        emit(skipped(trigger, "not_armed_autonomy"));
        co_return;
    }
    // Admitted and Busy both arrive here, as both have spent a charge.
    maybe_exhausted(trigger.track_id, *started.grant, now);
}

asio::awaitable<void> TriggerScheduler::evaluate_schedule_triggers(std::string now) {
    auto due = store().triggers_due(now);
    if (!due) {
        util::log_error(kTriggersLogTarget, "triggers_due failed: " + due.error().message());
        co_return;
    }
    // One after the other, so that each fire sees the charges and the open turns left by those
    // before it. `true` makes the fire one-shot: once admitted, the trigger is marked done.
    for (auto& trigger : *due) co_await fire_trigger(std::move(trigger), true);
}

asio::awaitable<void> TriggerScheduler::evaluate_follow_trigger(std::string turn_id) {
    auto origin = store().turn_origin(turn_id);
    // Turns that a trigger started have another origin and stop here, which keeps follow triggers
    // from waking each other in a chain. A failed lookup also ends quietly.
    if (!origin || !*origin || **origin != "operator") co_return;
    auto conversation = store().conversation_id_for_turn(turn_id);
    if (!conversation || !*conversation) co_return;
    auto matching = store().follow_triggers_for_source(**conversation);
    if (!matching) {
        util::log_error(kTriggersLogTarget, "follow_triggers_for_source failed: " + matching.error().message());
        co_return;
    }
    for (auto& trigger : *matching) co_await fire_trigger(std::move(trigger), false);
}

namespace {

asio::awaitable<void> schedule_loop(std::shared_ptr<TriggerScheduler> scheduler,
                                    std::chrono::steady_clock::duration period) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    TickSchedule ticks(std::chrono::steady_clock::now(), period);
    for (;;) {
        // An absolute time: one already past completes the wait at once, which gives the immediate
        // first tick.
        timer.expires_at(ticks.next());
        co_await timer.async_wait(asio::use_awaitable);
        // Noted before the evaluation, so the time that the fires take does not shift the beat.
        // The steady clock paces the loop; the injected clock below decides what is due.
        ticks.taken(std::chrono::steady_clock::now());
        const std::string now = util::format_rfc3339(scheduler->services().clock());
        co_await scheduler->evaluate_schedule_triggers(now);
    }
}

asio::awaitable<void> follow_loop(std::shared_ptr<TriggerScheduler> scheduler, events::EventBusReceiver receiver) {
    for (;;) {
        auto event = co_await receiver.recv();
        if (!event) {
            if (event.error().kind == util::BroadcastError::Kind::Closed) co_return;
            continue;  // lagged: go on with the oldest event still held
        }
        if (const auto* completed = std::get_if<events::TurnCompleted>(&*event)) {
            std::string turn_id = completed->turn_id;
            // No further event is received until this is done, so slow fires can let the bus run
            // ahead of the receiver.
            co_await scheduler->evaluate_follow_trigger(std::move(turn_id));
        }
    }
}

}  // namespace

// The coroutine holds a shared_ptr to the scheduler, which therefore lives at least as long as its
// loop.
util::AbortHandle TriggerScheduler::spawn_schedule_loop(asio::any_io_executor executor,
                                                        std::chrono::steady_clock::duration period) {
    return util::spawn(executor, schedule_loop(shared_from_this(), period));
}

util::AbortHandle TriggerScheduler::spawn_follow_loop(asio::any_io_executor executor) {
    // Subscribed here and not inside the coroutine, so that events sent between this call and the
    // loop's first step are not missed.
    auto receiver = services_.events->subscribe();
    return util::spawn(executor, follow_loop(shared_from_this(), std::move(receiver)));
}

}  // namespace velkor::daemon
