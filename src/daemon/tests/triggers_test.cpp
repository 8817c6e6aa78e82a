// The trigger scheduler on a real ledger with an injected clock and a stand-in turn start that
// admits the fire's turn in the store as the dispatcher would (one commit with its charge, its
// events and the trigger's mark).

#include "daemon/triggers.hpp"
#include "socket_client.hpp"

#include "util/log.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velkor::daemon {
namespace {

using namespace std::chrono_literals;
using util::Json;

// One record per start_turn call, taken before the store is asked, so it also counts calls that
// end as busy or with a failed commit.
struct StartCall {
    std::string vendor_id;
    std::string track_id;
    std::string prompt;
};

// Commits the fire through the store, then broadcasts its events, then reports the result. A
// failed commit becomes TurnFailed with the store's message and broadcasts nothing, even if the
// events had already been prepared.
asio::awaitable<StartOutcome> admit(std::shared_ptr<events::EventState> events, FireRequest fire) {
    // Made before the commit, because the events built inside it must name the turn. The same id
    // goes into the admission and into FireStarted.
    const std::string assistant = util::new_uuid_v4();
    std::optional<events::PreparedEvents> prepared;
    // The store calls this with the fire's result and grant. It returns the stored form, to be
    // written with the fire, and keeps the prepared events outside for the broadcast; an error
    // returned here goes back to the store instead of events.
    auto with_events = [&](audit::FireResult result,
                           const audit::GrantRow& grant) -> util::Result<std::vector<audit::EndingEvent>> {
        auto made = events::prepare_events(*events, fire.events(result, grant, assistant));
        if (!made) return std::unexpected(std::move(made.error()));
        prepared = std::move(*made);
        return prepared->stored;
    };
    const std::string user = util::new_uuid_v4();
    const audit::TurnAdmission turn{fire.track_id, user, fire.prompt, assistant, "trigger", std::nullopt};
    auto fired =
        events->audit.fire_trigger(audit::TriggerFire{fire.trigger_id, fire.track_id, fire.now, fire.one_shot, turn},
                                   with_events);
    if (!fired) co_return TurnFailed{fired.error().message()};
    // Sent only after the commit, so a test that receives TriggerFired already finds the turn and
    // the trigger's mark in the store. `prepared` is still empty if the store returned without
    // calling with_events.
    if (prepared) events::send_prepared(*events, *prepared);
    co_return FireStarted{fired->result, std::move(fired->grant), assistant};
}

// Two threads work here: the scheduler's coroutines run on `thread_`, while the test body changes
// the store, moves the clock and reads the bus from its own thread. What both touch directly is
// therefore atomic (`now_`) or under a mutex (`calls_`).
class TriggersTest : public ::testing::Test {
protected:
    // The work guard keeps io_.run() from returning while nothing is queued. Without it the thread
    // could end before the first evaluate(), whose get() would then wait for ever.
    TriggersTest() : work_(asio::make_work_guard(io_)) {
        auto store = audit::AuditManager::open(dir_.path() / "audit.db");
        if (!store) throw std::runtime_error(store.error().full());
        events_ = std::make_shared<events::EventState>(std::move(*store));
        // Subscribed before the scheduler exists, so the tests see its events from the first one
        // on.
        bus_ = events_->subscribe();

        TriggerServices services;
        services.events = events_;
        // Only these two ids count as registered; "nope" and the fallback "deepseek" take the
        // missing-vendor path.
        services.vendor_registered = [](std::string_view id) { return id == "fake" || id == "claude-cli"; };
        services.start_turn = [this](std::string vendor_id, FireRequest fire) {
            {
                // This runs on the io thread while a test may be reading the count.
                std::lock_guard lock(calls_mutex_);
                calls_.push_back({vendor_id, fire.track_id, fire.prompt});
            }
            return admit(events_, std::move(fire));
        };
        services.emit_autonomy_changed = [this](std::string_view track_id, std::string_view) {
            events::emit(*events_, events::HarnessEvent(events::AutonomyChanged{std::string(track_id), Json::object()}));
        };
        services.clock = [this] { return now_.load(); };
        // Must be owned by a shared_ptr, since the spawn functions call shared_from_this().
        scheduler_ = std::make_shared<TriggerScheduler>(std::move(services));
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters: the loops are aborted first, as a schedule loop never finishes by itself,
    // then the guard is released so that run() can return, and only then is the thread joined. A
    // thread still joinable at its destruction would terminate the program.
    ~TriggersTest() override {
        for (auto& loop : loops_) loop.abort();
        work_.reset();
        thread_.join();
    }

    const audit::AuditManager& store() const { return events_->audit; }
    std::string now_text() const { return util::format_rfc3339(now_.load()); }

    // Gives the track a row with vendor "fake" and a grant that lasts one hour of the injected
    // clock, with `runs` as its number of charges. Calling it again re-arms a track whose charges
    // are spent. A failing ASSERT leaves only this helper, not the test that called it.
    void arm(const std::string& track, std::optional<std::int64_t> runs) {
        ASSERT_TRUE(store().track_upsert(track, track, "fake", 0).has_value());
        const auto expiry = util::format_rfc3339(now_.load() + 1h);
        ASSERT_TRUE(store().grant_rearm("autonomy", track, "autonomous_dispatch", runs, expiry).has_value());
    }
    // `when` is a due time for a "schedule" trigger, but the track to watch for a "follow"
    // trigger. The prompt contains the id, so a recorded call can be matched to its trigger.
    std::string add_trigger(const std::string& kind, const std::string& track, const std::string& when,
                            std::optional<std::string> vendor = "fake") {
        const std::string id = util::new_uuid_v4();
        std::optional<std::string_view> v;
        // The view points into the `vendor` parameter, which outlives the call below.
        if (vendor) v = *vendor;
        EXPECT_TRUE(store().trigger_create(id, kind, track, "prompt of " + id, v, when).has_value());
        return id;
    }
    // Reads the rows afresh on each call; an id without a row gives null.
    Json trigger_row(const std::string& id) const {
        const auto rows = store().triggers_list().value();
        for (const auto& row : rows)
            if (row["trigger_id"] == id) return row;
        return nullptr;
    }

    // Runs one evaluation on the io thread and blocks until it is over, so a drain() right after
    // it sees what the evaluation sent. It must not be called from the io thread, which would wait
    // for itself.
    void evaluate() {
        asio::co_spawn(io_, scheduler_->evaluate_schedule_triggers(now_text()), asio::use_future).get();
    }
    // Events broadcast so far, in order ("kind" and the reason of a skip).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto event = bus_.try_recv()) {
            // An entry without a value is a receive error, not an event, and is passed over.
            if (!event->has_value()) continue;
            std::string text(events::kind_name((*event)->kind()));
            if (const auto* skip = std::get_if<events::TriggerSkipped>(&**event)) text += ":" + skip->reason;
            out.push_back(text);
        }
        return out;
    }
    // Waits for the next event of a kind (a safety limit stops a hung test).
    std::optional<events::HarnessEvent> wait_for(events::HarnessEventKind kind) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (auto event = bus_.try_recv()) {
                // Events of other kinds are taken off the bus and dropped, so a later drain() will
                // not show them.
                if (event->has_value() && (*event)->kind() == kind) return **event;
                // Goes on without sleeping, so that a backlog is read through quickly.
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // Polls `condition` until it holds (a safety limit stops a hung test).
    template <typename F>
    bool eventually(F&& condition) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (condition()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }
    std::size_t call_count() {
        std::lock_guard lock(calls_mutex_);
        return calls_.size();
    }

    // Declared first and so destroyed last: the folder is removed after the members that hold the
    // store inside it are gone.
    testing::ShortTempDir dir_;
    std::shared_ptr<events::EventState> events_;
    events::EventBusReceiver bus_;
    // Stands still until a test moves it. The schedule times before 09:00 used below are therefore
    // due from the start, and a stored fire time can be compared exactly with now_text().
    std::atomic<util::SystemTime> now_{util::parse_rfc3339("2026-12-17T09:00:00+00:00").value()};
    std::shared_ptr<TriggerScheduler> scheduler_;
    std::mutex calls_mutex_;
    std::vector<StartCall> calls_;
    // Must stay declared before `work_`, which the constructor builds from it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<util::AbortHandle> loops_;
};

TEST_F(TriggersTest, DueScheduleTriggerFiresOnTheFirstTickAndOnlyOnce) {
    arm("t1", 5);
    const auto id = add_trigger("schedule", "t1", "2026-12-17T08:59:00+00:00");
    add_trigger("schedule", "t1", "tomorrow");  // a word sorts after every time: never due
    // The first tick comes at once and the next an hour later, so the loop looks just once during
    // the test; the second look is the explicit evaluate() below.
    loops_.push_back(scheduler_->spawn_schedule_loop(io_.get_executor(), 1h));

    const auto fired = wait_for(events::HarnessEventKind::TriggerFired);
    ASSERT_TRUE(fired.has_value());
    const auto& event = std::get<events::TriggerFired>(*fired);
    EXPECT_EQ(event.trigger_id, id);
    EXPECT_EQ(event.track_id, "t1");
    EXPECT_EQ(store().turn_status_and_content(event.turn_id).value()->first, "streaming");
    EXPECT_EQ(store().turn_origin(event.turn_id).value(), "trigger");
    // The row is marked in the fire's own commit.
    EXPECT_EQ(trigger_row(id)["status"], "done");
    EXPECT_EQ(trigger_row(id)["last_fired_ts"], now_text());
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(calls_[0].prompt, "prompt of " + id);
    EXPECT_EQ(calls_[0].vendor_id, "fake");

    // Ends the turn before the second look. Otherwise a busy track, and not the trigger's "done"
    // mark, could be what keeps a second turn from starting.
    ASSERT_TRUE(store().finish_turn_if_streaming(event.turn_id, "complete", "x", std::nullopt, std::nullopt).value());
    now_ = now_.load() + 1min;
    evaluate();
    EXPECT_EQ(call_count(), 1u);
    // wait_for() has already consumed the first TriggerFired. An empty bus now shows more than no
    // second fire: there is no skip either, so the trigger was no longer among the due ones.
    EXPECT_EQ(drain(), std::vector<std::string>{});
}

// With two runs, the first skip spends charge 1 of 2 and the second spends 2 of 2, which exhausts
// the grant and adds AutonomyChanged. The third look finds no grant and skips without a charge.
// The trigger stays "active" throughout, and no turn start is called because the vendor check
// comes before it.
TEST_F(TriggersTest, SkipsSpendChargesAndTheLastChargeIsAnnounced) {
    arm("t1", 2);
    const auto missing = add_trigger("schedule", "t1", "2026-12-17T08:00:00+00:00", "nope");
    evaluate();
    EXPECT_EQ(drain(), (std::vector<std::string>{"TriggerSkipped:vendor_missing"}));
    evaluate();
    EXPECT_EQ(drain(), (std::vector<std::string>{"TriggerSkipped:vendor_missing", "AutonomyChanged"}));
    evaluate();
    EXPECT_EQ(drain(), (std::vector<std::string>{"TriggerSkipped:not_armed_autonomy"}));
    EXPECT_EQ(trigger_row(missing)["status"], "active");
    EXPECT_EQ(call_count(), 0u);
}

TEST_F(TriggersTest, SecondTriggerOnABusyTrackIsSkippedAndStaysDue) {
    arm("t2", 2);
    const auto a = add_trigger("schedule", "t2", "2026-12-17T08:00:00+00:00");
    const auto b = add_trigger("schedule", "t2", "2026-12-17T08:30:00+00:00");
    evaluate();
    // Each fire spends a charge: the busy one spends the last and announces it after its skip.
    EXPECT_EQ(drain(), (std::vector<std::string>{"TriggerFired", "TriggerSkipped:busy", "AutonomyChanged"}));
    // The order in which the store returns the two is not assumed: the one marked done has fired,
    // the other was busy.
    const auto busy = trigger_row(a)["status"] == "done" ? b : a;
    EXPECT_EQ(trigger_row(busy)["status"], "active");

    // Once the first turn has ended and the track is armed again, the skipped one fires.
    const auto open = store().open_turns().value();
    for (const auto& turn : open)
        ASSERT_TRUE(store().finish_turn_if_streaming(turn, "complete", "", std::nullopt, std::nullopt).value());
    // A single run, so the next fire spends the last charge as well, which is why AutonomyChanged
    // follows TriggerFired below.
    arm("t2", 1);
    now_ = now_.load() + 30s;
    evaluate();
    EXPECT_EQ(drain(), (std::vector<std::string>{"TriggerFired", "AutonomyChanged"}));
    EXPECT_EQ(trigger_row(busy)["status"], "done");
}

TEST_F(TriggersTest, TriggerWithoutVendorTakesTheTrackVendorElseDeepseek) {
    arm("t3", std::nullopt);
    // Replaces the "fake" that arm() bound to the track, so the call recorded below can only have
    // got its vendor from the track's row.
    ASSERT_TRUE(store().track_upsert("t3", "t3", "claude-cli", 0).has_value());
    add_trigger("schedule", "t3", "2026-12-17T08:00:00+00:00", std::nullopt);
    const auto expiry = util::format_rfc3339(now_.load() + 1h);
    // An armed grant on a track without a row: the vendor falls back to "deepseek" (not
    // registered here).
    ASSERT_TRUE(store().grant_rearm("autonomy", "ghost", "autonomous_dispatch", std::nullopt, expiry).has_value());
    add_trigger("schedule", "ghost", "2026-12-17T08:00:00+00:00", std::nullopt);
    evaluate();
    // Just one call: the trigger on "ghost" is stopped at the vendor check, before any turn start.
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(calls_[0].vendor_id, "claude-cli");
    auto events = drain();
    // Sorted because the order of the two due triggers is not what is tested. The grants were
    // given no number of runs, and no AutonomyChanged is expected.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"TriggerFired", "TriggerSkipped:vendor_missing"}));
}

// A fire whose mark cannot be written is not written at all: no turn, no charge, no
// TriggerFired; the trigger stays due and fires once the store takes writes again.
TEST_F(TriggersTest, AFireWhoseMarkCannotBeWrittenWritesNothing) {
    arm("t4", 5);
    const auto id = add_trigger("schedule", "t4", "2026-12-17T08:00:00+00:00");
    // A second connection to the same file, used to put an SQL trigger in the way of the
    // scheduler's store.
    auto db = util::sqlite::Connection::open((dir_.path() / "audit.db").string());
    ASSERT_TRUE(db.has_value());
    // Makes each UPDATE of the triggers table fail. The mark is such an update and belongs to the
    // fire's commit, so its failure must take the charge, the turn and the events with it.
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON triggers BEGIN SELECT RAISE(ABORT, 'read-only'); END;")
                    .has_value());

