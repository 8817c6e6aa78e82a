#include "rpc/turn.hpp"

#include "events/coalescer.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

constexpr std::string_view kTurnLogTarget = "velkor_server::turn";

// How long a turn that ended on a tool use keeps reading its stream for the usage report that
// vendors send after the tool call.
constexpr std::chrono::seconds kUsageDrainLimit{10};

// A limit in whole seconds where it is one ("300"), else with its fraction ("0.2").
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
    return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// The vendor's dispatch, given up (as a network error) when `deadline` passes first.
asio::awaitable<vendors::DispatchResult> bounded_dispatch(vendors::AgentVendor& vendor, std::string prompt,
                                                          vendors::DispatchOpts opts, asio::steady_timer& timer,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          std::string timeout_reason) {
    timer.expires_at(deadline);
    const auto executor = co_await asio::this_coro::executor;
    auto [order, e_dispatch, result, e_timer] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, vendor.dispatch(std::move(prompt), std::move(opts)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A task stopped from outside (the abort watchdog) stops here too, whatever the group gave.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 0 && !e_dispatch) co_return std::move(result);
    if (order[0] == 0) std::rethrow_exception(e_dispatch);
    co_return std::unexpected(vendors::VendorError::network(std::move(timeout_reason)));
}

bool coin() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1U) != 0;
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

class TurnRun {
public:
    explicit TurnRun(TurnJob& job) : job_(job), state_(*job.state) {}

    void start_clock() { start_ = std::chrono::steady_clock::now(); }

