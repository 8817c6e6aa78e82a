/*
 * Starts coroutines that can be aborted and joined, and provides a mutex whose waiters suspend
 * instead of blocking a thread. Each spawned task runs on its own strand and shares one state with
 * its handles: abort() asks for a stop through it, finish_task() stores the outcome there, and
 * join() reads that outcome or queues for it. The mutex works in a similar way, with a shared
 * state that holds a flag and a queue, and a guard whose unlock() hands ownership to the first
 * waiter. In both, a short std::mutex lock protects the shared fields.
 */
#include "util/async.hpp"

#include "util/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace velkor::util {

namespace {
constexpr std::string_view kLogTarget = "velkor_util::async";
}  // namespace

// ---------------------------------------------------------------------------------------------
// Spawned task

struct AbortHandle::State : detail::AsyncStateBase {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    bool abort_requested = false;
    bool body_started = false;
    TaskOutcome outcome = TaskOutcome::Running;
    // Joins still waiting for the outcome; finish_task() empties the queue when it stores the
    // result.
    std::deque<std::shared_ptr<detail::PendingOp<TaskOutcome>>> joiners;
};

namespace {

// The abort check and the start mark share one lock, so an abort request comes either before the
// body, which then does not run, or after body_started is set. The early return throws nothing;
// finish_task() tells the two cases apart by the flags.
asio::awaitable<void> run_task(std::shared_ptr<AbortHandle::State> state, asio::awaitable<void> task) {
    {
        std::lock_guard lock(state->mutex);
        if (state->abort_requested) co_return;
        state->body_started = true;
    }
    co_await std::move(task);
}

// A race of awaitable operators (`a || b`) in which every side failed reports the failure of its
// first side wrapped in multiple_exceptions, which says nothing of it. Unwrapped, a task stopped
// from outside while it raced ends as aborted like any other (every side saw the stop), and a
// real failure is told by its own cause.
std::exception_ptr first_failure(std::exception_ptr error) {
    // Races can be nested, so one wrapper may hold another; each pass takes off one layer until a
    // different exception, or a wrapper without a first exception, is left.
    for (;;) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::multiple_exceptions& failed) {
            if (!failed.first_exception()) return error;
            error = failed.first_exception();
        } catch (...) {
            return error;
        }
    }
}

void finish_task(const std::shared_ptr<AbortHandle::State>& state, std::exception_ptr error) {
    TaskOutcome outcome = TaskOutcome::Completed;
    if (error) error = first_failure(std::move(error));
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            // A cancelled operation counts as an abort and is not logged, even when abort() was
            // not what cancelled it.
            if (e.code() == asio::error::operation_aborted) {
                outcome = TaskOutcome::Aborted;
            } else {
                outcome = TaskOutcome::Failed;
                log_error(kLogTarget, std::string("Spawned task failed: ") + e.what());
            }
        } catch (const std::exception& e) {
            outcome = TaskOutcome::Failed;
            log_error(kLogTarget, std::string("Spawned task failed: ") + e.what());
        } catch (...) {
            outcome = TaskOutcome::Failed;
            log_error(kLogTarget, "Spawned task failed with an unknown exception");
        }
    }
    std::deque<std::shared_ptr<detail::PendingOp<TaskOutcome>>> joiners;
    {
        std::lock_guard lock(state->mutex);
        // A task aborted before its body ran counts as aborted.
        if (outcome == TaskOutcome::Completed && state->abort_requested && !state->body_started)
            outcome = TaskOutcome::Aborted;
        // Storing the outcome and taking the queue under one lock leaves no gap in which a joiner
        // could be queued after the queue was emptied and then wait forever.
        state->outcome = outcome;
        joiners.swap(state->joiners);
        for (auto& op : joiners) op->complete({}, outcome);
    }
}

}  // namespace

AbortHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    auto state = std::make_shared<AbortHandle::State>(asio::make_strand(executor));
    auto slot = state->signal.slot();
    // The coroutine and its completion handler both hold the state, so the signal behind the slot
    // lives as long as the task does, whatever becomes of the handles.
    asio::co_spawn(state->strand, run_task(state, std::move(task)),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                       finish_task(state, error);
                   }));
    return AbortHandle(std::move(state));
}

// This is a request and does not wait. A body that has started and still returns normally ends as
// Completed, so use join() to learn the outcome. An empty handle, a finished task or a repeated
// call does nothing.
void AbortHandle::abort() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome != TaskOutcome::Running || state_->abort_requested) return;
        state_->abort_requested = true;
    }
    // The signal may be touched only on the strand, while abort() may be called from elsewhere, so
    // the emit is posted there.
    asio::post(state_->strand, [state = state_] {
        {
            std::lock_guard lock(state->mutex);
            // The task may have finished between the request and this handler, and then there is
            // nothing left to cancel.
            if (state->outcome != TaskOutcome::Running) return;
        }
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortHandle::is_finished() const { return outcome() != TaskOutcome::Running; }

TaskOutcome AbortHandle::outcome() const {
    // An empty handle reads as Completed, so is_finished() is true for it and join() returns at
    // once.
    if (!state_) return TaskOutcome::Completed;
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

asio::awaitable<TaskOutcome> AbortHandle::join() const {
    if (!state_) co_return TaskOutcome::Completed;
    // A task that has already ended completes the operation immediately; otherwise the operation
    // waits in the queue for finish_task().
    auto start = [state = state_](const std::shared_ptr<detail::PendingOp<TaskOutcome>>& op) {
        if (state->outcome != TaskOutcome::Running)
            op->complete({}, state->outcome);
        else
            state->joiners.push_back(op);
    };
    co_return co_await detail::suspend<TaskOutcome>(state_, std::move(start));
}

// ---------------------------------------------------------------------------------------------
// FIFO asynchronous mutex

struct AsyncMutexGuard::State : detail::AsyncStateBase {
    bool locked = false;
    std::deque<std::shared_ptr<detail::PendingOp<AsyncMutexGuard>>> waiters;
};

void AsyncMutexGuard::unlock() {
    // The guard is emptied first, so a second unlock() does nothing. The local copy is declared
    // before the lock and therefore outlives it, which keeps the std::mutex alive until it has
    // been released.
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    // During the handover locked stays true, so a try_lock() from elsewhere cannot slip in ahead
    // of the waiter.
    if (auto next = detail::pop_pending(state->waiters)) {
        // Ownership passes straight to the first waiter; if its handler is destroyed unrun,
        // the guard inside it releases the mutex again.
        next->complete({}, AsyncMutexGuard(state));
    } else {
        state->locked = false;
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncMutexGuard::State>()) {}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    // The guard shares the state, so it can still unlock after the AsyncMutex itself is gone.
    return AsyncMutexGuard(state_);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto start = [state = state_](const std::shared_ptr<detail::PendingOp<AsyncMutexGuard>>& op) {
        // Checked again because the holder may have unlocked since try_lock() failed; queueing
        // without this look could leave the caller waiting with nobody to wake it.
        if (!state->locked) {
            state->locked = true;
            op->complete({}, AsyncMutexGuard(state));
        } else {
            // New waiters join at the back, which keeps the order of arrival.
            state->waiters.push_back(op);
        }
    };
    co_return co_await detail::suspend<AsyncMutexGuard>(state_, std::move(start));
}

}  // namespace velkor::util
