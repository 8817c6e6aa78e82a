#pragma once
// Test support for the dispatcher and turn engine: a server state over a ledger in a temporary
// folder, a scriptable fake vendor, a bus recorder, a hand-driven sleep for the abort watchdog
// and a way to run coroutines on the state's thread pool.

#include "support/temp_ledger.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/server_state.hpp"
#include "events/harness_event.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::rpc::testing {

namespace asio = boost::asio;
using vendors::DispatchEvent;
using velkor::testing::exec_sql;
using velkor::testing::TempDir;


// How a fake vendor answers one dispatch.
struct FakeScript {
    std::vector<DispatchEvent> events{};
    // After the events: hold the stream open until release() (or until the receiver goes away);
    // without it the stream ends (closes) after the events.
    bool hold = false;
    // `dispatch` never completes (until it is cancelled).
    bool dispatch_hangs = false;
    std::optional<vendors::VendorError> dispatch_error{};
};

// A vendor whose dispatches follow scripts queued by the test (the last script repeats).
class FakeVendor : public vendors::AgentVendor {
public:
    explicit FakeVendor(std::string id, vendors::CostProfile cost = {0.14, 0.28, 10})
        : id_(std::move(id)), cost_(cost) {}

    [[nodiscard]] std::string_view id() const override { return id_; }
    [[nodiscard]] std::string_view display_name() const override { return id_; }
    [[nodiscard]] vendors::CostProfile cost_profile() const override { return cost_; }
    [[nodiscard]] vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }

    // Queues a script; held streams started after this wait for the next release().
    void script(FakeScript s) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(s));
        released_ = false;
    }
    void set_health(std::optional<vendors::HealthResult> health) {  // nothing: the probe hangs
        std::lock_guard lock(mutex_);
        health_ = std::move(health);
    }
    // Lets held streams end.
    void release() { released_ = true; }

    struct Call {
        std::string prompt;
        vendors::DispatchOpts opts;
    };
    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] int dispatches() const { return dispatched_.load(); }
    [[nodiscard]] int health_probes() const { return probes_.load(); }
    // Hung probes that have ended (cancelled).
    [[nodiscard]] int hung_probes_ended() const { return probes_ended_.load(); }
    // Streams whose receiver went away while they were still sending or held.
    [[nodiscard]] int receivers_closed() const { return receivers_closed_.load(); }
    [[nodiscard]] int streams_running() const { return running_.load(); }
    // Events handed to the channel so far, over all dispatches.
    [[nodiscard]] int events_sent() const { return sent_.load(); }

    asio::awaitable<vendors::DispatchResult> dispatch(std::string prompt, vendors::DispatchOpts opts) override {
        FakeScript s;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{prompt, opts});
            if (!scripts_.empty()) {
                s = scripts_.front();
                if (scripts_.size() > 1) scripts_.erase(scripts_.begin());
            }
        }
        ++dispatched_;
        auto executor = co_await asio::this_coro::executor;
        if (s.dispatch_hangs) {
            asio::steady_timer forever(executor, std::chrono::hours(24));
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (s.dispatch_error) co_return std::unexpected(*s.dispatch_error);
        auto [tx, rx] = util::channel<DispatchEvent>(8);
        ++running_;
        vendors::spawn_stream_task(executor, produce(std::move(tx), std::move(s)));
        co_return std::move(rx);
    }

    asio::awaitable<vendors::HealthResult> health() override {
        ++probes_;
        std::optional<vendors::HealthResult> h;
        {
            std::lock_guard lock(mutex_);
            h = health_;
        }
        if (!h) {
            struct Count {
                std::atomic<int>& n;
                ~Count() { ++n; }  // runs when the hung probe is cancelled
            } ended{probes_ended_};
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return *h;
    }

private:
    asio::awaitable<void> produce(vendors::EventSender tx, FakeScript s) {
        struct Running {
            std::atomic<int>& n;
            ~Running() { --n; }
        } running{running_};
        for (auto& e : s.events) {
            DispatchEvent event = e;
            if (!co_await tx.send(std::move(event))) {
                ++receivers_closed_;
                co_return;
            }
            ++sent_;
        }
        if (!s.hold) co_return;
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (!released_) {
            if (tx.is_closed()) {
                ++receivers_closed_;
                co_return;
            }
            poll.expires_after(std::chrono::milliseconds(2));
            co_await poll.async_wait(asio::use_awaitable);
        }
    }

    std::string id_;
    vendors::CostProfile cost_;
    mutable std::mutex mutex_;
    std::vector<FakeScript> scripts_;
    std::vector<Call> calls_;
    std::optional<vendors::HealthResult> health_ =
        vendors::HealthStatus{true, true, std::nullopt, std::chrono::system_clock::now()};
    std::atomic<bool> released_{false};
    std::atomic<int> dispatched_{0};
    std::atomic<int> probes_{0};
    std::atomic<int> probes_ended_{0};
    std::atomic<int> receivers_closed_{0};
    std::atomic<int> running_{0};
    std::atomic<int> sent_{0};
};

inline DispatchEvent text(std::string t) { return DispatchEvent::TextDelta{std::move(t)}; }
inline DispatchEvent done(std::uint32_t in, std::uint32_t out) {
    return DispatchEvent::Done{"d", in, out, std::chrono::system_clock::now()};
}

