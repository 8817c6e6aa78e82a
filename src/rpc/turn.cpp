#include "rpc/turn.hpp"

#include "events/coalescer.hpp"
#include "rpc/wire_records.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <random>

namespace velkor::rpc {

const std::string_view kContinuationInstruction =
    "Continue your previous answer exactly where it stopped. Do not repeat text already produced.";

namespace {

using vendors::DispatchEvent;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTurnLogTarget = "velkor_server::turn";

// How long a turn that ended on a tool use keeps reading its stream for the usage report that
// vendors send after the tool call.
constexpr std::chrono::seconds kUsageDrainLimit{10};

// A limit in whole seconds where it is one ("300"), else with its fraction ("0.2").
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
    return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

bool coin() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1U) != 0;
}

// A wait that ends only when it is cancelled: the place of a source that has nothing to say.
asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// One row of the wire log of velkor.llm.send.
events::HarnessEvent wire_row(const std::string& vendor_id, std::optional<std::string> turn_id,
                              std::optional<std::string> model, std::string status, std::int64_t ms,
                              std::optional<std::int64_t> in = std::nullopt,
                              std::optional<std::int64_t> out = std::nullopt) {
    events::WireEntry entry;
    entry.turn_id = std::move(turn_id);
    entry.method = std::string(kLlmSendMethod);
    entry.vendor_id = vendor_id;
    entry.model = std::move(model);
    entry.status = std::move(status);
    entry.ms = ms;
    entry.usage_in = in;
    entry.usage_out = out;
    entry.ts = now_ts();
    return events::WireAppended{std::move(entry)};
}

// The opening row carries neither the turn id nor the model; the closing rows carry both.
events::HarnessEvent opening_wire(const std::string& vendor_id) {
    return wire_row(vendor_id, std::nullopt, std::nullopt, "started", 0);
}

// Everything the turn task owns.
struct TurnJob {
    std::shared_ptr<ServerState> state;
    std::shared_ptr<vendors::AgentVendor> vendor;
    std::string vendor_id;
    std::string conversation_id;
    std::string turn_id;
    std::string prompt;
    std::vector<vendors::HistoryTurn> history;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> custom_endpoint;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    bool tools_enabled = false;
    util::WatchReceiver<bool> cancel;
    util::OneshotReceiver<bool> gate;
    std::shared_ptr<EndingTrouble> trouble;
};

// The turn's checkpoints, written on the ledger's writer while the stream goes on. One write is
// in flight at a time: a checkpoint that falls due meanwhile stays pending in the coalescer, and
// the next start after that write takes the texts as they stand then. The write's outcome comes
// back through a channel, which the stream loop listens to.
class CheckpointWriter {
public:
    explicit CheckpointWriter(const ServerState& state) : state_(state) {
        auto [tx, rx] = util::channel<util::Status>(1);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    void start(events::Coalescer& c) {
        if (in_flight_ || !c.checkpoint_pending()) return;
        in_flight_ = true;
        state_.post_ledger([checkpoint = c.take_checkpoint(), events = state_.event_state(), tx = tx_]() mutable {
            (void)tx.try_send(checkpoint.store(events->audit));
        });
    }
    [[nodiscard]] bool in_flight() const noexcept { return in_flight_; }
    // The outcome of the write in flight.
    asio::awaitable<util::Status> stored() {
        auto outcome = co_await rx_.recv();
        in_flight_ = false;
        if (!outcome) co_return util::fail("The checkpoint writer went away");
        co_return std::move(*outcome);
    }
    // Waits for the write in flight, if any, and tells the coalescer.
    asio::awaitable<void> settle(events::Coalescer& c) {
        if (in_flight_) c.checkpoint_stored(co_await stored());
    }

private:
    const ServerState& state_;
    util::Sender<util::Status> tx_;
    util::Receiver<util::Status> rx_;
    bool in_flight_ = false;
};

// What woke one pass of the stream loop. The sources write here rather than return a value:
// when one ends the wait, the others are cancelled, and one that had already got something (an
// event, a cancel, a checkpoint's outcome) still hands it over, so nothing taken is lost.
struct Wake {
    std::optional<DispatchEvent> event{};  // the vendor's next event
    bool stream_ended = false;             // the vendor's stream closed
    bool cancel = false;                   // the cancel signal reads true
    bool cancel_gone = false;              // its sender went away
    bool clock = false;                    // the deadline passed
    std::optional<util::Status> stored{};  // the outcome of the checkpoint write in flight
};

asio::awaitable<void> next_event(vendors::EventReceiver& rx, Wake& wake) {
    wake.event = co_await rx.recv();
    wake.stream_ended = !wake.event;
}

asio::awaitable<void> cancel_changed(util::WatchReceiver<bool>& cancel, Wake& wake) {
    const bool alive = co_await cancel.changed();
    wake.cancel_gone = !alive;
    wake.cancel = alive && cancel.borrow();
}

asio::awaitable<void> clock_at(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline, Wake& wake) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    wake.clock = true;
}

