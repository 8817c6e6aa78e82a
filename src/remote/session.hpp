#pragma once
// The remote session behind GET "/okp/ws": the client's capsule authenticates it against its
// paired key, then sealed Data frames carry JSON-RPC requests to the dispatcher and their
// responses back, and bus events reach the client as sealed frames on channels 1 to 3.
//
// Safety rules of the session:
// - proof: a capsule proves nothing (it carries no proof of the key, and its client id travels in
//   clear); the first sealed frame that opens does. A session that has not shown the key lives
//   under the same idle rule as any other, but only so many of them at once (see
//   unproven_sessions.hpp, which also says who gives way): past the bound one is closed with 1008
//   and the reason in `kPushedOutCloseReason`. Nor may such a session hold more than
//   `max_unproven_queued_bytes` of events not yet written to it: past that it is closed with 1013
//   and the reason in `kUnprovenBacklogCloseReason`, before anything else queued for it;
// - sizes: the capsule may hold at most `max_capsule_bytes`, and every message up to the first
//   frame that opens at most `max_unproven_bytes`: a longer one is read no further, a Data frame
//   among them is answered on its channel with a -32700 reply that says so, and the session then
//   closes with 1009; once a frame has opened, `max_message_bytes`; a read buffer that grew for a
//   large message is given back;
// - time: a client that sends no capsule within `handshake_timeout`, or a WebSocket Ping before
//   it, gets the "Handshake timeout" reply and loses the connection; after the reply, a session
//   ends once `receive_timeout` passes with no message from the client (WebSocket Pings and the
//   protocol's Ping count) and nothing queued for it;
// - events: the bus subscription is made just before the success reply, so events flow from
//   authentication on; each event's text is written once for all the sessions (event_texts.hpp),
//   and a large frame for a session that has not shown the key is sealed on two threads of its
//   own, so that a flood of such sessions leaves the shared executor to the local socket, the
//   proven sessions and the turns;
// - replay: the lowest accepted sequence moves only after a frame has opened, and the sequence
//   2^64-1 is refused (no wrap); a frame the session sealed itself, sent back to it, is refused
//   (its nonces carry a mark under a key of the session's own);
// - the session's own responses never wait for room in the queue the forwarder fills;
// - a send that the client does not take within `send_timeout` ends the session; the session's
//   own close ahead of what is queued comes after what the connection holds, and is waited for
//   while the client keeps taking bytes (up to `send_timeout`), not once it took nothing for
//   `close_grace`;
// - a forwarder that falls behind the bus ends the session with WebSocket close code 1013
//   ("events lagged"), so the client knows to reconnect.

#include "events/emitter.hpp"
#include "okp/ws_endpoint.hpp"
#include "rpc/params.hpp"
#include "remote/event_texts.hpp"
#include "remote/unproven_sessions.hpp"
#include "rpc/server_state.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "vault/secret_bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::remote {

namespace asio = boost::asio;
using WebSocket = okp::upgrade::WebSocket;

inline constexpr std::string_view kWebSocketLogTarget = "velkor_server::websocket";
inline constexpr std::size_t kOutboundQueueCapacity = 100;
inline constexpr std::string_view kSessionId = "velkor-session-id";
inline constexpr std::string_view kLaggedCloseReason = "events lagged";
inline constexpr std::string_view kPushedOutCloseReason = "Too many sessions that sent no sealed frame";
inline constexpr std::string_view kOversizedCloseReason = "Message too big before a sealed frame opened";
inline constexpr std::string_view kUnprovenBacklogCloseReason = "Too much queued for a session that sent no sealed frame";

struct OutboundMsg {
    // The plaintext to seal: an event's text, shared by the sessions it is sent to, or a reply.
    std::shared_ptr<const std::string> payload;
    std::uint16_t channel_id = 0;

    OutboundMsg() = default;
    OutboundMsg(std::shared_ptr<const std::string> text, std::uint16_t channel)
        : payload(std::move(text)), channel_id(channel) {}
    OutboundMsg(std::string text, std::uint16_t channel)
        : payload(std::make_shared<const std::string>(std::move(text))), channel_id(channel) {}
    [[nodiscard]] std::size_t size() const noexcept { return payload ? payload->size() : 0; }
};