    evaluate();
    // The skip names the failure the turn start gave.
    const auto skipped = drain();
    ASSERT_EQ(skipped.size(), 1u);
    // rfind with position 0 tests for a prefix: the scheduler puts "error: " before the message
    // that the turn start returned.
    EXPECT_EQ(skipped[0].rfind("TriggerSkipped:error: ", 0), 0u) << skipped[0];
    EXPECT_NE(skipped[0].find("Failed to mark trigger fired"), std::string::npos) << skipped[0];
    EXPECT_EQ(trigger_row(id)["status"], "active");
    EXPECT_TRUE(store().open_turns().value().empty());
    EXPECT_EQ(store().grants_active_for_track("autonomy", "t4").value().at(0).charge_used, 0);

    ASSERT_TRUE(db->exec("DROP TRIGGER refuse_mark;").has_value());
    now_ = now_.load() + 30s;
    evaluate();
    EXPECT_EQ(drain(), std::vector<std::string>{"TriggerFired"});
    EXPECT_EQ(trigger_row(id)["status"], "done");
    EXPECT_EQ(trigger_row(id)["last_fired_ts"], now_text());
    EXPECT_EQ(store().open_turns().value().size(), 1u);
    // One charge, not two: the failed attempt left nothing behind in the count.
    EXPECT_EQ(store().grants_active_for_track("autonomy", "t4").value().at(0).charge_used, 1);
}

