/*
 * Exercises the coroutine primitives twice over: first in deterministic steps on one thread, then
 * under load with several threads running the same io_context. A deterministic test typically
 * spawns coroutines, calls io.poll() to run them until they are all waiting, checks the state
 * reached, and then awaits a final result through run_on. Ownership of the channel ends drives
 * much of the behaviour: a test overwrites its own sender with an empty one so that only the
 * coroutines' copies keep the channel open. The stress tests have their workers report over a
 * second channel, whose closing ends the collecting loop, so the collected count or reports show
 * whether every worker finished.
 */
#include "util/async.hpp"
#include "util/channel.hpp"
#include "util/continuation.hpp"

#include "util/log.hpp"
#include "util/tests/run_support.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace velkor::util {
namespace {

namespace asio = boost::asio;
using testing::run_on;

// Lets other coroutines run.
asio::awaitable<void> yield_now() {
    auto executor = co_await asio::this_coro::executor;
    // The post queues the resumption instead of running it inline, so handlers that are already
    // ready get a turn first.
    co_await asio::post(executor, asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Bounded channel

asio::awaitable<void> produce(Sender<int> tx, int from, int count, std::atomic<int>& sent) {
    for (int i = from; i < from + count; ++i) {
        // A false result means the receiver is gone, so there is no point in producing the rest.
        if (!co_await tx.send(i)) co_return;
        // Counted only once the channel has accepted the value, so a send still waiting for room
        // does not show in the counter.
        ++sent;
    }
}

TEST(Channel, SendWaitsForRoomAndValuesKeepTheirOrder) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    std::atomic<int> sent{0};
    asio::co_spawn(io, produce(tx, 0, 10, sent), asio::detached);
    tx = Sender<int>();  // only the producer's copy is left
    // Runs what is ready and returns without blocking: with a capacity of 2 the producer gets 0
    // and 1 in and is left suspended on sending 2.
    io.poll();
    EXPECT_EQ(sent.load(), 2);  // the third send waits for room

    // Each receive frees a slot and lets the waiting producer go on. The loop ends because the
    // producer's sender, the last one, is destroyed when its coroutine finishes.
    auto received = run_on(io, [](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> values;
        while (auto v = co_await r.recv()) values.push_back(*v);
        co_return values;
    }(rx));
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(sent.load(), 10);
}

TEST(Channel, TrySendAndTryRecv) {
    auto [tx, rx] = channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("a"));
    // The single slot still holds "a", so this fails at once instead of waiting as send() would.
    auto full = tx.try_send("b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // Overwriting the receiver with an empty one drops the real one. The buffer is empty by now,
    // so the next failure can only mean closed, not full.
    rx = Receiver<std::string>();
    auto closed = tx.try_send("c");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), TrySendError::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, DroppedReceiverFailsWaitingAndLaterSends) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> sent{0};
    auto [done_tx, done_rx] = oneshot<bool>();
    // The coroutine takes all it needs as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda, destroyed at the end of this statement while the coroutine is
    // still waiting.
    asio::co_spawn(
        io,
        [](Sender<int> s, std::atomic<int>& n, OneshotSender<bool> done) -> asio::awaitable<void> {
            bool first = co_await s.send(1);
            bool second = co_await s.send(2);  // waits: the buffer is full
            if (first) ++n;
            if (second) ++n;
            done.send(second);
        }(tx, sent, std::move(done_tx)),
        asio::detached);
    io.poll();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }  // the receiver goes away with a value buffered
    // Dropping the receiver only makes the waiting send ready to fail; the context has to run
    // again before the coroutine sees the result and passes it on.
    auto second_sent = run_on(io, done_rx.recv());
    EXPECT_EQ(second_sent, std::optional<bool>(false));
    // The first send counts as successful although nobody read its value: success means accepted
    // into the buffer, not received.
    EXPECT_EQ(sent.load(), 1);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(run_on(io, tx.send(3)));
}

