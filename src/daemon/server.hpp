#pragma once
// The daemon start-up: the store, mDNS, the secret list, the vendor registry, the connector seed,
// the process-wide server state, the ledger maintenance, the trigger loops, the local socket and
// last the HTTP listener on every IPv4 interface.

#include "daemon/local_socket.hpp"
#include "daemon/triggers.hpp"
#include "rpc/server_state.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::daemon {

namespace asio = boost::asio;

inline constexpr std::string_view kBridgeLogTarget = "velkor_gui_bridge";

// Settings a test or a benchmark may change; the application leaves them at their defaults.
struct DaemonOptions {
    // The vault the state reads tokens from (the Secret Service or its file fallback by default).
    std::optional<rpc::VaultAccess> vault;
    // Runs on the vendor registry after it is filled, before the state is built (tests put
    // stand-in vendors in place here).
    std::function<void(rpc::VendorRegistry&)> adjust_vendors;
};

// The six vendors of the registry, in order "deepseek", "rookwell", "fake", "claude-cli",
// "antigravity", "dexlan". The DeepSeek, router and Antigravity vendors read their tokens (and
// the router its base URL) through the published state at each use.
rpc::VendorRegistry make_vendor_registry(const asio::any_io_executor& executor);

// The local socket's view of a state: its dispatcher and its bus.
std::shared_ptr<SocketBackend> make_socket_backend(std::shared_ptr<rpc::ServerState> state);

// The trigger scheduler's view of a state: its turn start (routed, with the fire's charge, events
// and mark in the admission's commit), its vendor registry and its clock.
TriggerServices trigger_services(const std::shared_ptr<rpc::ServerState>& state);

// Raises this process's soft limit on open descriptors to its hard limit (the daemon serves many
// connections at once); returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// What one start of the daemon set going, so that a stop ends all of it: the published state,
// the trigger loops, the local socket with its connections, the HTTP connections and the mDNS
// records. Thread-safe.
class DaemonRun {
public:
    DaemonRun() = default;
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;
    ~DaemonRun();

    // Ends everything the start set going: the state is withdrawn (the bridge and new requests
    // no longer reach it), the trigger loops and listeners stop, every open connection is shut
    // down, and every running turn is told to stop (it ends once, as an operator's abort ends
    // it, its watchdog included). Returns without waiting; stopped() tells when the turns have
    // ended. Later calls do nothing.
    void stop();
    [[nodiscard]] bool stop_requested() const;
    // True once a stop was requested and no turn of this run is still running.
    [[nodiscard]] bool stopped() const;
    // Waits (polling) until stopped(); a start after a stop waits here first, so its boot sweep
    // never races the turns the stop is ending.
    asio::awaitable<void> wait_stopped() const;
    // Whether this run's state is the published one (start-up got that far and no stop came).
    [[nodiscard]] bool serving() const;

    // For start-up: what it set going, in order. Each refuses (and ends what it was given) when a
    // stop came first; adopt_state publishes the state.
    util::Status adopt_state(std::shared_ptr<rpc::ServerState> state);
    bool adopt_task(util::AbortHandle task);
    [[nodiscard]] const std::shared_ptr<LocalSocketControl>& socket() const noexcept { return socket_; }
    bool adopt_mdns(std::shared_ptr<void> mdns);

private:
    mutable std::mutex mutex_;
    bool stop_requested_ = false;
    std::shared_ptr<rpc::ServerState> state_;
    std::vector<util::AbortHandle> tasks_;
    std::size_t prune_at_ = 64;
    std::shared_ptr<void> mdns_;
    std::shared_ptr<LocalSocketControl> socket_ = std::make_shared<LocalSocketControl>();
};

// Runs the start-up on the executor that awaits it and then serves HTTP; completes only when a
// fatal step fails (with that error) or the HTTP server ends. An empty `db_path` is the default
// ledger path. What it sets going is recorded in `run` (a private one when none is given), and a
// failed start-up ends it again, except that a failing HTTP listener leaves the rest serving.
// The data folder is taken for this process before anything touches the ledger; when another
// process holds it, start-up ends with "VELKOR is already running: ..." having touched nothing.
asio::awaitable<util::Status> run_server(std::uint16_t port, std::string db_path, DaemonOptions options = {},
                                         std::shared_ptr<DaemonRun> run = nullptr);

// How a daemon task ended: still running, ended without failure, or with a failure text.
class DaemonEnd {
public:
    void finish(std::optional<std::string> failure);
    [[nodiscard]] bool ended() const;
    [[nodiscard]] std::optional<std::string> failure() const;

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::optional<std::string> failure_;
};

// The daemon task: logs its start, awaits run_server and logs "FFI daemon server crashed: <error>"
// when it fails. Its end (with the failure) is recorded in `end` so that the bridge's event pull
// can tell that the daemon is gone.
asio::awaitable<void> daemon_task(std::uint16_t port, std::string db_path, std::shared_ptr<DaemonEnd> end,
                                  DaemonOptions options = {}, std::shared_ptr<DaemonRun> run = nullptr);

}  // namespace velkor::daemon
