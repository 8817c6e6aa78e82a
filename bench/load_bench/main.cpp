// The ledger under load, in a temporary folder removed afterwards:
//
// - load: C clients (default 50) on the local socket, each sending a turn to the sandbox vendor
//   ("fake") on a conversation of its own and then listing the tracks, over and over for S
//   seconds (default 30); the latency of every velkor.track.list and velkor.llm.send round trip
//   is recorded;
// - checkpoints: one send to a vendor that streams a 2 MB answer in 64-byte deltas; the bytes
//   its checkpoints write are counted (a hook on the ledger's connection adds up the texts of
//   every checkpoint row written) and divided by the answer's size;
// - checkpoint lag: one send to a vendor that streams 4 KB slowly (24 bytes every 10 ms, then
//   Done) while a subscriber follows the bus; at every delta it hears, it reads the turn's stored
//   checkpoint (or the turn's row, once its end is written), and the most bytes it had heard
//   beyond it is reported.
//
// The ledger is a file on disk with the store's own durability settings; the state runs on a
// pool of one thread per processor, as the daemon does. Last lines:
// "track_list_p99_ms=<ms>", "checkpoint_bytes_ratio=<bytes written / answer bytes>" and
// "checkpoint_lag_bytes=<bytes>".
//
// Usage: load_bench [--clients C] [--seconds S]

#include "../support/checkpoint_bytes.hpp"
#include "daemon/local_socket.hpp"
#include "daemon/server.hpp"
#include "rpc/server_state.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "vendors/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 2 << 20;
constexpr std::size_t kDeltaBytes = 64;

constexpr std::size_t kSlowAnswerBytes = 4096;
constexpr std::size_t kSlowDeltaBytes = 24;
constexpr std::chrono::milliseconds kSlowEvery{10};

bench::CheckpointBytes g_checkpoints;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "load_bench: {}\n", message);
    std::exit(1);
}

// Streams `total` bytes in `piece`-byte deltas, `every` apart (or as fast as they are taken),
// then Done.
class StreamVendor : public vendors::AgentVendor {
public:
    StreamVendor(std::size_t total, std::size_t piece, std::chrono::milliseconds every = {})
        : total_(total), piece_(piece), every_(every) {}
    std::string_view id() const override { return "stream"; }
    std::string_view display_name() const override { return "stream"; }
    vendors::CostProfile cost_profile() const override { return {}; }
    vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(vendors::kDeepSeekCapacity);
        vendors::spawn_stream_task(co_await asio::this_coro::executor, produce(std::move(tx), total_, piece_, every_));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override { co_return vendors::HealthStatus{}; }

private:
    static asio::awaitable<void> produce(vendors::EventSender tx, std::size_t total, std::size_t piece,
                                         std::chrono::milliseconds every) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Each event is named before it is sent: g++ 12 frees a temporary aggregate built inside a
        // co_await expression a second time, after the channel took its text.
        for (std::size_t i = 0; i < total / piece; ++i) {
            vendors::DispatchEvent delta = vendors::DispatchEvent::TextDelta{std::string(piece, static_cast<char>('a' + i % 26))};
            if (!co_await tx.send(std::move(delta))) co_return;
            if (every.count() == 0) continue;
            pause.expires_after(every);
            co_await pause.async_wait(asio::use_awaitable);
        }
        vendors::DispatchEvent done = vendors::DispatchEvent::Done{"d", 10, 20, std::chrono::system_clock::now()};
        co_await tx.send(std::move(done));
    }
    std::size_t total_;
    std::size_t piece_;
    std::chrono::milliseconds every_;
};

class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) die("connect failed");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    util::Json call(const std::string& method, const util::Json& params) {
        const std::string line =
            util::dump(util::Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", ++id_}}) + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            die("send failed");
        for (;;) {
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                util::Json reply = util::Json::parse(buffer_.substr(0, lf), nullptr, false);
                buffer_.erase(0, lf + 1);
                if (reply.is_discarded()) die("unreadable reply");
                return reply;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) die("connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    long id_ = 0;
    std::string buffer_;
};

double percentile_ms(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    return samples[index] * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 50;
    int seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) clients = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else die("usage: load_bench [--clients C] [--seconds S]");
    }
    if (clients <= 0 || seconds <= 0) die("--clients and --seconds must be positive");

