// A daemon in a process of its own, for the tests that need one: `velkor_daemon_host <port>
// <db_path> [--slow]`. It runs the daemon task on a thread pool with an empty vault, prints
// "daemon ended: <failure>" when the task ends and keeps serving what start-up left running
// until it is killed. With --slow the "fake" vendor streams "chunk " every 20 ms and never ends.
// The vault is read-only: empty, or holding VELKOR_HOST_VAULT_TOKEN for every vendor.

#include "daemon/server.hpp"
#include "util/async.hpp"
#include "util/channel.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace velkor;

asio::awaitable<void> slow_stream(vendors::EventSender tx) {
    vendors::DispatchEvent started(vendors::DispatchEvent::Started{vendors::new_dispatch_id(), vendors::now_utc()});
    if (!co_await tx.send(std::move(started))) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        vendors::DispatchEvent delta(vendors::DispatchEvent::TextDelta{"chunk "});
        if (!co_await tx.send(std::move(delta))) co_return;
    }
}

class SlowVendor final : public vendors::BuiltinVendor {
public:
    SlowVendor() : BuiltinVendor("fake") {}
    asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(8);
        vendors::spawn_stream_task(co_await asio::this_coro::executor, slow_stream(std::move(tx)));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override {
        co_return vendors::HealthStatus{true, true, std::nullopt, vendors::now_utc()};
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: velkor_daemon_host <port> <db_path> [--slow]\n");
        return 2;
    }
    spdlog::flush_on(spdlog::level::trace);
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const bool slow = argc > 3 && std::strcmp(argv[3], "--slow") == 0;

    daemon::DaemonOptions options;
    // VELKOR_HOST_VAULT_TOKEN: the token the vault holds for every vendor (none when unset).
    const char* stored = std::getenv("VELKOR_HOST_VAULT_TOKEN");
    const std::optional<std::string> token = stored != nullptr ? std::optional<std::string>(stored) : std::nullopt;
    options.vault = rpc::VaultAccess{
        [token](std::string_view) -> util::Result<std::optional<std::string>> { return token; },
        [](std::string_view, std::string_view) -> util::Status { return util::fail("vault read-only"); }};
    if (slow) options.adjust_vendors = [](rpc::VendorRegistry& r) { r["fake"] = std::make_shared<SlowVendor>(); };

    asio::thread_pool pool(4);
    auto end = std::make_shared<daemon::DaemonEnd>();
    auto task = util::spawn(pool.get_executor(), daemon::daemon_task(port, argv[2], end, std::move(options)));
    while (!end->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("daemon ended: %s\n", end->failure().value_or("").c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