    [[nodiscard]] events::HarnessEvent wire_event(std::optional<std::string> turn_id, std::optional<std::string> model,
                                                  std::string status, std::int64_t ms, std::optional<std::int64_t> in,
                                                  std::optional<std::int64_t> out) const {
        events::WireEntry entry;
        entry.turn_id = std::move(turn_id);
        entry.method = std::string(kLlmSendMethod);
        entry.vendor_id = job_.vendor_id;
        entry.model = std::move(model);
        entry.status = std::move(status);
        entry.ms = ms;
        entry.usage_in = in;
        entry.usage_out = out;
        entry.ts = now_ts();
        return events::WireAppended{std::move(entry)};
    }
    [[nodiscard]] events::HarnessEvent closing_wire(std::string status, std::optional<std::int64_t> in = std::nullopt,
                                                    std::optional<std::int64_t> out = std::nullopt) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        return wire_event(job_.turn_id, job_.model, std::move(status), ms.count(), in, out);
    }

    // Ends the turn with its events as one fact; true: this call closed the turn. The flush
    // before it left its checkpoint pending: the ending's row holds the same text, so the
    // checkpoint is written only when the ending's write fails (the turn then stays open, and a
    // crash before a retry succeeds still finds the whole text).
    // A reported usage (`spent`) is charged in the ending's commit, whoever closed the turn.
    asio::awaitable<bool> finish(events::Coalescer* c, std::string_view status, std::string_view content,
                                 const std::string& reasoning, std::optional<audit::TurnUsage> usage,
                                 std::vector<events::HarnessEvent> ending,
                                 const DispatchEvent::Done* spent = nullptr) const {
        std::string day;
        events::TurnEnding end{job_.turn_id, status, content, std::nullopt, usage, std::nullopt};
        if (!reasoning.empty()) end.reasoning = reasoning;
        if (spent != nullptr) {
            day = today_utc();
            end.charge = audit::UsageCharge{job_.vendor_id, day, spent->usage_in, spent->usage_out};
        }
        std::function<void()> on_failure;
        if (c != nullptr)
            on_failure = [c] {
                if (c->checkpoint_pending()) c->write_checkpoint();
            };
        co_return co_await write_turn_ending(state_, end, std::move(ending), job_.trouble.get(), true,
                                             std::move(on_failure));
    }

    // Counts the tokens in the vendor's usage row, on the ledger's writer.
    asio::awaitable<void> charge(std::uint32_t in, std::uint32_t out) const {
        auto accrue = [&] { (void)state_.audit().usage_accrue(job_.vendor_id, today_utc(), in, out); };
        co_await state_.write_ledger(accrue);
    }

    // Starts the checkpoint the coalescer asked for on the ledger's writer, and the stream goes
    // on meanwhile. One write is in flight at a time: a checkpoint that falls due while one is
    // stays pending, and the next look after that write is done takes the texts as they stand
    // then (the newest wins). The turn's later writes follow on the same writer, in order.
    void save_checkpoint(events::Coalescer& c) {
        if (!c.checkpoint_pending() || checkpoint_in_flight()) return;
        checkpoint_idle_->store(false);
        state_.post_ledger([checkpoint = c.take_checkpoint(), events = state_.event_state(), idle = checkpoint_idle_] {
            checkpoint.store(events->audit);
            idle->store(true);
        });
    }
    // A checkpoint waits for the one in flight: the stream's wait ends after kCheckpointLook to
    // look again, even when nothing arrives.
    [[nodiscard]] bool checkpoint_waiting(const events::Coalescer& c) const {
        return c.checkpoint_pending() && checkpoint_in_flight();
    }
    static constexpr std::chrono::milliseconds kCheckpointLook{5};

    static std::optional<std::string> reasoning_of(const events::Coalescer& c) {
        if (c.full_reasoning().empty()) return std::nullopt;
        return c.full_reasoning();
    }

    asio::awaitable<void> complete(events::Coalescer& c, const DispatchEvent::Done& done) const {
        c.flush();
        std::vector<events::HarnessEvent> ending;
        ending.emplace_back(events::TurnCompleted{job_.turn_id, c.full_text(), reasoning_of(c), done.usage_in, done.usage_out});
        ending.push_back(closing_wire("completed", done.usage_in, done.usage_out));
        (void)co_await finish(&c, "complete", c.full_text(), c.full_reasoning(), audit::TurnUsage{done.usage_in, done.usage_out},
                              std::move(ending), &done);
    }

    asio::awaitable<void> tool_use(events::Coalescer& c, const DispatchEvent::ToolUse& use) const {
        c.flush();
        std::vector<events::HarnessEvent> ending;
        ending.emplace_back(events::ToolUse{job_.turn_id, util::new_uuid_v4(), use.tool_name, use.input});
        ending.emplace_back(events::TurnCompleted{job_.turn_id, c.full_text(), reasoning_of(c), 0, 0});
        ending.push_back(closing_wire("tool_use"));
        (void)co_await finish(&c, "tool_use", c.full_text(), c.full_reasoning(), std::nullopt, std::move(ending));
    }

    // The error endings: the closing "error" wire row goes out whether this write won or not.
    asio::awaitable<void> error(events::Coalescer* c, std::string reason) const {
        static const std::string kEmpty;
        if (c != nullptr) c->flush();
        const std::string& content = c != nullptr ? c->full_text() : kEmpty;
        const std::string& reasoning = c != nullptr ? c->full_reasoning() : kEmpty;
        std::vector<events::HarnessEvent> ending;
        ending.emplace_back(events::TurnAborted{job_.turn_id, content, std::move(reason)});
        ending.push_back(closing_wire("error"));
        if (!co_await finish(c, "error", content, reasoning, std::nullopt, std::move(ending))) state_.emit(closing_wire("error"));
    }

    asio::awaitable<void> cancelled(events::Coalescer* c, const DispatchEvent::Done* spent = nullptr) const {
        static const std::string kEmpty;
        if (c != nullptr) c->flush();
        const std::string& content = c != nullptr ? c->full_text() : kEmpty;
        const std::string& reasoning = c != nullptr ? c->full_reasoning() : kEmpty;
        std::vector<events::HarnessEvent> ending;
        ending.emplace_back(events::TurnAborted{job_.turn_id, content, "operator"});
        ending.push_back(closing_wire("aborted"));
        (void)co_await finish(c, "aborted", content, reasoning, std::nullopt, std::move(ending), spent);
    }

    void deregister() const { (void)state_.take_turn(job_.turn_id); }

private:
    TurnJob& job_;
    ServerState& state_;
    std::chrono::steady_clock::time_point start_;
    [[nodiscard]] bool checkpoint_in_flight() const { return !checkpoint_idle_->load(); }
    // False from a checkpoint's posting until the writer has stored it (shared with the write,
    // which may outlive the turn).
    std::shared_ptr<std::atomic<bool>> checkpoint_idle_ = std::make_shared<std::atomic<bool>>(true);
};

// After a tool use, reads on (bounded) for the vendor's usage report and charges it.
asio::awaitable<void> drain_usage(vendors::EventReceiver& rx, const TurnRun& run) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kUsageDrainLimit);
    for (;;) {
        auto next = co_await (rx.recv() || limit.async_wait(asio::use_awaitable));
        if (next.index() != 0) co_return;
        auto& event = std::get<0>(next);
        if (!event) co_return;
        if (const auto* done = event->get_if<DispatchEvent::Done>()) {
            co_await run.charge(done->usage_in, done->usage_out);
            co_return;
        }
        if (event->is<DispatchEvent::Error>()) co_return;
    }
}

