/*
 * Implements the state shared by request handlers and turn tasks: cached tokens, the registry of
 * running turns, and the slot through which one state is published to the process. Token lookups
 * go cache first, then vault, and put what they find on the secret list before handing it out. A
 * turn is registered, may then get its abort handle, and leaves the registry when someone takes
 * its handle; the registry mutex makes each of these steps atomic. Closing the registry makes
 * later registrations start out cancelled. Publication swaps one atomic pointer, so a state must
 * be withdrawn before another can take its place.
 */
#include "rpc/server_state.hpp"

#include "schedule/planner.hpp"
#include "schedule/storage.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace velkor::rpc {

// --- Token cache -------------------------------------------------------------------------------

std::optional<std::optional<std::string>> TokenCache::get(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // The stored optional is wrapped in an outer one, so a remembered absence comes back as a
    // filled outer value with nothing inside, distinct from the miss above.
    return it->second;
}

void TokenCache::put(std::string_view id, std::optional<std::string> answer) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::string(id), std::move(answer));
}

std::shared_ptr<TokenCache> process_token_cache() {
    // A function-local static is initialised once even when several threads arrive together, so
    // every caller gets the same cache.
    static const auto cache = std::make_shared<TokenCache>();
    return cache;
}

VaultAccess default_vault_access() {
    // The lambdas fill VaultAccess by position, so their order must follow its field declarations.
    // Several fields share a signature: swapping the vendor and connector loaders would still
    // compile.
    return VaultAccess{
        [](std::string_view id) { return vault::load_vendor_token(id); },
        [](std::string_view id, std::string_view token) { return vault::store_vendor_token(id, token); },
        [](std::string_view id) { return vault::load_connector_token(id); },
        [](std::string_view id, std::string_view token) { return vault::store_connector_token(id, token); },
        [] { return vault::tokens_in_files(); },
        [] { return vault::tokens_in_keyring(); },
        [](std::string_view id) { return vault::delete_vendor_token(id); },
        [] { vault::settle_older_copies(); },
    };
}

// --- State ---------------------------------------------------------------------------------------

std::shared_ptr<ServerState> ServerState::create(ServerConfig config) {
    // The constructor is private and std::make_shared could not reach it, hence the plain new.
    return std::shared_ptr<ServerState>(new ServerState(std::move(config)));
}

// Members are initialised in declaration order, so executor_ is already set when http_ is built
// from it; config.executor has been moved from by then.
ServerState::ServerState(ServerConfig config)
    : executor_(std::move(config.executor)),
      events_(std::make_shared<events::EventState>(std::move(config.audit))),
      vendors_(std::move(config.vendors)),
      vault_(std::move(config.vault)),
      token_cache_(config.token_cache ? std::move(config.token_cache) : process_token_cache()),
      http_(config.http ? std::move(config.http) : std::make_shared<util::HttpClient>(executor_)),
      provider_cache_(std::make_shared<ProviderCache>()),
      steady_clock_(std::move(config.steady_clock)),
      sleep_(std::move(config.sleep)),
      schedule_db_path_(std::move(config.schedule_db_path)),
      clock_(std::move(config.clock)),
      outgoing_(std::move(config.outgoing)),
      turn_limits_(config.turn_limits) {
    // The defaults come as a whole set: with either vendor operation missing, connector operations
    // given in the config are dropped too, so that one state never mixes two vaults.
    if (!vault_.load || !vault_.store) vault_ = default_vault_access();
    // Loading and storing are replaced as a pair even if only one is missing. Loads then answer
    // "no token" rather than an error, while stores fail visibly.
    if (!vault_.load_connector || !vault_.store_connector) {
        vault_.load_connector = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
        vault_.store_connector = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> {
            return util::fail("this vault keeps no connector tokens");
        };
    }
    if (!vault_.remove) vault_.remove = [](std::string_view) -> util::Status { return {}; };
    // Covers a config whose clock was explicitly emptied; steady_now() calls it without a check.
    if (!steady_clock_) steady_clock_ = &std::chrono::steady_clock::now;
}

std::shared_ptr<vendors::AgentVendor> ServerState::vendor(std::string_view id) const {
    auto it = vendors_.find(id);
    return it == vendors_.end() ? nullptr : it->second;
}

