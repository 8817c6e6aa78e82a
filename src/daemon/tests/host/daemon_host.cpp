// A daemon in a process of its own, for the tests that need one: `velkor_daemon_host <port>
// <db_path> [--slow]`. It runs the daemon task on a thread pool with an empty vault, prints
// "daemon ended: <failure>" when the task ends and keeps serving what start-up left running
// until it is killed. With --slow the "fake" vendor streams "chunk " every 20 ms and never ends.
// The vault is read-only: empty, or holding VELKOR_HOST_VAULT_TOKEN for every vendor; with
// VELKOR_HOST_REAL_VAULT set it is the real one (the Secret Service or its file fallback).

#include "daemon/server.hpp"
#include "../slow_vendor.hpp"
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
    if (std::getenv("VELKOR_HOST_REAL_VAULT") == nullptr) {
        options.vault = rpc::VaultAccess{
            [token](std::string_view) -> util::Result<std::optional<std::string>> { return token; },
            [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return util::fail("vault read-only"); }};
    }
    if (slow) options.adjust_vendors = [](rpc::VendorRegistry& r) { r["fake"] = std::make_shared<testing::SlowVendor>(); };

    asio::thread_pool pool(4);
    auto end = std::make_shared<daemon::DaemonEnd>();
    auto task = util::spawn(pool.get_executor(), daemon::daemon_task(port, argv[2], end, std::move(options)));
    while (!end->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("daemon ended: %s\n", end->failure().value_or("").c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