TEST(Channel, ReceiverSeesBufferedValuesThenTheEndWhenSendersAreGone) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    // Each copy of a sender counts by itself, so the channel stays open until tx2 goes as well.
    tx = Sender<int>();
    EXPECT_FALSE(rx.senders_gone());
    tx2 = Sender<int>();
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(run_on(io, rx.recv()), std::optional<int>(1));
    EXPECT_EQ(run_on(io, rx.recv()), std::optional<int>(2));
    EXPECT_EQ(run_on(io, rx.recv()), std::nullopt);
}

TEST(Channel, CloseStopsSendsButKeepsBufferedValues) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(4);
    EXPECT_TRUE(tx.try_send(1));
    // Unlike dropping the receiver, closing it keeps it readable. The sender is still alive here,
    // so the end seen after value 1 comes from the close and not from a lack of senders.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_EQ(run_on(io, rx.recv()), std::optional<int>(1));
    EXPECT_EQ(run_on(io, rx.recv()), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Broadcast, watch, one-shot

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    asio::io_context io;
    auto [tx, rx] = broadcast<int>(4);
    // The result of send is the number of receivers at that moment. It does not wait for a slow
    // one: with room for 4, sending 0 to 9 leaves 6, 7, 8 and 9.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);

    auto lagged = run_on(io, rx.recv());
    ASSERT_FALSE(lagged);
    EXPECT_TRUE(lagged.error().lagged());
    // Ten values sent less the four kept makes six missed. The gap is reported once, and reading
    // then resumes at the oldest kept value, 6.
    EXPECT_EQ(lagged.error().missed, 6u);
    for (int expected = 6; expected < 10; ++expected) EXPECT_EQ(run_on(io, rx.recv()), expected);
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing new yet
    EXPECT_FALSE(late.try_recv().has_value());  // subscribers see only later values

    EXPECT_EQ(tx.send(10), 2u);
    EXPECT_EQ(run_on(io, late.recv()), 10);
    // With the last sender gone, rx still has value 10 to read, so the closed error must come only
    // after it.
    tx = BroadcastSender<int>();
    EXPECT_EQ(run_on(io, rx.recv()), 10);  // what was sent is still delivered
    auto closed = run_on(io, rx.recv());
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().closed());
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
    auto [tx, rx] = broadcast<int>(8);
    rx = BroadcastReceiver<int>();
    EXPECT_EQ(tx.send(1), 0u);
    // A value sent while nobody listened is not kept for whoever subscribes afterwards.
    auto fresh = tx.subscribe();
    EXPECT_FALSE(fresh.try_recv().has_value());
}

// A value every receiver has taken is let go of by the next send, and one that the last
// receiver to take it lets go of, at once: neither waits until later values overwrite its slot,
// so a bus holds nothing of a large event that everyone has seen.
TEST(Broadcast, AValueEveryReceiverHasTakenIsReleased) {
    auto [tx, first] = broadcast<std::shared_ptr<int>>(8);
    auto second = tx.subscribe();
    // Moves the only strong reference into the channel and returns a weak one, so the weak pointer
    // expires exactly when the channel lets go of the value.
    auto send = [&tx = tx](int i) {
        auto value = std::make_shared<int>(i);
        std::weak_ptr<int> watch = value;
        tx.send(std::move(value));
        return watch;
    };
    auto a = send(1);
    auto b = send(2);
    EXPECT_TRUE(first.try_recv().has_value());
    EXPECT_TRUE(second.try_recv().has_value());
    // Both receivers have taken the first value, so this send releases it; the second value has
    // been read by neither and has to stay.
    auto c = send(3);
    EXPECT_TRUE(a.expired());
    EXPECT_FALSE(b.expired());  // not taken yet
    EXPECT_TRUE(first.try_recv().has_value());
    EXPECT_TRUE(first.try_recv().has_value());
    EXPECT_FALSE(b.expired() || c.expired());  // the second receiver has yet to take them
    // The first receiver has already taken the second and third values, so this one was the last
    // they were kept for, and its going must release them without another send.
    second = BroadcastReceiver<std::shared_ptr<int>>();  // goes without taking them
    EXPECT_TRUE(b.expired() && c.expired());

    // A receiver that fell behind past the capacity loses what was overwritten; what it takes
    // then is let go of as before.
    auto overwritten = send(4);
    std::vector<std::weak_ptr<int>> later;
    // Eight more values after the pending one make nine for a capacity of 8, so just the oldest is
    // pushed out before the remaining receiver reads it.
    for (int i = 0; i < 8; ++i) later.push_back(send(i));
    EXPECT_TRUE(overwritten.expired());
    auto lagged = first.try_recv();
    ASSERT_TRUE(lagged.has_value());
    // There are two layers: the outer optional says whether there is anything to report, the inner
    // result is either a value or the lag. An engaged optional holding an error is the lag report.
    EXPECT_FALSE(lagged->has_value());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(first.try_recv().has_value());
    EXPECT_FALSE(first.try_recv().has_value());
    (void)send(9);
    for (const auto& w : later) EXPECT_TRUE(w.expired());
}

