// A crash keeps what the operator saw: a slow answer is streamed in a child process whose bus
// subscriber writes every delta it hears into a pipe at once; the child is killed at a random
// moment, and the ledger file it leaves must hold all that the subscriber heard but the last 200
// bytes at most (the checkpoint is never further behind).

#include "events/coalescer.hpp"
#include "test_state.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace velkor::rpc {
namespace {

// Streams `piece` every `every` until its receiver goes away.
class SlowVendor : public vendors::AgentVendor {
public:
    SlowVendor(std::string piece, std::chrono::milliseconds every) : piece_(std::move(piece)), every_(every) {}
    [[nodiscard]] std::string_view id() const override { return "slow"; }
    [[nodiscard]] std::string_view display_name() const override { return "slow"; }
    [[nodiscard]] vendors::CostProfile cost_profile() const override { return {}; }
    [[nodiscard]] vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(8);
        vendors::spawn_stream_task(co_await asio::this_coro::executor, produce(std::move(tx), piece_, every_));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override { co_return vendors::HealthStatus{}; }

private:
    static asio::awaitable<void> produce(vendors::EventSender tx, std::string piece, std::chrono::milliseconds every) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            vendors::DispatchEvent delta = vendors::DispatchEvent::TextDelta{piece};
            if (!co_await tx.send(std::move(delta))) co_return;
            timer.expires_after(every);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::string piece_;
    std::chrono::milliseconds every_;
};

// The child: serves one send to the slow vendor and writes what its subscriber hears to `out`.
[[noreturn]] void stream_into(const std::filesystem::path& ledger, int out) {
    asio::thread_pool pool(2);
    ServerConfig config(pool.get_executor(), velkor::testing::open_ledger(ledger));
    config.vendors["slow"] = std::make_shared<SlowVendor>("0123456789abcdefghijklm", std::chrono::milliseconds(10));
    config.token_cache = std::make_shared<TokenCache>();
    config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
    config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
    auto state = ServerState::create(std::move(config));
    auto bus = state->subscribe();
    JsonRpcRequest request{"2.0", "velkor.llm.send", Json{{"vendor_id", "slow"}, {"prompt", "go"}}, 1};
    if (!asio::co_spawn(pool, dispatch(state, std::move(request)), asio::use_future).get().contains("result")) ::_exit(2);
    for (;;) {
        auto event = asio::co_spawn(pool, bus.recv(), asio::use_future).get();
        if (!event) continue;
        if (const auto* delta = std::get_if<events::TextDelta>(&event->body())) {
            if (::write(out, delta->text.data(), delta->text.size()) != static_cast<ssize_t>(delta->text.size()))
                ::_exit(3);
        }
    }
}

TEST(CheckpointCrash, AKilledSlowStreamKeepsAllButTheLast200BytesOfWhatWasHeard) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 4; ++round) {
        velkor::testing::TempDir dir;
        const auto ledger = dir / "audit.db";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            stream_into(ledger, fds[1]);
        }
        ::close(fds[1]);
        // Killed once the subscriber has heard a random amount, from a few bytes to over a second.
        const std::size_t kill_after = 20 + rng() % 2500;
        std::string heard;
        char buffer[4096];
        while (heard.size() < kill_after) {
            const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            heard.append(buffer, static_cast<std::size_t>(n));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << status;
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) heard.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);

        auto store = velkor::testing::open_ledger(ledger);
        const auto open = store.open_turns().value();
        ASSERT_EQ(open.size(), 1u);
        const auto checkpoint = store.get_turn_checkpoint(open[0]).value();
        const std::string saved = checkpoint ? checkpoint->partial_text : std::string();
        SCOPED_TRACE("heard " + std::to_string(heard.size()) + " bytes, saved " + std::to_string(saved.size()));
        // Both are the start of one answer; what was heard beyond the saved text is the loss.
        const std::size_t common = std::min(heard.size(), saved.size());
        EXPECT_EQ(heard.substr(0, common), saved.substr(0, common));
        EXPECT_LE(heard.size() - common, events::Coalescer::kCheckpointBytes);
    }
}

}  // namespace
}  // namespace velkor::rpc
