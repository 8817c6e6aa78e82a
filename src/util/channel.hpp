#pragma once
// Channels for coroutines on Boost.Asio, usable from any thread:
//   channel<T>(capacity)    bounded multi-producer, single-consumer queue; closes for the
//                           senders when its receiver is dropped or closed, and ends for the
//                           receiver (after the buffered values) when every sender is gone;
//   broadcast<T>(capacity)  every receiver sees every value sent after it subscribed; a
//                           receiver that falls more than `capacity` values behind is told how
//                           many it missed (lagged) and continues from the oldest value kept;
//   watch<T>(initial)       one current value; receivers wait for changes;
//   oneshot<T>()            a single value from one sender to one receiver.
// Suspended operations resume on the awaiting coroutine's executor and honour cancellation.

#include "util/async.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::util {

namespace detail {

// One end of a channel over the channel's shared state. Moving hands the end over; when the end is
// dropped or overwritten, `LetGo` ends its part (once, with the state detached from the end).
// Copyable ends build their copies with the counting constructor: one more of their kind.
template <typename State, void (*LetGo)(State&)>
class End {
public:
    End() = default;
    End(End&&) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { release(); }

protected:
    explicit End(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    End(const std::shared_ptr<State>& state, std::size_t State::*count) : state_(state) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++((*state_).*count);
        }
    }

    std::shared_ptr<State> state_;

private:
    void release() {
        auto state = std::move(state_);
        state_.reset();
        if (state) LetGo(*state);
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Bounded multi-producer, single-consumer channel

enum class TrySendError { Full, Closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <typename T>
struct ChannelState : AsyncStateBase {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    using SendOp = PendingOp<bool, std::optional<T>>;
    using RecvOp = PendingOp<std::optional<T>>;

    std::size_t capacity;
    std::deque<T> buffer;
    std::deque<std::shared_ptr<SendOp>> blocked_senders;  // full buffer: values wait here
    std::deque<std::shared_ptr<RecvOp>> waiting_receivers;
    std::size_t senders = 1;
    bool closed = false;  // the receiver is gone or closed: no more sends
    std::function<void()> on_close;  // run once, outside the mutex, when the channel closes

    // With the mutex held: delivers a value or reports that the receiver must wait.
    std::optional<T> take_locked() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        if (auto sender = pop_pending(blocked_senders)) {
            buffer.push_back(std::move(*sender->extra));
            sender->extra.reset();
            sender->complete({}, true);
        }
        return value;
    }
};

// The last sender gone: waiting receivers learn that nothing more comes.
template <typename T>
void let_go_sender(ChannelState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (--state.senders == 0) {
        while (auto receiver = pop_pending(state.waiting_receivers)) receiver->complete({}, std::nullopt);
    }
}

// The receiver gone: the channel closes, blocked senders fail, buffered values are discarded
// (destroyed after the lock is released, as are the blocked senders).
template <typename T>
void let_go_receiver(ChannelState<T>& state) {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<typename ChannelState<T>::SendOp>> blocked;
    std::function<void()> on_close;
    {
        std::lock_guard lock(state.mutex);
        state.closed = true;
        dropped.swap(state.buffer);
        blocked.swap(state.blocked_senders);
        for (auto& op : blocked) op->complete({}, false);
        on_close.swap(state.on_close);
    }
    if (on_close) on_close();
}

}  // namespace detail

template <typename T>
class Sender : public detail::End<detail::ChannelState<T>, &detail::let_go_sender<T>> {
    using Base = detail::End<detail::ChannelState<T>, &detail::let_go_sender<T>>;
    using Base::state_;

public:
    Sender() = default;
    Sender(const Sender& other) : Base(other.state_, &detail::ChannelState<T>::senders) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept = default;

