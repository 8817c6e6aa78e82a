// The turn engine's streaming cost. One run, in a temporary folder removed afterwards:
//
// - engine: a vendor streams a 1 MB answer in 64-byte deltas (then Done) through
//   velkor.llm.send; timed from the request until TurnCompleted arrives on the bus;
// - bare: the same deltas pushed straight into a Coalescer (emitting through the same emitter),
//   whose checkpoints are written as the engine writes them, one at a time on a writer thread of
//   their own into the same ledger while the pushes go on; then the turn's end is written with
//   its events (the last deltas, TurnCompleted) as the engine writes it. What remains between
//   the two is the engine's own cost: the request, the vendor's channel and the turn task.
//
// The bytes the checkpoints write are counted with a hook on the ledger's connection and printed.
// Each round runs both, side by side (which one goes first alternates from round to round), and
// gives one ratio of the two times; the ratio compared is the median of the rounds' ratios, so
// that a stall of the machine in one round moves one ratio, not the figure. The spread of the
// ratios (their quartiles) is printed with it.
//
// Then what capped answers leave held: twenty turns through the real claude-cli vendor, whose
// stand-in tool writes 50 MB in short lines (each answer cut at the 4 MiB answer bound, an error
// turn), one after the other in one conversation. "capped_rss_growth_mb=" is this process's
// resident memory after the twentieth, less the peak of the first (it should stay at most 100).
//
// Both run under the application's allocator policy (util::return_large_blocks_to_system, as its
// main() sets it), so that the answer's large buffers come and go as they do in the application.
//
// Last line: "turn_stream ratio=<median of the rounds' engine/bare>".
//
// Usage: turn_bench [--rounds N]   (default 61: a round takes a tenth of a second, and 61 of them
// put the median within a few hundredths; one round before them warms the ledger and the
// allocator and is not counted)

#include "../support/checkpoint_bytes.hpp"
#include "events/coalescer.hpp"
#include "rpc/dispatcher.hpp"
#include "vendors/claude_cli.hpp"
#include "util/memory.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 1 << 20;
constexpr std::size_t kDeltaBytes = 64;

// The checkpoint bytes written.
bench::CheckpointBytes g_checkpoints;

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
        }
        vendors::DispatchEvent done = vendors::DispatchEvent::Done{"d", 10, 20, std::chrono::system_clock::now()};
        co_await tx.send(std::move(done));
    }
};