// The abort watchdog's sleep, driven by the test: every sleep waits until fire().
class ManualSleep {
public:
    ManualSleep() : tx_(std::make_shared<util::WatchSender<int>>(util::watch<int>(0).first)) {}

    std::function<asio::awaitable<void>(std::chrono::milliseconds)> function() {
        return [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
            auto rx = tx_->subscribe();
            {
                std::lock_guard lock(mutex_);
                delays_.push_back(delay);
                ++waiting_;
            }
            changed_.notify_all();
            co_await rx.changed();
        };
    }
    // Waits until `n` sleeps have begun in all.
    bool wait_for_sleepers(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
    }
    void fire() { tx_->send(++fired_); }
    [[nodiscard]] std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    std::shared_ptr<util::WatchSender<int>> tx_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> delays_;
    std::size_t waiting_ = 0;
    int fired_ = 0;
};

// Vault stand-in: a map per kind of token, with an optional failure for reads.
struct FakeVault {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> tokens;
    std::map<std::string, std::string, std::less<>> connector_tokens;
    bool fail_reads = false;
    bool fail_writes = false;
    int reads = 0;
    // Where stores go: the Secret Service when empty, else this file.
    std::optional<std::filesystem::path> stored_file;

    VaultAccess access() {
        auto load = [this](std::map<std::string, std::string, std::less<>>& space) {
            return [this, &space](std::string_view id) -> util::Result<std::optional<std::string>> {
                std::lock_guard lock(mutex);
                ++reads;
                if (fail_reads) return util::fail("Failed to read vendor token");
                auto it = space.find(id);
                if (it == space.end()) return std::optional<std::string>{};
                return std::optional<std::string>(it->second);
            };
        };
        auto store = [this](std::map<std::string, std::string, std::less<>>& space) {
            return [this, &space](std::string_view id, std::string_view token) -> util::Result<vault::StoredAt> {
                std::lock_guard lock(mutex);
                if (fail_writes) return util::fail("Failed to store vendor token: keyring locked");
                space.insert_or_assign(std::string(id), std::string(token));
                return vault::StoredAt{stored_file};
            };
        };
        VaultAccess access{load(tokens), store(tokens), load(connector_tokens), store(connector_tokens)};
        access.remove = [this](std::string_view id) -> util::Status {
            std::lock_guard lock(mutex);
            if (fail_writes) return util::fail("Failed to remove vendor token: keyring locked");
            if (auto it = tokens.find(id); it != tokens.end()) tokens.erase(it);
            return {};
        };
        return access;
    }
};

// A server state over a temporary ledger with fake vendors, running on a pool of `threads`.
class StateFixture {
public:
    explicit StateFixture(std::vector<std::string> vendor_ids = {"deepseek", "fake", "rookwell"},
                          std::function<void(ServerConfig&)> adjust = {}, std::size_t threads = 3)
        : pool(threads) {
        ServerConfig config(pool.get_executor(), velkor::testing::open_ledger(dir / "audit.db"));
        for (const auto& id : vendor_ids) {
            auto v = std::make_shared<FakeVendor>(id);
            fakes[id] = v;
            config.vendors[id] = v;
        }
        config.vault = vault.access();
        config.token_cache = std::make_shared<TokenCache>();
        config.sleep = sleeper.function();
        config.schedule_db_path = dir / "schedule.db";
        if (adjust) adjust(config);
        state = ServerState::create(std::move(config));
        bus = state->subscribe();
    }
    ~StateFixture() {
        for (auto& [id, v] : fakes) v->release();
        sleeper.fire();
        pool.join();
    }

    template <typename T>
    T run(asio::awaitable<T> aw) {
        auto future = asio::co_spawn(pool, std::move(aw), asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish");
        return future.get();
    }

    Json call(const std::string& method, Json params = Json::object(), Json id = 1) {
        JsonRpcRequest request{"2.0", method, std::move(params), std::move(id)};
        return run(dispatch(state, std::move(request)));
    }

    // The next event on the bus (fails the test when none arrives in a long while).
    events::HarnessEvent next_event() {
        auto r = run(bus.recv());
        if (!r) throw std::runtime_error("bus receive failed");
        return std::move(*r);
    }
    // Events up to and including the first one for which `last` holds.
    std::vector<events::HarnessEvent> events_until(const std::function<bool(const events::HarnessEvent&)>& last) {
        std::vector<events::HarnessEvent> out;
        for (;;) {
            out.push_back(next_event());
            if (last(out.back())) return out;
        }
    }
    // Events that arrived so far, without waiting.
    std::vector<events::HarnessEvent> pending_events() {
        std::vector<events::HarnessEvent> out;
        while (auto r = bus.try_recv()) {
            if (r->has_value()) out.push_back(std::move(**r));
            else break;
        }
        return out;
    }

    // Waits (bounded) until `condition` holds.
    static bool wait_until(const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits (bounded) until no turn task is registered.
    bool wait_idle() {
        return wait_until([this] { return state->in_flight_count() == 0; });
    }

    TempDir dir;
    asio::thread_pool pool;
    FakeVault vault;
    ManualSleep sleeper;
    std::map<std::string, std::shared_ptr<FakeVendor>> fakes;
    std::shared_ptr<ServerState> state;
    events::EventBusReceiver bus;
};

inline std::vector<std::string> kinds(const std::vector<events::HarnessEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(events::kind_name(e.kind()));
    return out;
}

}  // namespace velkor::rpc::testing