    // Waits for room and queues the value. False when the receiver is gone or closed (the value
    // is dropped then).
    // (Not a coroutine itself: the value is moved into the coroutine below, which keeps a named
    // aggregate argument safe from g++ 12's coroutine parameter copies.)
    asio::awaitable<bool> send(T value) { return send_to(state_, std::move(value)); }

private:
    static asio::awaitable<bool> send_to(std::shared_ptr<detail::ChannelState<T>> state, T value) {
        if (!state) co_return false;
        {
            std::unique_lock lock(state->mutex);
            if (state->closed) co_return false;
            if (auto receiver = detail::pop_pending(state->waiting_receivers)) {
                receiver->complete({}, std::optional<T>(std::move(value)));
                co_return true;
            }
            if (state->buffer.size() < state->capacity) {
                state->buffer.push_back(std::move(value));
                co_return true;
            }
        }
        using Op = typename detail::ChannelState<T>::SendOp;
        auto start = [state, v = std::move(value)](const std::shared_ptr<Op>& op) mutable {
            if (state->closed) {
                op->complete({}, false);
            } else if (auto receiver = detail::pop_pending(state->waiting_receivers)) {
                receiver->complete({}, std::optional<T>(std::move(v)));
                op->complete({}, true);
            } else if (state->buffer.size() < state->capacity) {
                state->buffer.push_back(std::move(v));
                op->complete({}, true);
            } else {
                op->extra.emplace(std::move(v));
                state->blocked_senders.push_back(op);
            }
        };
        co_return co_await detail::suspend<bool, std::optional<T>>(state, std::move(start));
    }

public:
    // Queues the value when there is room, without waiting.
    std::expected<void, TrySendError> try_send(T value) {
        if (!state_) return std::unexpected(TrySendError::Closed);
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::unexpected(TrySendError::Closed);
        if (auto receiver = detail::pop_pending(state_->waiting_receivers)) {
            receiver->complete({}, std::optional<T>(std::move(value)));
            return {};
        }
        if (state_->buffer.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
        state_->buffer.push_back(std::move(value));
        return {};
    }

    // Runs `f` once when the channel closes (the receiver is dropped or closed), or at once when
    // it already has; replaces an earlier callback. A producer blocked on something other than
    // its next send (a network read) learns this way that nobody listens any more.
    void on_receiver_gone(std::function<void()> f) const {
        if (!state_ || !f) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) {
                state_->on_close = std::move(f);
                return;
            }
        }
        f();
    }

    // True once the receiver is gone or closed.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : Base(std::move(state)) {}
};

// Dropping the receiver closes the channel: blocked and later sends fail, buffered values are
// discarded.
template <typename T>
class Receiver : public detail::End<detail::ChannelState<T>, &detail::let_go_receiver<T>> {
    using Base = detail::End<detail::ChannelState<T>, &detail::let_go_receiver<T>>;
    using Base::state_;

public:
    Receiver() = default;

    // The next value; nothing once every sender is gone and the buffer is empty, or after
    // close() once the buffer is empty.
    asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (auto value = state->take_locked()) co_return value;
            if (state->senders == 0 || state->closed) co_return std::nullopt;
        }
        using Op = typename detail::ChannelState<T>::RecvOp;
        auto start = [state](const std::shared_ptr<Op>& op) {
            if (auto value = state->take_locked())
                op->complete({}, std::move(value));
            else if (state->senders == 0 || state->closed)
                op->complete({}, std::nullopt);
            else
                state->waiting_receivers.push_back(op);
        };
        co_return co_await detail::suspend<std::optional<T>>(state, std::move(start));
    }

    // A buffered value without waiting.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return state_->take_locked();
    }

    // Stops further sends; values already buffered can still be received.
    void close() {
        if (!state_) return;
        std::deque<std::shared_ptr<typename detail::ChannelState<T>::SendOp>> blocked;
        std::function<void()> on_close;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            blocked.swap(state_->blocked_senders);
            for (auto& op : blocked) op->complete({}, false);
            while (auto receiver = detail::pop_pending(state_->waiting_receivers))
                receiver->complete({}, std::nullopt);
            on_close.swap(state_->on_close);
        }
        if (on_close) on_close();
    }

    // True when every sender is gone (values may still be buffered).
    [[nodiscard]] bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }
    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : Base(std::move(state)) {}
};

