/*
 * Runs the daemon inside a host process, at most one held run per DaemonSlot, and answers RPC
 * requests for callers that can't await. A start spawns a coroutine that first waits for the
 * previous run to stop; stop only signals and returns, leaving that run in stopped_ for the next
 * start to wait on. The slot's mutex guards both held_ and stopped_.
 */
#include "daemon/hosting.hpp"

#include "rpc/dispatcher.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace velkor::daemon {

// hardware_concurrency may return 0 when the count is unknown, so at least one thread is asked
// for.
asio::any_io_executor process_executor() {
    // Deliberately never destroyed: tasks left running by the daemon live until the process ends.
    static asio::thread_pool* const pool =
        new asio::thread_pool(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
    return pool->get_executor();
}

namespace {

asio::awaitable<void> start_after(std::shared_ptr<DaemonRun> previous, std::uint16_t port, std::string db_path,
                                  std::shared_ptr<DaemonEnd> end, DaemonOptions options,
                                  std::shared_ptr<DaemonRun> run) {
    if (previous) co_await previous->wait_stopped();
    // The coroutine keeps its parameters until it finishes, so without this the old run would be
    // held for the new daemon's whole life.
    previous.reset();
    co_await daemon_task(port, std::move(db_path), std::move(end), std::move(options), std::move(run));
}

}  // namespace

bool DaemonSlot::start(std::uint16_t port, std::string db_path) {
    std::unique_lock lock(mutex_);
    // A task that has ended while its run still serves doesn't count as failed; it stays held and
    // is reported as already running.
    if (held_ && held_->end->ended() && !held_->run->serving()) {
        // A start-up that failed left nothing running: a start tries again (after the operator
        // mended the cause) instead of taking the failed task for a running daemon.
        held_->run->stop();
        stopped_ = held_->run;
        held_.reset();
    }
    if (held_) {
        util::log_warn(kBridgeLogTarget, "VELKOR daemon already running");
        return true;
    }
    auto end = std::make_shared<DaemonEnd>();
    auto run = std::make_shared<DaemonRun>();
    // Moving stopped_ out leaves it empty, so each stopped run is handed to just one successor.
    auto task = util::spawn(executor_, start_after(std::move(stopped_), port, std::move(db_path), end, options_, run));
    held_ = Held{std::move(task), std::move(end), std::move(run)};
    return true;
}

bool DaemonSlot::stop() {
    std::optional<Held> held;
    {
        std::unique_lock lock(mutex_);
        // Only the swap happens under the lock; abort and stop run after it is released. With
        // nothing held, stopped_ keeps any earlier run still to be waited for.
        held.swap(held_);
        if (held) stopped_ = held->run;
    }
    if (!held) return false;
    held->task.abort();
    held->run->stop();
    return true;
}

bool DaemonSlot::occupied() const {
    std::shared_lock lock(mutex_);
    return held_.has_value();
}

// Running covers start-up too, when serving may still be false.
DaemonStatus DaemonSlot::status() const {
    std::shared_lock lock(mutex_);
    if (!held_) return {};
    if (!held_->end->ended()) return {DaemonRunState::Running, std::nullopt, held_->run->serving()};
    return {DaemonRunState::Ended, held_->end->failure(), held_->run->serving()};
}

DaemonSlot& daemon_slot() {
    static DaemonSlot* const slot = new DaemonSlot(process_executor());
    return *slot;
}

// Blocks the calling thread until the reply is ready, so it must not be called from the state's
// own executor threads, which may be needed to produce that reply.
std::string dispatch_rpc_blocking(std::string_view request_text) {
    auto state = rpc::global_state();
    if (!state) {
        const rpc::RpcError not_ready{rpc::codes::kNotReady, "Server state not initialized", std::nullopt};
        return util::dump(rpc::error_reply(nullptr, not_ready));
    }
    auto request = rpc::read_request(request_text);
    if (!request) return util::dump(rpc::parse_error_reply(""));
    // Taken out before the request is moved into dispatch, since the reply text needs it
    // afterwards.
    const std::string id_text = std::move(request->id_text);
    auto reply = asio::co_spawn(state->executor(), rpc::dispatch(state, std::move(*request)), asio::use_future);
    return rpc::reply_text(reply.get(), id_text);
}

}  // namespace velkor::daemon