TEST(Watch, ReceiversSeeTheLatestValue) {
    asio::io_context io;
    auto [tx, rx] = watch<std::string>("idle");
    EXPECT_EQ(rx.borrow(), "idle");
    // The initial value counts as seen; only a later send makes a change.
    EXPECT_FALSE(rx.has_changed());
    tx.send("busy");
    tx.send("done");  // intermediate values may be skipped
    EXPECT_TRUE(rx.has_changed());
    // Two sends collapse into one pending change, and awaiting it marks the latest value as seen,
    // which is why has_changed() is false again below.
    EXPECT_TRUE(run_on(io, rx.changed()));
    EXPECT_EQ(rx.borrow(), "done");
    EXPECT_FALSE(rx.has_changed());
    auto second = tx.subscribe();
    tx.send_modify([](std::string& v) { v += "!"; });
    // Reading this way also marks "done!" as seen by the second receiver. The first has not seen
    // it, so after the sender goes the first still gets one change and the second gets none.
    EXPECT_EQ(second.borrow_and_update(), "done!");
    tx = WatchSender<std::string>();
    EXPECT_TRUE(run_on(io, rx.changed()));  // the last change is still reported
    EXPECT_FALSE(run_on(io, rx.changed()));
    EXPECT_FALSE(run_on(io, second.changed()));
}

TEST(Oneshot, ValueOrNothing) {
    asio::io_context io;
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(run_on(io, rx.recv()), std::optional<int>(5));

    auto [tx2, rx2] = oneshot<int>();
    // Dropping the sender unused must wake the receiver with nothing instead of leaving it
    // waiting.
    tx2 = OneshotSender<int>();
    EXPECT_EQ(run_on(io, rx2.recv()), std::nullopt);

    auto [tx3, rx3] = oneshot<int>();
    rx3 = OneshotReceiver<int>();
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
}

// ---------------------------------------------------------------------------------------------
// Mutex and spawned tasks

asio::awaitable<void> take_lock(AsyncMutex& mutex, std::vector<int>& order, int id) {
    // The guard lives until the coroutine returns, so ids are recorded in the order in which the
    // lock was obtained. The mutex and the vector are references and must outlive the coroutine.
    auto guard = co_await mutex.lock();
    order.push_back(id);
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    std::vector<int> order;
    for (int id = 0; id < 5; ++id) {
        asio::co_spawn(io, take_lock(mutex, order, id), asio::detached);
        // Polling after each spawn lets that coroutine reach lock() and queue up before the next
        // one starts, which fixes the arrival order as 0 to 4.
        io.poll();
    }
    EXPECT_TRUE(order.empty());
    // Releasing the lock lets the first waiter in; its guard goes when it finishes and lets in the
    // next, so the one poll below runs through all five.
    held.reset();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AbortedWaiterDoesNotTakeTheLock) {
    asio::io_context io;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    std::vector<int> order;
    auto first = spawn(io.get_executor(), take_lock(mutex, order, 1));
    io.poll();
    auto second = spawn(io.get_executor(), take_lock(mutex, order, 2));
    io.poll();
    // The aborted waiter is at the head of the queue. If it kept its place, the release below
    // would hand the lock to a task that no longer exists and the second would wait forever.
    first.abort();
    io.poll();
    EXPECT_EQ(first.outcome(), TaskOutcome::Aborted);
    held.reset();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_EQ(second.outcome(), TaskOutcome::Completed);
}