asio::awaitable<void> checkpoint_stored(CheckpointWriter& writer, Wake& wake) {
    wake.stored = co_await writer.stored();
}

class TurnRun {
public:
    explicit TurnRun(TurnJob& job)
        : job_(job), state_(*job.state), start_(std::chrono::steady_clock::now()), checkpoints_(state_) {}

    // The vendor's dispatch, given up (as a network error) when its idle limit, or the turn's
    // overall limit, passes first.
    asio::awaitable<vendors::DispatchResult> dispatch(asio::steady_timer& timer) {
        vendors::DispatchOpts opts;
        opts.history = std::move(job_.history);
        opts.model = job_.model;
        opts.provider = job_.provider;
        opts.custom_endpoint = job_.custom_endpoint;
        opts.max_tokens = job_.max_tokens;
        opts.temperature = job_.temperature;
        opts.tools_enabled = job_.tools_enabled;
        timer.expires_at(std::min(start_ + limits().idle, overall_end()));
        auto race =
            job_.vendor->dispatch(std::move(job_.prompt), std::move(opts)) || timer.async_wait(asio::use_awaitable);
        auto outcome = co_await util::first_of(std::move(race));
        // A task stopped from outside (the abort watchdog) stops here too, whatever came first.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return std::unexpected(
            vendors::VendorError::network(fmt::format("{} {} s", kIdleLimitReason, seconds_text(limits().idle))));
    }

    // The stream loop: reads the vendor's events into the coalescer until one of the endings;
    // true when the turn ended on a tool use (whose usage report may still follow).
    asio::awaitable<bool> stream(vendors::EventReceiver& rx, asio::steady_timer& timer) {
        events::Coalescer c(job_.turn_id, job_.conversation_id, state_.event_state());
        c.defer_checkpoints();
        job_.trouble->listening(true);
        bool watch_armed = true;
        auto last_heard = std::chrono::steady_clock::now();
        for (;;) {
            Wake wake = co_await next_wake(rx, timer, c, watch_armed, last_heard);
            if (wake.event || wake.stream_ended) last_heard = std::chrono::steady_clock::now();
            if (wake.cancel_gone) watch_armed = false;  // keep reading the stream
            if (wake.stored) {
                c.checkpoint_stored(*wake.stored);
                c.tick();  // deltas held for that write may go now
                checkpoints_.start(c);
            }
            std::optional<DispatchEvent>& event = wake.event;
            if (!event && !wake.stream_ended && !wake.cancel) {
                if (!wake.clock) continue;
                c.tick();
                checkpoints_.start(c);
                if (auto reason = limit_passed(std::chrono::steady_clock::now(), last_heard)) {
                    // Leaving drops the stream, which tears the vendor's request down.
                    co_await error(&c, std::move(*reason));
                    co_return false;
                }
                continue;
            }

            // A taken event is never thrown away: text is kept before a cancel is honoured; a
            // final event and a cancel in the same pass are decided by a coin.
            if (event && absorb(c, *event)) event.reset();
            const bool final_event = event.has_value() || wake.stream_ended;
            if (wake.cancel && (!final_event || coin())) {
                co_await cancelled(&c, event ? event->get_if<DispatchEvent::Done>() : nullptr);
                co_return false;
            }
            if (final_event) co_return co_await end_on(c, event);
        }
    }

    // A piece of the answer into the coalescer (true), or a final event left for end_on.
    bool absorb(events::Coalescer& c, const DispatchEvent& event) {
        if (const auto* t = event.get_if<DispatchEvent::TextDelta>()) {
            c.push_text(t->text);
        } else if (const auto* p = event.get_if<DispatchEvent::Progress>()) {
            if (p->stage == "reasoning") c.push_reasoning(p->detail);
        } else if (!event.is<DispatchEvent::Started>() && !event.is<DispatchEvent::ToolResult>()) {
            return false;
        }
        checkpoints_.start(c);
        return true;
    }

    // The ending a final event (none: the stream closed) asks for; true for a tool use.
    asio::awaitable<bool> end_on(events::Coalescer& c, const std::optional<DispatchEvent>& event) {
        if (!event) {
            co_await error(&c, std::string(kStreamClosedReason));
        } else if (const auto* done = event->get_if<DispatchEvent::Done>()) {
            co_await complete(c, *done);
        } else if (const auto* use = event->get_if<DispatchEvent::ToolUse>()) {
            co_await tool_use(c, *use);
            co_return true;
        } else if (const auto* err = event->get_if<DispatchEvent::Error>()) {
            co_await error(&c, err->message);
        }
        co_return false;
    }

    // The endings. An abort before the stream exists (`c` null) ends with the empty text.
    asio::awaitable<void> cancelled(events::Coalescer* c, const DispatchEvent::Done* spent = nullptr) {
        std::vector<events::HarnessEvent> events = last_deltas(c);
        events.emplace_back(events::TurnAborted{job_.turn_id, content_of(c), "operator"});
        events.push_back(closing_wire("aborted"));
        events::TurnEnding end = ending_row(c, "aborted", spent);
        (void)co_await finish(c, end, std::move(events));
    }
    // The error endings: the closing "error" wire row goes out whether this write won or not.
    asio::awaitable<void> error(events::Coalescer* c, std::string reason) {
        std::vector<events::HarnessEvent> events = last_deltas(c);
        events.emplace_back(events::TurnAborted{job_.turn_id, content_of(c), std::move(reason)});
        events.push_back(closing_wire("error"));
        events::TurnEnding end = ending_row(c, "error", nullptr);
        if (!co_await finish(c, end, std::move(events))) state_.emit(closing_wire("error"));
    }

    // After a tool use, reads on (bounded) for the vendor's usage report and charges it.
    asio::awaitable<void> drain_usage(vendors::EventReceiver& rx) {
        asio::steady_timer limit(co_await asio::this_coro::executor, kUsageDrainLimit);
        for (;;) {
            auto race = rx.recv() || limit.async_wait(asio::use_awaitable);
            auto next = co_await util::first_of(std::move(race));
            if (next.index() != 0) co_return;
            auto& event = std::get<0>(next);
            if (!event) co_return;
            if (const auto* done = event->get_if<DispatchEvent::Done>()) {
                auto accrue = [&] {
                    (void)state_.audit().usage_accrue(job_.vendor_id, today_utc(), done->usage_in, done->usage_out);
                };
                co_await state_.write_ledger(accrue);
                co_return;
            }
            if (event->is<DispatchEvent::Error>()) co_return;
        }
    }

    void deregister() const { (void)state_.take_turn(job_.turn_id); }