asio::awaitable<void> turn_task(TurnJob job) {
    (void)co_await job.gate.recv();
    TurnRun run(job);
    run.start_clock();
    ServerState& state = *job.state;

    // An abort that came before the task got going: the turn ends here, unannounced, and the
    // vendor is never asked.
    if (job.cancel.borrow_and_update()) {
        co_await run.cancelled(nullptr);
        run.deregister();
        co_return;
    }

    // The opening wire row and TurnStarted are stored in one commit.
    std::vector<events::HarnessEvent> opening;
    opening.push_back(run.wire_event(std::nullopt, std::nullopt, "started", 0, std::nullopt, std::nullopt));
    opening.emplace_back(
        events::TurnStarted{job.turn_id, job.conversation_id, job.vendor_id, job.model.value_or(""), now_ts()});
    auto open = [&] { state.emit_all(std::move(opening)); };
    co_await state.write_ledger(open);

    vendors::DispatchOpts opts;
    opts.history = std::move(job.history);
    opts.model = job.model;
    opts.provider = job.provider;
    opts.custom_endpoint = job.custom_endpoint;
    opts.max_tokens = job.max_tokens;
    opts.temperature = job.temperature;
    opts.tools_enabled = job.tools_enabled;
    std::string prompt = job.prompt;
    const TurnLimits limits = state.turn_limits();
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);  // the stream's wait limits and held text
    const auto started_at = std::chrono::steady_clock::now();
    const auto overall_end = started_at + limits.total;
    std::string timeout_reason = fmt::format("{} {} s", kIdleLimitReason, seconds_text(limits.idle));
    auto dispatched = co_await bounded_dispatch(*job.vendor, std::move(prompt), std::move(opts), timer,
                                                std::min(started_at + limits.idle, overall_end),
                                                std::move(timeout_reason));
    if (!dispatched) {
        co_await run.error(nullptr, dispatched.error().display());
        run.deregister();
        co_return;
    }
    vendors::EventReceiver rx = std::move(*dispatched);
    events::Coalescer coalescer(job.turn_id, job.conversation_id, state.event_state());
    // Its checkpoints are written on the ledger's writer (save_checkpoint), never on the thread
    // that serves the stream.
    coalescer.defer_checkpoints();
    bool watch_armed = true;
    auto last_heard = std::chrono::steady_clock::now();

    for (;;) {
        std::optional<DispatchEvent> event;
        bool stream_ended = false;
        bool cancel_requested = false;
        bool timer_fired = false;

        // Look at both sources without waiting, in random order; wait only when neither has
        // anything to give.
        auto look_cancel = [&] {
            if (watch_armed && job.cancel.has_changed()) cancel_requested = job.cancel.borrow_and_update();
        };
        auto look_stream = [&] {
            event = rx.try_recv();
            if (!event && rx.senders_gone()) {
                event = rx.try_recv();
                stream_ended = !event;
            }
        };
        if (coin()) {
            look_cancel();
            look_stream();
        } else {
            look_stream();
            look_cancel();
        }
        if (!event && !stream_ended && !cancel_requested) {
            // The wait ends at the first of: the vendor's next event, a cancel, held text falling
            // due, the idle limit and the overall limit.
            auto deadline = std::min(last_heard + limits.idle, overall_end);
            if (auto due = coalescer.emit_due()) deadline = std::min(deadline, *due);
            if (run.checkpoint_waiting(coalescer))
                deadline = std::min(deadline, std::chrono::steady_clock::now() + TurnRun::kCheckpointLook);
            timer.expires_at(deadline);
            if (!watch_armed) {
                auto [order, e_stream, got, e_timer] =
                    co_await asio::experimental::make_parallel_group(
                        asio::co_spawn(executor, rx.recv(), asio::deferred), timer.async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                if (!e_stream) {
                    event = std::move(got);
                    stream_ended = !event;
                }
                timer_fired = !e_timer;
            } else {
                auto [order, e_stream, got, e_cancel, changed, e_timer] =
                    co_await asio::experimental::make_parallel_group(
                        asio::co_spawn(executor, rx.recv(), asio::deferred),
                        asio::co_spawn(executor, job.cancel.changed(), asio::deferred),
                        timer.async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                if (!e_stream) {
                    event = std::move(got);
                    stream_ended = !event;
                }
                if (!e_cancel) {
                    if (!changed) watch_armed = false;  // the sender is gone: keep reading the stream
                    else cancel_requested = job.cancel.borrow();
                }
                timer_fired = !e_timer;
            }
        }
        if (event || stream_ended) last_heard = std::chrono::steady_clock::now();

        if (timer_fired && !event && !stream_ended && !cancel_requested) {
            const auto now = std::chrono::steady_clock::now();
            if (auto due = coalescer.emit_due(); due && now >= *due) coalescer.tick();
            run.save_checkpoint(coalescer);
            std::optional<std::string> limit_reason;
            if (now >= overall_end) {
                limit_reason = fmt::format("{} {} s", kTotalLimitReason, seconds_text(limits.total));
            } else if (now >= last_heard + limits.idle) {
                limit_reason = fmt::format("{} {} s", kIdleLimitReason, seconds_text(limits.idle));
            }
            if (limit_reason) {
                // Leaving drops the stream, which tears the vendor's request down.
                co_await run.error(&coalescer, std::move(*limit_reason));
                run.deregister();
                co_return;
            }
            continue;
        }

        // A taken event is never thrown away: text is kept before a cancel is honoured; a final
        // event and a cancel in the same pass are decided by a coin.
        if (event) {
            if (const auto* t = event->get_if<DispatchEvent::TextDelta>()) {
                coalescer.push_text(t->text);
                event.reset();
                run.save_checkpoint(coalescer);
            } else if (const auto* p = event->get_if<DispatchEvent::Progress>()) {
                if (p->stage == "reasoning") coalescer.push_reasoning(p->detail);
                event.reset();
                run.save_checkpoint(coalescer);
            } else if (event->is<DispatchEvent::Started>() || event->is<DispatchEvent::ToolResult>()) {
                event.reset();
            }
        }
        const bool final_event = event.has_value() || stream_ended;
        if (cancel_requested && (!final_event || coin())) {
            co_await run.cancelled(&coalescer, event ? event->get_if<DispatchEvent::Done>() : nullptr);
            run.deregister();
            co_return;
        }
        if (!final_event) continue;

        if (stream_ended) {
            co_await run.error(&coalescer, std::string(kStreamClosedReason));
            run.deregister();
            co_return;
        }
        if (const auto* done = event->get_if<DispatchEvent::Done>()) {
            co_await run.complete(coalescer, *done);
            run.deregister();
            co_return;
        }
        if (const auto* use = event->get_if<DispatchEvent::ToolUse>()) {
            co_await run.tool_use(coalescer, *use);
            run.deregister();
            co_await drain_usage(rx, run);
            co_return;
        }
        if (const auto* err = event->get_if<DispatchEvent::Error>()) {
            co_await run.error(&coalescer, err->message);
            run.deregister();
            co_return;
        }
    }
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
    std::optional<events::PreparedEnding> prepared;
    for (;;) {
        util::Result<bool> won = false;
        if (prepared && prepared->secrets_seen != state.event_state()->secrets.size()) prepared.reset();
        if (!prepared) {
            if (auto made = events::prepare_turn_ending(*state.event_state(), events)) {
                prepared = std::move(*made);
            } else {
                won = std::unexpected(std::move(made.error()));
                if (on_failure) co_await state.write_ledger(on_failure);
            }
        }
        if (prepared) {
            // Each attempt on the ledger's writer; the pauses between them hold no thread.
            auto attempt = [&] {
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
        const std::string failure = won.error().message();
        if (failure != reported) {
            util::log_error(kTurnLogTarget, "Failed to record the end of turn " + turn_id + ": " + won.error().full());
            events::broadcast_only(*state.event_state(),
                                   events::TurnAborted{turn_id, "", std::string(kEndingFailedReason) + failure});
            reported = failure;
        }
        if (!retry) co_return false;
        if (trouble != nullptr) trouble->set(failure);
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

    // A failed lookup must not rewrite an existing track's name and vendor.
    auto exists = audit.track_exists(conversation_id);
    if (!exists) co_return TurnOutcome::failed(exists.error().message());
    if (!*exists) {
        auto create = [&] {
            const std::int64_t position = audit.track_next_position().value_or(0);
            if (!audit.track_upsert(conversation_id, conversation_id, vendor_id, position)) return;
            Json track = Json::object();
            track["track_id"] = conversation_id;
            track["name"] = conversation_id;
            track["vendor_id"] = vendor_id;
            track["position"] = position;
            track["armed"] = false;
            track["grant"] = nullptr;
            state.emit(events::TrackChanged{std::move(track)});
        };
        co_await state.write_ledger(create);
    }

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

    // The send is counted in the admission's own commit.
    const std::string day = today_utc();
    auto admit = [&] {
        return audit.admit_turn(conversation_id, user_turn_id, request.prompt, turn_id, request.origin,
                                audit::SendCount{vendor_id, day});
    };
    auto admitted = co_await state.write_ledger(admit);
    if (!admitted || !*admitted) {
        (void)state.take_turn(turn_id);
        if (!admitted) co_return TurnOutcome::failed(admitted.error().message());
        co_return TurnOutcome::busy();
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
    co_return TurnOutcome::started(turn_id);
}

}  // namespace velkor::rpc
