// socket_bench [--requests N] [--clients C]
//
// Sequential round trips of one request for an unknown method over the daemon's local socket
// (line framing, request reader, the dispatcher's method switch, the reply) against the same
// bytes through a minimal Asio newline echo server on a Unix socket, both served by the same
// thread pool in the same run; then C concurrent clients sharing the same number of requests.
// Last line: "socket_rtt ratio=<ours/echo>" for the sequential round trips.

#include "daemon/local_socket.hpp"
#include "daemon/server.hpp"
#include "rpc/server_state.hpp"
#include "util/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace velkor;

// The closing newline is part of the message: without it echo_connection would keep reading and
// round_trip would block waiting for a reply.
const std::string kRequest = R"({"jsonrpc":"2.0","method":"velkor.bench.nothing","params":{},"id":1})" "\n";

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "socket_bench: {}\n", message);
    std::exit(1);
}

// The coroutine owns its socket, so returning on a read or write error also closes the connection.
asio::awaitable<void> echo_connection(stream_protocol::socket socket) {
    std::string buffer;
    for (;;) {
        // n counts the bytes up to and including the newline, 69 for kRequest, while buffer may
        // already hold bytes beyond it. as_tuple delivers a disconnect as an error code instead of
        // an exception.
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (wec) co_return;
        // Only after the write has finished, since the write reads straight from buffer. Bytes
        // past n stay for the next turn.
        buffer.erase(0, n);
    }
}

// The acceptor is taken by value and lives in the coroutine's frame, so it stays open for as long
// as the loop runs.
asio::awaitable<void> echo_accept(stream_protocol::acceptor acceptor) {
    auto executor = acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Each connection gets a coroutine of its own; awaiting it here would make concurrent
        // clients wait for one another.
        asio::co_spawn(executor, echo_connection(std::move(socket)), asio::detached);
    }
}

// A blocking client with one request under way at a time. It owns its descriptor, hence no copies:
// two owners would close it twice.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy leaves out the last byte, so sun_path stays
        // terminated; a longer path would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) die("connect failed");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request out, one line back; returns the reply's length.
    std::size_t round_trip() {
        // A partial send counts as a failure here. MSG_NOSIGNAL turns a closed peer into an error
        // return rather than a SIGPIPE that would end the process.
        if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
            die("send failed");
        for (;;) {
            // The buffer is searched before each recv because a reply may arrive in several
            // pieces. Whatever follows the newline is kept for the next call.
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                buffer_.erase(0, lf + 1);
                // The length leaves out the newline, so the echo of kRequest gives 68.
                return lf;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            // Zero means the server closed the connection and a negative value is an error; no
            // reply can follow either.
            if (n <= 0) die("connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Returns seconds for the timed trips alone: connecting and the 1,000 warm-up trips happen before
// the clock starts.
double sequential(const std::filesystem::path& path, long requests) {
    Client client(path);
    for (int i = 0; i < 1000; ++i) client.round_trip();  // warm-up
    const auto start = Clock::now();
    for (long i = 0; i < requests; ++i) client.round_trip();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double concurrent(const std::filesystem::path& path, long requests, int clients) {
    std::vector<std::thread> threads;
    // Integer division: 100000 over 32 gives 3125 each, while 100 over 32 gives 3 each, or 96 in
    // all.
    const long each = requests / clients;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // Every thread has its own connection and buffer. The captures by reference hold
            // because all threads are joined before the function returns. Starting threads and
            // connecting fall inside the measured time for both servers.
            Client client(path);
            for (long i = 0; i < each; ++i) client.round_trip();
        });
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 100000;
    int clients = 32;
    for (int i = 1; i < argc; ++i) {
        // The inner ++i consumes the value. A flag with no value after it fails this test and ends
        // in the usage message.
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) requests = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) clients = std::atoi(argv[++i]);
        else die("usage: socket_bench [--requests N] [--clients C]");
    }
    // Must precede the work below, which divides by both numbers.
    if (requests <= 0 || clients <= 0) die("--requests and --clients must be positive");

    // A writable array, because mkdtemp fills in the name in place. The folder has to stay short,
    // as the socket paths below it must fit in sun_path.
    char pattern[] = "/tmp/socket-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    asio::thread_pool pool(4);
    auto store = audit::AuditManager::open(dir / "audit.db");
    if (!store) die(store.error().full());
    auto state = rpc::ServerState::create(rpc::ServerConfig(pool.get_executor(), std::move(*store)));

    const auto ours_path = dir / "velkor.sock";
    // Waiting here lets a listener failure surface before any client connects. The main thread is
    // not one of the pool's, so blocking it takes no worker away.
    auto listening = asio::co_spawn(pool, daemon::spawn_local_socket_listener(pool.get_executor(), ours_path,
                                                                              daemon::make_socket_backend(state)),
                                    asio::use_future)
                         .get();
    if (!listening) die(listening.error().display());

    const auto echo_path = dir / "echo.sock";
    // This constructor already binds and listens, so a client can connect before echo_accept first
    // runs; the connection waits in the backlog.
    stream_protocol::acceptor echo(pool, stream_protocol::endpoint(echo_path.string()));
    asio::co_spawn(pool, echo_accept(std::move(echo)), asio::detached);

    // Interleaved tenths, so drift of the machine's load hits both sides alike.
    constexpr int kRounds = 10;
    double ours = 0;
    double bare = 0;
    for (int round = 0; round < kRounds; ++round) {
        // By default each tenth times 10,000 trips per server, on a fresh connection.
        ours += sequential(ours_path, requests / kRounds);
        bare += sequential(echo_path, requests / kRounds);
    }
    const double ours_concurrent = concurrent(ours_path, requests, clients);
    const double bare_concurrent = concurrent(echo_path, requests, clients);

    fmt::print("sequential round trips: {}\n", requests);
    // Two seconds for 100,000 trips, for example, print as 50,000 round trips/s and 20 us each.
    fmt::print("echo server:  {:>10.0f} round trips/s ({:.2f} us each)\n", requests / bare, 1e6 * bare / requests);
    fmt::print("local socket: {:>10.0f} round trips/s ({:.2f} us each)\n", requests / ours, 1e6 * ours / requests);
    fmt::print("{} concurrent clients, {} round trips in all:\n", clients, requests / clients * clients);
    fmt::print("echo server:  {:>10.0f} round trips/s\n", requests / bare_concurrent);
    fmt::print("local socket: {:>10.0f} round trips/s (ratio {:.3f})\n", requests / ours_concurrent,
               ours_concurrent / bare_concurrent);
    // The accept loop always has a pending operation, so join() without stop() would never return.
    pool.stop();
    pool.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // A ratio of times, not of rates: above 1 the local socket is the slower one.
    fmt::print("socket_rtt ratio={:.3f}\n", ours / bare);
    return 0;
}
