#include "bridge/event_connection.hpp"

#include "bridge/runtime.hpp"
#include "crypto/blake3.hpp"
#include "events/coalescer.hpp"
#include "events/emitter.hpp"
#include "events/harness_event.hpp"
#include "rpc/connector_methods.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/params.hpp"
#include "rpc/server_state.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <set>

namespace velkor::bridge {

namespace {

using namespace std::chrono_literals;
using util::Json;

constexpr std::size_t kLivePage = 200;
constexpr std::size_t kLagPage = 500;
constexpr std::size_t kDeliveredMemory = 4096;
constexpr auto kQuietTick = 400ms;
// Begins the connect answer and the BridgeDown reason when the daemon's start-up failed.
constexpr std::string_view kFailedPrefix = "daemon failed: ";

// Payloads of stored rows already handed over, so that a live copy arriving later is not handed
// over a second time. Each is remembered by its BLAKE3 digest, not its text: an answer's ending
// carries the whole answer, and thousands of them are remembered.
class DeliveredPayloads {
public:
    void add(const std::string& payload) {
        const crypto::Blake3Digest digest = digest_of(payload);
        order_.push_back(digest);
        set_.insert(digest);
        if (order_.size() > kDeliveredMemory) {
            if (auto it = set_.find(order_.front()); it != set_.end()) set_.erase(it);
            order_.pop_front();
        }
    }
    // Forgets one instance of `payload`; false when none is remembered.
    bool take(const std::string& payload) {
        auto it = set_.find(digest_of(payload));
        if (it == set_.end()) return false;
        set_.erase(it);
        return true;
    }

private:
    static crypto::Blake3Digest digest_of(const std::string& payload) {
        return crypto::Blake3Hasher().update(std::string_view(payload)).finalize();
    }

    std::deque<crypto::Blake3Digest> order_;
    std::multiset<crypto::Blake3Digest> set_;
};

struct BridgeConnection {
    // The daemon's state this connection follows; a stop withdraws it.
    std::weak_ptr<rpc::ServerState> state;
    std::deque<std::string> replay_queue;
    events::EventBusReceiver receiver;
    std::int64_t watermark = 0;
    bool down = false;
    // The last store read filled a whole page: more rows may wait after the watermark.
    bool more_stored = false;
    DeliveredPayloads delivered;
};

util::AsyncMutex& connection_mutex() {
    static auto* const mutex = new util::AsyncMutex();
    return *mutex;
}
// Guarded by connection_mutex().
std::optional<BridgeConnection>& connection_slot() {
    static auto* const slot = new std::optional<BridgeConnection>();
    return *slot;
}

std::string bridge_down(std::string reason) {
    return events::serialize_harness_event_json(events::HarnessEvent(events::BridgeDown{std::move(reason)}));
}

// Queues the stored rows after the watermark (at most `limit`) and advances the watermark.
// Returns the payloads read; a failed read reads nothing.
std::vector<std::string> fetch_stored(BridgeConnection& c, std::size_t limit) {
    std::vector<std::string> payloads;
    c.more_stored = false;
    auto state = rpc::global_state();
    if (!state) return payloads;
    auto rows = state->audit().events_after(static_cast<std::uint64_t>(std::max<std::int64_t>(c.watermark, 0)), limit);
    if (!rows) return payloads;
    for (auto& row : *rows) {
        c.replay_queue.push_back(inject_event_seq(row.payload, row.event_seq));
        c.delivered.add(row.payload);
        c.watermark = std::max(c.watermark, row.event_seq);
        payloads.push_back(std::move(row.payload));
    }
    c.more_stored = rows->size() == limit;
    return payloads;
}

// Why the connection's daemon is gone, or nothing while it serves.
std::optional<std::string> down_reason(const BridgeConnection& c) {
    const auto followed = c.state.lock();
    if (!followed || rpc::global_state() != followed) {
        const auto status = daemon::daemon_slot().status();
        if (status.state == daemon::DaemonRunState::Ended && status.failure) return std::string(kFailedPrefix) + *status.failure;
        return std::string("daemon stopped");
    }
    const auto status = daemon::daemon_slot().status();
    if (status.state == daemon::DaemonRunState::Empty) return std::string("daemon stopped");
    return std::nullopt;
}

asio::awaitable<void> install(std::optional<BridgeConnection>* fresh) {
    auto guard = co_await connection_mutex().lock();
    connection_slot() = std::move(*fresh);
}

asio::awaitable<std::string> pull() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto guard = co_await connection_mutex().lock();
        auto& slot = connection_slot();
        if (!slot) co_return bridge_down("not connected");
        BridgeConnection& c = *slot;
        // Rows beyond a full page are fetched as soon as the queue runs dry.
        if (c.replay_queue.empty() && c.more_stored && !c.down) fetch_stored(c, kLagPage);
        if (!c.replay_queue.empty()) {
            std::string text = std::move(c.replay_queue.front());
            c.replay_queue.pop_front();
            co_return text;
        }
        if (c.down) co_return bridge_down("daemon connection closed");
        // Live copies still queued when the daemon stopped are not handed over after the stop.
        if (auto down = down_reason(c)) {
            c.down = true;
            co_return bridge_down(std::move(*down));
        }

