/*
 * Keeps the results of background work in one mutex-guarded table until the caller collects them
 * by handle. start_future posts work to the daemon's executor; its outcome reaches the table
 * through settle, which wakes the continuation left by the last poll. The caller polls, completes
 * to take the result once, and finally frees the handle, which alone removes the entry. Cancelling
 * or freeing a pending future runs its cancel hook, and a result that arrives afterwards is
 * released. Continuations and cancel hooks run outside the lock, because they may call back into
 * the table.
 */
#include "bridge/futures.hpp"

#include "bridge/buffers.hpp"
#include "bridge/terminal_handle.hpp"
#include "daemon/hosting.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velkor::bridge {
namespace {

struct Continuation {
    VelkorFutureContinuation call = nullptr;
    std::uint64_t data = 0;
    void operator()(std::int8_t poll_result) const {
        if (call != nullptr) call(data, poll_result);
    }
};

// settle and cancel act on Pending alone, so the first of them decides the outcome. Ready and
// Failed become Taken when the result is collected; Cancelled stays until the future is freed.
enum class FutureState { Pending, Ready, Failed, Cancelled, Taken };

struct Future {
    std::size_t kind = 0;  // index of the FutureValue alternative
    FutureState state = FutureState::Pending;
    FutureValue value;
    std::int8_t code = 0;
    // Owned here until take() hands it out or free() releases it.
    ByteBuffer error_buf{};
    std::optional<Continuation> waiting;
    std::function<void()> on_cancel;
};

// A ByteBuffer does not free its storage by itself, so destroying the variant alone would leak it.
void release_value(FutureValue& value) {
    if (auto* buffer = std::get_if<ByteBuffer>(&value)) release_buffer(*buffer);
}

class Registry {
public:
    // Handles count up from 1 and are not reused, so a stale handle finds no entry instead of
    // somebody else's future.
    std::uint64_t add(std::size_t kind, std::function<void()> on_cancel) {
        std::lock_guard lock(mutex_);
        const std::uint64_t handle = next_++;
        Future f;
        f.kind = kind;
        f.on_cancel = std::move(on_cancel);
        futures_.emplace(handle, std::move(f));
        return handle;
    }

    // Leaves the pending state for `state`; the waiting continuation is called outside the lock.
    bool settle(std::uint64_t handle, FutureState state, FutureValue value, std::int8_t code, ByteBuffer error_buf) {
        std::optional<Continuation> waiting;
        {
            std::lock_guard lock(mutex_);
            auto it = futures_.find(handle);
            // The future was freed, cancelled or already settled. settle owns what it was given,
            // so it has to release both here; false tells the caller that the result was dropped.
            if (it == futures_.end() || it->second.state != FutureState::Pending) {
                release_value(value);
                release_buffer(error_buf);
                return false;
            }
            Future& f = it->second;
            f.state = state;
            f.value = std::move(value);
            f.code = code;
            f.error_buf = error_buf;
            // Dropping the hook destroys what it captured. This happens under the lock, so those
            // captures must not call into the registry when destroyed.
            f.on_cancel = nullptr;
            waiting.swap(f.waiting);
        }
        if (waiting) (*waiting)(VELKOR_FUTURE_READY);
        return true;
    }

    // A finished, unknown or wrong-kind handle calls next at once with READY, so the caller goes
    // on to complete, which reports the error if there is one. A pending future stores next
    // instead.
    void poll(std::size_t kind, std::uint64_t handle, Continuation next) {
        std::optional<Continuation> replaced;
        {
            std::lock_guard lock(mutex_);
            auto it = futures_.find(handle);
            if (it != futures_.end() && it->second.kind == kind && it->second.state == FutureState::Pending) {
                // If A polled and B polls before the result is there, B takes the slot and A is
                // called with MAYBE_READY, so A is not left waiting for a call that would never
                // come.
                replaced.swap(it->second.waiting);
                it->second.waiting = next;
                if (!replaced) return;
            } else {
                replaced.reset();
            }
        }
        if (replaced) {
            (*replaced)(VELKOR_FUTURE_MAYBE_READY);
            return;
        }
        next(VELKOR_FUTURE_READY);
    }

