#pragma once
// The protocol's WebSocket client: it connects, authenticates with a first-message capsule,
// sends Data frames sealed under the session key, hands received frames (opened when sealed) to
// its caller, keeps the connection alive with a heartbeat and closes it.
//
// A connection runs three background tasks on one strand: a reader (WebSocket -> inbound queue),
// a writer (outbound queue -> WebSocket) and the heartbeat. The caller's operations touch the
// WebSocket only through the queues, except close, which shuts the stream down on the strand
// without waiting for the reader.

#include "okp/frame.hpp"
#include "okp/http_transport.hpp"
#include "okp/session_key.hpp"
#include "okp/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velkor::okp::client {

namespace asio = boost::asio;

enum class WsConnectionState : std::uint8_t { Disconnected = 0, Connected = 1, Authenticated = 2, Closing = 3, Closed = 4, Failed = 5 };

struct ClientOptions {
    std::string url;  // ws://host[:port]/path, used as given
    std::uint64_t server_profile_id = 0;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds auth_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);
    std::uint64_t first_sequence = 0;
    MonoClock clock = system_mono_clock();
};

// The client's two fixed control messages, each sent as a whole message.
transport::Bytes build_ping_frame();   // 0x01 0x02
transport::Bytes build_close_frame();  // 0x01 0x05

// A WebSocket-layer failure as a transport error.
transport::TransportError map_ws_error(boost::system::error_code error);

// The channel number a channel text names: a decimal u16 with at most one leading "+"; 0 otherwise.
std::uint16_t parse_channel(std::optional<std::string_view> channel);

// Whether the heartbeat should ping: strictly more than one interval since the last activity.
bool heartbeat_due(MonoTime last_activity, MonoTime now, std::chrono::nanoseconds interval);

class OkpWebSocketClient final : public transport::OkpTransport {
public:
    OkpWebSocketClient(boost::asio::any_io_executor executor, ClientOptions options);
    ~OkpWebSocketClient() override;
    OkpWebSocketClient(const OkpWebSocketClient&) = delete;
    OkpWebSocketClient& operator=(const OkpWebSocketClient&) = delete;

    void set_profile_key(std::shared_ptr<const http::ProfileKey> key) { profile_key_ = std::move(key); }
    // For callers that agree on the session key another way; a successful authentication whose
    // reply carries a server nonce derives it from the profile key instead.
    void set_session_key(const SessionKey& key) { session_key_ = key; }
    [[nodiscard]] bool has_session_key() const noexcept { return session_key_.has_value(); }
    [[nodiscard]] WsConnectionState state() const;
    [[nodiscard]] std::uint64_t next_sequence() const;

    asio::awaitable<transport::TransportResult<transport::TransportSession>> authenticate() override;
    asio::awaitable<transport::TransportResult<std::optional<transport::Bytes>>> recv() override;
    asio::awaitable<transport::TransportResult<void>> send(std::span<const std::uint8_t> payload,
                                                           std::optional<std::string_view> channel) override;
    asio::awaitable<transport::TransportResult<void>> close(transport::CloseReason reason) override;

    struct Shared;

private:
    asio::awaitable<transport::TransportResult<void>> connect();

    ClientOptions options_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const http::ProfileKey> profile_key_;
    framing::FrameBufferPool buffer_pool_;
    std::optional<transport::TransportSession> session_;
    std::optional<SessionKey> session_key_;
    std::optional<std::uint64_t> last_inbound_sequence_;
    struct Queues;
    std::unique_ptr<Queues> queues_;
};

}  // namespace velkor::okp::client