// One entry of the session's queue: an outbound message (an event), the forwarder's lag report,
// or (from the session's reader) a reply, a Pong to send, a wake-up for the writer or the end of
// the stream; or the session's own close (see Session::end_with).
struct SessionItem {
    enum class Kind { Outbound, Lagged, Reply, Pong, Wake, ReadEnd, Close };
    Kind kind = Kind::Outbound;
    OutboundMsg out;
    boost::system::error_code error;
};

struct SessionSettings {
    // From the upgrade to the capsule.
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds key_lookup_timeout{10000};
    // Silence that ends an authenticated session: no message from the client, nothing queued.
    std::chrono::milliseconds receive_timeout{45000};
    std::chrono::milliseconds send_timeout{30000};
    // The first message (the capsule).
    std::size_t max_capsule_bytes = 64 * 1024;
    // Every message until the client has shown that it holds the session key (a frame opened).
    std::size_t max_unproven_bytes = 1024 * 1024;
    // The event text queued for a session until a frame has opened, the frame being written
    // included (each event's text counts until its frame is written).
    std::size_t max_unproven_queued_bytes = 512 * 1024;
    // How long a session that closes itself ahead of what is queued waits for its client to take
    // anything more of what is being sent before it drops the connection (a client that keeps
    // taking bytes is waited for up to `send_timeout`).
    std::chrono::milliseconds close_grace{1000};
    std::size_t max_message_bytes = 64ull * 1024 * 1024;
};

// A read buffer that grew beyond this for one message is given back after it.
inline constexpr std::size_t kRetainedReadBufferBytes = 64 * 1024;

struct SessionContext {
    // Whether the client id was ever paired, answered without the keyring; an unknown id is
    // refused at once. Not set: every id is looked up.
    std::function<bool(const std::string& client_id)> known_client;
    // The client's paired key; nothing when none is stored or the lookup fails. It may block (the
    // keyring), so it runs on `key_executor`, and the session waits for it at most
    // `key_lookup_timeout`.
    std::function<std::optional<vault::SecretBytes>(const std::string& client_id)> paired_key;
    asio::any_io_executor key_executor;  // the vault's keyring threads when not set
    std::function<asio::awaitable<util::Json>(rpc::JsonRpcRequest)> dispatch;
    std::function<events::EventBusReceiver()> subscribe;
    SessionSettings settings;
    // Shared by every copy of the context: the sessions that have not shown the key yet, and the
    // texts of the events of the one bus that `subscribe` follows.
    std::shared_ptr<UnprovenSessions> unproven = std::make_shared<UnprovenSessions>();
    std::shared_ptr<EventTexts> texts = std::make_shared<EventTexts>();
    // Called when a session ends (tests count sessions with it).
    std::function<void()> on_end;
};

// The context of the daemon: the vault's paired keys, the dispatcher and the bus of `state`.
SessionContext session_context(std::shared_ptr<rpc::ServerState> state);

// The event's channel: 1 TextDelta, 2 ReasoningDelta, 3 every other kind.
std::uint16_t event_channel(const events::HarnessEvent& event);

// The bytes of event text the forwarder has queued for a session that the session has not yet
// written, and the most it may hold (0: no bound). Shared by the two; `over` is set before the
// forwarder starts.
struct QueueBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> limit{0};
    std::function<void()> over;
};

// Queues every bus event for the session until the bus closes or the session's queue closes; a
// lag is reported to the session as a Lagged item, after which the forwarder stops. With a
// `budget`, an event that would take what is held past its limit is dropped, `over` is called and
// the forwarder stops. With `texts`, the event's text is the one shared with the other sessions.
asio::awaitable<void> forward_events(events::EventBusReceiver receiver, util::Sender<SessionItem> queue,
                                     std::shared_ptr<QueueBudget> budget = {},
                                     std::shared_ptr<EventTexts> texts = {});

// {"capabilities":["streaming","rekey"],"rtt_bucket":n,"server_nonce":...,"session_id":...,
//  "status":"authenticated","version":1}
std::string ws_auth_success_reply(std::uint8_t rtt_bucket, std::span<const std::uint8_t, 12> server_nonce);

// Runs the session on an accepted WebSocket until it ends. The WebSocket's executor must be a
// strand (or a single thread): the session reads and writes it from two coroutines.
asio::awaitable<void> handle_ws_connection(WebSocket& ws, std::string client_id, SessionContext context);

}  // namespace velkor::remote