asio::awaitable<void> wait_forever(Receiver<int> rx, std::atomic<bool>& after) {
    co_await rx.recv();
    // Reached when recv() returns in any way, even with no value, so the flag staying false proves
    // that the abort ended the coroutine at its wait.
    after = true;
}

TEST(Spawn, AbortStopsAWaitingTaskAndJoinReportsIt) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    std::atomic<bool> after{false};
    auto handle = spawn(io.get_executor(), wait_forever(std::move(rx), after));
    io.poll();
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    EXPECT_EQ(run_on(io, handle.join()), TaskOutcome::Aborted);
    EXPECT_FALSE(after.load());
    EXPECT_TRUE(tx.is_closed());  // the task's receiver was dropped with it
}

TEST(Spawn, AbortBeforeTheFirstRunSkipsTheBody) {
    asio::io_context io;
    std::atomic<bool> ran{false};
    auto handle = spawn(io.get_executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    // Nothing has run the context since the spawn, so the abort comes before the coroutine's first
    // step.
    handle.abort();
    EXPECT_EQ(run_on(io, handle.join()), TaskOutcome::Aborted);
    EXPECT_FALSE(ran.load());
}

TEST(Spawn, CompletionAndFailureOutcomes) {
    asio::io_context io;
    auto ok = spawn(io.get_executor(), yield_now());
    EXPECT_EQ(run_on(io, ok.join()), TaskOutcome::Completed);
    ok.abort();  // after the end: nothing happens
    EXPECT_EQ(ok.outcome(), TaskOutcome::Completed);

    LogCapture logs;
    auto failing = spawn(io.get_executor(), []() -> asio::awaitable<void> {
        // Suspends once, so the exception leaves a coroutine that has been resumed and not one
        // still in its first run.
        co_await yield_now();
        throw std::runtime_error("boom");
    }());
    EXPECT_EQ(run_on(io, failing.join()), TaskOutcome::Failed);
    EXPECT_EQ(logs.find(LogLevel::Error, "boom").size(), 1u);
}

// A task that races two waits with `||` ends the way its race ended, as the log tells it: stopped
// from outside (every side then fails with the stop) it is aborted and logs nothing; failing on
// every side it logs the first side's cause, never Asio's bare "multiple exceptions". The lines
// are read where spdlog writes them.
TEST(Spawn, ARaceEndsAsAbortedOrWithItsOwnCause) {
    using namespace asio::experimental::awaitable_operators;
    // A reference to the default logger's own sink list, shared by the whole process: what a case
    // adds to it has to be taken out again.
    auto& sinks = spdlog::default_logger()->sinks();
    // An hour is far longer than the test runs, so a race of these waits ends only when it is
    // stopped from outside.
    auto wait_long = []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    };
    // The cause is taken by value so that it lives in the coroutine frame across the yield. The
    // yield lets both sides of a race start before either one fails.
    auto fail_with = [](std::string cause) -> asio::awaitable<void> {
        co_await yield_now();
        throw std::runtime_error(cause);
    };
    struct Case {
        const char* name;
        // A factory and not a ready awaitable, because an awaitable can be awaited only once and
        // the table is const.
        std::function<asio::awaitable<void>()> task;
        bool abort;
        TaskOutcome outcome;
        std::string logged;  // the error line, none when empty
    };
    const std::vector<Case> cases = {
        {"aborted race", [&]() -> asio::awaitable<void> { co_await (wait_long() || wait_long()); }, true,
         TaskOutcome::Aborted, ""},
        {"aborted nested race",
         [&]() -> asio::awaitable<void> { co_await ((wait_long() && wait_long()) || (wait_long() || wait_long())); },
         true, TaskOutcome::Aborted, ""},
        {"failed race",
         [&]() -> asio::awaitable<void> { co_await (fail_with("agent output unreadable") || fail_with("second")); },
         false, TaskOutcome::Failed, "Spawned task failed: agent output unreadable"},
        {"failed nested race",
         [&]() -> asio::awaitable<void> {
             // The first failure of the outer race is itself the combined failure of the inner
             // one, so the cause to be logged sits two levels down.
             co_await ((fail_with("pipe broke") || fail_with("x")) || fail_with("y"));
         },
         false, TaskOutcome::Failed, "Spawned task failed: pipe broke"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        LogCapture logs;
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sinks.push_back(sink);
        // The task lambdas capture by reference, and their closures are stored in the case table,
        // which outlives the coroutine started here.
        auto handle = spawn(io.get_executor(), c.task());
        io.poll();
        io.restart();  // a failing task may have left no work, which stops the context
        if (c.abort) handle.abort();
        EXPECT_EQ(run_on(io, handle.join()), c.outcome) << c.name;
        const auto errors = logs.find(LogLevel::Error, "");
        std::vector<std::string> lines;
        // Copies the lines as the sink formatted them, including level and logger text, which the
        // captured records checked alongside do not show in that form.
        for (const auto& line : sink->last_formatted()) lines.push_back(line);
        if (c.logged.empty()) {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().message;
            for (const auto& line : lines) EXPECT_EQ(line.find("[error]"), std::string::npos) << c.name << ": " << line;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0].message, c.logged) << c.name;
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find("[error] [velkor_util::async] " + c.logged), std::string::npos) << lines[0];
        }
        // The default logger would otherwise keep writing this case's lines, and those of later
        // tests, into the sink.
        std::erase(sinks, sink);
    }
}