    void cancel(std::size_t kind, std::uint64_t handle) {
        std::optional<Continuation> waiting;
        std::function<void()> stop;
        {
            std::lock_guard lock(mutex_);
            auto it = futures_.find(handle);
            if (it == futures_.end() || it->second.kind != kind || it->second.state != FutureState::Pending) return;
            it->second.state = FutureState::Cancelled;
            waiting.swap(it->second.waiting);
            stop.swap(it->second.on_cancel);
        }
        if (stop) stop();
        if (waiting) (*waiting)(VELKOR_FUTURE_READY);
    }

    // The outcome for the complete entry: the value, or a code and its error buffer.
    struct Outcome {
        std::int8_t code = 0;
        ByteBuffer error_buf{};
        FutureValue value;
    };
    Outcome take(std::size_t kind, std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        auto it = futures_.find(handle);
        if (it == futures_.end() || it->second.kind != kind)
            return unexpected(fmt::format("unknown future handle {}", handle));
        Future& f = it->second;
        switch (f.state) {
        case FutureState::Pending:
            return unexpected(fmt::format("future {} is not ready", handle));
        case FutureState::Taken:
            return unexpected(fmt::format("the result of future {} was already taken", handle));
        case FutureState::Cancelled:
            // The state is not turned into Taken, so a repeated call reports the cancellation
            // again.
            return Outcome{VELKOR_CALL_CANCELLED, {}, {}};
        case FutureState::Failed: {
            Outcome out{f.code, f.error_buf, {}};
            // The outcome owns the buffer now; clearing the field keeps free() from releasing it a
            // second time.
            f.error_buf = ByteBuffer{};
            f.state = FutureState::Taken;
            return out;
        }
        case FutureState::Ready:
            break;
        }
        Outcome out{VELKOR_CALL_SUCCESS, {}, std::move(f.value)};
        // Moving from a variant leaves its alternative in place, and a ByteBuffer in it still
        // holds the pointer. Without this reset free() would release storage that the caller now
        // owns.
        f.value = FutureValue{};
        f.state = FutureState::Taken;
        return out;
    }

    void free(std::size_t kind, std::uint64_t handle) {
        std::function<void()> stop;
        Future gone;
        {
            std::lock_guard lock(mutex_);
            auto it = futures_.find(handle);
            if (it == futures_.end() || it->second.kind != kind) return;
            // The entry is moved out and erased under the lock, and the clean-up follows outside
            // it. A continuation still waiting is dropped without being called.
            gone = std::move(it->second);
            futures_.erase(it);
        }
        if (gone.state == FutureState::Pending && gone.on_cancel) gone.on_cancel();
        release_value(gone.value);
        release_buffer(gone.error_buf);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return futures_.size();
    }

private:
    static Outcome unexpected(const std::string& message) {
        return Outcome{VELKOR_CALL_UNEXPECTED_ERROR, text_buffer(message), {}};
    }

    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Future> futures_;
};

Registry& registry() {
    static Registry* const r = new Registry();  // outlives late callbacks at exit
    return *r;
}

template <typename T>
constexpr std::size_t kind_of() {
    // void uses index 0, the first alternative; other types use their position in FutureValue. The
    // registry compares this with the kind stored by add(), so a handle used with another kind's
    // entry is treated as unknown.
    if constexpr (std::is_void_v<T>) return 0;
    else return FutureValue(std::in_place_type<T>).index();
}

template <typename T>
T complete(std::uint64_t handle, CallStatus* status) {
    Registry::Outcome out;
    try {
        out = registry().take(kind_of<T>(), handle);
    } catch (...) {
        report_failure(status, VELKOR_CALL_UNEXPECTED_ERROR, ByteBuffer{});
        if constexpr (!std::is_void_v<T>) return T{};
        else return;
    }
    if (out.code != VELKOR_CALL_SUCCESS) {
        report_failure(status, out.code, out.error_buf);
        if constexpr (!std::is_void_v<T>) return T{};
        else return;
    }
    if constexpr (!std::is_void_v<T>) return std::get<T>(out.value);
}

}  // namespace

