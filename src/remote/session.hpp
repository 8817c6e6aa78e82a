#pragma once
// The remote session behind GET "/okp/ws": the client's capsule authenticates it against its
// paired key, then sealed Data frames carry JSON-RPC requests to the dispatcher and their
// responses back, and bus events reach the client as sealed frames on channels 1 to 3.
//
// Safety rules of the session:
// - proof: a capsule proves nothing (it carries no proof of the key, and its client id travels in
//   clear); the first sealed frame that opens does. A session that has not shown the key lives
//   under the same idle rule as any other, but only so many of them at once (see
//   unproven_sessions.hpp): past the bound the oldest is closed with 1008 and the reason in
//   `kPushedOutCloseReason`;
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
//   authentication on;
// - replay: the lowest accepted sequence moves only after a frame has opened, and the sequence
//   2^64-1 is refused (no wrap); a frame the session sealed itself, sent back to it, is refused
//   (its nonces carry a mark under a key of the session's own);
// - the session's own responses never wait for room in the queue the forwarder fills;
// - a send that the client does not take within `send_timeout` ends the session;
// - a forwarder that falls behind the bus ends the session with WebSocket close code 1013
//   ("events lagged"), so the client knows to reconnect.

#include "events/emitter.hpp"
#include "okp/ws_endpoint.hpp"
#include "rpc/params.hpp"
#include "remote/unproven_sessions.hpp"
#include "rpc/server_state.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "vault/secret_bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

struct OutboundMsg {
    std::string payload;
    std::uint16_t channel_id = 0;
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
    // Shared by every copy of the context: the sessions that have not shown the key yet.
    std::shared_ptr<UnprovenSessions> unproven = std::make_shared<UnprovenSessions>();
    // Called when a session ends (tests count sessions with it).
    std::function<void()> on_end;
};

// The context of the daemon: the vault's paired keys, the dispatcher and the bus of `state`.
SessionContext session_context(std::shared_ptr<rpc::ServerState> state);

// The event's channel: 1 TextDelta, 2 ReasoningDelta, 3 every other kind.
std::uint16_t event_channel(const events::HarnessEvent& event);

// Queues every bus event for the session until the bus closes or the session's queue closes; a
// lag is reported to the session as a Lagged item, after which the forwarder stops.
asio::awaitable<void> forward_events(events::EventBusReceiver receiver, util::Sender<SessionItem> queue);

// {"capabilities":["streaming","rekey"],"rtt_bucket":n,"server_nonce":...,"session_id":...,
//  "status":"authenticated","version":1}
std::string ws_auth_success_reply(std::uint8_t rtt_bucket, std::span<const std::uint8_t, 12> server_nonce);

// Runs the session on an accepted WebSocket until it ends. The WebSocket's executor must be a
// strand (or a single thread): the session reads and writes it from two coroutines.
asio::awaitable<void> handle_ws_connection(WebSocket& ws, std::string client_id, SessionContext context);

}  // namespace velkor::remote
