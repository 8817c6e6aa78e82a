#include "daemon/server.hpp"

#include "daemon/boot_sweep.hpp"
#include "daemon/local_socket.hpp"
#include "daemon/triggers.hpp"
#include "paths/paths.hpp"
#include "remote/mdns.hpp"
#include "remote/router.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/turn.hpp"
#include "rpc/vendor_route.hpp"
#include "rpc/wire_records.hpp"
#include "util/async.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "vault/secret_service.hpp"
#include "vendors/antigravity.hpp"
#include "vendors/claude_cli.hpp"
#include "vendors/deepseek.hpp"
#include "vendors/dexlan.hpp"
#include "vendors/rookwell.hpp"
#include "vendors/sandbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>

namespace velkor::daemon {

namespace {

// A limit in whole seconds from the environment; unset keeps the default, anything but a
// positive whole number is logged and keeps it too.
std::chrono::milliseconds limit_from_environment(const char* name, std::chrono::milliseconds fallback) {
    auto text = util::env_text(name);
    if (!text) return fallback;
    std::uint64_t seconds = 0;
    const auto* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, seconds);
    if (ec != std::errc() || at != end || seconds == 0 || seconds > 7ULL * 24 * 3600) {
        util::log_warn(kServerLogTarget, std::string(name) + " is not a number of seconds from 1 to 604800; using " +
                                             std::to_string(fallback.count() / 1000));
        return fallback;
    }
    return std::chrono::seconds(seconds);
}

rpc::TurnLimits turn_limits_from_environment() {
    rpc::TurnLimits limits;
    limits.idle = limit_from_environment("VELKOR_VENDOR_IDLE_LIMIT_SECS", limits.idle);
    limits.total = limit_from_environment("VELKOR_VENDOR_TOTAL_LIMIT_SECS", limits.total);
    return limits;
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The tokens the vault keeps in the keyring, read on the vault's keyring threads while start-up
// goes on (an unlock may keep the keyring busy), and handed to the secret list of the state once
// both are there. Until then, for at most the keyring's time limit, the list makes masking wait.
class KeyringTokens : public std::enable_shared_from_this<KeyringTokens> {
public:
    void ask(std::function<std::vector<std::string>()> read) {
        {
            std::lock_guard lock(mutex_);
            deadline_ = std::chrono::steady_clock::now() + vault::secret_tool_time_limit();
            asked_ = true;
        }
        asio::post(vault::keyring_executor(), [self = shared_from_this(), read = std::move(read)] {
            self->arrived(read());
        });
    }

    void deliver_to(const std::shared_ptr<events::EventState>& events) {
        std::vector<std::string> ready;
        {
            std::lock_guard lock(mutex_);
            if (!asked_) return;
            if (!done_) {
                target_ = events;
                events->secrets.fill_pending(deadline_);
                return;
            }
            ready.swap(tokens_);
        }
        for (auto& token : ready) events->secrets.add(std::move(token));
    }

private:
    void arrived(std::vector<std::string> tokens) {
        std::shared_ptr<events::EventState> target;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            target = target_.lock();
            if (!target) {
                tokens_ = std::move(tokens);
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline_)
            util::log_warn(kServerLogTarget, "The keyring answered after its time limit; its tokens are masked from now on");
        for (auto& token : tokens) target->secrets.add(std::move(token));
        target->secrets.fill_done();
    }

    std::mutex mutex_;
    bool asked_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<std::string> tokens_;
    std::weak_ptr<events::EventState> target_;
};

constexpr std::string_view kMdnsLogTarget = "velkor_server::mdns";

// The local socket's view of the state: the dispatcher and the bus.
class StateBackend final : public SocketBackend {
public:
    explicit StateBackend(std::shared_ptr<rpc::ServerState> state) : state_(std::move(state)) {}
    asio::awaitable<Json> dispatch(LocalRequest request) override {
        co_return co_await rpc::dispatch(state_, std::move(request));
    }
    events::EventBusReceiver subscribe() override { return state_->subscribe(); }
    // The methods that wait on the network: the send's route, the health probes, the live poll
    // and the connector test.
    [[nodiscard]] bool may_wait(std::string_view method) const override {
        return method == "velkor.llm.send" || method == "velkor.vendor.health" || method == "velkor.atlas.pollLive" ||
               method == "velkor.connectors.test";
    }

private:
    std::shared_ptr<rpc::ServerState> state_;
};

// A trigger's turn: routed through the model router when it lists the vendor as usable (never
// for "fake" and "rookwell"), then admitted with the fire's charge, events and mark, and started
// like a sent prompt, with the origin "trigger".
asio::awaitable<StartOutcome> start_trigger_turn(std::shared_ptr<rpc::ServerState> state, std::string vendor_id,
                                                 FireRequest fire) {
    if (!state) co_return TurnFailed{"server state gone"};
    rpc::TurnRequest request;
    request.vendor = state->vendor(vendor_id);
    if (vendor_id != "fake" && vendor_id != "rookwell") {
        const auto route = co_await rpc::resolve_vendor(state, vendor_id);
        auto router = state->vendor("rookwell");
        if (route == rpc::RouteSource::Routed && router) {
            request.vendor = std::move(router);
            request.provider = vendor_id;
            request.model = rpc::routed_default_model(vendor_id);
        }
    }
    request.state = state;
    request.conversation_id = std::move(fire.track_id);
    request.vendor_id = std::move(vendor_id);
    request.prompt = std::move(fire.prompt);
    request.origin = "trigger";
    request.fire = rpc::TriggerFireSpec{std::move(fire.trigger_id), std::move(fire.now), fire.one_shot,
                                        std::move(fire.events)};
    auto outcome = co_await rpc::start_turn(std::move(request));
    switch (outcome.kind) {
    case rpc::TurnOutcome::Kind::Started:
        co_return FireStarted{audit::FireResult::Admitted, std::move(outcome.grant), std::move(outcome.text)};
    case rpc::TurnOutcome::Kind::Busy:
        co_return FireStarted{audit::FireResult::Busy, std::move(outcome.grant), {}};
    case rpc::TurnOutcome::Kind::NotArmed:
        co_return FireStarted{audit::FireResult::NotArmed, std::nullopt, {}};
    case rpc::TurnOutcome::Kind::Failed:
        break;
    }
    co_return TurnFailed{outcome.text};
}

// Accepts HTTP connections until the task is aborted; a failing accept waits a little, as the
// local socket does. Each connection's task is recorded in `run`, so a stop ends it.
asio::awaitable<util::Status> serve_http(asio::ip::tcp::acceptor acceptor, asio::any_io_executor executor,
                                         std::shared_ptr<remote::Router> router, std::shared_ptr<DaemonRun> run) {
    using namespace std::chrono_literals;
    std::chrono::milliseconds pause = 0ms;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) {
            util::log_warn(kServerLogTarget, "HTTP accept error: " + ec.message());
            pause = std::clamp(pause * 2, 10ms, 1000ms);
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        pause = 0ms;
        auto task = util::spawn(executor, [](std::shared_ptr<remote::Router> r, asio::ip::tcp::socket s) -> asio::awaitable<void> {
            co_await r->serve_connection(std::move(s));
        }(router, std::move(socket)));
        run->adopt_task(std::move(task));
    }
}

// The DeepSeek API base: $DEEPSEEK_API_BASE when it is a non-empty http(s) URL (a trailing slash
// dropped), else the hosted service. Only an override is logged (the usual start-up says nothing
// of it); a value that is set but unusable is logged and ignored.
std::string deepseek_api_base() {
    constexpr const char* kVariable = "DEEPSEEK_API_BASE";
    auto value = util::env_text(kVariable);
    if (value && !value->empty()) {
        std::string lower = *value;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
        const bool clean = std::ranges::none_of(*value, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
        std::string base = *value;
        while (base.size() > scheme && base.back() == '/') base.pop_back();
        if (scheme != 0 && clean && base.size() > scheme) {
            // An address with credentials in it is logged without them.
            std::string shown = base;
            const auto authority_end = shown.find_first_of("/?#", scheme);
            const auto at = shown.rfind('@', authority_end == std::string::npos ? shown.size() - 1 : authority_end);
            if (at != std::string::npos && at >= scheme) shown.replace(scheme, at + 1 - scheme, "***@");
            util::log_info(kServerLogTarget, "DeepSeek API base from " + std::string(kVariable) + ": " + shown);
            return base;
        }
        util::log_warn(kServerLogTarget,
                       std::string(kVariable) + " is not an http(s) URL; using " + std::string(vendors::kDeepSeekApiBase));
        return std::string(vendors::kDeepSeekApiBase);
    }
    return std::string(vendors::kDeepSeekApiBase);
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 0;
    if (nofile.rlim_cur < nofile.rlim_max) {
        const rlim_t before = nofile.rlim_cur;
        nofile.rlim_cur = nofile.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
            util::log_warn(kServerLogTarget, fmt::format("Could not raise the open-file limit above {}", before));
            nofile.rlim_cur = before;
        }
    }
    return static_cast<std::uint64_t>(nofile.rlim_cur);
}

std::shared_ptr<SocketBackend> make_socket_backend(std::shared_ptr<rpc::ServerState> state) {
    return std::make_shared<StateBackend>(std::move(state));
}

TriggerServices trigger_services(const std::shared_ptr<rpc::ServerState>& state) {
    TriggerServices services;
    services.events = state->event_state();
    std::weak_ptr<rpc::ServerState> weak = state;
    services.vendor_registered = [weak](std::string_view id) {
        auto s = weak.lock();
        return s && s->vendor(id) != nullptr;
    };
    services.start_turn = [weak](std::string vendor_id, FireRequest fire) {
        return start_trigger_turn(weak.lock(), std::move(vendor_id), std::move(fire));
    };
    services.emit_autonomy_changed = [weak](std::string_view track_id, std::string_view now) {
        if (auto s = weak.lock()) rpc::emit_autonomy_changed(*s->event_state(), track_id, now);
    };
    services.clock = [weak] {
        auto s = weak.lock();
        return s ? s->now() : std::chrono::system_clock::now();
    };
    return services;
}

rpc::VendorRegistry make_vendor_registry(const asio::any_io_executor& executor) {
    rpc::VendorRegistry registry;
    registry.emplace("deepseek", std::make_shared<vendors::DeepSeekVendor>(
                                     std::make_shared<util::HttpClient>(executor), rpc::token_provider("deepseek"),
                                     deepseek_api_base()));
    registry.emplace("rookwell", std::make_shared<vendors::RookwellVendor>(
                                     std::make_shared<util::HttpClient>(executor), rpc::token_provider("rookwell"),
                                     rpc::router_base_url_provider()));
    registry.emplace("fake", std::make_shared<vendors::SandboxVendor>());
    registry.emplace("claude-cli", std::make_shared<vendors::ClaudeCLIVendor>());
    registry.emplace("antigravity",
                     std::make_shared<vendors::AntigravityVendor>(std::make_shared<util::HttpClient>(executor),
                                                                 rpc::token_provider("antigravity")));
    registry.emplace("dexlan",
                     std::make_shared<vendors::DexlanSmallModelVendor>());
    return registry;
}

asio::awaitable<util::Status> run_server(std::uint16_t port, std::string db_path, DaemonOptions options,
                                         std::shared_ptr<DaemonRun> run) {
    if (!run) run = std::make_shared<DaemonRun>();
    // The executor the daemon's tasks are spawned on: the one this task runs on, without the
    // task's own strand (every spawned task gets a strand of its own).
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        executor = strand->get_inner_executor();
    util::log_info(kServerLogTarget, "Initializing VELKOR daemon server...");
    raise_descriptor_limit();

    // The keyring's tokens are asked for first, so the keyring answers while start-up goes on.
    auto keyring_tokens = std::make_shared<KeyringTokens>();
    if (auto read = options.vault ? options.vault->tokens_in_keyring : rpc::default_vault_access().tokens_in_keyring)
        keyring_tokens->ask(std::move(read));
    // Older copies of replaced tokens that the keyring kept while it did not answer go now, when
    // it does; on the keyring's threads, as it may be slow to answer.
    if (auto settle = options.vault ? options.vault->settle : rpc::default_vault_access().settle)
        asio::post(vault::keyring_executor(), std::move(settle));

    // One owner per data folder: a second process on the same folder stops here, before the
    // sweeps could close the live turns of the first or both fired the same triggers.
    if (auto held = paths::hold_data_dir(paths::data_dir()); !held) co_return std::unexpected(held.error());

    if (auto migrated = paths::migrate_from_container_if_needed(); !migrated)
        util::log_error(kServerLogTarget, "audit.db container migration failed: " + migrated.error().message());

    auto store = audit::AuditManager::open(db_path.empty() ? std::nullopt
                                                           : std::optional<std::filesystem::path>(db_path));
    if (!store) co_return std::unexpected(store.error());
    util::log_info(kServerLogTarget, "Audit log store initialized at " + util::quoted(std::string_view(db_path)));

    // mDNS: the responder is the system's Avahi daemon, waited for while it is not running; when
    // no system bus answers the start goes on without advertising (logged), as with
    // VELKOR_DISABLE_MDNS.
    std::unique_ptr<remote::MdnsManager> mdns;
    if (util::env_text("VELKOR_DISABLE_MDNS")) {
        util::log_info(kServerLogTarget, "VELKOR_DISABLE_MDNS set \u2014 booting without real Bonjour/mDNS I/O");
        mdns = remote::MdnsManager::disabled();
    } else if (auto created = remote::MdnsManager::create(); created) {
        mdns = std::move(*created);
    } else {
        util::log_error(kMdnsLogTarget, "mDNS responder unavailable, advertising disabled: " + created.error().message());
        mdns = remote::MdnsManager::disabled();
    }
    // Registration and discovery; with port 0 the registration waits for the listener's port.
    auto register_mdns = [&mdns](std::uint16_t advertised) {
        if (auto registered = mdns->register_velkor(advertised); !registered)
            util::log_error(kMdnsLogTarget, registered.error().message());
    };
    if (port != 0) register_mdns(port);
    if (auto browsing = mdns->start_tirn_discovery(); !browsing)
        util::log_error(kMdnsLogTarget, browsing.error().message());

    rpc::ServerConfig config(executor, std::move(*store));
    if (options.vault) config.vault = std::move(*options.vault);
    config.vendors = make_vendor_registry(executor);
    if (options.adjust_vendors) options.adjust_vendors(config.vendors);
    config.turn_limits = turn_limits_from_environment();

    // A vault that cannot list what it holds gives the built-in vendors' tokens, read as a vendor
    // reads them.
    std::vector<std::string> initial_secrets;
    if (!config.vault.tokens_in_files && !config.vault.tokens_in_keyring) {
        for (const std::string_view id : {"deepseek", "rookwell", "antigravity"}) {
            if (auto read = config.vault.load(id); read && *read) initial_secrets.push_back(std::move(**read));
        }
    }

    seed_default_connectors(config.audit);

    // A second start in this process stops here, before its sweep could close the live turns of
    // the daemon already published.
    if (rpc::global_state()) co_return util::fail("SERVER_STATE already set");
    auto state = rpc::ServerState::create(std::move(config));
    for (auto& secret : initial_secrets) state->secrets().add(std::move(secret));
    // Every token the vault holds is masked from the first event on: the files are read now, and
    // until the keyring has answered (it was asked at the start) masking waits for it.
    if (state->vault().tokens_in_files)
        for (auto& secret : state->vault().tokens_in_files()) state->secrets().add(std::move(secret));
    keyring_tokens->deliver_to(state->event_state());

    // The ledger maintenance runs before the state is published, so nothing can admit a turn
    // that the sweep would then close as left over from an earlier run.
    if (auto swept = state->audit().retention_sweep(30, 100000); !swept)
        util::log_error(kServerLogTarget, "Retention sweep failed: " + swept.error().message());
    auto unswept = sweep_open_turns(*state->event_state());

    // The local socket comes before the publication, so that a start-up whose socket fails
    // publishes nothing and leaves nothing running (its error then reaches the bridge).
    auto socket = co_await spawn_local_socket_listener(executor, paths::socket_path(),
                                                       make_socket_backend(state), SocketLimits(), run->socket());
    if (!socket) co_return util::fail(socket.error().display());

    if (auto published = run->adopt_state(state); !published) {
        run->stop();
        co_return std::unexpected(published.error());
    }

    // Turns the sweep could not close (a full disk) are closed as soon as writes succeed again.
    if (!unswept.empty()) run->adopt_task(util::spawn(executor, sweep_again(state->event_state(), std::move(unswept))));

    auto scheduler = std::make_shared<TriggerScheduler>(trigger_services(state));
    run->adopt_task(scheduler->spawn_schedule_loop(executor));
    run->adopt_task(scheduler->spawn_follow_loop(executor));

    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    util::log_info(kServerLogTarget, fmt::format("VELKOR listening on http://0.0.0.0:{}", port));
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return util::fail(ec.message());
    // The port the listener really has (the requested one, or the one the system chose for 0):
    // the QR payload and the mDNS record carry it.
    const std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
    if (ec) co_return util::fail(ec.message());
    if (port == 0) register_mdns(bound_port);
    state->set_http_port(bound_port);
    // The records stay up until a stop.
    run->adopt_mdns(std::shared_ptr<remote::MdnsManager>(std::move(mdns)));
    co_return co_await serve_http(std::move(acceptor), executor, remote::create_router(state, bound_port), run);
}

// ---------------------------------------------------------------------------------------------
// One run of the daemon

DaemonRun::~DaemonRun() = default;

void DaemonRun::stop() {
    std::shared_ptr<rpc::ServerState> state;
    std::vector<util::AbortHandle> tasks;
    std::shared_ptr<void> mdns;
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;
        stop_requested_ = true;
        state = state_;
        tasks.swap(tasks_);
        mdns.swap(mdns_);
    }
    if (state) rpc::withdraw(state);
    for (const auto& task : tasks) task.abort();
    socket_->close();
    mdns.reset();
    if (!state) return;
    // Each running turn ends once, as an operator's abort ends it; turns admitted from now on
    // are cancelled as they register.
    for (const auto& turn_id : state->close_turns())
        if (state->signal_cancel(turn_id)) util::spawn(state->executor(), rpc::abort_watchdog(state, turn_id));
}