// ---------------------------------------------------------------------------------------------
// as_continuation

// What an operation's initiation sees of the handler it is given, and what the awaiting side got.
struct HandlerView {
    bool continuation = false;
    bool on_strand = false;  // the handler's executor is the awaiting coroutine's strand
    // Connected when whoever awaits the operation can cancel it, as a race does to its loser.
    bool slot_connected = false;
    bool completed_inline = false;
    // Set to -1 when the operation reports an error, so a failure cannot be mistaken for the 42 it
    // delivers.
    int value = 0;
    bool resumed_on_strand = false;
};

// Starts a home-made asynchronous operation with the given token and records what its handler
// offers, then how the coroutine was resumed. The coroutine must run on a strand over an
// io_context executor, since the last check looks for exactly that type inside the type-erased
// executor.
template <typename Token>
asio::awaitable<HandlerView> probe(Token token) {
    HandlerView view;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    // True only while the initiation function is on the stack. If the coroutine were resumed from
    // within it, the flag would still be true when copied into completed_inline.
    bool initiating = false;
    auto [ec, value] = co_await asio::async_initiate<Token, void(boost::system::error_code, int)>(
        [&](auto handler) {
            initiating = true;
            view.continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            view.on_strand = asio::get_associated_executor(handler) == strand;
            view.slot_connected = asio::get_associated_cancellation_slot(handler).is_connected();
            // Binds the two result values to the handler and posts it. The handler's properties
            // are read before this line because it is moved from here, and the post goes through
            // the handler's associated executor, the strand.
            asio::post(asio::append(std::move(handler), boost::system::error_code{}, 42));
            initiating = false;
        },
        token);
    view.completed_inline = initiating;
    view.value = ec ? -1 : value;
    view.resumed_on_strand = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    co_return view;
}

