#pragma once
// How the user-interface bridge hosts its in-process entries on the core: the process-wide
// executor, the slot of the daemon task, and the JSON-RPC dispatch entry. The bridge's exported
// functions call these; each call blocks its calling thread until its work is done, so none may
// be made from a thread of the process-wide executor.

#include "daemon/server.hpp"
#include "util/async.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velkor::daemon {

// The process-wide multi-thread executor (one worker per available processor), built on first
// use and never shut down.
asio::any_io_executor process_executor();

// What the slot knows about the daemon task.
enum class DaemonRunState {
    Empty,    // never started, or stopped
    Running,  // the task is running (starting up or serving)
    Ended,    // the task ended by itself; `failure` tells why
};
struct DaemonStatus {
    DaemonRunState state = DaemonRunState::Empty;
    std::optional<std::string> failure;
    // The task's state is still published (a task that ended because only its HTTP listener
    // failed leaves the rest serving).
    bool serving = false;
};

// The daemon task's slot (its handle behind a reader-writer lock).
class DaemonSlot {
public:
    explicit DaemonSlot(asio::any_io_executor executor, DaemonOptions options = {})
        : executor_(std::move(executor)), options_(std::move(options)) {}

    // Spawns the daemon task when the slot is empty or holds a task whose start-up failed with
    // nothing left serving; otherwise only logs "VELKOR daemon already running". Returns true in
    // both cases. After a stop the new task first waits for the stopped run's turns to end, then
    // starts afresh.
    bool start(std::uint16_t port, std::string db_path);
    // Aborts the task, ends everything its start set going (DaemonRun::stop) and empties the
    // slot; false when the slot was empty.
    bool stop();
    // Whether the slot holds a task handle (the event pull's liveness test).
    [[nodiscard]] bool occupied() const;
    // The slot and how the task ended, so a pull can report a daemon that ended by itself.
    [[nodiscard]] DaemonStatus status() const;

private:
    struct Held {
        util::AbortHandle task;
        std::shared_ptr<DaemonEnd> end;
        std::shared_ptr<DaemonRun> run;
    };
    asio::any_io_executor executor_;
    DaemonOptions options_;
    mutable std::shared_mutex mutex_;
    std::optional<Held> held_;
    std::shared_ptr<DaemonRun> stopped_;  // the last run stopped, until a start has waited for it
};

// The process's slot, on the process-wide executor.
DaemonSlot& daemon_slot();

// The dispatch entry: the reply text for one request text. Before the state is published:
// -32000 "Server state not initialized" with id null; text that is not a request: -32700
// "Parse error" with id null. Otherwise the dispatcher's reply. The request runs on the state's
// executor while the caller waits.
std::string dispatch_rpc_blocking(std::string_view request_text);

}  // namespace velkor::daemon