// A bounded channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast channel

struct BroadcastError {
    enum class Kind { Closed, Lagged };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;  // for Lagged: how many values this receiver lost

    [[nodiscard]] bool closed() const noexcept { return kind == Kind::Closed; }
    [[nodiscard]] bool lagged() const noexcept { return kind == Kind::Lagged; }
};

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

namespace detail {

template <typename T>
struct BroadcastState : AsyncStateBase {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity), unread(capacity, 0) {}
    using WaitOp = PendingOp<bool>;

    std::size_t capacity;
    // Each value is held once, by reference: a receiver takes the reference under the lock and
    // copies the value after it, so a large value copied to many receivers holds up no sender
    // and no other receiver.
    std::vector<std::shared_ptr<const T>> ring;
    // Per slot: the receivers that have yet to take its value. The values every receiver has
    // taken are released by the next send (on the sending thread, which made them: a release on
    // a receiving thread costs the stream dearly), those that every receiver let go of at once;
    // neither waits until a later value overwrites its slot.
    std::vector<std::size_t> unread;
    std::uint64_t kept = 0;  // sequence number of the oldest value not released yet

    void release_taken_locked() {
        kept = std::max(kept, tail);
        while (kept < head && unread[kept % capacity] == 0) ring[kept++ % capacity].reset();
    }
    std::uint64_t head = 0;  // sequence number of the next value sent
    std::uint64_t tail = 0;  // sequence number of the oldest value kept
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::deque<std::shared_ptr<WaitOp>> waiters;

    void wake_all_locked() {
        std::deque<std::shared_ptr<WaitOp>> woken;
        woken.swap(waiters);
        for (auto& op : woken) op->complete({}, true);
    }

    using Taken = std::expected<std::shared_ptr<const T>, BroadcastError>;
    std::optional<Taken> try_recv_locked(std::uint64_t& next) {
        if (next < tail) {
            const std::uint64_t missed = tail - next;
            next = tail;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (next < head) {
            const std::size_t slot = next % capacity;
            ++next;
            --unread[slot];
            return Taken(ring[slot]);
        }
        if (senders == 0) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
        return std::nullopt;
    }

    // A receiver at `next` goes away: it will take none of the values it has not taken.
    void forget_unread_locked(std::uint64_t next) {
        for (std::uint64_t seq = std::max(next, tail); seq < head; ++seq) {
            const std::size_t slot = seq % capacity;
            --unread[slot];
        }
        release_taken_locked();
    }
};

template <typename T>
void let_go_broadcast_sender(BroadcastState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (--state.senders == 0) state.wake_all_locked();
}

template <typename T>
void let_go_broadcast_receiver(BroadcastState<T>& state) {
    std::lock_guard lock(state.mutex);
    --state.receivers;
}

}  // namespace detail

template <typename T>
class BroadcastSender : public detail::End<detail::BroadcastState<T>, &detail::let_go_broadcast_sender<T>> {
    using Base = detail::End<detail::BroadcastState<T>, &detail::let_go_broadcast_sender<T>>;
    using Base::state_;

public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& other) : Base(other.state_, &detail::BroadcastState<T>::senders) {}
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) *this = BroadcastSender(other);
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept = default;

    // Sends to every current receiver without waiting; the oldest value is dropped when the
    // buffer is full. Returns how many receivers will see it (0: nobody listens, the value is
    // dropped).
    std::size_t send(T value) {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->release_taken_locked();
        const std::size_t slot = state_->head % state_->capacity;
        state_->ring[slot] = std::make_shared<const T>(std::move(value));
        state_->unread[slot] = state_->receivers;
        ++state_->head;
        if (state_->head - state_->tail > state_->capacity) state_->tail = state_->head - state_->capacity;
        state_->wake_all_locked();
        return state_->receivers;
    }

    // A new receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const;

    [[nodiscard]] std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : Base(std::move(state)) {}
};