bool DaemonRun::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

bool DaemonRun::stopped() const {
    std::lock_guard lock(mutex_);
    return stop_requested_ && (!state_ || state_->in_flight_count() == 0);
}

asio::awaitable<void> DaemonRun::wait_stopped() const {
    using namespace std::chrono_literals;
    // The watchdog of the last turn ends it within a few seconds; give up waiting after that.
    const auto limit = std::chrono::steady_clock::now() + rpc::ServerState::kWatchdogDelay + 5s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopped()) {
        if (std::chrono::steady_clock::now() >= limit) {
            util::log_warn(kServerLogTarget, "The turns of the stopped daemon did not end in time");
            co_return;
        }
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool DaemonRun::serving() const {
    std::lock_guard lock(mutex_);
    return !stop_requested_ && state_ && rpc::global_state() == state_;
}

util::Status DaemonRun::adopt_state(std::shared_ptr<rpc::ServerState> state) {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return util::fail("daemon stopped during start-up");
    if (auto published = rpc::publish(state); !published) return published;
    state_ = std::move(state);
    return {};
}

bool DaemonRun::adopt_task(util::AbortHandle task) {
    std::unique_lock lock(mutex_);
    if (stop_requested_) {
        lock.unlock();
        task.abort();
        return false;
    }
    // Finished tasks are let go now and then, so a long run does not gather them.
    if (tasks_.size() >= prune_at_) {
        std::erase_if(tasks_, [](const util::AbortHandle& t) { return t.is_finished(); });
        prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
    }
    tasks_.push_back(std::move(task));
    return true;
}

bool DaemonRun::adopt_mdns(std::shared_ptr<void> mdns) {
    std::unique_lock lock(mutex_);
    if (stop_requested_) return false;  // released by the caller's reference
    mdns_ = std::move(mdns);
    return true;
}

void DaemonEnd::finish(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
}

bool DaemonEnd::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::optional<std::string> DaemonEnd::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

asio::awaitable<void> daemon_task(std::uint16_t port, std::string db_path, std::shared_ptr<DaemonEnd> end,
                                  DaemonOptions options, std::shared_ptr<DaemonRun> run) {
    util::log_info(kBridgeLogTarget, "Starting native FFI background daemon...");
    auto result = co_await run_server(port, std::move(db_path), std::move(options), std::move(run));
    std::optional<std::string> failure;
    if (!result) {
        // The whole chain, so the line names the cause ("file is not a database", "read-only").
        failure = result.error().full();
        util::log_error(kBridgeLogTarget, "FFI daemon server crashed: " + *failure);
    }
    if (end) end->finish(std::move(failure));
}

}  // namespace velkor::daemon
