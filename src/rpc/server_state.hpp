#pragma once
// The process-wide server state that the dispatcher and the turn engine work on: the audit store,
// the vendor registry, the event bus with the secret list, the vendor token cache, the router's
// provider cache, the registry of running turns, the executor and the one HTTP client.
//
// Each start of the daemon builds a state with ServerState::create(config) and publishes it with
// publish(); its stop withdraws it, and a later start publishes a new one. Code that is not
// handed a reference (the bridge, the vendors' token providers) reaches the published state
// through global_state(). Tests build as many private states as they like (see
// tests/test_state.hpp) and never publish them.

#include "audit/audit_manager.hpp"
#include "events/emitter.hpp"
#include "rpc/outgoing_settings.hpp"
#include "schedule/service.hpp"
#include "util/async.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velkor::rpc {

namespace asio = boost::asio;
using util::Json;

// Vendor id -> vendor. Filled before the state is built and never changed afterwards, so it is
// read without a lock. Iteration runs in ascending byte order of the ids.
using VendorRegistry = std::map<std::string, std::shared_ptr<vendors::AgentVendor>, std::less<>>;

// The vendor token cache: vendor (or connector) id -> the vault's answer, a token or a
// remembered absence. Entries are only ever replaced, never removed. A vault read that failed
// is not remembered, so the next use reads the vault again.
class TokenCache {
public:
    // Nothing when the id has no entry; an entry holding nothing is a remembered absence.
    [[nodiscard]] std::optional<std::optional<std::string>> get(std::string_view id) const;
    void put(std::string_view id, std::optional<std::string> answer);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> entries_;
};

// The cache shared by every state of the process unless a state is given one of its own.
std::shared_ptr<TokenCache> process_token_cache();

// The router's provider list as last fetched (a JSON value, or nothing for a failed fetch).
struct ProviderCache {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
    std::optional<Json> result;
};

// What a turn task tells of its ending: the failure's text while its final write keeps failing
// (a full disk) and it retries; each attempt is reported, so that an abort can answer what
// became of it. An abort cannot end a failing turn, and the watchdog leaves it to its task.
class EndingTrouble {
public:
    EndingTrouble() : reports_(util::watch<int>(0).first) {}

    // An attempt failed with `error`; the task retries.
    void set(std::string error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            reported_ = true;
        }
        reports_.send_modify([](int& n) { ++n; });
    }
    // An attempt was written (the turn ended, by this task or by another writer).
    void clear() {
        {
            std::lock_guard lock(mutex_);
            error_.reset();
            reported_ = true;
        }
        reports_.send_modify([](int& n) { ++n; });
    }
    [[nodiscard]] std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // The task reads its cancel signal as soon as it changes (its stream loop runs); before
    // that (its start, its vendor's dispatch) an abort is left to the watchdog.
    void listening(bool now) noexcept { listening_ = now; }
    [[nodiscard]] bool listening() const noexcept { return listening_; }
    // Waits until the task has reported an attempt at its ending, at most `limit`; then the
    // failure while it lasts, else nothing.
    asio::awaitable<std::optional<std::string>> next_report(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    bool reported_ = false;
    std::atomic<bool> listening_{false};
    util::WatchSender<int> reports_;
};

// A running turn: the sending side of its cancel signal, the abort handle of its task, and the
// trouble its task reports while its final write keeps failing.
struct TurnHandle {
    util::WatchSender<bool> cancel;
    util::AbortHandle abort;
    std::shared_ptr<EndingTrouble> trouble = std::make_shared<EndingTrouble>();
};

// The vault operations the state uses (the Secret Service or its file fallback by default):
// vendor tokens by vendor id, and connector tokens by connector id, in a place of their own. A
// vault given without the connector operations holds no connector token.
//
// It can also list every token it holds, whatever the id, in two halves: what it keeps in local
// files (read at once) and what it keeps in the keyring (which may wait for an unlock). A vault
// given without them holds no tokens beyond those `load` finds for the built-in vendors.
//
// `remove` takes a token out of the vendor tokens, from every place that held it; a vault given
// without it removes nothing. `settle` removes the older copies that replaced tokens left where
// they could not be removed at the time (an item of a Secret Service that did not answer); it may
// wait for the keyring, and a vault given without it leaves that to its reads.
struct VaultAccess {
    std::function<util::Result<std::optional<std::string>>(std::string_view)> load;
    std::function<util::Result<vault::StoredAt>(std::string_view, std::string_view)> store;
    std::function<util::Result<std::optional<std::string>>(std::string_view)> load_connector{};
    std::function<util::Result<vault::StoredAt>(std::string_view, std::string_view)> store_connector{};
    std::function<std::vector<std::string>()> tokens_in_files{};
    std::function<std::vector<std::string>()> tokens_in_keyring{};
    std::function<util::Status(std::string_view)> remove{};
    std::function<void()> settle{};
};
VaultAccess default_vault_access();

struct ServerConfig {
    ServerConfig(asio::any_io_executor ex, audit::AuditManager store)
        : executor(std::move(ex)), audit(std::move(store)) {}