asio::awaitable<void> ServerState::sleep(std::chrono::milliseconds delay) const {
    if (sleep_) {
        co_await sleep_(delay);
        co_return;
    }
    // The timer runs on the awaiting coroutine's executor, which need not be the state's own.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

void ServerState::register_turn(const std::string& turn_id, TurnHandle handle) {
    // Declared before the lock so that it is destroyed after the unlock: a displaced handle's
    // destructor then never runs under the registry mutex.
    std::optional<TurnHandle> replaced;
    std::lock_guard lock(in_flight_mutex_);
    // After a stop no turn runs on: it is cancelled before its task looks at the signal.
    if (turns_closed_) handle.cancel.send(true);
    // A repeated id finds the existing entry; its handle is moved out and the new one takes its
    // place, so an id has one entry at most.
    auto [it, inserted] = in_flight_.try_emplace(turn_id);
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = std::move(handle);
}

bool ServerState::set_turn_abort(const std::string& turn_id, util::AbortHandle abort) {
    std::lock_guard lock(in_flight_mutex_);
    auto it = in_flight_.find(turn_id);
    // The turn may have been taken between its registration and this call. The entry is not
    // created again, and the caller learns that its abort handle was not kept.
    if (it == in_flight_.end()) return false;
    it->second.abort = std::move(abort);
    return true;
}

// Finding and erasing happen under one lock, so when several callers race for the same turn,
// exactly one receives the handle and the others get nothing.
std::optional<TurnHandle> ServerState::take_turn(const std::string& turn_id) {
    std::optional<TurnHandle> out;
    {
        std::lock_guard lock(in_flight_mutex_);
        auto it = in_flight_.find(turn_id);
        if (it == in_flight_.end()) return std::nullopt;
        out.emplace(std::move(it->second));
        in_flight_.erase(it);
    }
    return out;
}

std::optional<TurnHandle> ServerState::take_turn_untroubled(const std::string& turn_id) {
    std::optional<TurnHandle> out;
    {
        std::lock_guard lock(in_flight_mutex_);
        auto it = in_flight_.find(turn_id);
        if (it == in_flight_.end()) return std::nullopt;
        // Reads the report while holding the registry mutex, so the lock order is registry first,
        // then report; code holding a report's mutex must not call into the registry. An empty
        // answer can mean either no entry or a troubled one.
        if (it->second.trouble && it->second.trouble->get()) return std::nullopt;
        out.emplace(std::move(it->second));
        in_flight_.erase(it);
    }
    return out;
}

std::optional<std::string> ServerState::ending_trouble(const std::string& turn_id) const {
    // The report is fetched first and read after the registry mutex is released.
    auto report = ending_report(turn_id);
    return report ? report->get() : std::nullopt;
}

std::shared_ptr<EndingTrouble> ServerState::ending_report(const std::string& turn_id) const {
    std::lock_guard lock(in_flight_mutex_);
    auto it = in_flight_.find(turn_id);
    if (it == in_flight_.end()) return nullptr;
    // Shared ownership keeps the report usable after the entry has been taken from the registry.
    return it->second.trouble;
}

asio::awaitable<std::optional<std::string>> EndingTrouble::next_report(std::chrono::milliseconds limit) const {
    using namespace asio::experimental::awaitable_operators;
    // Subscribed before the look at what was reported, so a report in between is not missed.
    auto reports = reports_.subscribe();
    {
        // The braces end the lock before the first suspension; a coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        // A report made before the call counts as well, and reported_ is never reset, so once an
        // attempt was reported this returns at once with the latest outcome.
        if (reported_) co_return error_;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto race = reports.changed() || timer.async_wait(asio::use_awaitable);
    (void)co_await util::first_of(std::move(race));
    // Reads the current state instead of asking who won the race. Nothing therefore means either a
    // successful write or a limit that passed without a report.
    co_return get();
}

bool ServerState::signal_cancel(const std::string& turn_id) {
    std::lock_guard lock(in_flight_mutex_);
    auto it = in_flight_.find(turn_id);
    if (it == in_flight_.end()) return false;
    // The entry stays registered; removing it is left to the take functions.
    it->second.cancel.send(true);
    return true;
}

std::size_t ServerState::in_flight_count() const {
    std::lock_guard lock(in_flight_mutex_);
    return in_flight_.size();
}

bool ServerState::in_flight(const std::string& turn_id) const {
    std::lock_guard lock(in_flight_mutex_);
    return in_flight_.contains(turn_id);
}

std::vector<std::string> ServerState::close_turns() {
    std::lock_guard lock(in_flight_mutex_);
    // Set under the same mutex that register_turn holds, so a turn is either in the returned list
    // or cancelled on registration, never missed by both. The listed turns are not signalled here.
    turns_closed_ = true;
    std::vector<std::string> ids;
    ids.reserve(in_flight_.size());
    for (const auto& entry : in_flight_) ids.push_back(entry.first);
    return ids;
}

// --- Publication ---------------------------------------------------------------------------------

namespace {
std::atomic<std::shared_ptr<ServerState>> g_state;
}  // namespace

util::Status publish(std::shared_ptr<ServerState> state) {
    std::shared_ptr<ServerState> expected;
    // The exchange succeeds only while the slot is null, so of two simultaneous publishers one
    // wins and the other gets the error.
    if (!g_state.compare_exchange_strong(expected, std::move(state))) return util::fail("SERVER_STATE already set");
    return {};
}

bool withdraw(const std::shared_ptr<ServerState>& state) {
    // A copy, because a failed exchange overwrites its expected value with the published state.
    std::shared_ptr<ServerState> expected = state;
    // The null check matters: a null state would match an empty slot and be reported as withdrawn.
    return state && g_state.compare_exchange_strong(expected, nullptr);
}

std::shared_ptr<ServerState> global_state() { return g_state.load(); }

// --- Shared services -----------------------------------------------------------------------------

std::string today_utc() { return util::utc_day(std::chrono::system_clock::now()); }

std::string now_ts() { return util::now_rfc3339(); }

std::vector<vendors::HistoryTurn> capped_history(std::vector<vendors::HistoryTurn> history) {
    // With 45 turns the first 5 are erased and 40 remain. With fewer than 40, end() minus the cap
    // would point before begin(), so the size is tested first.
    if (history.size() > kHistoryCap)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryCap));
    return history;
}

