#pragma once
// A remote client built from the same libraries, driving the whole road synchronously (one
// blocking socket per client): generate and handshake over HTTP (X25519 and HKDF on the client
// side), the WebSocket upgrade with its capsule, sealed JSON-RPC requests and the sealed frames
// the daemon sends back. Used by the tests and the benchmark.

#include "okp/frame.hpp"
#include "okp/session_key.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::remote {

class TestClient {
public:
    struct HttpAnswer {
        int status = 0;
        std::string body;
        std::map<std::string, std::string> headers;  // lower-case names
    };
    struct Frame {
        okp::framing::FrameHeader header;
        std::string plaintext;  // opened payload (Data frames)
    };

    // `source`: the local address to connect from (any 127.0.0.0/8 address reaches this
    // machine); the system's choice when empty.
    explicit TestClient(std::uint16_t port, std::string host = "127.0.0.1", std::string source = {});
    ~TestClient();

    HttpAnswer http(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& content_type = "application/json", const std::string& origin = {},
                    const std::string& authorization = {});

    // POST /pairing/generate with the operator's credential: the one given to
    // set_operator_credential, else the one in operator_credential_path(), as a local program of
    // the operator finds it.
    HttpAnswer generate(const std::string& origin = {});
    void set_operator_credential(std::string credential) { credential_ = std::move(credential); }
    // POST handshake for `client_id` against the payload of a generate answer's body (its nonce,
    // or `nonce_override`); the answer of the handshake.
    util::Result<HttpAnswer> handshake(const std::string& generated_body, const std::string& client_id,
                                       std::optional<std::string> nonce_override = {});
    // generate(), then handshake().
    util::Result<HttpAnswer> pair(const std::string& client_id, std::optional<std::string> nonce_override = {});
    // The key this client derived in its last pair().
    [[nodiscard]] const std::vector<std::uint8_t>& paired_key() const { return paired_key_; }
    void set_paired_key(std::vector<std::uint8_t> key) { paired_key_ = std::move(key); }

    // Upgrades GET /okp/ws?client_id=..., sends the capsule and reads the reply (its text).
    util::Result<std::string> connect(const std::string& client_id, const std::string& origin = {});
    // Only the upgrade (for tests of the first message).
    util::Status upgrade(const std::string& target, const std::string& origin = {});

    // Sends a sealed Data frame with the next (or the given) sequence number.
    util::Status send_sealed(const std::string& plaintext, std::uint16_t channel,
                             std::optional<std::uint64_t> sequence = {});
    util::Status send_raw(const std::vector<std::uint8_t>& message);
    // A sealed frame as bytes without sending it (for replays and forgeries).
    std::vector<std::uint8_t> seal_frame(const std::string& plaintext, std::uint16_t channel, std::uint64_t sequence);
    util::Status send_ping(std::uint64_t sequence);
    // A Text message (no protocol message travels as text).
    util::Status send_text(const std::string& text);
    // The header of one Binary WebSocket frame announcing `size` payload bytes, none of which
    // follow: a peer that refuses the size can answer before any of it is sent.
    util::Status announce_binary(std::uint64_t size);
    // A WebSocket-level Ping (answered by the server's WebSocket layer, not by the protocol).
    util::Status ws_ping();

    // The bytes of the next message as text, unread as a frame (authentication replies).
    util::Result<std::string> read_message();

    // The next frame from the daemon, opened; an error when the connection ends.
    util::Result<Frame> read_frame();
    // The same, read at most `step` bytes at a time with `pause` after each: a client that reads
    // slowly.
    util::Result<Frame> read_frame_slowly(std::size_t step, std::chrono::milliseconds pause);
    // The receive buffer of the connections made from now on (0: the system's), which bounds
    // how much the daemon can send ahead of what this client has read.
    void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }
    // Sends a request and reads frames until its response (frames read meanwhile are kept in
    // `events()`).
    util::Result<util::Json> call(const std::string& method, util::Json params, std::uint16_t channel = 7);
    std::vector<Frame>& events() { return events_; }
    // Sends prepared request text and returns the plaintext of the next frame on `channel`
    // (frames on other channels are kept in `events()`); no JSON is built or parsed.
    util::Result<std::string> round_trip(const std::string& request, std::uint16_t channel);

    // The close reason the daemon gave when the stream ended with a Close frame.
    [[nodiscard]] std::string close_reason() const;
    [[nodiscard]] int close_code() const;
    void close();

private:
    util::Result<Frame> open_frame(const boost::beast::flat_buffer& buffer);
    void connect_stream(boost::beast::tcp_stream& stream, boost::system::error_code& ec);
    boost::asio::io_context io_;
    std::uint16_t port_;
    std::string host_;
    std::string source_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    std::optional<std::string> credential_;
    std::vector<std::uint8_t> paired_key_;
    std::optional<okp::SessionKey> session_key_;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t next_id_ = 1;
    std::vector<Frame> events_;
    int receive_buffer_ = 0;
};

}  // namespace velkor::remote
