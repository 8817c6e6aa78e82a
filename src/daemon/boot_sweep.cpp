#include "daemon/boot_sweep.hpp"

#include "util/log.hpp"
#include "util/sqlite.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include <optional>
#include <string>

namespace velkor::daemon {

namespace asio = boost::asio;

void seed_default_connectors(const audit::AuditManager& store) {
    auto rows = store.connectors_list();
    if (!rows) {
        util::log_error(kServerLogTarget,
                        "Failed to read connectors; default rookwell connector not seeded: " + rows.error().message());
        return;
    }
    for (const auto& row : *rows) {
        const auto id = row.find("connector_id");
        if (id != row.end() && id->is_string() && id->get_ref<const std::string&>() == "rookwell") return;
    }
    if (auto written = store.connectors_upsert("rookwell", "Rookwell", "rookwell", rpc::kDefaultRouterBaseUrl); !written)
        util::log_error(kServerLogTarget, "Failed to seed default rookwell connector: " + written.error().message());
}

namespace {

// The sweep's end of one open turn: true once written (or ended by another writer).
bool finish_open_turn(const events::EventState& state, const std::string& turn_id, bool log_failure) {
    // What the turn had streamed up to its last checkpoint; a failed read counts as none.
    audit::TurnCheckpoint checkpoint;
    if (auto read = state.audit.get_turn_checkpoint(turn_id); read && *read) checkpoint = std::move(**read);
    std::optional<std::string_view> reasoning;
    if (!checkpoint.partial_reasoning.empty()) reasoning = checkpoint.partial_reasoning;

    // The row and its TurnAborted are written together: a crash leaves both or neither. A
    // failure is logged here (the first sweep's) or not at all (its retries, whose success is
    // logged): the store's own line at every retry would say the same again.
    util::sqlite::FailuresLoggedByCaller logged_here;
    std::vector<events::HarnessEvent> aborted;
    aborted.emplace_back(events::TurnAborted{turn_id, checkpoint.partial_text, std::string(kSweepReason)});
    auto finished = events::emit_turn_ending(
        state, events::TurnEnding{turn_id, "aborted", checkpoint.partial_text, reasoning, std::nullopt, std::nullopt},
        std::move(aborted));
    if (!finished && log_failure)
        util::log_error(kServerLogTarget, "Failed to finish open turn " + turn_id + ": " + finished.error().full());
    return finished.has_value();
}

}  // namespace

std::vector<std::string> sweep_open_turns(const events::EventState& state) {
    std::vector<std::string> left;
    auto open = state.audit.open_turns();
    if (!open) {
        util::log_error(kServerLogTarget, "Failed to read the open turns: " + open.error().full());
        return left;
    }
    for (const auto& turn_id : *open) {
        if (!finish_open_turn(state, turn_id, true)) left.push_back(turn_id);
    }
    return left;
}

asio::awaitable<void> sweep_again(std::shared_ptr<const events::EventState> state, std::vector<std::string> turns) {
    constexpr std::chrono::milliseconds kFirstPause{250};
    constexpr std::chrono::milliseconds kLongestPause{30'000};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause = kFirstPause;
    while (!turns.empty()) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, kLongestPause);
        std::erase_if(turns, [&](const std::string& turn_id) {
            const bool done = finish_open_turn(*state, turn_id, false);
            if (done) util::log_info(kServerLogTarget, "Finished open turn " + turn_id);
            return done;
        });
    }
}

}  // namespace velkor::daemon