TEST(AsContinuation, MarksTheHandlerAndKeepsItsExecutorSlotAndValues) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    const auto token = asio::as_tuple(asio::use_awaitable);
    const auto continued = asio::as_tuple(as_continuation(asio::use_awaitable));
    struct Case {
        const char* name;
        bool continued;
        bool raced;  // awaited beside another wait, which attaches a cancellation slot
    };
    for (const Case c : {Case{"plain", false, false}, Case{"continued", true, false},
                         Case{"plain raced", false, true}, Case{"continued raced", true, true}}) {
        SCOPED_TRACE(c.name);
        // Each co_await is a statement of its own (none inside a conditional expression).
        auto task = [&]() -> asio::awaitable<HandlerView> {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            if (c.raced && c.continued) {
                auto raced = co_await (probe(continued) || never.async_wait(token));
                // A race yields a variant with one alternative per side. The probe is first and
                // the timer has an hour to go, so index 0 is the one that holds a result.
                co_return std::get<0>(raced);
            }
            if (c.raced) {
                auto raced = co_await (probe(token) || never.async_wait(token));
                co_return std::get<0>(raced);
            }
            if (c.continued) co_return co_await probe(continued);
            co_return co_await probe(token);
        };
        HandlerView view;
        // An exception in the task is rethrown from the completion handler, so it leaves io.run()
        // and fails the test instead of leaving a default view to be checked.
        asio::co_spawn(asio::make_strand(io), task(), [&](std::exception_ptr e, HandlerView v) {
            if (e) std::rethrow_exception(e);
            view = v;
        });
        // Returns once no work is left. In the raced cases that relies on the race cancelling the
        // losing timer, or this would block for an hour.
        io.run();
        io.restart();
        EXPECT_EQ(view.continuation, c.continued);
        EXPECT_TRUE(view.on_strand);
        // Only a race attaches a slot, and it has to remain visible through the continuation
        // wrapper too, or the wrapped operation could not be cancelled.
        EXPECT_EQ(view.slot_connected, c.raced);
        EXPECT_FALSE(view.completed_inline);
        EXPECT_EQ(view.value, 42);
        EXPECT_TRUE(view.resumed_on_strand);
    }
}

// ---------------------------------------------------------------------------------------------
// Stress: run under ThreadSanitizer in CI.

constexpr int kThreads = 4;

asio::awaitable<void> stress_producer(Sender<std::pair<int, int>> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        std::pair<int, int> value(producer, i);
        if (!co_await tx.send(value)) co_return;
        // Gives up the thread now and then, and at a different interval from the receiver's 11, so
        // that the two sides meet in changing states.
        if (i % 7 == 0) co_await yield_now();
    }
}

TEST(ChannelStress, ManyProducersOneReceiverKeepsEachProducersOrder) {
    asio::io_context io;
    constexpr int kProducers = 8;
    constexpr int kCount = 3000;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    for (int p = 0; p < kProducers; ++p) asio::co_spawn(io, stress_producer(tx, p, kCount), asio::detached);
    tx = Sender<std::pair<int, int>>();
    auto result = run_on(
        io,
        [](Receiver<std::pair<int, int>>& r) -> asio::awaitable<std::string> {
            // The next number expected from each producer. Values of different producers may
            // interleave freely; only the order within one producer is checked.
            std::vector<int> next(kProducers, 0);
            int total = 0;
            while (auto v = co_await r.recv()) {
                if (v->second != next[v->first]) co_return "out of order";
                ++next[v->first];
                ++total;
                if (total % 11 == 0) co_await yield_now();
            }
            co_return std::to_string(total);
        }(rx),
        kThreads);
    // 8 producers with 3000 values each make 24000; a lost or repeated value also breaks the
    // sequence check above.
    EXPECT_EQ(result, std::to_string(kProducers * kCount));
}

asio::awaitable<void> endless_producer(Sender<int> tx, Sender<int> finished) {
    int i = 0;
    // Has no end of its own: only a failed send, after the receiver has gone, stops it.
    while (co_await tx.send(i++)) {
        if (i % 5 == 0) co_await yield_now();
    }
    co_await finished.send(1);
}

asio::awaitable<void> short_reader(Receiver<int> rx, int take) {
    for (int i = 0; i < take; ++i)
        if (!co_await rx.recv()) co_return;
    // The receiver is dropped here while its producers keep sending.
}

