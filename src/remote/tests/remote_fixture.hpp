#pragma once
// A router on 127.0.0.1 (port 0) served by a small thread pool, with the data folder and the
// vault in a temporary folder, the operator's credential in the data folder, a bus of its own and
// a replaceable dispatcher; sessions that end are counted.

#include "remote/operator_credential.hpp"
#include "remote/router.hpp"
#include "remote/test_client.hpp"
#include "support/scoped_env.hpp"
#include "util/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velkor::remote::testing {

namespace asio = boost::asio;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkor-remote-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `condition` until it holds (true) or a generous safety limit passes (false).
template <typename F>
bool wait_until(F&& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Echoes the request's method and params back as the result.
inline asio::awaitable<util::Json> echo_dispatch(rpc::JsonRpcRequest request) {
    co_return util::Json{{"jsonrpc", "2.0"}, {"result", {{"method", request.method}, {"params", request.params}}},
                         {"id", request.id}};
}

struct RouterFixture {
    TempFolder folder;
    velkor::testing::ScopedEnv vault_env{"VELKOR_VAULT_DIR", (folder.path() / "vault").string()};
    velkor::testing::ScopedEnv data_env{"VELKOR_DATA_DIR", (folder.path() / "data").string()};
    asio::thread_pool pool{3};
    events::EventBusSender bus = events::make_event_bus();
    asio::ip::tcp::acceptor acceptor{pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // The accept loop and the close at the end take turns on one strand.
    asio::strand<asio::thread_pool::executor_type> accept_strand = asio::make_strand(pool);
    std::uint16_t port = acceptor.local_endpoint().port();
    std::shared_ptr<vault::PendingPairing> pending = std::make_shared<vault::PendingPairing>();
    std::shared_ptr<Router> router;

    std::mutex mutex;
    std::condition_variable ended_cv;
    int ended = 0;

    explicit RouterFixture(std::function<void(RouterOptions&)> adjust = {}) {
        RouterOptions options;
        options.port = port;
        options.pending = pending;
        auto credential = issue_operator_credential(operator_credential_path());
        if (!credential) throw std::runtime_error(credential.error().message());
        options.operator_credential = std::move(*credential);
        options.session = session_context(nullptr);
        options.session.dispatch = echo_dispatch;
        options.session.subscribe = [this] { return bus.subscribe(); };
        options.session.on_end = [this] {
            std::lock_guard lock(mutex);
            ++ended;
            ended_cv.notify_all();
        };
        if (adjust) adjust(options);
        router = create_router(std::move(options));
        asio::co_spawn(accept_strand, serve_http(acceptor, router), asio::detached);
    }
    ~RouterFixture() {
        asio::post(accept_strand, [this] { acceptor.close(); });
        bus = {};  // forwarders waiting for an event end
        pool.join();
    }

    // Waits (bounded) until `count` sessions have ended.
    bool wait_ended(int count) {
        std::unique_lock lock(mutex);
        return ended_cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended >= count; });
    }

    void send_text_delta(const std::string& text, std::uint64_t offset = 0) {
        bus.send(events::HarnessEvent{events::TextDelta{"turn-1", offset, text}});
    }
};

}  // namespace velkor::remote::testing