        asio::steady_timer timer(co_await asio::this_coro::executor, kQuietTick);
        auto outcome = co_await (c.receiver.recv() || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
            // A quiet tick: a daemon that was stopped (even if started again since: its state
            // is another), or whose task ended with nothing left serving, is reported once, with
            // the failure that ended it.
            if (auto down = down_reason(c)) {
                c.down = true;
                co_return bridge_down(std::move(*down));
            }
            continue;
        }
        auto received = std::move(std::get<0>(outcome));
        if (!received) {
            if (received.error().lagged()) {
                fetch_stored(c, kLagPage);
                continue;
            }
            // The bus closes when its daemon stops: say so rather than only that it closed.
            c.down = true;
            auto down = down_reason(c);
            co_return bridge_down(down ? std::move(*down) : std::string("daemon connection closed"));
        }
        const events::HarnessEvent& event = *received;
        if (!events::is_durable(event.kind()) || !rpc::global_state())
            co_return events::serialize_harness_event_json(event);
        const std::string payload = util::dump(events::harness_event_to_value(event));
        const auto fetched = fetch_stored(c, kLivePage);
        if (fetched.empty()) {
            // Already handed over from the store: drop the live copy.
            if (c.delivered.take(payload)) continue;
            co_return events::serialize_harness_event_json(event);
        }
        bool stored = false;
        for (const auto& p : fetched) stored = stored || p == payload;
        if (!stored && !c.more_stored && !c.delivered.take(payload)) {
            // Never stored (its append failed): still handed over, after the rows.
            c.replay_queue.push_back(events::serialize_harness_event_json(event));
        } else if (stored) {
            c.delivered.take(payload);
        }
    }
}

Json in_process_result(const std::shared_ptr<rpc::ServerState>& state, std::string method) {
    rpc::JsonRpcRequest request{Json("2.0"), std::move(method), Json::object(), Json(0)};
    Json reply = block_on(rpc::dispatch(state, std::move(request)));
    if (reply.is_object() && reply.contains("result")) return reply["result"];
    return nullptr;
}

}  // namespace

std::string inject_event_seq(std::string_view payload, std::int64_t seq) {
    Json value = Json::parse(payload, nullptr, false);
    if (value.is_discarded()) return std::string(payload);
    if (value.is_object()) value["event_seq"] = seq;
    return util::dump(value);
}

std::string bridge_connect(std::uint64_t last_event_seq) {
    auto state = rpc::global_state();
    if (!state) {
        // A start-up that failed says why, so the caller stops waiting for it.
        const auto status = daemon::daemon_slot().status();
        if (status.state == daemon::DaemonRunState::Ended && status.failure) return std::string(kFailedPrefix) + *status.failure;
        return "daemon not started";
    }
    const auto& audit = state->audit();

    std::optional<BridgeConnection> fresh(std::in_place);
    BridgeConnection& c = *fresh;
    c.state = state;
    c.watermark = audit.max_event_seq().value_or(0);

    // Replay every stored event after the caller's watermark, 200 rows at a time.
    std::uint64_t cursor = last_event_seq;
    for (;;) {
        auto rows = audit.events_after(cursor, kLivePage);
        if (!rows) break;
        for (const auto& row : *rows) {
            c.replay_queue.push_back(inject_event_seq(row.payload, row.event_seq));
            c.delivered.add(row.payload);
            // Rows stored while the connect runs are queued here, so the pull does not fetch them again.
            c.watermark = std::max(c.watermark, row.event_seq);
            cursor = static_cast<std::uint64_t>(row.event_seq);
        }
        if (rows->size() < kLivePage) break;
    }
    if (auto open = audit.open_turns()) {
        for (const auto& turn_id : *open) {
            auto checkpoint = audit.get_turn_checkpoint(turn_id);
            if (!checkpoint || !*checkpoint) continue;
            auto& cp = **checkpoint;
            // A checkpoint holds the text as it arrived; what is shown is masked like every event,
            // and a tail that could still become a secret stays hidden as the deltas hide it.
            state->secrets().read([&](std::span<const std::string> secrets) {
                cp.partial_text = events::shown_partial(cp.partial_text, secrets);
                cp.partial_reasoning = events::shown_partial(cp.partial_reasoning, secrets);
            });
            c.replay_queue.push_back(events::serialize_harness_event_json(events::HarnessEvent(
                events::TurnSnapshot{turn_id, cp.partial_text, cp.partial_reasoning, cp.text_offset, cp.reasoning_offset})));
        }
    }
    c.receiver = state->subscribe();
    const std::int64_t watermark = c.watermark;
    block_on(install(&fresh));

    Json snapshot = Json::object();
    Json atlas = Json::object({{"sections", Json::array()}});
    if (auto text = audit.atlas_get(); text && *text) {
        Json parsed = Json::parse(**text, nullptr, false);
        if (!parsed.is_discarded()) atlas = std::move(parsed);
    }
    snapshot["atlas"] = std::move(atlas);
    Json connectors = Json::array();
    if (auto rows = audit.connectors_list())
        for (auto& row : *rows) connectors.push_back(rpc::connector_row_for_display(std::move(row)));
    snapshot["connectors"] = std::move(connectors);
    Json conversation = Json::array();
    if (auto rows = audit.get_conversation_turns("main"))
        for (auto& row : *rows) conversation.push_back(std::move(row));
    snapshot["conversation"] = std::move(conversation);
    snapshot["tracks"] = in_process_result(state, "velkor.track.list");
    snapshot["mixer"] = in_process_result(state, "velkor.mixer.get");
    snapshot["triggers"] = in_process_result(state, "velkor.trigger.list");
    snapshot["event_seq_watermark"] = watermark != 0 ? watermark : audit.max_event_seq().value_or(0);
    return util::dump(snapshot);
}

std::string bridge_next_event() { return block_on(pull()); }

}  // namespace velkor::bridge