TEST(ChannelStress, ReceiversDroppedMidStreamReleaseEveryProducer) {
    asio::io_context io;
    constexpr int kChannels = 24;
    constexpr int kProducersEach = 3;
    // Smaller than the 72 reports to come, so finishing producers may have to wait for room here
    // as well.
    auto [finished_tx, finished_rx] = channel<int>(8);
    for (int c = 0; c < kChannels; ++c) {
        // Capacities run from 1 to 4, and three producers share each channel, so several sends can
        // be waiting at the moment the receiver is dropped.
        auto [tx, rx] = channel<int>(1 + c % 4);
        for (int p = 0; p < kProducersEach; ++p)
            asio::co_spawn(io, endless_producer(tx, finished_tx), asio::detached);
        asio::co_spawn(io, short_reader(std::move(rx), 20 + c), asio::detached);
    }
    // The producers now hold the only senders, so the count ends when the last of them has
    // finished. A producer left waiting would hang the test.
    finished_tx = Sender<int>();
    auto count = run_on(
        io,
        [](Receiver<int>& r) -> asio::awaitable<int> {
            int n = 0;
            while (co_await r.recv()) ++n;
            co_return n;
        }(finished_rx),
        kThreads);
    EXPECT_EQ(count, kChannels * kProducersEach);
}

// Accounts for every value as either received or missed, and reports the sum or the first
// mismatch. The receiver must be subscribed before the first send, since counting starts at 0.
asio::awaitable<void> broadcast_reader(BroadcastReceiver<int> rx, bool slow, Sender<std::string> report) {
    std::int64_t next = 0;  // the value this receiver must see next
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    std::string verdict;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) {
            if (v.error().closed()) break;
            // Lagged: it continues with the oldest value kept, exactly `missed` further on.
            missed += v.error().missed;
            // For example, a receiver waiting for 5 that is told it missed 10 must be given 15
            // next.
            next += static_cast<std::int64_t>(v.error().missed);
            continue;
        }
        if (*v != next) {
            verdict = "expected " + std::to_string(next) + " got " + std::to_string(*v);
            break;
        }
        ++next;
        ++received;
        // Four extra yields per value let the writer run ahead by more than the capacity.
        if (slow)
            for (int i = 0; i < 4; ++i) co_await yield_now();
    }
    if (verdict.empty()) verdict = std::to_string(received + missed);
    // The suffix makes the report differ from the expected number, so the test fails if a slow
    // reader did not lag and the recovery went untested.
    if (slow && missed == 0) verdict += " (never lagged)";
    co_await report.send(verdict);
}

asio::awaitable<void> broadcast_writer(BroadcastSender<int> tx, int count) {
    for (int i = 0; i < count; ++i) {
        // Not awaited: a broadcast send does not wait for its readers, which is what lets them
        // fall behind. The sender goes when the coroutine ends, and that closes the stream for
        // them.
        tx.send(i);
        if (i % 3 == 0) co_await yield_now();
    }
}

TEST(ChannelStress, BroadcastReceiversLaggingPastCapacityRecover) {
    asio::io_context io;
    constexpr int kValues = 20000;
    constexpr int kReaders = 6;
    auto [tx, first] = broadcast<int>(32);
    auto [report_tx, report_rx] = channel<std::string>(kReaders);
    std::vector<BroadcastReceiver<int>> readers;
    readers.push_back(std::move(first));
    // All readers subscribe before the writer is started, so each must account for the full 20000
    // values. The odd-numbered ones are the slow ones.
    for (int i = 1; i < kReaders; ++i) readers.push_back(tx.subscribe());
    for (int i = 0; i < kReaders; ++i)
        asio::co_spawn(io, broadcast_reader(std::move(readers[i]), i % 2 == 1, report_tx), asio::detached);
    report_tx = Sender<std::string>();
    asio::co_spawn(io, broadcast_writer(std::move(tx), kValues), asio::detached);
    auto reports = run_on(
        io,
        [](Receiver<std::string>& r) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> all;
            while (auto v = co_await r.recv()) all.push_back(*v);
            co_return all;
        }(report_rx),
        kThreads);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kReaders));
    for (const auto& r : reports) EXPECT_EQ(r, std::to_string(kValues));
}

asio::awaitable<void> locked_increment(AsyncMutex& mutex, int& counter, std::atomic<int>& inside,
                                       std::atomic<bool>& overlap, Sender<int> done) {
    for (int i = 0; i < 50; ++i) {
        auto guard = co_await mutex.lock();
        // Any earlier count other than zero means another coroutine is inside the locked section
        // at the same time.
        if (inside.fetch_add(1) != 0) overlap = true;
        // The plain int is read before the suspension and written after it, so a second holder in
        // between would cause a lost update and a final count below 2000.
        const int seen = counter;
        co_await yield_now();  // hold the lock across a suspension
        counter = seen + 1;
        inside.fetch_sub(1);
    }
    // The last guard was released at the end of its loop pass, before this report, so the mutex is
    // free once all reports are in.
    co_await done.send(1);
}