std::uint64_t new_future(const FutureValue& prototype, std::function<void()> on_cancel) {
    return registry().add(prototype.index(), std::move(on_cancel));
}

// The value must hold the same alternative as the future's prototype, because complete reads it
// with std::get<T>.
bool finish_future(std::uint64_t handle, FutureValue value) {
    return registry().settle(handle, FutureState::Ready, std::move(value), VELKOR_CALL_SUCCESS, ByteBuffer{});
}

bool fail_future(std::uint64_t handle, std::int8_t code, const std::string& message) {
    // Codes other than VELKOR_CALL_ERROR are folded into the unexpected one, so passing
    // VELKOR_CALL_CANCELLED does not report a cancellation. The code also picks the buffer's form:
    // serialised error or bare text.
    const std::int8_t c = code == VELKOR_CALL_ERROR ? VELKOR_CALL_ERROR : VELKOR_CALL_UNEXPECTED_ERROR;
    ByteBuffer error = c == VELKOR_CALL_ERROR ? ffi_error_buffer(message) : text_buffer(message);
    return registry().settle(handle, FutureState::Failed, FutureValue{}, c, error);
}

std::uint64_t start_future(const FutureValue& prototype, std::function<FutureValue()> work) {
    // Shared because the hook and the posted job may each outlive the other.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t handle = new_future(prototype, [cancelled] { cancelled->store(true); });
    boost::asio::post(daemon::process_executor(), [handle, cancelled, work = std::move(work)] {
        // The flag is read once, before the work starts. Work already running goes on to its end,
        // and settle drops its result.
        if (cancelled->load()) return;
        try {
            finish_future(handle, work());
        } catch (const FfiError& e) {
            fail_future(handle, VELKOR_CALL_ERROR, e.what());
        } catch (const std::exception& e) {
            fail_future(handle, VELKOR_CALL_UNEXPECTED_ERROR, e.what());
        } catch (...) {
            fail_future(handle, VELKOR_CALL_UNEXPECTED_ERROR, "Unknown panic!");
        }
    });
    return handle;
}

// Futures that are settled or taken count too, until they are freed.
std::size_t future_count() { return registry().size(); }

}  // namespace velkor::bridge

using velkor::bridge::Continuation;
using velkor::bridge::registry;

extern "C" {

// Defines the four entries for one kind. poll, cancel and free have no status to report through,
// so they swallow exceptions; complete reports through its status.
#define VELKOR_DEFINE_FUTURE(kind, type)                                                                      \
    void velkor_gui_bridge_future_poll_##kind(uint64_t handle, VelkorFutureContinuation continuation,       \
                                              uint64_t data) {                                              \
        try {                                                                                                \
            registry().poll(velkor::bridge::kind_of<type>(), handle, Continuation{continuation, data});     \
        } catch (...) {                                                                                      \
        }                                                                                                    \
    }                                                                                                        \
    void velkor_gui_bridge_future_cancel_##kind(uint64_t handle) {                                          \
        try {                                                                                                \
            registry().cancel(velkor::bridge::kind_of<type>(), handle);                                      \
        } catch (...) {                                                                                      \
        }                                                                                                    \
    }                                                                                                        \
    type velkor_gui_bridge_future_complete_##kind(uint64_t handle, CallStatus* status) {                    \
        return velkor::bridge::complete<type>(handle, status);                                               \
    }                                                                                                        \
    void velkor_gui_bridge_future_free_##kind(uint64_t handle) {                                            \
        try {                                                                                                \
            registry().free(velkor::bridge::kind_of<type>(), handle);                                        \
        } catch (...) {                                                                                      \
        }                                                                                                    \
    }
VELKOR_GUI_BRIDGE_FUTURE_KINDS(VELKOR_DEFINE_FUTURE)
#undef VELKOR_DEFINE_FUTURE

}  // extern "C"
