/*
 * Plays the phone's side of the protocol with blocking calls: it pairs over HTTP, upgrades to a
 * WebSocket and exchanges sealed frames there. State passes from step to step: handshake() leaves
 * paired_key_, connect() turns it into session_key_, and sealing and opening frames use that. So
 * pair() or set_paired_key() comes before connect(), and connect() before sealed traffic. HTTP
 * requests each open their own TCP connection, apart from the WebSocket held in ws_. While call()
 * and round_trip() wait for an answer, frames that are not it go to events_.
 */
#include "remote/test_client.hpp"

#include "okp/frame_seal.hpp"
#include "remote/operator_credential.hpp"
#include "okp/handshake.hpp"
#include "util/strict_json.hpp"
#include "vault/base64.hpp"
#include "vault/pairing.hpp"
#include "vault/session_key.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include <thread>

namespace velkor::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TestClient::TestClient(std::uint16_t port, std::string host, std::string source)
    : port_(port), host_(std::move(host)), source_(std::move(source)) {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and many clients can live in one process.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed");
}

// Shared by http() and upgrade(), so the source address and the receive buffer apply to both kinds
// of connection. Errors of the socket calls are left in ec for the caller.
void TestClient::connect_stream(beast::tcp_stream& stream, boost::system::error_code& ec) {
    // make_address() resolves no names and throws on text that is not a numeric address, so host_
    // must be an IP address.
    const tcp::endpoint to(asio::ip::make_address(host_), port_);
    // The socket is opened by hand only when something must be set on it before connecting;
    // otherwise connect() opens it.
    if (!source_.empty() || receive_buffer_ > 0) {
        auto& socket = stream.socket();
        socket.open(to.protocol(), ec);
        // Set before the connection exists, so that the window it offers is small from the start.
        if (!ec && receive_buffer_ > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
        // Port 0 lets the system pick a free local port, so several clients can share one source
        // address.
        if (!ec && !source_.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(source_), 0), ec);
        if (ec) return;
    }
    stream.connect(to, ec);
}

TestClient::~TestClient() { close(); }

// Ends the TCP connection without a WebSocket Close frame, so the daemon sees the stream stop as
// if the client had vanished. ws_ is kept: close_code() and close_reason() stay readable, and
// later sends report the socket's error. Calling it again is harmless, since errors are ignored.
void TestClient::close() {
    if (!ws_) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
}

// A failed connection or an unreadable answer gives status 0 and no body, not an exception. Empty
// content type, origin or authorization leaves that header out, and a content type is sent only
// along with a body.
TestClient::HttpAnswer TestClient::http(const std::string& method, const std::string& target, const std::string& body,
                                        const std::string& content_type, const std::string& origin,
                                        const std::string& authorization) {
    beast::tcp_stream stream(io_);
    boost::system::error_code connect_ec;
    connect_stream(stream, connect_ec);
    if (connect_ec) return {};
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host_ + ":" + std::to_string(port_));
    if (!content_type.empty() && !body.empty()) req.set(http::field::content_type, content_type);
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = body;
    req.keep_alive(false);
    // Sets the length header from the body, so it must come after the body is assigned.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream, req, ec);  // a refused body may be cut short; the answer is read anyway
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Overwrites the error of the write, so a daemon that refuses early is judged by the answer it
    // sent.
    http::read(stream, buffer, res, ec);
    HttpAnswer answer;
    if (ec && ec != http::error::end_of_stream) return answer;
    answer.status = res.result_int();
    answer.body = res.body();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values. "Content-Type" is stored as "content-type"; when a header repeats, the last
        // value stays.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = std::string(field.value());
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return answer;
}

TestClient::HttpAnswer TestClient::generate(const std::string& origin) {
    std::string credential;
    // A credential given to the client wins over the stored one. With neither, the request goes
    // out without an Authorization header and the daemon decides.
    if (credential_) {
        credential = *credential_;
    } else if (auto stored = read_operator_credential(operator_credential_path())) {
        credential.assign(stored->view());
    }
    return http("POST", "/pairing/generate", {}, {}, origin, credential.empty() ? "" : "Bearer " + credential);
}