TEST_F(TriggersTest, FollowTriggersFireOnlyAfterOperatorTurns) {
    arm("target", std::nullopt);
    const auto id = add_trigger("follow", "target", "source");
    // The loop's subscription is made inside this call, on the test's thread, so none of the turns
    // completed below can come too early for it.
    loops_.push_back(scheduler_->spawn_follow_loop(io_.get_executor()));

    // Plays a whole turn on a track. The turn must be in the store before TurnCompleted is
    // emitted, because the follow loop looks up its origin and its conversation by the turn id
    // alone.
    auto complete = [&](const std::string& conversation, const std::string& origin) {
        const std::string turn = util::new_uuid_v4();
        EXPECT_TRUE(store().admit_turn(conversation, util::new_uuid_v4(), "p", turn, origin).value());
        EXPECT_TRUE(store().finish_turn_if_streaming(turn, "complete", "a", std::nullopt, std::nullopt).value());
        events::emit(*events_, events::HarnessEvent(events::TurnCompleted{turn, "a", std::nullopt, 0, 0}));
        return turn;
    };
    complete("source", "trigger");  // started by a trigger: wakes nothing
    complete("other", "operator");  // another track: wakes nothing
    complete("source", "operator");
    const auto fired = wait_for(events::HarnessEventKind::TriggerFired);
    ASSERT_TRUE(fired.has_value());
    EXPECT_EQ(std::get<events::TriggerFired>(*fired).trigger_id, id);
    EXPECT_EQ(call_count(), 1u);
    // Follow triggers stay active; their last fire time is recorded in the fire's commit.
    EXPECT_EQ(trigger_row(id)["last_fired_ts"], now_text());
    EXPECT_EQ(trigger_row(id)["status"], "active");

    // The turn the follow trigger started completes on "target": no chain forms.
    const auto turn = std::get<events::TriggerFired>(*fired).turn_id;
    // This also frees "target": with its turn still streaming, the next fire would be skipped as
    // busy and the wait for a second TriggerFired would run out.
    ASSERT_TRUE(store().finish_turn_if_streaming(turn, "complete", "a", std::nullopt, std::nullopt).value());
    events::emit(*events_, events::HarnessEvent(events::TurnCompleted{turn, "a", std::nullopt, 0, 0}));
    complete("source", "operator");
    ASSERT_TRUE(wait_for(events::HarnessEventKind::TriggerFired).has_value());
    // The loop handles completions in the order they were sent, so the one on "target" was dealt
    // with before the last operator turn. Two calls in all mean that it started nothing.
    EXPECT_EQ(call_count(), 2u);
}

// The schedule is given its times by hand, so no real waiting is needed. The steps are the first
// tick, one a second late and one far too late.
TEST(TickScheduleTest, FirstTickAtOnceAndMissedTicksCollapseIntoOne) {
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    TickSchedule ticks(start, 30s);
    EXPECT_EQ(ticks.next(), start);
    ticks.taken(start);
    EXPECT_EQ(ticks.next(), start + 30s);
    ticks.taken(start + 31s);  // a little late: the schedule keeps its beat
    // The tick due at 30 s was taken at 31 s, and the next is 60 s, counted from the due time, not
    // 61 s.
    EXPECT_EQ(ticks.next(), start + 60s);
    // A suspend of ten minutes: one tick now, the next a period later, not twenty back to back.
    ticks.taken(start + 660s);
    // Due at 60 s and taken at 660 s, which is 600 / 30 = 20 periods late; the next tick is 660 +
    // 30 = 690 s, not 90 s.
    EXPECT_EQ(ticks.next(), start + 690s);
}

}  // namespace
}  // namespace velkor::daemon
