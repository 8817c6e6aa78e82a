#pragma once
// Asynchronous building blocks on Boost.Asio coroutines that Asio itself lacks: a spawned task
// with an abort handle and a FIFO asynchronous mutex. The channels live in util/channel.hpp.
//
// g++ 12 note for every coroutine in this code base: inside a coroutine, never pass a lambda
// expression or a braced temporary (`f({.x = 1})`, `f(T{...})`) as an argument within a co_await
// expression; g++ 12 destroys such a temporary twice. Name it first and pass the name (or
// std::move of it).
//
// Every object here may be used from any thread. A suspended operation resumes on the executor
// of the coroutine that awaits it, never inline inside the call that completed it, and every
// suspended operation honours Asio's per-operation cancellation (an aborted task leaves it at
// once).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace velkor::util {

namespace asio = boost::asio;

// Awaits a race of Asio's awaitable operators (`a || b`), which fails with multiple_exceptions
// when every side failed: a coroutine stopped from outside then sees the stop itself
// (operation_aborted), as at any other wait. Name the race first (g++ 12 note above).
template <typename T>
asio::awaitable<T> first_of(asio::awaitable<T> race) {
    try {
        co_return co_await std::move(race);
    } catch (const asio::multiple_exceptions& failed) {
        std::rethrow_exception(failed.first_exception());
    }
}

namespace detail {

// Shared state of one synchronisation object; its mutex guards the whole state, including the
// pending operations queued on it.
struct AsyncStateBase {
    std::mutex mutex;
    virtual ~AsyncStateBase() = default;
};

// One suspended operation: its completion handler (which owns the awaiting coroutine) and, while
// it waits, a tracked executor that keeps the handler's execution context running. The object
// that completes it and a cancellation race for the handler under the owner's mutex; whoever
// finds it still pending completes it. Queues may keep completed entries: they skip them.
template <typename R, typename Extra = std::monostate>
class PendingOp {
public:
    using Handler = asio::any_completion_handler<void(boost::system::error_code, R)>;

    PendingOp(Handler handler, const asio::any_io_executor& executor)
        : handler_(std::move(handler)),
          work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

    [[nodiscard]] bool pending() const noexcept { return handler_.has_value(); }

    // Hands the result to the handler's executor. Call with the owner's mutex held.
    void complete(boost::system::error_code ec, R value) {
        if (!handler_) return;
        auto handler = std::move(*handler_);
        handler_.reset();
        // The tracked executor travels with the posted function, so the work it counts ends on
        // the awaiting side: dropping it here, after the post, could touch an execution context
        // that the awaiting side has already finished with.
        auto work = std::move(*work_);
        work_.reset();
        auto executor = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(executor, [h = std::move(handler), ec, v = std::move(value), w = std::move(work)]() mutable {
            std::move(h)(ec, std::move(v));
        });
    }

    Extra extra{};

private:
    std::optional<Handler> handler_;
    std::optional<asio::any_io_executor> work_;
};

template <typename Op>
class CancelPending {
public:
    CancelPending(std::weak_ptr<AsyncStateBase> owner, std::weak_ptr<Op> op)
        : owner_(std::move(owner)), op_(std::move(op)) {}
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
            return;
        auto owner = owner_.lock();
        auto op = op_.lock();
        if (!owner || !op) return;
        std::lock_guard lock(owner->mutex);
        op->complete(asio::error::operation_aborted, {});
    }

private:
    std::weak_ptr<AsyncStateBase> owner_;
    std::weak_ptr<Op> op_;
};

// Suspends the calling coroutine on an operation of `owner`. `start(op)` runs with the owner's
// mutex held and either completes the operation at once or queues it where the owner will find
// it. Cancellation of the awaiting coroutine completes it with operation_aborted (thrown).
template <typename R, typename Extra = std::monostate, typename Start>
asio::awaitable<R> suspend(std::shared_ptr<AsyncStateBase> owner, Start start) {
    using Op = PendingOp<R, Extra>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, R)>(
        [owner = std::move(owner), start = std::move(start)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto op = std::make_shared<Op>(typename Op::Handler(std::move(handler)), executor);
            if (slot.is_connected())
                slot.template emplace<CancelPending<Op>>(owner, std::weak_ptr<Op>(op));
            std::lock_guard lock(owner->mutex);
            start(op);
        },
        asio::use_awaitable);
}

// Pops the first entry of a queue of pending operations that is still pending.
template <typename Queue>
auto pop_pending(Queue& queue) -> typename Queue::value_type {
    while (!queue.empty()) {
        auto op = std::move(queue.front());
        queue.pop_front();
        if (op->pending()) return op;
    }
    return nullptr;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Spawned task with an abort handle.

// How a spawned task ended.
enum class TaskOutcome {
    Running,
    Completed,  // ran to its end
    Aborted,    // stopped by abort()
    Failed,     // left with an exception (logged)
};

class AbortHandle {
public:
    AbortHandle() = default;

    // Asks the task to stop: the operation it awaits now (or next) ends with operation_aborted.
    // Thread-safe; does nothing once the task has ended. A task aborted before it first ran
    // never runs its body.
    void abort() const;
    [[nodiscard]] bool is_finished() const;
    [[nodiscard]] TaskOutcome outcome() const;
    // Waits until the task has ended and returns how it ended.
    asio::awaitable<TaskOutcome> join() const;

    struct State;

private:
    friend AbortHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

    explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Starts `task` detached on a strand of `executor` and returns its abort handle. Dropping the
// handle does not stop the task. An exception escaping the task is logged, never rethrown.
AbortHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

// Runs `work` on a strand of its own over the awaiting coroutine's executor and waits for it;
// cancellation of the awaiting coroutine reaches it. For work that races parts of itself against
// each other (`&&`, `||`) over shared state, awaited from an executor with several threads.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> work) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// FIFO asynchronous mutex: waiters acquire it in the order they asked, and an unlock hands it
// straight to the first waiter (no barging).

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
    // Releases the mutex early.
    void unlock();

    struct State;

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();

private:
    std::shared_ptr<AsyncMutexGuard::State> state_;
};

}  // namespace velkor::util
