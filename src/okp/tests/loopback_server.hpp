#pragma once
// A protocol endpoint on 127.0.0.1 (port chosen by the system) served by its own io_context on a
// background thread, a scripted session that records what a client sends, and a raw HTTP helper.

#include "okp/ws_endpoint.hpp"
#include "util/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::okp::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts events from server tasks; the test thread waits for a number of them.
class EventLog {
public:
    void add(Bytes message = {}) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(message));
        cv_.notify_all();
    }
    // Waits (bounded, so a fault fails the test instead of hanging it) until `n` events arrived.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    }
    std::vector<Bytes> snapshot() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> events_;
};

class LoopbackServer {
public:
    explicit LoopbackServer(upgrade::RouterState state) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        state.on_connection_end = [this, user = std::move(state.on_connection_end)] {
            if (user) user();
            ends.add();
        };
        router_ = upgrade::websocket_routes(std::move(state));
        asio::co_spawn(io_, upgrade::run_server(acceptor_, router_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackServer() {
        asio::post(io_, [this] { acceptor_.close(); });
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(std::string_view path = "/okp/ws") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    asio::io_context& io() { return io_; }
    upgrade::RouterState& state() { return router_->state(); }

    // Runs a coroutine on the server's io_context and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    EventLog ends;  // one entry per connection given back to the limiter

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::shared_ptr<upgrade::WsRouter> router_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Sends a raw HTTP request and returns the status code of the answer (0 when none came).
inline int raw_http_status(std::uint16_t port, const std::string& request, std::string* body_out = nullptr) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n", ec);
    if (ec || response.size() < 12) return 0;
    if (body_out) *body_out = response.substr(response.find("\r\n\r\n") + 4);
    return std::stoi(response.substr(9, 3));
}

inline std::string upgrade_request(std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==", std::string_view path = "/okp/ws") {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(key) + "\r\n\r\n";
}

}  // namespace velkor::okp::test
