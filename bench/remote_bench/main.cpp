// remote_bench [--requests N]
//
// N sequential round trips of one sealed JSON-RPC request for an unknown method through a paired,
// authenticated remote session on a loopback WebSocket (seal, frame, dispatcher, sealed reply)
// against the same request over the daemon's local Unix socket, both served by the same thread
// pool in the same run, interleaved in tenths.
// Last line: "remote_rtt ratio=<websocket/unix socket>".
#include "../support/line_client.hpp"
#include "daemon/local_socket.hpp"
#include "daemon/server.hpp"
#include "remote/router.hpp"
#include "remote/test_client.hpp"
#include "rpc/server_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace velkor;

// Must stay the same JSON as kLine below, or the ratio would compare two different requests; only
// the framing differs, a sealed message here and a newline-terminated line there.
const std::string kRequest = R"({"jsonrpc":"2.0","method":"velkor.bench.nothing","params":{},"id":1})";
const std::string kLine = R"({"jsonrpc":"2.0","method":"velkor.bench.nothing","params":{},"id":1})" "\n";

// std::exit runs no destructors for main's locals, so the pool is not joined when a setup step or
// a round trip fails.
[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "remote_bench: {}\n", message);
    std::exit(1);
}

// One request line on the local socket and its reply line.
void round_trip(bench::LineClient& client) {
    if (!client.send(kLine)) die("send failed");
    // Blocking for the reply keeps a single request in flight, so the timed loop measures latency
    // rather than pipelined throughput. The reply's content is not examined.
    if (!client.line()) die("connection closed");
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 50000;
    for (int i = 1; i < argc; ++i) {
        // The bound on i + 1 sends a trailing --requests without a value to the usage message.
        // Text that is not a number becomes 0 through atol and is refused below.
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) requests = std::atol(argv[++i]);
        else die("usage: remote_bench [--requests N]");
    }
    if (requests <= 0) die("--requests must be positive");
    // mkdtemp overwrites the X characters in place, so this has to be a writable array, and dir
    // can only be built after the call.
    char pattern[] = "/tmp/remote-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;
    ::setenv("VELKOR_VAULT_DIR", (dir / "vault").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus", 1);

    // The main thread is not one of these four workers, so its blocking waits and client calls
    // take no capacity from the servers.
    asio::thread_pool pool(4);
    auto store = audit::AuditManager::open(dir / "audit.db");
    if (!store) die(store.error().full());
    auto state = rpc::ServerState::create(rpc::ServerConfig(pool.get_executor(), std::move(*store)));

    const auto socket_path = dir / "velkor.sock";
    // The future holds main here until the coroutine has finished, so its result is checked before
    // a client connects to socket_path.
    auto listening = asio::co_spawn(pool, daemon::spawn_local_socket_listener(pool.get_executor(), socket_path,
                                                                              daemon::make_socket_backend(state)),
                                    asio::use_future)
                         .get();
    if (!listening) die(listening.error().display());

    // Port 0 lets the kernel pick a free port, which is read back for both the router options and
    // the client. The constructor already listens, so a connection made before the serving
    // coroutine accepts waits in the backlog.
    asio::ip::tcp::acceptor acceptor(pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    remote::RouterOptions options;
    options.port = port;
    options.pending = std::make_shared<vault::PendingPairing>();
    options.operator_credential = vault::SecretBytes(std::string_view("bench-operator"));
    options.session = remote::session_context(state);
    // The coroutine works on this acceptor by reference, so the acceptor has to outlive it.
    asio::co_spawn(pool, remote::serve_http(acceptor, remote::create_router(std::move(options))), asio::detached);

    remote::TestClient ws(port);
    // Has to equal the operator_credential given to the router above, and be set before pairing.
    ws.set_operator_credential("bench-operator");
    auto paired = ws.pair("bench");
    if (!paired || paired->status != 200) die("pairing failed");
    auto reply = ws.connect("bench");
    if (!reply || reply->find("authenticated") == std::string::npos) die("authentication failed");
    bench::LineClient unix_client(socket_path);
    if (!unix_client.connected()) die("connect failed");

    // Both transports get the same 1000 untimed trips, so first-use costs stay out of both sums.
    for (int i = 0; i < 1000; ++i) {  // warm-up
        if (!ws.round_trip(kRequest, 7)) die("remote call failed");
        round_trip(unix_client);
    }
    constexpr int kRounds = 10;
    double remote_seconds = 0;
    double unix_seconds = 0;
    // Alternating the transports spreads a slow spell of the machine over both. With the default
    // 50000 requests, each round times 5000 trips on one and then 5000 on the other.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (long i = 0; i < requests / kRounds; ++i)
            if (!ws.round_trip(kRequest, 7)) die("remote call failed");
        remote_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (long i = 0; i < requests / kRounds; ++i) round_trip(unix_client);
        unix_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    fmt::print("websocket: {} round trips in {:.3f} s ({:.1f} us each)\n", requests, remote_seconds,
               remote_seconds / static_cast<double>(requests) * 1e6);
    fmt::print("unix socket: {} round trips in {:.3f} s ({:.1f} us each)\n", requests, unix_seconds,
               unix_seconds / static_cast<double>(requests) * 1e6);
    ws.close();
    asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
    // With an error code, a failed removal does not throw and the result still gets printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Above 1 the websocket is slower: 5 s against 2.5 s prints 2.00.
    fmt::print("remote_rtt ratio={:.2f}\n", remote_seconds / unix_seconds);
    // std::_Exit does not flush stdio buffers, so without this the result lines could be lost when
    // stdout is a pipe or a file.
    std::fflush(stdout);
    std::_Exit(0);  // the local socket's accept loop and the state live until the process ends
}
