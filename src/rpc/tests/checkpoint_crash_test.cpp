// A crash keeps what the operator saw: a slow answer is streamed in a child process whose bus
// subscriber writes every delta it hears into a pipe at once; the child is killed at a random
// moment, and the ledger file it leaves must hold all that the subscriber heard but the last 200
// bytes at most (the checkpoint is never further behind). The same holds when the disk is full
// (tests/support/counting_vfs.hpp refuses every write as a full disk does): the stream then stops
// on screen where the checkpoint allows, says why, and goes on once space is back.

#include "events/coalescer.hpp"
#include "support/counting_vfs.hpp"
#include "test_state.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace velkor::rpc {
namespace {

using namespace std::chrono_literals;

// Streams `piece` every `every` until its receiver goes away, counting the bytes it handed over.
class SlowVendor : public vendors::AgentVendor {
public:
    SlowVendor(std::string piece, std::chrono::milliseconds every) : piece_(std::move(piece)), every_(every) {}
    [[nodiscard]] std::size_t bytes_sent() const { return sent_->load(); }
    // Ends the streams: they close without a final event.
    void stop() { *stopped_ = true; }
    [[nodiscard]] std::string_view id() const override { return "slow"; }
    [[nodiscard]] std::string_view display_name() const override { return "slow"; }
    [[nodiscard]] vendors::CostProfile cost_profile() const override { return {}; }
    [[nodiscard]] vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(8);
        vendors::spawn_stream_task(co_await asio::this_coro::executor,
                                   produce(std::move(tx), piece_, every_, sent_, stopped_));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override { co_return vendors::HealthStatus{}; }

private:
    static asio::awaitable<void> produce(vendors::EventSender tx, std::string piece, std::chrono::milliseconds every,
                                         std::shared_ptr<std::atomic<std::size_t>> sent,
                                         std::shared_ptr<std::atomic<bool>> stopped) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!*stopped) {
            vendors::DispatchEvent delta = vendors::DispatchEvent::TextDelta{piece};
            if (!co_await tx.send(std::move(delta))) co_return;
            *sent += piece.size();
            timer.expires_after(every);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::string piece_;
    std::chrono::milliseconds every_;
    std::shared_ptr<std::atomic<std::size_t>> sent_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr std::string_view kPiece = "0123456789abcdefghijklm";
constexpr std::string_view kDiskFull = "database or disk is full";

// The child: serves one send to the slow vendor and writes what its subscriber hears to `out`.
// With `full_after`, the disk is full from the moment the subscriber has heard that many bytes,
// and the reason of each TurnEndDelayed notice it hears goes to `notices`.
[[noreturn]] void stream_into(const std::filesystem::path& ledger, int out, std::optional<std::size_t> full_after = {},
                              int notices = -1) {
    asio::thread_pool pool(2);
    std::string name = ledger.string();
    if (full_after) {
        velkor::testing::register_counting_vfs();
        name = "file:" + name + "?vfs=velkor_count";
    }
    ServerConfig config(pool.get_executor(), velkor::testing::open_ledger(name));
    config.vendors["slow"] = std::make_shared<SlowVendor>(std::string(kPiece), std::chrono::milliseconds(10));
    config.token_cache = std::make_shared<TokenCache>();
    config.vault.load = [](std::string_view) -> util::Result<std::optional<std::string>> { return std::nullopt; };
    config.vault.store = [](std::string_view, std::string_view) -> util::Result<vault::StoredAt> { return vault::StoredAt{}; };
    auto state = ServerState::create(std::move(config));
    auto bus = state->subscribe();
    JsonRpcRequest request{"2.0", "velkor.llm.send", Json{{"vendor_id", "slow"}, {"prompt", "go"}}, 1};
    if (!asio::co_spawn(pool, dispatch(state, std::move(request)), asio::use_future).get().contains("result")) ::_exit(2);
    std::size_t heard = 0;
    for (;;) {
        auto event = asio::co_spawn(pool, bus.recv(), asio::use_future).get();
        if (!event) continue;
        if (const auto* delta = std::get_if<events::TextDelta>(&event->body())) {
            if (::write(out, delta->text.data(), delta->text.size()) != static_cast<ssize_t>(delta->text.size()))
                ::_exit(3);
            heard += delta->text.size();
            if (full_after && heard >= *full_after) velkor::testing::set_disk_full(true);
        } else if (const auto* notice = std::get_if<events::TurnEndDelayed>(&event->body()); notice && notices >= 0) {
            const std::string line = notice->reason + "\n";
            if (::write(notices, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        }
    }
}

// What the ledger left by a killed child holds of its one open turn.
std::string saved_text(const std::filesystem::path& ledger) {
    auto store = velkor::testing::open_ledger(ledger);
    const auto open = store.open_turns().value();
    EXPECT_EQ(open.size(), 1u);
    if (open.size() != 1u) return {};
    const auto checkpoint = store.get_turn_checkpoint(open[0]).value();
    return checkpoint ? checkpoint->partial_text : std::string();
}

// Both are the start of one answer; what was heard beyond the saved text is the loss.
void expect_kept(const std::string& heard, const std::string& saved) {
    SCOPED_TRACE("heard " + std::to_string(heard.size()) + " bytes, saved " + std::to_string(saved.size()));
    const std::size_t common = std::min(heard.size(), saved.size());
    EXPECT_EQ(heard.substr(0, common), saved.substr(0, common));
    EXPECT_LE(heard.size() - common, events::Coalescer::kCheckpointBytes);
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

        expect_kept(heard, saved_text(ledger));
    }
}

// The disk fills up during the answer, then the daemon is killed: the ledger still holds all the
// operator heard but the last 200 bytes, because the stream stopped on screen there and said why.
TEST(CheckpointCrash, AStreamOnAFullDiskKilledKeepsAllButTheLast200BytesOfWhatWasHeard) {
    velkor::testing::TempDir dir;
    const auto ledger = dir / "audit.db";
    int text_pipe[2];
    int notice_pipe[2];
    ASSERT_EQ(::pipe(text_pipe), 0);
    ASSERT_EQ(::pipe(notice_pipe), 0);
    constexpr std::size_t kFullAfter = 150;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(text_pipe[0]);
        ::close(notice_pipe[0]);
        stream_into(ledger, text_pipe[1], kFullAfter, notice_pipe[1]);
    }
    ::close(text_pipe[1]);
    ::close(notice_pipe[1]);
    // Read until the stream has stopped after the notice (nothing more for 300 ms), or until it
    // has run far past what a checkpoint could cover (the stream went on regardless).
    std::string heard;
    std::string notices;
    char buffer[4096];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.size() < kFullAfter + 2000 && std::chrono::steady_clock::now() < limit) {
        pollfd fds[2] = {{text_pipe[0], POLLIN, 0}, {notice_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, notices.empty() ? 1000 : 300);
        if (ready == 0 && !notices.empty()) break;
        if (ready <= 0) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::read(text_pipe[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            heard.append(buffer, static_cast<std::size_t>(n));
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t n = ::read(notice_pipe[0], buffer, sizeof(buffer));
            if (n > 0) notices.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << status;
    for (ssize_t n; (n = ::read(text_pipe[0], buffer, sizeof(buffer))) > 0;) heard.append(buffer, static_cast<std::size_t>(n));
    ::close(text_pipe[0]);
    ::close(notice_pipe[0]);

    EXPECT_NE(notices.find(kDiskFull), std::string::npos) << "notices heard: " << notices;
    expect_kept(heard, saved_text(ledger));
}

// In one process: while the disk is full the operator hears no more than 200 bytes past the
// stored checkpoint and one notice naming the cause, the log has one error line for the stall
// (its only warning or error line, whichever part met the failure), and the checkpoint is tried
// again every 2 s, not at every 200 bytes the vendor sends; once space is back the held text
// comes, the log says so once, the stream goes on, and the turn ends with the whole answer.
TEST(CheckpointCrash, AFullDiskStopsTheStreamAtTheCheckpointAndSpaceBackReleasesIt) {
    util::LogCapture logs;
    velkor::testing::register_counting_vfs();
    velkor::testing::TempDir ledger;
    const std::string name = "file:" + (ledger / "audit.db").string() + "?vfs=velkor_count";
    auto slow = std::make_shared<SlowVendor>(std::string(kPiece), std::chrono::milliseconds(2));
    testing::StateFixture f({}, [&](ServerConfig& c) {
        c.audit = velkor::testing::open_ledger(name);
        c.vendors["slow"] = slow;
    });
    // However the test ends, the stream ends before the fixture does (after the disk is back).
    struct Stop {
        SlowVendor& vendor;
        ~Stop() { vendor.stop(); }
    } stop{*slow};
    const Json sent = f.call("velkor.llm.send", {{"vendor_id", "slow"}, {"prompt", "go"}});
    ASSERT_TRUE(sent.contains("result")) << sent;
    const std::string id = sent["result"]["turn_id"].get<std::string>();

    std::string heard;
    std::vector<std::string> notices;
    auto hear = [&](const events::HarnessEvent& e) {
        if (const auto* d = std::get_if<events::TextDelta>(&e.body())) heard += d->text;
        if (const auto* n = std::get_if<events::TurnEndDelayed>(&e.body())) notices.push_back(n->reason);
    };
    auto saved = [&] {
        const auto checkpoint = f.state->audit().get_turn_checkpoint(id).value();
        return checkpoint ? checkpoint->partial_text : std::string();
    };
    f.events_until([&](const events::HarnessEvent& e) {
        hear(e);
        return heard.size() >= 300;
    });

    struct Full {
        Full() { velkor::testing::set_disk_full(true); }
        ~Full() { velkor::testing::set_disk_full(false); }
    };
    std::optional<Full> full(std::in_place);
    const auto full_since = std::chrono::steady_clock::now();
    f.events_until([&](const events::HarnessEvent& e) {
        hear(e);
        return !notices.empty() || heard.size() > 5000;
    });
    ASSERT_EQ(notices.size(), 1u) << "heard " << heard.size() << " bytes and no notice";
    EXPECT_NE(notices[0].find(kDiskFull), std::string::npos) << notices[0];
    // The vendor goes on, for longer than one retry's wait; what is heard does not.
    const std::size_t at_notice = slow->bytes_sent();
    ASSERT_TRUE(testing::StateFixture::wait_until([&] {
        return slow->bytes_sent() > at_notice + 2000 &&
               std::chrono::steady_clock::now() - full_since > events::Coalescer::kCheckpointInterval + 500ms;
    }));
    for (const auto& e : f.pending_events()) hear(e);
    const std::string kept = saved();
    EXPECT_EQ(heard.substr(0, std::min(heard.size(), kept.size())), kept.substr(0, std::min(heard.size(), kept.size())));
    EXPECT_LE(heard.size(), kept.size() + events::Coalescer::kCheckpointBytes);
    EXPECT_EQ(notices.size(), 1u);

    // Space is back: the held text and what came meanwhile reach the operator.
    full.reset();
    const auto full_for = std::chrono::steady_clock::now() - full_since;
    const std::size_t at_release = slow->bytes_sent();
    f.events_until([&](const events::HarnessEvent& e) {
        hear(e);
        return heard.size() >= at_release;
    });
    EXPECT_EQ(notices.size(), 1u);
    // Every warning and error line of the stall, whoever wrote it (the store's own included):
    // one, with the cause.
    std::vector<util::LogRecord> failures = logs.records();
    std::erase_if(failures, [](const util::LogRecord& r) { return r.level == util::LogLevel::Info; });
    ASSERT_EQ(failures.size(), 1u) << failures.back().target << ": " << failures.back().message;
    EXPECT_EQ(failures[0].level, util::LogLevel::Error);
    EXPECT_EQ(failures[0].message.rfind("Failed to upsert checkpoint: ", 0), 0u) << failures[0].message;
    EXPECT_NE(failures[0].message.find(std::string(kDiskFull) + " (no space left on device)"), std::string::npos)
        << failures[0].message;
    const auto recovered = logs.find(util::LogLevel::Info, "Checkpoint of turn " + id + " stored again after ");
    ASSERT_EQ(recovered.size(), 1u);
    // One attempt when the stall began and one every 2 s after it, whatever the vendor sent.
    const std::string count = recovered[0].message.substr(recovered[0].message.rfind("after ") + 6);
    const int attempts = std::stoi(count);
    EXPECT_GE(attempts, 2) << recovered[0].message;
    EXPECT_LE(attempts, 1 + full_for / events::Coalescer::kCheckpointInterval) << recovered[0].message;
    EXPECT_LE(heard.size(), saved().size() + events::Coalescer::kCheckpointBytes);

    const Json aborted = f.call("velkor.llm.abort", {{"turn_id", id}});
    ASSERT_TRUE(aborted.contains("result")) << aborted;
    std::optional<events::TurnAborted> ending;
    f.events_until([&](const events::HarnessEvent& e) {
        hear(e);
        if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) ending = *a;
        return ending.has_value();
    });
    ASSERT_TRUE(f.wait_idle());
    const auto row = f.state->audit().turn_status_and_content(id).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->first, "aborted");
    EXPECT_EQ(row->second, heard);
    EXPECT_EQ(ending->partial_text, heard);
}

}  // namespace
}  // namespace velkor::rpc