// Only a failed generate step becomes an error here. A refused handshake is still a value, so
// callers must look at its status as well.
util::Result<TestClient::HttpAnswer> TestClient::pair(const std::string& client_id,
                                                      std::optional<std::string> nonce_override) {
    const auto generated = generate();
    if (generated.status != 200) return util::fail("generate answered " + std::to_string(generated.status));
    return handshake(generated.body, client_id, std::move(nonce_override));
}

util::Result<TestClient::HttpAnswer> TestClient::handshake(const std::string& generated_body,
                                                           const std::string& client_id,
                                                           std::optional<std::string> nonce_override) {
    const auto outer = util::Json::parse(generated_body);
    // qr_payload is a string that itself holds JSON, hence the second parse. Malformed JSON or a
    // missing field throws instead of returning an error.
    const auto qr = util::Json::parse(outer.at("qr_payload").get<std::string>());
    const auto server_pub = vault::base64_decode(qr.at("pubkey").get<std::string>());
    const std::string nonce_text = qr.at("nonce").get<std::string>();
    const auto nonce = vault::base64_decode(nonce_text);
    // The length check must precede the fixed 32-byte span built below, which would otherwise read
    // past a shorter key.
    if (!server_pub || server_pub->size() != 32 || !nonce) return util::fail("bad QR payload");

    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    const auto pub = vault::x25519_public_key(secret);
    auto shared = vault::x25519(secret, std::span<const unsigned char, 32>(server_pub->data(), 32));
    // Wiped before the result is checked, so the failure path does not leave the private key on
    // the stack either.
    sodium_memzero(secret.data(), secret.size());
    if (!shared) return std::unexpected(shared.error());
    // The nonce is the one from the QR payload even when nonce_override is given: the override
    // changes only what is sent.
    auto key = vault::hkdf_sha256(nonce->span(), shared->span(),
                                  std::span(reinterpret_cast<const unsigned char*>(vault::kPairingKeyLabel.data()),
                                            vault::kPairingKeyLabel.size()),
                                  32);
    if (!key) return std::unexpected(key.error());
    // Stored before the daemon has answered, so a refused handshake also replaces the earlier key.
    paired_key_.assign(key->data(), key->data() + key->size());

    util::Json body = util::Json::object();
    body["client_pubkey"] = vault::base64_encode(pub.span());
    body["nonce"] = nonce_override.value_or(nonce_text);
    body["client_id"] = client_id;
    return http("POST", "/pairing/handshake", util::dump(body));
}

util::Status TestClient::upgrade(const std::string& target, const std::string& origin) {
    // Replaces any earlier stream, which drops its connection and its close reason.
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    boost::system::error_code ec;
    connect_stream(beast::get_lowest_layer(*ws_), ec);
    if (ec) return util::fail(ec.message());
    // The decorator runs while the handshake builds its request, so it must be set before that. It
    // holds its own copy of origin.
    if (!origin.empty())
        ws_->set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws_->read_message_max(64ull * 1024 * 1024);
    websocket::response_type response;
    ws_->handshake(response, host_ + ":" + std::to_string(port_), target, ec);
    if (ec) return util::fail("upgrade refused: " + std::to_string(response.result_int()));
    ws_->binary(true);
    // Sequence numbers and the session key belong to one connection, so both start afresh;
    // paired_key_ stays for reconnecting.
    next_sequence_ = 0;
    session_key_.reset();
    return {};
}