template <typename T>
class BroadcastReceiver : public detail::End<detail::BroadcastState<T>, &detail::let_go_broadcast_receiver<T>> {
    using Base = detail::End<detail::BroadcastState<T>, &detail::let_go_broadcast_receiver<T>>;
    using Base::state_;

public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            next_ = other.next_;
            Base::operator=(std::move(other));
        }
        return *this;
    }
    ~BroadcastReceiver() { leave(); }

    // The next value; a Lagged error (then the oldest kept value on the next call) when this
    // receiver fell behind by more than the capacity; Closed once every sender is gone and
    // everything sent has been received.
    asio::awaitable<std::expected<T, BroadcastError>> recv() {
        auto taken = co_await recv_shared();
        if (!taken) co_return std::unexpected(taken.error());
        co_return std::expected<T, BroadcastError>(**taken);
    }

    // The same, the value shared with the other receivers instead of copied.
    asio::awaitable<std::expected<std::shared_ptr<const T>, BroadcastError>> recv_shared() {
        if (!state_) co_return std::unexpected(BroadcastError{});
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (auto result = state->try_recv_locked(next_)) co_return std::move(*result);
            }
            const std::uint64_t next = next_;
            auto start = [state, next](const std::shared_ptr<typename detail::BroadcastState<T>::WaitOp>& op) {
                if (next < state->head || next < state->tail || state->senders == 0)
                    op->complete({}, true);
                else
                    state->waiters.push_back(op);
            };
            co_await detail::suspend<bool>(state, std::move(start));
        }
    }

    // A value, a Lagged or Closed error, or nothing when no value is ready yet.
    std::optional<std::expected<T, BroadcastError>> try_recv() {
        if (!state_) return std::unexpected(BroadcastError{});
        std::optional<typename detail::BroadcastState<T>::Taken> taken;
        {
            std::lock_guard lock(state_->mutex);
            taken = state_->try_recv_locked(next_);
        }
        if (!taken) return std::nullopt;
        if (!*taken) return std::unexpected(taken->error());
        return std::expected<T, BroadcastError>(***taken);
    }

    // The number of the value the next successful receive returns (values are numbered from 0
    // in sending order); receivers of one channel that take the same number take the same value.
    [[nodiscard]] std::uint64_t position() const noexcept { return next_; }

    // A new receiver of the same channel that starts with the values sent from now on.
    BroadcastReceiver resubscribe() const {
        if (!state_) return {};
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver(state_, state_->head);
    }

private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : Base(std::move(state)), next_(next) {}

    // This receiver goes: it is counted out, and the values it never took are released once no
    // other receiver is to take them (under one lock, so no value sent meanwhile counts on it).
    void leave() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->forget_unread_locked(next_);
            --state_->receivers;
        }
        state_.reset();
    }

    std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->head);
}

// A broadcast channel that keeps the last `capacity` values (at least 1).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

// ---------------------------------------------------------------------------------------------
// Watch channel

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <typename T>
struct WatchState : AsyncStateBase {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    using WaitOp = PendingOp<bool>;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 1;
    std::deque<std::shared_ptr<WaitOp>> waiters;

    void wake_all_locked() {
        std::deque<std::shared_ptr<WaitOp>> woken;
        woken.swap(waiters);
        for (auto& op : woken) op->complete({}, true);
    }
};

template <typename T>
void let_go_watch_sender(WatchState<T>& state) {
    std::lock_guard lock(state.mutex);
    state.sender_alive = false;
    state.wake_all_locked();
}

template <typename T>
void let_go_watch_receiver(WatchState<T>& state) {
    std::lock_guard lock(state.mutex);
    --state.receivers;
}

}  // namespace detail

template <typename T>
class WatchSender : public detail::End<detail::WatchState<T>, &detail::let_go_watch_sender<T>> {
    using Base = detail::End<detail::WatchState<T>, &detail::let_go_watch_sender<T>>;
    using Base::state_;

public:
    WatchSender() = default;

    // Replaces the value and wakes the receivers. Returns whether any receiver exists; the
    // value is stored either way.
    bool send(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all_locked();
        return state_->receivers > 0;
    }