private:
    [[nodiscard]] const TurnLimits& limits() const { return state_.turn_limits(); }
    [[nodiscard]] std::chrono::steady_clock::time_point overall_end() const { return start_ + limits().total; }

    // The reason of the limit that `now` has passed, if any.
    [[nodiscard]] std::optional<std::string> limit_passed(std::chrono::steady_clock::time_point now,
                                                          std::chrono::steady_clock::time_point last_heard) const {
        if (now >= overall_end()) return fmt::format("{} {} s", kTotalLimitReason, seconds_text(limits().total));
        if (now >= last_heard + limits().idle)
            return fmt::format("{} {} s", kIdleLimitReason, seconds_text(limits().idle));
        return std::nullopt;
    }

    // One pass's source: both the stream and the cancel signal are looked at without waiting, in
    // random order, so neither starves the other; only when neither has anything does the pass
    // wait for the first of the vendor's next event, a cancel, the clock (held text falling due,
    // a checkpoint due by time, the idle and overall limits) and the checkpoint in flight.
    asio::awaitable<Wake> next_wake(vendors::EventReceiver& rx, asio::steady_timer& timer, const events::Coalescer& c,
                                    bool watch_armed, std::chrono::steady_clock::time_point last_heard) {
        Wake wake;
        auto look_cancel = [&] {
            if (watch_armed && job_.cancel.has_changed()) wake.cancel = job_.cancel.borrow_and_update();
        };
        auto look_stream = [&] {
            wake.event = rx.try_recv();
            if (!wake.event && rx.senders_gone()) {
                wake.event = rx.try_recv();
                wake.stream_ended = !wake.event;
            }
        };
        if (coin()) {
            look_cancel();
            look_stream();
        } else {
            look_stream();
            look_cancel();
        }
        if (wake.event || wake.stream_ended || wake.cancel) co_return wake;

        auto deadline = std::min(last_heard + limits().idle, overall_end());
        if (auto due = c.emit_due()) deadline = std::min(deadline, *due);
        if (auto due = c.checkpoint_due()) deadline = std::min(deadline, *due);
        // A source with nothing to say (a cancel signal whose sender is gone, no checkpoint being
        // written) waits for nothing in its place. (Named first: g++ 12 destroys a temporary
        // awaitable made inside a co_await expression twice.)
        auto stream = next_event(rx, wake);
        auto cancel = watch_armed ? cancel_changed(job_.cancel, wake) : never();
        auto clock = clock_at(timer, deadline, wake);
        auto stored = checkpoints_.in_flight() ? checkpoint_stored(checkpoints_, wake) : never();
        auto race = std::move(stream) || std::move(cancel) || std::move(clock) || std::move(stored);
        (void)co_await util::first_of(std::move(race));
        co_return wake;
    }

    [[nodiscard]] events::HarnessEvent closing_wire(std::string status, std::optional<std::int64_t> in = std::nullopt,
                                                    std::optional<std::int64_t> out = std::nullopt) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        return wire_row(job_.vendor_id, job_.turn_id, job_.model, std::move(status), ms.count(), in, out);
    }

    asio::awaitable<void> complete(events::Coalescer& c, const DispatchEvent::Done& done) {
        std::vector<events::HarnessEvent> events = last_deltas(&c);
        events.emplace_back(events::TurnCompleted{job_.turn_id, c.full_text(), reasoning_of(c), done.usage_in,
                                                  done.usage_out, done.finish_reason});
        events.push_back(closing_wire("completed", done.usage_in, done.usage_out));
        events::TurnEnding end = ending_row(&c, "complete", &done);
        end.usage = audit::TurnUsage{done.usage_in, done.usage_out};
        if (done.finish_reason) end.finish_reason = *done.finish_reason;
        (void)co_await finish(&c, end, std::move(events));
    }

    // ToolUse always precedes TurnCompleted on the bus.
    asio::awaitable<void> tool_use(events::Coalescer& c, const DispatchEvent::ToolUse& use) {
        std::vector<events::HarnessEvent> events = last_deltas(&c);
        events.emplace_back(events::ToolUse{job_.turn_id, util::new_uuid_v4(), use.tool_name, use.input});
        events.emplace_back(events::TurnCompleted{job_.turn_id, c.full_text(), reasoning_of(c), 0, 0});
        events.push_back(closing_wire("tool_use"));
        events::TurnEnding end = ending_row(&c, "tool_use", nullptr);
        (void)co_await finish(&c, end, std::move(events));
    }

    static std::optional<std::string> reasoning_of(const events::Coalescer& c) {
        if (c.full_reasoning().empty()) return std::nullopt;
        return c.full_reasoning();
    }
    static const std::string& content_of(const events::Coalescer* c) {
        static const std::string kEmpty;
        return c != nullptr ? c->full_text() : kEmpty;
    }
    // The last deltas go out with the ending, after its write (the ending's row holds the same
    // text).
    static std::vector<events::HarnessEvent> last_deltas(events::Coalescer* c) {
        return c != nullptr ? c->final_deltas() : std::vector<events::HarnessEvent>{};
    }

    // The turn's row at its end. A reported usage (`spent`) is charged in the ending's commit,
    // whoever closed the turn.
    events::TurnEnding ending_row(const events::Coalescer* c, std::string_view status,
                                  const DispatchEvent::Done* spent) {
        events::TurnEnding end{job_.turn_id, status, content_of(c), std::nullopt, std::nullopt, std::nullopt};
        if (c != nullptr && !c->full_reasoning().empty()) end.reasoning = c->full_reasoning();
        if (spent != nullptr) {
            charge_day_ = today_utc();
            end.charge = audit::UsageCharge{job_.vendor_id, charge_day_, spent->usage_in, spent->usage_out};
        }
        return end;
    }

    // Ends the turn with its events as one fact (write_turn_ending); true: this call closed the
    // turn. A checkpoint still being written is waited for first. The checkpoint of what it
    // lacks is written only when the ending's write fails (the turn then stays open, and a crash
    // before a retry succeeds still finds the whole text).
    asio::awaitable<bool> finish(events::Coalescer* c, const events::TurnEnding& end,
                                 std::vector<events::HarnessEvent> events) {
        std::function<void()> on_failure;
        if (c != nullptr) {
            co_await checkpoints_.settle(*c);
            on_failure = [c] {
                if (c->unsaved()) c->write_checkpoint();
            };
        }
        co_return co_await write_turn_ending(state_, end, std::move(events), job_.trouble.get(), true,
                                             std::move(on_failure));
    }

    TurnJob& job_;
    ServerState& state_;
    std::chrono::steady_clock::time_point start_;
    CheckpointWriter checkpoints_;
    std::string charge_day_;  // the day of the ending's charge (the charge refers to it)
};