// A refusal by the daemon is returned as its reply text, with session_key_ left empty; errors are
// for transport failures and unusable replies. client_id goes into the query as it is, without
// percent-encoding.
util::Result<std::string> TestClient::connect(const std::string& client_id, const std::string& origin) {
    if (auto up = upgrade("/okp/ws?client_id=" + client_id, origin); !up) return std::unexpected(up.error());
    okp::handshake::OkpCapsule capsule;
    capsule.version = 1;
    randombytes_buf(capsule.client_nonce.data(), capsule.client_nonce.size());
    capsule.network_context.rtt_bucket = 2;
    const std::string text = capsule.to_json();
    boost::system::error_code ec;
    ws_->write(asio::buffer(text), ec);
    if (ec) return util::fail(ec.message());
    beast::flat_buffer buffer;
    ws_->read(buffer, ec);
    if (ec) return util::fail(ec.message());
    std::string reply = beast::buffers_to_string(buffer.data());
    // Parsed without exceptions, since a reply that is not JSON is still handed to the caller.
    const auto parsed = util::Json::parse(reply, nullptr, false);
    if (parsed.is_object() && parsed.value("status", "") == "authenticated") {
        const auto server_nonce = vault::base64_decode(parsed.at("server_nonce").get<std::string>());
        if (!server_nonce || server_nonce->size() != 12) return util::fail("bad server nonce");
        // Both sides' nonces enter the derivation, so the same pairing gives a different key on
        // each connection. The 12-byte check above guards the fixed-size span.
        auto key = okp::derive_session_key(paired_key_, capsule.client_nonce,
                                           std::span<const std::uint8_t, 12>(server_nonce->data(), 12));
        if (!key) return util::fail("key derivation failed");
        session_key_ = *key;
    }
    return reply;
}

// The sequence goes both into the sealing and into the header, because the receiver opens the
// payload with the header's number. next_sequence_ is not touched. Without a session key a default
// one is used, and a failed sealing gives an empty payload, so a frame always comes out.
std::vector<std::uint8_t> TestClient::seal_frame(const std::string& plaintext, std::uint16_t channel,
                                                 std::uint64_t sequence) {
    auto sealed = okp::seal_payload(session_key_.value_or(okp::SessionKey{}), sequence,
                                    okp::handshake::as_bytes(plaintext));
    okp::framing::FrameHeader header;
    header.channel_id = channel;
    header.sequence = sequence;
    return okp::framing::OkpFrame::make(header, sealed ? std::move(*sealed) : std::vector<std::uint8_t>{}).encode();
}

util::Status TestClient::send_raw(const std::vector<std::uint8_t>& message) {
    if (!ws_) return util::fail("not connected");
    boost::system::error_code ec;
    ws_->binary(true);
    ws_->write(asio::buffer(message), ec);
    if (ec) return util::fail(ec.message());
    return {};
}

util::Status TestClient::send_sealed(const std::string& plaintext, std::uint16_t channel,
                                     std::optional<std::uint64_t> sequence) {
    const std::uint64_t seq = sequence.value_or(next_sequence_);
    // Only automatic numbers advance the counter: after 0 and 1, sending an explicit 0 as a replay
    // still leaves 2 for the next frame. The counter moves on even when the send fails.
    if (!sequence) ++next_sequence_;
    return send_raw(seal_frame(plaintext, channel, seq));
}

// Control frames are not sealed, so this works before authentication, and it takes nothing from
// next_sequence_.
util::Status TestClient::send_ping(std::uint64_t sequence) {
    okp::framing::FrameHeader header;
    header.frame_type = static_cast<std::uint8_t>(okp::framing::FrameType::Control);
    header.control_subtype = static_cast<std::uint8_t>(okp::framing::ControlSubType::Ping);
    header.sequence = sequence;
    return send_raw(okp::framing::OkpFrame::make(header, {}).encode());
}

util::Status TestClient::send_text(const std::string& text) {
    if (!ws_) return util::fail("not connected");
    boost::system::error_code ec;
    ws_->text(true);
    ws_->write(asio::buffer(text), ec);
    // Restored before the error check, so the stream is back in binary mode on both paths.
    ws_->binary(true);
    if (ec) return util::fail(ec.message());
    return {};
}

util::Status TestClient::announce_binary(std::uint64_t size) {
    if (!ws_) return util::fail("not connected");
    // FIN and Binary; a masked 64-bit length; the masking key.
    std::vector<std::uint8_t> header = {0x82, 0x80 | 127};
    // The length goes out highest byte first: 65536 becomes 00 00 00 00 00 01 00 00. With the 2
    // bytes before it and the 4-byte key after it, the header is 14 bytes.
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(size >> shift));
    header.resize(header.size() + 4);
    randombytes_buf(header.data() + header.size() - 4, 4);
    boost::system::error_code ec;
    // Written to the TCP socket beneath the WebSocket stream, which knows nothing of this frame.
    // The peer counts whatever follows as its payload, so no ordinary message can be sent on this
    // connection afterwards.
    asio::write(beast::get_lowest_layer(*ws_).socket(), asio::buffer(header), ec);
    if (ec) return util::fail(ec.message());
    return {};
}