    // Changes the value in place under the channel's lock.
    template <typename F>
    void send_modify(F&& modify) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        std::forward<F>(modify)(state_->value);
        ++state_->version;
        state_->wake_all_locked();
    }

    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const;

    [[nodiscard]] std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : Base(std::move(state)) {}
};

template <typename T>
class WatchReceiver : public detail::End<detail::WatchState<T>, &detail::let_go_watch_receiver<T>> {
    using Base = detail::End<detail::WatchState<T>, &detail::let_go_watch_receiver<T>>;
    using Base::state_;

public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other)
        : Base(other.state_, &detail::WatchState<T>::receivers), seen_(other.seen_) {}
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) *this = WatchReceiver(other);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept = default;

    // The current value.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The current value, marked as seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until a value this receiver has not seen is sent and marks it seen. False when the
    // sender is gone and nothing new is left to see.
    asio::awaitable<bool> changed() {
        if (!state_) co_return false;
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return true;
                }
                if (!state->sender_alive) co_return false;
            }
            const std::uint64_t seen = seen_;
            auto start = [state, seen](const std::shared_ptr<typename detail::WatchState<T>::WaitOp>& op) {
                if (state->version != seen || !state->sender_alive)
                    op->complete({}, true);
                else
                    state->waiters.push_back(op);
            };
            co_await detail::suspend<bool>(state, std::move(start));
        }
    }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : Base(std::move(state)), seen_(seen) {}

    std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
}

// A watch channel holding `initial`; the first receiver counts the initial value as seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <typename T>
struct OneshotState : AsyncStateBase {
    using WaitOp = PendingOp<std::optional<T>>;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<WaitOp> waiter;
};

// The sender dropped without sending: a waiting receiver gets nothing.
template <typename T>
void let_go_oneshot_sender(OneshotState<T>& state) {
    std::lock_guard lock(state.mutex);
    state.sender_alive = false;
    if (state.waiter) {
        state.waiter->complete({}, std::nullopt);
        state.waiter.reset();
    }
}

// The receiver gone: a value sent but not received is destroyed after the lock is released.
template <typename T>
void let_go_oneshot_receiver(OneshotState<T>& state) {
    std::optional<T> dropped;
    std::lock_guard lock(state.mutex);
    state.receiver_alive = false;
    dropped.swap(state.value);
}

}  // namespace detail

template <typename T>
class OneshotSender : public detail::End<detail::OneshotState<T>, &detail::let_go_oneshot_sender<T>> {
    using Base = detail::End<detail::OneshotState<T>, &detail::let_go_oneshot_sender<T>>;
    using Base::state_;

public:
    OneshotSender() = default;

    // Delivers the value; false when the receiver is gone (or a value was sent already).
    bool send(T value) {
        auto state = std::move(state_);
        state_.reset();
        if (!state) return false;
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        if (state->waiter && state->waiter->pending()) {
            state->waiter->complete({}, std::optional<T>(std::move(value)));
            state->waiter.reset();
        } else {
            state->value.emplace(std::move(value));
        }
        return true;
    }

    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : Base(std::move(state)) {}
};

template <typename T>
class OneshotReceiver : public detail::End<detail::OneshotState<T>, &detail::let_go_oneshot_receiver<T>> {
    using Base = detail::End<detail::OneshotState<T>, &detail::let_go_oneshot_receiver<T>>;
    using Base::state_;

public:
    OneshotReceiver() = default;

    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        auto state = state_;
        auto start = [state](const std::shared_ptr<typename detail::OneshotState<T>::WaitOp>& op) {
            if (state->value) {
                op->complete({}, std::exchange(state->value, std::nullopt));
            } else if (!state->sender_alive) {
                op->complete({}, std::nullopt);
            } else {
                state->waiter = op;
            }
        };
        co_return co_await detail::suspend<std::optional<T>>(state, std::move(start));
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : Base(std::move(state)) {}
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace velkor::util