    std::string pattern = (std::filesystem::temp_directory_path() / "load-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    std::vector<double> list_latency;
    std::vector<double> send_latency;
    long admitted = 0;
    long busy = 0;
    double ratio = 0;
    std::uint64_t lag = 0;
    {
        asio::thread_pool pool(std::max(1U, std::thread::hardware_concurrency()));
        auto connection = util::sqlite::Connection::open((dir / "audit.db").string());
        if (!connection) die("cannot open the ledger: " + connection.error().full());
        g_checkpoints.watch(connection->get());
        auto store = audit::AuditManager::with_connection(std::move(*connection));
        if (!store) die("cannot prepare the ledger: " + store.error().full());
        rpc::ServerConfig config(pool.get_executor(), std::move(*store));
        config.vendors["fake"] = std::make_shared<vendors::SandboxVendor>();
        config.vendors["stream"] = std::make_shared<StreamVendor>(kAnswerBytes, kDeltaBytes);
        config.vendors["slow"] = std::make_shared<StreamVendor>(kSlowAnswerBytes, kSlowDeltaBytes, kSlowEvery);
        config.token_cache = std::make_shared<rpc::TokenCache>();
        config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
        config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
        auto state = rpc::ServerState::create(std::move(config));

        const auto socket_path = dir / "velkor.sock";
        auto listening = asio::co_spawn(pool,
                                        daemon::spawn_local_socket_listener(pool.get_executor(), socket_path,
                                                                            daemon::make_socket_backend(state)),
                                        asio::use_future)
                             .get();
        if (!listening) die(listening.error().display());

        // Load.
        std::mutex mutex;
        std::vector<std::thread> threads;
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                Client client(socket_path);
                std::vector<double> lists;
                std::vector<double> sends;
                long ok = 0;
                long refused = 0;
                const util::Json send_params{{"vendor_id", "fake"},
                                             {"conversation_id", fmt::format("load-{}", c)},
                                             {"prompt", "hello from the load bench"}};
                while (Clock::now() < deadline) {
                    auto t0 = Clock::now();
                    const util::Json reply = client.call("velkor.llm.send", send_params);
                    auto t1 = Clock::now();
                    if (reply.contains("result")) ++ok;
                    else if (reply.contains("error") && reply["error"].value("code", 0) == -32001) ++refused;
                    else die("send failed: " + util::dump(reply));
                    sends.push_back(std::chrono::duration<double>(t1 - t0).count());
                    t0 = Clock::now();
                    const util::Json tracks = client.call("velkor.track.list", util::Json::object());
                    t1 = Clock::now();
                    if (!tracks.contains("result")) die("track list failed: " + util::dump(tracks));
                    lists.push_back(std::chrono::duration<double>(t1 - t0).count());
                }
                std::lock_guard lock(mutex);
                list_latency.insert(list_latency.end(), lists.begin(), lists.end());
                send_latency.insert(send_latency.end(), sends.begin(), sends.end());
                admitted += ok;
                busy += refused;
            });
        }
        for (auto& t : threads) t.join();
        // Let the last turns end before the next phase.
        for (int i = 0; i < 3000 && state->in_flight_count() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        // Checkpoints of one long answer.
        {
            Client client(socket_path);
            g_checkpoints.reset();
            const util::Json reply =
                client.call("velkor.llm.send", util::Json{{"vendor_id", "stream"}, {"conversation_id", "long"}});
            if (!reply.contains("result")) die("long send failed: " + util::dump(reply));
            const std::string turn_id = reply["result"]["turn_id"];
            for (;;) {
                auto status = state->audit().turn_status(turn_id);
                if (status && *status && **status != "streaming") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ratio = static_cast<double>(g_checkpoints.bytes.load()) / static_cast<double>(kAnswerBytes);
            fmt::print("long answer: {} bytes, {} checkpoints writing {} bytes\n", kAnswerBytes,
                       g_checkpoints.writes.load(), g_checkpoints.bytes.load());
        }

        // What a subscriber heard beyond the stored checkpoint while a slow answer streamed.
        {
            auto bus = state->subscribe();
            Client client(socket_path);
            const util::Json reply =
                client.call("velkor.llm.send", util::Json{{"vendor_id", "slow"}, {"conversation_id", "slow"}});
            if (!reply.contains("result")) die("slow send failed: " + util::dump(reply));
            const std::string turn_id = reply["result"]["turn_id"];
            std::uint64_t heard = 0;
            for (;;) {
                auto next = asio::co_spawn(pool, bus.recv(), asio::use_future).get();
                if (!next) continue;  // lagged: the deltas are counted from their offsets
                if (const auto* delta = std::get_if<events::TextDelta>(&next->body()); delta && delta->turn_id == turn_id) {
                    heard = delta->offset + delta->text.size();
                    // The checkpoint while the turn streams; once its end is written (the last
                    // deltas go out after that write), the turn's row, which takes its place.
                    auto saved = state->audit().get_turn_checkpoint(turn_id);
                    std::uint64_t stored = saved && *saved ? (*saved)->partial_text.size() : 0;
                    if (saved && !*saved) {
                        auto row = state->audit().turn_status_and_content(turn_id);
                        if (row && *row && (*row)->first != "streaming") stored = (*row)->second.size();
                    }
                    if (heard > stored) lag = std::max(lag, heard - stored);
                }
                if (const auto* c = std::get_if<events::TurnCompleted>(&next->body()); c && c->turn_id == turn_id) break;
            }
            fmt::print("slow answer: {} bytes heard, at most {} of them beyond the stored checkpoint\n", heard, lag);
        }
        pool.stop();
        pool.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    fmt::print("{} clients for {} s: {} turns admitted, {} sends refused as busy\n", clients, seconds, admitted, busy);
    const std::size_t lists = list_latency.size();
    const std::size_t sends = send_latency.size();
    const double send_p50 = percentile_ms(send_latency, 0.50);
    const double send_p99 = percentile_ms(send_latency, 0.99);
    const double list_p50 = percentile_ms(list_latency, 0.50);
    const double list_p99 = percentile_ms(list_latency, 0.99);
    fmt::print("velkor.llm.send:    {} calls, p50 {:.2f} ms, p99 {:.2f} ms\n", sends, send_p50, send_p99);
    fmt::print("velkor.track.list:  {} calls, p50 {:.2f} ms, p99 {:.2f} ms\n", lists, list_p50, list_p99);
    fmt::print("track_list_p99_ms={:.2f}\n", list_p99);
    fmt::print("checkpoint_bytes_ratio={:.3f}\n", ratio);
    fmt::print("checkpoint_lag_bytes={}\n", lag);
    return 0;
}