double engine_run(asio::thread_pool& pool, const std::shared_ptr<rpc::ServerState>& state, int round) {
    auto bus = state->subscribe();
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
    asio::thread_pool writer(1);
    std::atomic<int> written{-1};  // the outcome of the write in flight: -1 none yet, 0 failed, 1 stored
    bool in_flight = false;
    const auto start = Clock::now();
    events::Coalescer coalescer(turn_id, conversation, state->event_state());
    coalescer.defer_checkpoints();
    auto look = [&] {
        if (in_flight && written.load() >= 0) {
            coalescer.checkpoint_stored(written.exchange(-1) == 1 ? util::Status{}
                                                                 : util::fail("checkpoint write failed"));
            in_flight = false;
            coalescer.tick();
        }
        if (!in_flight && coalescer.checkpoint_pending()) {
            in_flight = true;
            asio::post(writer, [&, checkpoint = coalescer.take_checkpoint()] {
                written = checkpoint.store(state->audit()) ? 1 : 0;
            });
        }
    };
    for (std::size_t i = 0; i < kAnswerBytes / kDeltaBytes; ++i) {
        coalescer.push_text(delta_text(i));
        look();
    }
    while (in_flight) look();
    std::vector<events::HarnessEvent> ending = coalescer.final_deltas();
    ending.emplace_back(events::TurnCompleted{turn_id, coalescer.full_text(), std::nullopt, 10, 20});
    const events::TurnEnding end{turn_id, "complete", coalescer.full_text(), std::nullopt, audit::TurnUsage{10, 20},
                                 std::nullopt};
    if (auto ended = events::emit_turn_ending(*state->event_state(), end, std::move(ending)); !ended || !*ended)
        die("the bare turn's end was not written");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

// The value at fraction `q` (0 to 1) of sorted `values`, between neighbours where it falls between.
double quantile(const std::vector<double>& sorted, double q) {
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

constexpr int kCappedTurns = 20;
constexpr std::size_t kCappedOutput = 50u << 20;

// This process's resident memory in MB.
double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A stand-in claude that writes kCappedOutput bytes of short text lines.
std::filesystem::path capped_tool(const std::filesystem::path& dir) {
    const auto path = dir / "claude";
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\nyes '{\"text\":\"" << std::string(70, 'x')
                        << "\"}' | head -c " << kCappedOutput << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// One capped turn: sent, then waited for until it has ended.
void capped_turn(asio::thread_pool& pool, const std::shared_ptr<rpc::ServerState>& state) {
    auto bus = state->subscribe();
    rpc::JsonRpcRequest request{"2.0", "velkor.llm.send",
                                {{"vendor_id", "capped"}, {"conversation_id", "capped"}, {"prompt", "write a lot"}}, 1};
    const util::Json reply = asio::co_spawn(pool, rpc::dispatch(state, std::move(request)), asio::use_future).get();
    if (!reply.contains("result")) die("capped send failed: " + util::dump(reply));
    const std::string turn_id = reply["result"]["turn_id"];
    for (;;) {
        auto next = asio::co_spawn(pool, bus.recv(), asio::use_future).get();
        if (!next) continue;
        if (const auto* a = std::get_if<events::TurnAborted>(&next->body()); a && a->turn_id == turn_id) break;
        if (const auto* c = std::get_if<events::TurnCompleted>(&next->body()); c && c->turn_id == turn_id)
            die("a capped answer completed");
    }
}

// Resident memory after kCappedTurns capped turns, less the peak of the first one.
double capped_growth(asio::thread_pool& pool, const std::shared_ptr<rpc::ServerState>& state) {
    std::atomic<double> peak{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const double now = rss_mb();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    capped_turn(pool, state);
    sampling = false;
    sampler.join();
    const double first_peak = peak;
    for (int i = 1; i < kCappedTurns; ++i) capped_turn(pool, state);
    // The last turn's ending (its ledger writes, its vendor's task) has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double after = rss_mb();
    fmt::print("capped turns: {} x {} MB of short lines; first peak {:.1f} MB, after the last {:.1f} MB\n",
               kCappedTurns, kCappedOutput >> 20, first_peak, after);
    return after - first_peak;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::util::return_large_blocks_to_system();
    int rounds = 61;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else die("usage: turn_bench [--rounds N]");
    }
    if (rounds <= 0) die("--rounds must be positive");

    std::string pattern = (std::filesystem::temp_directory_path() / "turn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    std::vector<double> engine_times;
    std::vector<double> bare_times;
    std::vector<double> ratios;
    std::uint64_t engine_bytes = 0;
    std::uint64_t bare_bytes = 0;
    double capped_growth_mb = 0;
    {
        asio::thread_pool pool(2);
        auto connection = util::sqlite::Connection::open((dir / "audit.db").string());
        if (!connection) die("cannot open the ledger: " + connection.error().full());
        g_checkpoints.watch(connection->get());
        auto store = audit::AuditManager::with_connection(std::move(*connection));
        if (!store) die("cannot prepare the ledger: " + store.error().full());
        rpc::ServerConfig config(pool.get_executor(), std::move(*store));
        config.vendors["bench"] = std::make_shared<StreamVendor>();
        config.vendors["capped"] = std::make_shared<vendors::ClaudeCLIVendor>(
            capped_tool(dir), std::vector<std::filesystem::path>{});
        config.token_cache = std::make_shared<rpc::TokenCache>();
        config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
        config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
        auto state = rpc::ServerState::create(std::move(config));

        auto engine = [&](int round) {
            g_checkpoints.reset();
            const double seconds = engine_run(pool, state, round);
            engine_bytes = g_checkpoints.bytes.load();
            return seconds;
        };
        auto bare = [&](int round) {
            g_checkpoints.reset();
            const double seconds = bare_run(state, round);
            bare_bytes = g_checkpoints.bytes.load();
            return seconds;
        };
        // Round 0 warms up; then each round times both, the first of the two alternating.
        for (int round = 0; round <= rounds; ++round) {
            double engine_seconds = 0;
            double bare_seconds = 0;
            if (round % 2 == 0) {
                engine_seconds = engine(round);
                bare_seconds = bare(round);
            } else {
                bare_seconds = bare(round);
                engine_seconds = engine(round);
            }
            if (round == 0) continue;
            engine_times.push_back(engine_seconds);
            bare_times.push_back(bare_seconds);
            ratios.push_back(engine_seconds / bare_seconds);
        }
        capped_growth_mb = capped_growth(pool, state);
        pool.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    fmt::print("answer: {} bytes in {}-byte deltas\n", kAnswerBytes, kDeltaBytes);
    fmt::print("checkpoint bytes written: engine {} ({:.1f} x answer), bare {} ({:.1f} x answer)\n", engine_bytes,
               static_cast<double>(engine_bytes) / kAnswerBytes, bare_bytes,
               static_cast<double>(bare_bytes) / kAnswerBytes);
    std::ranges::sort(engine_times);
    std::ranges::sort(bare_times);
    std::ranges::sort(ratios);
    fmt::print("median of {} rounds: engine {:.3f} s   bare coalescer+emitter {:.3f} s\n", rounds,
               quantile(engine_times, 0.5), quantile(bare_times, 0.5));
    // The ranks between which the median lies with 95% confidence (the binomial order-statistic
    // interval, in its normal approximation).
    const double n = static_cast<double>(ratios.size());
    const double half_width = 1.96 * std::sqrt(n) / 2.0;
    const auto low_rank = static_cast<std::size_t>(std::max(0.0, std::floor(n / 2.0 - half_width)));
    const auto high_rank = std::min(ratios.size() - 1, static_cast<std::size_t>(std::ceil(n / 2.0 + half_width)));
    fmt::print("per-round ratio engine/bare (the ratio below is their median): quartiles {:.3f} {:.3f} {:.3f}, "
               "range {:.3f} to {:.3f}; the median lies in {:.3f} to {:.3f} (95%)\n",
               quantile(ratios, 0.25), quantile(ratios, 0.5), quantile(ratios, 0.75), ratios.front(), ratios.back(),
               ratios[low_rank], ratios[high_rank]);
    fmt::print("capped_rss_growth_mb={:.1f} (at most 100)\n", capped_growth_mb);
    fmt::print("turn_stream ratio={:.3f}\n", quantile(ratios, 0.5));
    return 0;
}