    asio::any_io_executor executor;
    audit::AuditManager audit;
    VendorRegistry vendors;
    VaultAccess vault = default_vault_access();
    // Shared by the whole process by default.
    std::shared_ptr<TokenCache> token_cache;
    // The core's HTTP client; a new one on `executor` when none is given.
    std::shared_ptr<util::HttpClient> http;
    // The monotonic clock of the provider cache.
    std::function<std::chrono::steady_clock::time_point()> steady_clock = &std::chrono::steady_clock::now;
    // How the abort watchdog waits its delay (a timer on the executor by default).
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    // The planner database; nothing for its default location.
    std::optional<std::filesystem::path> schedule_db_path;
    // (Added for the track, grant, Atlas and connector methods.) The wall clock of grant expiry
    // and of the time stamps handlers write (tests move it); the system clock when empty.
    std::function<util::SystemTime()> clock;
    // Addresses and total time limits of the Atlas live poll and the connector probes.
    OutgoingSettings outgoing;
    // How long a turn waits on its vendor.
    TurnLimits turn_limits;
};

class ServerState {
public:
    static constexpr std::chrono::seconds kProviderCacheTtl{30};
    static constexpr std::chrono::seconds kProviderFetchTimeout{2};
    static constexpr std::chrono::seconds kWatchdogDelay{3};
    static constexpr std::chrono::seconds kHealthProbeLimit{5};

    static std::shared_ptr<ServerState> create(ServerConfig config);

    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    [[nodiscard]] const audit::AuditManager& audit() const noexcept { return events_->audit; }
    [[nodiscard]] const VendorRegistry& vendors() const noexcept { return vendors_; }
    // The registered vendor, or nullptr.
    [[nodiscard]] std::shared_ptr<vendors::AgentVendor> vendor(std::string_view id) const;

    // The emitter's state (store, secret list, bus) shared with coalescers.
    [[nodiscard]] const std::shared_ptr<events::EventState>& event_state() const noexcept { return events_; }
    [[nodiscard]] events::SecretList& secrets() const noexcept { return events_->secrets; }
    void emit(events::HarnessEvent event) const { events::emit(*events_, std::move(event)); }
    [[nodiscard]] events::EventBusReceiver subscribe() const { return events_->subscribe(); }

    [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }

    // Runs `f` on the ledger's writing thread and resumes the caller, on its own executor, with
    // what `f` returned. The turn engine writes this way: a commit waits for the disk there, one
    // after the other, while the executor's threads go on serving requests (the ledger reads on
    // connections of its own). A cancel of the caller (an abort, a client gone) does not stop
    // the write half-way nor lose its result: `f` runs once and the caller gets its answer; the
    // cancel is felt at the caller's next wait.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> write_ledger(F f) const {
        using R = std::invoke_result_t<F&>;
        // A write without a result carries an empty value, so both kinds take the one path.
        using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto run = [&f]() -> asio::awaitable<Carried> {
            if constexpr (std::is_void_v<R>) {
                f();
                co_return Carried{};
            } else {
                co_return f();
            }
        };
        auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        std::optional<Carried> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await asio::co_spawn(ledger_writer_.get_executor(), std::move(run), std::move(unbound)));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(throws);
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }

    // Runs `f` on the ledger's writing thread after every write asked for before, and returns at
    // once: for a write whose caller goes on without waiting for it (a turn's checkpoint, which a
    // later write of the same turn follows in that order).
    template <typename F>
    void post_ledger(F f) const {
        asio::post(ledger_writer_, std::move(f));
    }

    [[nodiscard]] util::HttpClient& http() const noexcept { return *http_; }
    [[nodiscard]] TokenCache& token_cache() const noexcept { return *token_cache_; }
    // The connectors' tokens as read from the vault: the same kind of cache, by connector id.
    [[nodiscard]] TokenCache& connector_token_cache() const noexcept { return *connector_token_cache_; }
    [[nodiscard]] ProviderCache& provider_cache() const noexcept { return *provider_cache_; }
    [[nodiscard]] const VaultAccess& vault() const noexcept { return vault_; }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const { return steady_clock_(); }
    // The port the daemon's HTTP listener is bound to (0 until it is): an address on this machine
    // at that port is the daemon itself, never a vendor.
    void set_http_port(std::uint16_t port) noexcept { http_port_.store(port); }
    [[nodiscard]] std::uint16_t http_port() const noexcept { return http_port_.load(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds delay) const;
    [[nodiscard]] const std::optional<std::filesystem::path>& schedule_db_path() const noexcept {
        return schedule_db_path_;
    }
    // The wall clock (ServerConfig::clock) and the outgoing-request settings.
    [[nodiscard]] util::SystemTime now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
    [[nodiscard]] const OutgoingSettings& outgoing() const noexcept { return outgoing_; }
    [[nodiscard]] const TurnLimits& turn_limits() const noexcept { return turn_limits_; }

    // The registry of running turns. Each call holds the registry's mutex for its own map
    // operation only.
    void register_turn(const std::string& turn_id, TurnHandle handle);
    // Sets the abort handle of an entry registered earlier; false when it is gone.
    bool set_turn_abort(const std::string& turn_id, util::AbortHandle abort);
    // Removes and returns the entry.
    std::optional<TurnHandle> take_turn(const std::string& turn_id);
    // Removes and returns the entry unless its task is retrying a failed final write.
    std::optional<TurnHandle> take_turn_untroubled(const std::string& turn_id);
    // The failure of the entry's final write while its task retries it; nothing otherwise.
    [[nodiscard]] std::optional<std::string> ending_trouble(const std::string& turn_id) const;
    // What the entry's task tells of its ending; nothing when no entry exists.
    [[nodiscard]] std::shared_ptr<EndingTrouble> ending_report(const std::string& turn_id) const;
    // Sends true on the entry's cancel signal; false when no entry exists.
    bool signal_cancel(const std::string& turn_id);
    [[nodiscard]] std::size_t in_flight_count() const;
    [[nodiscard]] bool in_flight(const std::string& turn_id) const;
    // Closes the registry for a stop and returns the ids of the turns running now. A turn
    // registered after this is told to cancel at once, so it ends as soon as it starts.
    std::vector<std::string> close_turns();

private:
    explicit ServerState(ServerConfig config);

    asio::any_io_executor executor_;
    std::shared_ptr<events::EventState> events_;
    VendorRegistry vendors_;
    VaultAccess vault_;
    std::shared_ptr<TokenCache> token_cache_;
    std::shared_ptr<TokenCache> connector_token_cache_ = std::make_shared<TokenCache>();
    std::shared_ptr<util::HttpClient> http_;
    std::shared_ptr<ProviderCache> provider_cache_;
    std::atomic<std::uint16_t> http_port_{0};
    std::function<std::chrono::steady_clock::time_point()> steady_clock_;
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep_;
    std::optional<std::filesystem::path> schedule_db_path_;
    std::function<util::SystemTime()> clock_;
    OutgoingSettings outgoing_;
    TurnLimits turn_limits_;

    mutable std::mutex in_flight_mutex_;
    std::unordered_map<std::string, TurnHandle> in_flight_;
    bool turns_closed_ = false;

    // Last, so that its thread is stopped and joined before anything it could touch goes.
    mutable asio::thread_pool ledger_writer_{1};
};