asio::awaitable<void> turn_task(TurnJob job) {
    (void)co_await job.gate.recv();
    TurnRun run(job);
    // An abort that came before the task got going: the turn ends here, and the vendor is never
    // asked.
    if (job.cancel.borrow_and_update()) {
        co_await run.cancelled(nullptr);
        run.deregister();
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);  // the turn's waits and held text
    auto dispatched = co_await run.dispatch(timer);
    if (!dispatched) {
        co_await run.error(nullptr, dispatched.error().display());
        run.deregister();
        co_return;
    }
    vendors::EventReceiver rx = std::move(*dispatched);
    const bool tool_used = co_await run.stream(rx, timer);
    run.deregister();
    if (tool_used) co_await run.drain_usage(rx);
}

}  // namespace

asio::awaitable<bool> write_turn_ending(const ServerState& state, events::TurnEnding ending,
                                        std::vector<events::HarnessEvent> events, EndingTrouble* trouble, bool retry,
                                        std::function<void()> on_failure) {
    constexpr std::chrono::milliseconds kFirstPause{250};
    constexpr std::chrono::milliseconds kLongestPause{30'000};
    const std::string turn_id(ending.turn_id);
    std::optional<asio::steady_timer> timer;
    std::chrono::milliseconds pause = kFirstPause;
    std::string reported;  // the failure last logged and told
    // The events are masked and serialised here, not on the writer: the writer's time is the
    // write alone. A retry masks them again only when a secret was added meanwhile.
    std::optional<events::PreparedEvents> prepared;
    for (;;) {
        util::Result<bool> won = false;
        if (prepared && prepared->secrets_seen != state.event_state()->secrets.size()) prepared.reset();
        if (!prepared) {
            if (auto made = events::prepare_events(*state.event_state(), events)) {
                prepared = std::move(*made);
            } else {
                won = std::unexpected(std::move(made.error()));
                if (on_failure) co_await state.write_ledger(on_failure);
            }
        }
        if (prepared) {
            // Each attempt on the ledger's writer; the pauses between them hold no thread. A
            // failure is logged below, once for as long as it lasts, with its cause: the store's
            // own line at every attempt would say the same again.
            auto attempt = [&] {
                util::sqlite::FailuresLoggedByCaller logged_below;
                auto result = events::store_turn_ending(*state.event_state(), ending, *prepared);
                if (!result && on_failure) on_failure();
                return result;
            };
            won = co_await state.write_ledger(attempt);
        }
        if (won) {
            if (trouble != nullptr) trouble->clear();
            if (!reported.empty()) util::log_info(kTurnLogTarget, "Recorded the end of turn " + turn_id);
            co_return *won;
        }
        // The notice names the cause when it is the disk's ("database or disk is full"); it is
        // no ending: nothing final goes out before the ending is written.
        const std::string failure = std::string(kEndingFailedReason) + internal_message(won.error());
        if (failure != reported) {
            util::log_error(kTurnLogTarget, "Failed to record the end of turn " + turn_id + ": " + won.error().full());
            events::broadcast_only(*state.event_state(), events::TurnEndDelayed{turn_id, failure});
            reported = failure;
        }
        if (trouble != nullptr) trouble->set(failure);
        if (!retry) co_return false;
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_after(pause);
        co_await timer->async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, kLongestPause);
    }
}