util::Status TestClient::ws_ping() {
    if (!ws_) return util::fail("not connected");
    boost::system::error_code ec;
    ws_->ping({}, ec);
    if (ec) return util::fail(ec.message());
    return {};
}

util::Result<std::string> TestClient::read_message() {
    if (!ws_) return util::fail("not connected");
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    if (ec) return util::fail(ec.message());
    return beast::buffers_to_string(buffer.data());
}

util::Result<TestClient::Frame> TestClient::read_frame() {
    if (!ws_) return util::fail("not connected");
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    if (ec) return util::fail(ec.message());
    return open_frame(buffer);
}

util::Result<TestClient::Frame> TestClient::read_frame_slowly(std::size_t step, std::chrono::milliseconds pause) {
    if (!ws_) return util::fail("not connected");
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // The test comes last because is_message_done() still speaks of the previous message until
    // something has been read. Each read_some() appends to the buffer, so the frame is decoded
    // once, when whole.
    do {
        ws_->read_some(buffer, step, ec);
        if (ec) return util::fail(ec.message());
        std::this_thread::sleep_for(pause);
    } while (!ws_->is_message_done());
    return open_frame(buffer);
}

// Only Data frames are decrypted; other types come back with their header and an empty plaintext,
// and need no session key.
util::Result<TestClient::Frame> TestClient::open_frame(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    // A flat_buffer keeps its bytes in one contiguous block, so the span can view them without
    // copying.
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto frame = okp::framing::OkpFrame::decode(bytes);
    if (!frame) return util::fail(frame.error().to_string());
    Frame out{frame->header, {}};
    if (frame->header.frame_type == static_cast<std::uint8_t>(okp::framing::FrameType::Data)) {
        if (!session_key_) return util::fail("no session key");
        auto opened = okp::open_payload(*session_key_, frame->header.sequence, frame->payload);
        if (!opened) return util::fail(okp::to_string(opened.error()));
        out.plaintext.assign(opened->begin(), opened->end());
    }
    return out;
}

// Blocks until the matching response arrives or reading fails; there is no time limit of its own.
util::Result<util::Json> TestClient::call(const std::string& method, util::Json params, std::uint16_t channel) {
    const std::uint64_t id = next_id_++;
    util::Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", id}};
    if (auto sent = send_sealed(util::dump(request), channel); !sent) return std::unexpected(sent.error());
    for (;;) {
        auto frame = read_frame();
        if (!frame) return std::unexpected(frame.error());
        if (frame->header.channel_id == channel) {
            auto value = util::Json::parse(frame->plaintext, nullptr, false);
            // Both channel and id must match, so an event or a late response on the same channel
            // is kept in events_ and not taken for the answer. Frames without JSON text parse to a
            // discarded value and fail is_object().
            if (value.is_object() && value.contains("id") && value["id"] == id) return value;
        }
        events_.push_back(std::move(*frame));
    }
}

util::Result<std::string> TestClient::round_trip(const std::string& request, std::uint16_t channel) {
    if (auto sent = send_sealed(request, channel); !sent) return std::unexpected(sent.error());
    for (;;) {
        auto frame = read_frame();
        if (!frame) return std::unexpected(frame.error());
        // The first frame on the channel counts as the answer, whatever it holds, so the channel
        // must carry no events while this waits.
        if (frame->header.channel_id == channel) return std::move(frame->plaintext);
        events_.push_back(std::move(*frame));
    }
}

// The reason is filled in when a read meets the daemon's Close frame, so it is read after a failed
// read. Before the first upgrade the text is empty and the code 0.
std::string TestClient::close_reason() const { return ws_ ? std::string(ws_->reason().reason.c_str()) : std::string{}; }
int TestClient::close_code() const { return ws_ ? static_cast<int>(ws_->reason().code) : 0; }

}  // namespace velkor::remote
