// The turn engine's streaming cost. One run, in a temporary folder removed afterwards:
//
// - engine: a vendor streams a 1 MB answer in 64-byte deltas (then Done) through
//   velkor.llm.send; timed from the request until TurnCompleted arrives on the bus;
// - bare: the same deltas pushed straight into a Coalescer (emitting through the same emitter
//   and checkpointing into the same ledger), then flushed.
//
// Both write checkpoints of the whole text so far; the bytes those writes carry are counted with
// an update hook on the ledger's connection and printed. Rounds alternate engine and bare; the
// best time of each is compared. Last line: "turn_stream ratio=<engine/bare>".
//
// Usage: turn_bench [--rounds N]   (default 1: each round writes about 2 GB of checkpoints)

#include "events/coalescer.hpp"
#include "rpc/dispatcher.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 1 << 20;
constexpr std::size_t kDeltaBytes = 64;

// Bytes handed to the stream so far, and the checkpoint bytes counted at each checkpoint write.
std::atomic<std::uint64_t> g_pushed{0};
std::atomic<std::uint64_t> g_checkpoint_bytes{0};
std::atomic<std::uint64_t> g_checkpoints{0};

void on_update(void*, int, const char*, const char* table, sqlite3_int64) {
    if (std::strcmp(table, "turn_checkpoints") != 0) return;
    ++g_checkpoints;
    g_checkpoint_bytes += g_pushed.load();
}

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "turn_bench: {}\n", message);
    std::exit(1);
}

std::string delta_text(std::size_t i) {
    std::string s(kDeltaBytes, 'a');
    for (std::size_t k = 0; k < kDeltaBytes; ++k) s[k] = static_cast<char>('a' + (i + k) % 26);
    return s;
}

class StreamVendor : public vendors::AgentVendor {
public:
    std::string_view id() const override { return "bench"; }
    std::string_view display_name() const override { return "bench"; }
    vendors::CostProfile cost_profile() const override { return {}; }
    vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(vendors::kDeepSeekCapacity);
        vendors::spawn_stream_task(co_await asio::this_coro::executor, produce(std::move(tx)));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override { co_return vendors::HealthStatus{}; }

private:
    static asio::awaitable<void> produce(vendors::EventSender tx) {
        for (std::size_t i = 0; i < kAnswerBytes / kDeltaBytes; ++i) {
            vendors::DispatchEvent e = vendors::DispatchEvent::TextDelta{delta_text(i)};
            if (!co_await tx.send(std::move(e))) co_return;
            g_pushed += kDeltaBytes;
        }
        vendors::DispatchEvent done = vendors::DispatchEvent::Done{"d", 10, 20, std::chrono::system_clock::now()};
        co_await tx.send(std::move(done));
    }
};

double engine_run(asio::thread_pool& pool, const std::shared_ptr<rpc::ServerState>& state, int round) {
    auto bus = state->subscribe();
    g_pushed = 0;
    const auto start = Clock::now();
    rpc::JsonRpcRequest request{"2.0", "velkor.llm.send",
                                {{"vendor_id", "bench"}, {"conversation_id", fmt::format("bench-{}", round)}}, 1};
    const util::Json reply = asio::co_spawn(pool, rpc::dispatch(state, std::move(request)), asio::use_future).get();
    if (!reply.contains("result")) die("send failed: " + util::dump(reply));
    const std::string turn_id = reply["result"]["turn_id"];
    for (;;) {
        auto next = asio::co_spawn(pool, bus.recv(), asio::use_future).get();
        if (!next) continue;  // lagged: the bench only waits for the end
        if (const auto* c = std::get_if<events::TurnCompleted>(&next->body()); c && c->turn_id == turn_id) break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_run(const std::shared_ptr<rpc::ServerState>& state, int round) {
    const std::string turn_id = util::new_uuid_v4();
    const std::string conversation = fmt::format("bare-{}", round);
    if (!state->audit().insert_turn(turn_id, conversation, "assistant", "", "streaming")) die("insert_turn failed");
    g_pushed = 0;
    const auto start = Clock::now();
    events::Coalescer coalescer(turn_id, conversation, state->event_state());
    for (std::size_t i = 0; i < kAnswerBytes / kDeltaBytes; ++i) {
        coalescer.push_text(delta_text(i));
        g_pushed += kDeltaBytes;
    }
    coalescer.flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else die("usage: turn_bench [--rounds N]");
    }
    if (rounds <= 0) die("--rounds must be positive");

    std::string pattern = (std::filesystem::temp_directory_path() / "turn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    double engine_best = 1e100;
    double bare_best = 1e100;
    std::uint64_t engine_bytes = 0;
    std::uint64_t bare_bytes = 0;
    {
        asio::thread_pool pool(2);
        auto connection = util::sqlite::Connection::open((dir / "audit.db").string());
        if (!connection) die("cannot open the ledger: " + connection.error().full());
        sqlite3_update_hook(connection->get(), &on_update, nullptr);
        auto store = audit::AuditManager::with_connection(std::move(*connection));
        if (!store) die("cannot prepare the ledger: " + store.error().full());
        rpc::ServerConfig config(pool.get_executor(), std::move(*store));
        config.vendors["bench"] = std::make_shared<StreamVendor>();
        config.token_cache = std::make_shared<rpc::TokenCache>();
        config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
        config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
        auto state = rpc::ServerState::create(std::move(config));

        for (int round = 0; round < rounds; ++round) {
            g_checkpoint_bytes = 0;
            engine_best = std::min(engine_best, engine_run(pool, state, round));
            engine_bytes = g_checkpoint_bytes.load();
            g_checkpoint_bytes = 0;
            bare_best = std::min(bare_best, bare_run(state, round));
            bare_bytes = g_checkpoint_bytes.load();
        }
        pool.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    fmt::print("answer: {} bytes in {}-byte deltas\n", kAnswerBytes, kDeltaBytes);
    fmt::print("checkpoint bytes written: engine {} ({:.1f} x answer), bare {} ({:.1f} x answer)\n", engine_bytes,
               static_cast<double>(engine_bytes) / kAnswerBytes, bare_bytes,
               static_cast<double>(bare_bytes) / kAnswerBytes);
    fmt::print("engine: {:.3f} s   bare coalescer+emitter: {:.3f} s\n", engine_best, bare_best);
    fmt::print("turn_stream ratio={:.3f}\n", engine_best / bare_best);
    return 0;
}