asio::awaitable<TurnOutcome> start_turn(TurnRequest request) {
    ServerState& state = *request.state;
    const audit::AuditManager& audit = state.audit();
    const std::string conversation_id = request.conversation_id;
    const std::string vendor_id = request.vendor_id;

    // A conversation without a track gets one, in the admission's commit (a failed lookup fails
    // the send: an existing track's name and vendor are never rewritten).
    auto exists = audit.track_exists(conversation_id);
    if (!exists) co_return TurnOutcome::failed(internal_message(exists.error()));

    std::vector<vendors::HistoryTurn> history;
    // Only the turns the history keeps are read, however long the conversation is.
    if (auto turns = audit.turns_for_conversation(conversation_id, kHistoryCap)) {
        history.reserve(turns->size());
        for (auto& [role, content] : *turns) history.push_back({std::move(role), std::move(content)});
    }
    history = capped_history(std::move(history));
    if (request.continuation_partial) history.push_back({"assistant", *request.continuation_partial});

    const std::string turn_id = util::new_uuid_v4();
    const std::string user_turn_id = util::new_uuid_v4();

    // The turn is registered before it is admitted, so an abort that arrives between the
    // admission and the spawn reaches it through its cancel signal.
    auto [cancel_tx, cancel_rx] = util::watch<bool>(false);
    auto trouble = std::make_shared<EndingTrouble>();
    state.register_turn(turn_id, TurnHandle{std::move(cancel_tx), util::AbortHandle{}, trouble});

    // The turn's opening events (its "started" wire row, then TurnStarted) are stored in the
    // admission's commit, with the send's count: a turn is recorded with its start or not at all.
    const std::string day = today_utc();
    std::vector<events::HarnessEvent> opening;
    opening.push_back(opening_wire(vendor_id));
    opening.emplace_back(events::TurnStarted{turn_id, conversation_id, vendor_id, request.model.value_or(""), now_ts()});
    auto prepared = events::prepare_events(*state.event_state(), opening);
    if (!prepared) {
        (void)state.take_turn(turn_id);
        co_return TurnOutcome::failed(internal_message(prepared.error()));
    }
    audit::TurnAdmission admission{conversation_id, user_turn_id, request.prompt, turn_id, request.origin,
                                   audit::SendCount{vendor_id, day}};
    // The new track's position is read on the ledger's writer, where nothing else writes
    // meanwhile, and its TrackChanged made ready there.
    std::optional<events::PreparedEvents> track_events;
    auto with_track = [&]() -> util::Status {
        if (*exists) return {};
        const std::int64_t position = audit.track_next_position().value_or(0);
        const events::HarnessEvent changed =
            events::TrackChanged{new_track_wire_json(conversation_id, conversation_id, vendor_id, position)};
        auto made = events::prepare_events(*state.event_state(), std::span(&changed, 1));
        if (!made) return std::unexpected(std::move(made.error()));
        track_events = std::move(*made);
        admission.track = audit::NewTrack{conversation_id, vendor_id, position, track_events->stored};
        return {};
    };
    auto send_track = [&](bool created) {
        if (created && track_events) events::send_prepared(*state.event_state(), *track_events);
    };
    TurnOutcome outcome = TurnOutcome::busy();
    if (!request.fire) {
        auto admit = [&]() -> util::Result<audit::Admitted> {
            if (auto ready = with_track(); !ready) return std::unexpected(std::move(ready.error()));
            auto admitted = audit.admit(admission, prepared->stored);
            if (!admitted) return admitted;
            send_track(admitted->track);
            if (admitted->turns) events::send_prepared(*state.event_state(), *prepared);
            return admitted;
        };
        auto admitted = co_await state.write_ledger(admit);
        if (!admitted) outcome = TurnOutcome::failed(internal_message(admitted.error()));
        else if (admitted->turns) outcome.kind = TurnOutcome::Kind::Started;
    } else {
        // A trigger's fire: its charge, this admission, its events and the trigger's mark in one
        // commit (the fire's own events follow the turn's opening ones).
        const TriggerFireSpec& spec = *request.fire;
        std::optional<events::PreparedEvents> own;
        auto with_events = [&](audit::FireResult result,
                               const audit::GrantRow& grant) -> util::Result<std::vector<audit::EndingEvent>> {
            auto made = events::prepare_events(*state.event_state(), spec.events(result, grant, turn_id));
            if (!made) return std::unexpected(std::move(made.error()));
            own = std::move(*made);
            std::vector<audit::EndingEvent> stored;
            if (result == audit::FireResult::Admitted) stored = prepared->stored;
            stored.insert(stored.end(), own->stored.begin(), own->stored.end());
            return stored;
        };
        auto fire = [&]() -> util::Result<audit::FireOutcome> {
            if (auto ready = with_track(); !ready) return std::unexpected(std::move(ready.error()));
            auto fired = audit.fire_trigger(
                audit::TriggerFire{spec.trigger_id, conversation_id, spec.now, spec.one_shot, admission}, with_events);
            if (!fired) return fired;
            send_track(fired->track);
            if (fired->result == audit::FireResult::Admitted) events::send_prepared(*state.event_state(), *prepared);
            if (own) events::send_prepared(*state.event_state(), *own);
            return fired;
        };
        auto fired = co_await state.write_ledger(fire);
        if (!fired) {
            outcome = TurnOutcome::failed(internal_message(fired.error()));
        } else {
            outcome.grant = std::move(fired->grant);
            if (fired->result == audit::FireResult::Admitted) outcome.kind = TurnOutcome::Kind::Started;
            else if (fired->result == audit::FireResult::NotArmed) outcome.kind = TurnOutcome::Kind::NotArmed;
        }
    }
    if (outcome.kind != TurnOutcome::Kind::Started) {
        (void)state.take_turn(turn_id);
        co_return outcome;
    }

    auto [gate_tx, gate_rx] = util::oneshot<bool>();
    TurnJob job{
        .state = request.state,
        .vendor = std::move(request.vendor),
        .vendor_id = vendor_id,
        .conversation_id = conversation_id,
        .turn_id = turn_id,
        .prompt = std::move(request.prompt),
        .history = std::move(history),
        .model = std::move(request.model),
        .provider = std::move(request.provider),
        .custom_endpoint = std::move(request.custom_endpoint),
        .max_tokens = request.max_tokens,
        .temperature = request.temperature,
        .tools_enabled = request.tools_enabled,
        .cancel = std::move(cancel_rx),
        .gate = std::move(gate_rx),
        .trouble = std::move(trouble),
    };
    util::AbortHandle handle = util::spawn(state.executor(), turn_task(std::move(job)));
    (void)state.set_turn_abort(turn_id, std::move(handle));
    gate_tx.send(true);
    outcome.text = turn_id;
    co_return outcome;
}

}  // namespace velkor::rpc