// Publishes the process-wide state; while one is published a second call fails with
// "SERVER_STATE already set" and leaves the first in force.
util::Status publish(std::shared_ptr<ServerState> state);
// Withdraws `state` when it is the published one (a stop); false otherwise.
bool withdraw(const std::shared_ptr<ServerState>& state);
// The published state, or nothing before publication and after a withdrawal.
std::shared_ptr<ServerState> global_state();

// --- Small services the handlers share ----------------------------------------------------------

// Today's UTC date, "%Y-%m-%d".
std::string today_utc();
// The current UTC time in the store's RFC 3339 form ("+00:00").
std::string now_ts();
// The last 40 entries (all of them when there are 40 or fewer), in order.
std::vector<vendors::HistoryTurn> capped_history(std::vector<vendors::HistoryTurn> history);
inline constexpr std::size_t kHistoryCap = 40;
// A new planner service on the state's planner database with the settings 8, 18, 60 and 90.
// Failure: "Failed to initialize schedule db: <cause>".
util::Result<schedule::ScheduleService> get_schedule_service(const ServerState& state);

// The token cache in front of the vault: a cached answer, else one vault read whose answer is
// remembered (a read error is not remembered and counts as no token).
std::optional<std::string> load_token_cached(TokenCache& cache, const VaultAccess& vault, std::string_view id);
// The vendor's token from the state's token cache (reading the vault on a miss); a token it
// returns is in the secret list before it returns. A vault error counts as no token and is not
// cached.
std::optional<std::string> load_vendor_token_masked(const ServerState& state, std::string_view id);
// Replaces the cached answer for `id` with `token`.
void vault_cache_put(const ServerState& state, std::string_view id, std::string token);

// A connector's token (the Atlas live poll's credential), from the connectors' own place in the
// vault, never from a vendor's: a connector named like a vendor does not get that vendor's key.
// Older versions stored connector tokens among the vendor tokens under the connector's id; for
// an id that names no vendor, such a token is read there once and moved into the connector's
// place (nothing of it stays among the vendor tokens). Masked and cached as
// load_vendor_token_masked does.
std::optional<std::string> load_connector_token_masked(const ServerState& state, std::string_view connector_id);
// Replaces the cached answer for the connector `id` with `token`.
void connector_cache_put(const ServerState& state, std::string_view id, std::string token);
// Whether a token given for `id` among the vendor tokens (velkor.vault.set with vendor_id, where
// older clients and versions put a connector's token) is the token of the connector `id`: the id
// names no vendor.
bool vendor_place_holds_connector_token(const ServerState& state, std::string_view id);
// After a connector's token was stored in the connector's own place: what the vendor tokens hold
// under the connector's id is an older token of it and is removed from every place, so that a
// connector whose own entry is lost never gets a replaced token back. Nothing for an id that
// names a vendor (that is the vendor's key).
util::Status forget_connector_token_among_vendor_tokens(const ServerState& state, std::string_view id);

}  // namespace velkor::rpc