TEST(MutexStress, CriticalSectionsNeverOverlap) {
    asio::io_context io;
    AsyncMutex mutex;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    constexpr int kWorkers = 40;
    auto [done_tx, done_rx] = channel<int>(4);
    for (int w = 0; w < kWorkers; ++w)
        asio::co_spawn(io, locked_increment(mutex, counter, inside, overlap, done_tx), asio::detached);
    done_tx = Sender<int>();
    auto finished = run_on(
        io,
        [](Receiver<int>& r) -> asio::awaitable<int> {
            int n = 0;
            while (co_await r.recv()) ++n;
            co_return n;
        }(done_rx),
        kThreads);
    EXPECT_EQ(finished, kWorkers);
    EXPECT_FALSE(overlap.load());
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(counter, kWorkers * 50);
}

// Waits on the channel alone for kind 0; otherwise queues for the mutex first and then waits on
// the channel while holding it. Without an abort, both kinds end once the sender is gone and, for
// the second, the lock has come round.
asio::awaitable<void> blocked_task(Receiver<int> rx, AsyncMutex& mutex, int kind) {
    if (kind == 0) {
        while (co_await rx.recv()) {
        }
    } else {
        auto guard = co_await mutex.lock();
        co_await rx.recv();
    }
}

TEST(AbortStress, TasksAbortedFromOtherThreadsAllEnd) {
    asio::io_context io;
    AsyncMutex mutex;
    // Held until all aborts have been requested, so the tasks of the second kind are stopped
    // before they can get the lock.
    auto held = mutex.try_lock();
    constexpr int kTasks = 200;
    LogCapture logs;
    std::vector<AbortHandle> handles;
    std::vector<Sender<int>> senders;
    for (int i = 0; i < kTasks; ++i) {
        auto [tx, rx] = channel<int>(2);
        senders.push_back(std::move(tx));
        handles.push_back(spawn(io.get_executor(), blocked_task(std::move(rx), mutex, i % 2)));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) workers.emplace_back([&] { io.run(); });
    std::vector<std::thread> aborters;
    for (int t = 0; t < 4; ++t)
        aborters.emplace_back([&, t] {
            // The step of 4 gives each aborting thread its own handles, and multiples of 3 are
            // spared: 0, 3, up to 198, which is 67 of the 200.
            for (int i = t; i < kTasks; i += 4)
                if (i % 3 != 0) handles[i].abort();
        });
    for (auto& a : aborters) a.join();
    // Released from this thread while the workers run, so the remaining waiters, among them
    // aborted ones that may still be leaving, compete with the hand-over.
    held.reset();
    senders.clear();  // the tasks that were not aborted end when their senders go away
    std::map<TaskOutcome, int> outcomes;
    asio::io_context joiner;  // outlives the workers that post to it
    // Waits for each task in turn on a context of its own while the workers go on running the
    // tasks.
    for (auto& h : handles) outcomes[run_on(joiner, h.join())]++;
    // Stopped only after every task has been joined, so no task is cut off halfway.
    io.stop();
    for (auto& w : workers) w.join();
    EXPECT_EQ(outcomes[TaskOutcome::Failed], 0);
    for (const auto& r : logs.records()) ADD_FAILURE() << r.message;
    EXPECT_EQ(outcomes[TaskOutcome::Running], 0);
    EXPECT_EQ(outcomes[TaskOutcome::Aborted] + outcomes[TaskOutcome::Completed], kTasks);
    // 200 / 3 rounds down to 66, and the 67 spared tasks must all complete. It is a lower bound
    // because a task may also finish before its abort takes effect.
    EXPECT_GE(outcomes[TaskOutcome::Completed], kTasks / 3);
}

}  // namespace
}  // namespace velkor::util