util::Result<schedule::ScheduleService> get_schedule_service(const ServerState& state) {
    // Each call opens the database anew and moves it into the returned service; the state holds
    // only the path.
    auto db = schedule::ScheduleDb::open(state.schedule_db_path());
    if (!db) return util::fail(db.error().context("Failed to initialize schedule db: " + db.error().full()));
    return schedule::ScheduleService(std::move(*db), schedule::DayPlanner::standard());
}

std::optional<std::string> load_token_cached(TokenCache& cache, const VaultAccess& vault, std::string_view id) {
    if (auto cached = cache.get(id)) return std::move(*cached);
    auto loaded = vault.load(id);
    if (!loaded) return std::nullopt;  // an error is retried at the next use
    // Caches a copy before the value is moved out below. An absence is stored too, so later
    // lookups skip the vault until a token is put.
    cache.put(id, *loaded);
    return std::move(*loaded);
}

std::optional<std::string> load_vendor_token_masked(const ServerState& state, std::string_view id) {
    auto token = load_token_cached(state.token_cache(), state.vault(), id);
    // Done on cache hits too: the token cache may be shared by several states, whereas each state
    // has its own secret list.
    if (token) state.secrets().add(*token);
    return token;
}

void vault_cache_put(const ServerState& state, std::string_view id, std::string token) {
    // Changes the cache alone; neither the vault nor the secret list is touched.
    state.token_cache().put(id, std::move(token));
}

namespace {

constexpr std::string_view kStateLogTarget = "velkor::rpc";

// A token among the vendor tokens under an id that names a vendor is that vendor's key, and
// never a connector's.
bool names_vendor(const ServerState& state, std::string_view id) {
    // Built-in vendors count even when this state has not registered them, so their keys are not
    // mistaken for connector tokens.
    return state.vendor(id) || vendors::builtin_vendor(id) != nullptr;
}

// A token that an older version stored for the connector among the vendor tokens, moved into
// the connector's own place; nothing for an id that names a vendor (that is the vendor's key).
// Should the move fail, the token is used where it is and the move is tried at the next start.
std::optional<std::string> move_old_connector_token(const ServerState& state, std::string_view connector_id) {
    if (names_vendor(state, connector_id)) return std::nullopt;
    auto old = state.vault().load(connector_id);
    if (!old || !*old) return std::nullopt;
    // The new copy is written before the old one is removed, so a failed store leaves the token
    // where it was. If the store itself reports that older copies remain, that error is logged and
    // remove is not called.
    if (auto stored = state.vault().store_connector(connector_id, **old); !stored)
        util::log_warn(kStateLogTarget, "Failed to move the token of connector " + std::string(connector_id) +
                                            " to the connector tokens: " + stored.error().message());
    else if (auto removed = !stored->older_copies_removed ? std::move(stored->older_copies_removed)
                                                            : state.vault().remove(connector_id);
             !removed)
        util::log_warn(kStateLogTarget, "Copied the token of connector " + std::string(connector_id) +
                                            " to the connector tokens, but an older copy stays: " +
                                            removed.error().message());
    else
        util::log_info(kStateLogTarget,
                       "Moved the token of connector " + std::string(connector_id) + " to the connector tokens");
    // Reached after all three outcomes, so the connector gets its token even when the move failed.
    return std::move(*old);
}

}  // namespace

std::optional<std::string> load_connector_token_masked(const ServerState& state, std::string_view connector_id) {
    std::optional<std::string> token;
    if (auto cached = state.connector_token_cache().get(connector_id)) {
        token = std::move(*cached);
    } else {
        auto loaded = state.vault().load_connector(connector_id);
        if (!loaded) return std::nullopt;  // an error is retried at the next use
        token = std::move(*loaded);
        // Tried only when the connector's own place answered with no token, so an entry there
        // takes precedence over an old one.
        if (!token) token = move_old_connector_token(state, connector_id);
        // The result is cached whether or not the move succeeded, and so is an absence; the old
        // place is therefore not consulted again for this id while the state lives.
        state.connector_token_cache().put(connector_id, token);
    }
    if (token) state.secrets().add(*token);
    return token;
}

void connector_cache_put(const ServerState& state, std::string_view id, std::string token) {
    state.connector_token_cache().put(id, std::move(token));
}

bool vendor_place_holds_connector_token(const ServerState& state, std::string_view id) {
    return !names_vendor(state, id);
}

util::Status forget_connector_token_among_vendor_tokens(const ServerState& state, std::string_view id) {
    // A vendor's id returns success with nothing removed, which protects that vendor's key.
    if (names_vendor(state, id)) return {};
    return state.vault().remove(id);
}

}  // namespace velkor::rpc
