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

constexpr std::string_view kAutonomyClass = "autonomy";
constexpr std::string_view kAutonomyTool = "autonomous_dispatch";

events::HarnessEvent skipped(const audit::TriggerRow& trigger, std::string_view reason) {
    return events::HarnessEvent(events::TriggerSkipped{trigger.trigger_id, trigger.track_id, std::string(reason)});
}

}  // namespace

void TriggerScheduler::maybe_exhausted(std::string_view track_id, const audit::GrantRow& grant,
                                       std::string_view now) const {
    if (grant.status == "exhausted" && services_.emit_autonomy_changed) services_.emit_autonomy_changed(track_id, now);
}

void TriggerScheduler::retry_unmarked() {
    std::lock_guard lock(unmarked_mutex_);
    for (auto it = unmarked_.begin(); it != unmarked_.end();) {
        if (store().trigger_mark_fired(it->trigger_id, it->fired_ts, true))
            it = unmarked_.erase(it);
        else
            ++it;
    }
}

bool TriggerScheduler::is_unmarked(const std::string& trigger_id) const {
    std::lock_guard lock(unmarked_mutex_);
    return unmarked_.contains(Unmarked{trigger_id, {}});
}

asio::awaitable<void> TriggerScheduler::fire_trigger(audit::TriggerRow trigger, bool one_shot) {
    const std::string now = util::format_rfc3339(services_.clock());

    auto spent = store().grant_check_and_burn(kAutonomyClass, trigger.track_id, kAutonomyTool, now);
    if (!spent) {
        util::log_error(kTriggersLogTarget,
                        fmt::format("trigger {} grant check failed: {}", trigger.trigger_id, spent.error().message()));
        co_return;
    }
    if (!*spent) {
        emit(skipped(trigger, "not_armed_autonomy"));
        co_return;
    }
    const audit::GrantRow grant = std::move(**spent);

    std::string vendor_id;
    if (trigger.vendor_id) {
        vendor_id = *trigger.vendor_id;
    } else {
        auto bound = store().track_vendor(trigger.track_id);
        vendor_id = bound && *bound ? std::move(**bound) : std::string("deepseek");
    }

    if (!services_.vendor_registered(vendor_id)) {
        emit(skipped(trigger, "vendor_missing"));
        maybe_exhausted(trigger.track_id, grant, now);
        co_return;
    }

    const StartOutcome outcome = co_await services_.start_turn(vendor_id, trigger.track_id, trigger.prompt);
    if (const auto* started = std::get_if<TurnStarted>(&outcome)) {
        emit(events::HarnessEvent(
            events::TriggerFired{trigger.trigger_id, trigger.track_id, started->turn_id, grant.grant_id}));
        if (!store().trigger_mark_fired(trigger.trigger_id, now, one_shot) && one_shot) {
            // The turn runs; without its mark the trigger would be due again at the next tick and
            // send its prompt a second time. Keep it out of later evaluations and retry the mark.
            std::lock_guard lock(unmarked_mutex_);
            unmarked_.insert(Unmarked{trigger.trigger_id, now});
        }
    } else if (std::holds_alternative<TurnBusy>(outcome)) {
        emit(skipped(trigger, "busy"));
    } else {
        util::log_error(kTriggersLogTarget, fmt::format("trigger {} dispatch error: {}", trigger.trigger_id,
                                                        std::get<TurnFailed>(outcome).message));
        emit(skipped(trigger, "error"));
    }
    maybe_exhausted(trigger.track_id, grant, now);
}

asio::awaitable<void> TriggerScheduler::evaluate_schedule_triggers(std::string now) {
    retry_unmarked();
    auto due = store().triggers_due(now);
    if (!due) {
        util::log_error(kTriggersLogTarget, "triggers_due failed: " + due.error().message());
        co_return;
    }
    for (auto& trigger : *due) {
        if (is_unmarked(trigger.trigger_id)) continue;
        co_await fire_trigger(std::move(trigger), true);
    }
}

asio::awaitable<void> TriggerScheduler::evaluate_follow_trigger(std::string turn_id) {
    auto origin = store().turn_origin(turn_id);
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
        timer.expires_at(ticks.next());
        co_await timer.async_wait(asio::use_awaitable);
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
            co_await scheduler->evaluate_follow_trigger(std::move(turn_id));
        }
    }
}

}  // namespace

util::AbortHandle TriggerScheduler::spawn_schedule_loop(asio::any_io_executor executor,
                                                        std::chrono::steady_clock::duration period) {
    return util::spawn(executor, schedule_loop(shared_from_this(), period));
}

util::AbortHandle TriggerScheduler::spawn_follow_loop(asio::any_io_executor executor) {
    auto receiver = services_.events->subscribe();
    return util::spawn(executor, follow_loop(shared_from_this(), std::move(receiver)));
}

}  // namespace velkor::daemon
