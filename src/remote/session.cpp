#include "remote/session.hpp"

#include "events/harness_event.hpp"
#include "okp/auth.hpp"
#include "okp/frame.hpp"
#include "okp/frame_seal.hpp"
#include "okp/handshake.hpp"
#include "remote/records.hpp"
#include "remote/tcp_taken.hpp"
#include "rpc/dispatcher.hpp"
#include "util/async.hpp"
#include "util/continuation.hpp"
#include "util/log.hpp"
#include "vault/base64.hpp"
#include "vault/pending_pairing.hpp"
#include "vault/secret_service.hpp"
#include "vault/vault.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <limits>

namespace velkor::remote {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Bytes = std::vector<std::uint8_t>;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// The session's own reads and writes: a request that is already waiting, and a reply the kernel
// takes at once, go on on the same thread instead of waking another one of the pool.
constexpr auto use_continued = asio::as_tuple(util::as_continuation(asio::use_awaitable));

// A frame of at least this many bytes for a session that has not shown the key is sealed on the
// pool below.
constexpr std::size_t kSealedAsideBytes = 64 * 1024;

// Two threads for the large frames of the sessions that have not shown the key: a flood of such
// sessions seals there, in turn, and never takes the threads that the local socket, the proven
// sessions and the turns run on. Deliberately never destroyed: a seal may still run while the
// process ends.
asio::any_io_executor unproven_sealing_executor() {
    static asio::thread_pool* const pool = new asio::thread_pool(2);
    return pool->get_executor();
}

void log_info(const std::string& m) { util::log_info(kWebSocketLogTarget, m); }
void log_warn(const std::string& m) { util::log_warn(kWebSocketLogTarget, m); }
void log_error(const std::string& m) { util::log_error(kWebSocketLogTarget, m); }

std::span<const std::uint8_t> message_bytes(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Empties the buffer; the room a large message needed is given back.
void release_message(beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kRetainedReadBufferBytes) buffer.shrink_to_fit();
}

void close_socket(WebSocket& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
}

// Sends one Binary message; a client that does not take it within `limit` loses its connection.
asio::awaitable<bool> send_binary(WebSocket& ws, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
    asio::steady_timer guard(ws.get_executor());
    guard.expires_after(limit);
    guard.async_wait([&ws](boost::system::error_code ec) {
        if (!ec) close_socket(ws);
    });
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    guard.cancel();
    co_return !ec;
}

asio::awaitable<void> send_failure(WebSocket& ws, std::string_view reason, std::chrono::milliseconds limit) {
    const std::string text = okp::auth::create_auth_failure_frame(reason, false);
    co_await send_binary(ws, okp::handshake::as_bytes(text), limit);
}

// The first message, the capsule; stops the handshake's time limit when it is in (or the read
// failed).
asio::awaitable<boost::system::error_code> read_first_message(WebSocket& ws, beast::flat_buffer& buffer,
                                                              asio::steady_timer& deadline) {
    auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
    deadline.cancel();
    co_return ec;
}

// At the handshake's time limit the client is told so while the read is still pending (a
// WebSocket takes one write beside its read, and cancelling the read would leave it unusable),
// then the connection is closed, which ends the read.
// A WebSocket Ping before the capsule cancels the wait (`refuse_now` set): it is refused at once.
asio::awaitable<void> refuse_at_time_limit(WebSocket& ws, asio::steady_timer& deadline, bool& timed_out,
                                           const bool& refuse_now, std::chrono::milliseconds send_limit) {
    auto [ec] = co_await deadline.async_wait(use_nothrow);
    if (ec && !refuse_now) co_return;
    timed_out = true;
    co_await send_failure(ws, "Handshake timeout", send_limit);
    close_socket(ws);
}

// The session's state after authentication. Two coroutines share the WebSocket on its strand:
// the reader reads one message at a time and handles it (a request is dispatched before the next
// message is read); the frame loop alone writes, taking the reader's replies and the forwarder's
// events in order. One watchdog timer serves both time limits, so no round trip arms or cancels
// a timer of its own.
class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(WebSocket& ws, std::string client_id, asio::ip::address peer, SessionContext& context,
            okp::SessionKey key, std::optional<events::EventBusReceiver> events)
        : ws_(ws), client_id_(std::move(client_id)), log_id_(vault::escape_client_id(client_id_)), peer_(peer),
          context_(context), key_(std::move(key)), events_(std::move(events)), watchdog_(ws.get_executor()) {
        randombytes_buf(mark_key_.data(), mark_key_.size());
        budget_->limit = context_.settings.max_unproven_queued_bytes;
        budget_->over = [executor = ws_.get_executor(), this, alive = std::weak_ptr<int>(alive_)] {
            asio::post(executor, [this, alive] {
                if (alive.expired() || ended_) return;
                // The forwarder has stopped. A frame that opened since (the event was dropped
                // before it did) still closes the session, after its answer: a session left
                // open would hear no further event.
                no_longer_unproven();
                log_warn(fmt::format("Closing a session that sent no sealed frame: more than {} bytes queued for "
                                     "client: {}",
                                     context_.settings.max_unproven_queued_bytes, log_id_));
                end_with(websocket::close_reason(websocket::close_code::try_again_later,
                                                 std::string(kUnprovenBacklogCloseReason)),
                         proven_ ? CloseOrder::AfterQueued : CloseOrder::BeforeQueued);
            });
        };
        auto [tx, rx] = util::channel<SessionItem>(kOutboundQueueCapacity);
        queue_tx_ = std::move(tx);
        queue_rx_ = std::move(rx);
        auto [room_tx, room_rx] = util::channel<bool>(1);
        room_tx_ = std::move(room_tx);
        room_rx_ = std::move(room_rx);
        auto [turn_tx, turn_rx] = util::channel<bool>(1);
        turn_tx_ = std::move(turn_tx);
        turn_rx_ = std::move(turn_rx);
        const auto shortest = std::min(context_.settings.receive_timeout, context_.settings.send_timeout);
        tick_ = std::max<Clock::duration>(shortest / 8, std::chrono::milliseconds(1));
    }
    ~Session() {
        no_longer_unproven();
        sodium_memzero(mark_key_.data(), mark_key_.size());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        last_activity_ = Clock::now();
        count_as_unproven();
        start_forwarder();
        arm_watchdog();
        // Pings and Pongs are answered inside the WebSocket layer; they keep the session as any
        // message does (a device that only listens sends nothing else).
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) last_activity_ = Clock::now();
        });
        co_await (read_loop() && frame_loop());
        ws_.control_callback();
    }

private:
    // Checks the limits every tick: a write the client has not taken within the send limit, and
    // silence (no message read, nothing queued) for the receive limit while no request is being
    // handled, close the connection; the reader then reports the end. Once the session closes
    // itself (end_with), its close has a deadline of its own, checked on time.
    void arm_watchdog() {
        const auto now = Clock::now();
        watchdog_.expires_at(std::min(now + tick_, close_deadline_));
        watchdog_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
            if (ec || alive.expired() || ended_) return;
            const auto now = Clock::now();
            if (writing_ && now - write_started_ >= context_.settings.send_timeout) {
                close_socket(ws_);
                return;
            }
            if (now >= close_deadline_ && !still_taking(now)) {
                // A client that has everything (the close among it) and only did not answer the
                // close is no news; one whose connection still holds bytes for it lost them.
                const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
                if (bytes_not_taken_by_peer(fd).value_or(1) > 0)
                    log_warn(now >= close_cap_
                                 ? fmt::format("Closing the connection of client {}: what was sent to it, its close "
                                               "among it, was not taken within {} ms",
                                               log_id_, context_.settings.send_timeout.count())
                                 : fmt::format("Closing the connection of client {}: it took nothing more of what "
                                               "was sent for {} ms once the session's close was due",
                                               log_id_, context_.settings.close_grace.count()));
                close_socket(ws_);
                return;
            }
            if (!busy_ && !writing_ && now - last_activity_ >= context_.settings.receive_timeout) {
                timed_out_ = true;
                close_socket(ws_);
                return;
            }
            arm_watchdog();
        });
    }

    // Once the session's close is due: whether the client has taken more of what was sent since
    // the last look. Its close follows everything its connection already holds, so a client that
    // keeps reading, however slowly, is given another close grace to reach it (all in all no
    // longer than the send limit from the order); one that takes nothing (its connection stays
    // full) is not.
    bool still_taking(Clock::time_point now) {
        const auto taken = bytes_taken_by_peer(beast::get_lowest_layer(ws_).socket().native_handle());
        if (!taken || *taken <= taken_at_close_look_ || now >= close_cap_) return false;
        taken_at_close_look_ = *taken;
        close_deadline_ = std::min(now + context_.settings.close_grace, close_cap_);
        return true;
    }

    // Counts this session among those that have not shown the key; when the bound pushes it
    // out, the work is handed to the session's own executor.
    void count_as_unproven() {
        if (!context_.unproven) return;
        unproven_ = context_.unproven;
        unproven_entry_ = unproven_->add(client_id_, peer_, [executor = ws_.get_executor(), this,
                                                             alive = std::weak_ptr<int>(alive_)] {
            asio::post(executor, [this, alive] {
                if (alive.expired() || ended_) return;
                unproven_entry_ = 0;
                log_warn("Closing a session that sent no sealed frame, to keep the bound on such sessions, for "
                         "client: " +
                         log_id_);
                end_with(websocket::close_reason(websocket::close_code::policy_error,
                                                 std::string(kPushedOutCloseReason)),
                         CloseOrder::BeforeQueued);
            });
        });
    }
    void no_longer_unproven() {
        if (unproven_ && unproven_entry_ != 0) unproven_->remove(unproven_entry_);
        unproven_entry_ = 0;
    }

    // How the session's own close is ordered: after what is already queued, or before it (what is
    // queued is never sent) once the write in progress is over.
    enum class CloseOrder { AfterQueued, BeforeQueued };

    // The session closes itself with `reason`. A client that takes nothing of what is being sent
    // for `close_grace` from the order (or, after what was queued, does not take its close within
    // the send limit) loses the connection without the close; one that keeps taking bytes is
    // waited for, up to the send limit.
    void end_with(websocket::close_reason reason, CloseOrder order) {
        if (ended_ || closing_) return;
        closing_ = true;
        close_reason_ = std::move(reason);
        const bool at_once = order == CloseOrder::BeforeQueued;
        SessionItem close;
        close.kind = SessionItem::Kind::Close;
        if (at_once) {
            local_.push_front(std::move(close));
        } else {
            while (auto queued = queue_rx_.try_recv()) local_.push_back(std::move(*queued));
            local_.push_back(std::move(close));
        }
        if (waiting_) {
            SessionItem wake;
            wake.kind = SessionItem::Kind::Wake;
            (void)queue_tx_.try_send(std::move(wake));  // a full queue wakes the loop anyway
        }
        const auto now = Clock::now();
        close_deadline_ = now + (at_once ? context_.settings.close_grace : context_.settings.send_timeout);
        close_cap_ = now + context_.settings.send_timeout;
        taken_at_close_look_ =
            bytes_taken_by_peer(beast::get_lowest_layer(ws_).socket().native_handle()).value_or(0);
        watchdog_.cancel();
        arm_watchdog();
    }

    // One message before a frame has opened: at most `max_unproven_bytes` are kept. Answers
    // whether the message was longer; it is then read no further.
    asio::awaitable<std::pair<boost::system::error_code, bool>> read_unproven(beast::flat_buffer& buffer) {
        const std::size_t limit = context_.settings.max_unproven_bytes;
        do {
            auto [ec, n] = co_await ws_.async_read_some(buffer, limit + 1 - buffer.size(), use_continued);
            if (ec) co_return std::pair{ec, false};
            if (buffer.size() > limit) co_return std::pair{boost::system::error_code{}, true};
        } while (!ws_.is_message_done());
        co_return std::pair{boost::system::error_code{}, false};
    }

    // A message over the limit for what is not yet proven: a Data frame is answered on its
    // channel, so that the client learns why; the rest of the message stays unread and the
    // session closes after the answer.
    asio::awaitable<void> refuse_oversized(std::span<const std::uint8_t> start) {
        log_warn(fmt::format("Message of more than {} bytes before a frame opened for client {}: not read further",
                             context_.settings.max_unproven_bytes, log_id_));
        const auto header = okp::framing::FrameHeader::decode(start);
        if (!ws_.got_binary() || !header ||
            header->frame_type != static_cast<std::uint8_t>(okp::framing::FrameType::Data))
            co_return;
        util::Json reply = {{"jsonrpc", "2.0"},
                            {"id", nullptr},
                            {"error",
                             {{"code", -32700},
                              {"message", fmt::format("Parse error: message longer than the limit of {} bytes "
                                                      "for a session's first request; send a smaller request first",
                                                      context_.settings.max_unproven_bytes)}}}};
        SessionItem item;
        item.kind = SessionItem::Kind::Reply;
        item.out = OutboundMsg{util::dump(reply), header->channel_id};
        co_await hand_over(std::move(item));
    }

    asio::awaitable<void> read_loop() {
        util::Sender<SessionItem> tx = queue_tx_;
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            bool oversized = false;
            if (proven_) {
                auto [read_ec, n] = co_await ws_.async_read(buffer, use_continued);
                ec = read_ec;
            } else {
                std::tie(ec, oversized) = co_await read_unproven(buffer);
            }
            if (ended_) co_return;
            if (oversized) {
                co_await refuse_oversized(message_bytes(buffer));
                release_message(buffer);
                end_with(websocket::close_reason(websocket::close_code::too_big, std::string(kOversizedCloseReason)),
                         CloseOrder::AfterQueued);
                co_return;
            }
            if (ec) {
                SessionItem item;
                item.kind = SessionItem::Kind::ReadEnd;
                item.error = ec;
                co_await tx.send(std::move(item));
                co_return;
            }
            last_activity_ = Clock::now();
            if (!ws_.got_binary()) {  // Text messages are ignored
                release_message(buffer);
                continue;
            }
            // A client that sends without reading cannot pile up replies: the next request is
            // handled once the writer has taken the previous reply.
            if (replies_pending_ > 0) {
                reader_waits_ = true;
                auto room = co_await room_rx_.recv();
                if (!room || ended_) co_return;
            }
            busy_ = true;
            // The message is handled where it was read; the buffer is not touched until then.
            co_await handle_frame(message_bytes(buffer));
            release_message(buffer);
            busy_ = false;
            last_activity_ = Clock::now();
            if (ended_) co_return;
        }
    }

    // Hands an item to the frame loop after everything queued so far, without waiting for room
    // in the queue (only the frame loop empties it).
    void deliver(SessionItem item) {
        if (ended_) return;
        ++replies_pending_;
        while (auto queued = queue_rx_.try_recv()) local_.push_back(std::move(*queued));
        local_.push_back(std::move(item));
        if (waiting_) {
            SessionItem wake;
            wake.kind = SessionItem::Kind::Wake;
            (void)queue_tx_.try_send(std::move(wake));  // a full queue wakes the loop anyway
        }
    }

    // Hands one of the reader's items (a reply, a Pong) on. When the writer is idle with nothing
    // queued, the reader writes it itself: a request's answer then costs no hop through the
    // queue. Otherwise it is queued after everything before it.
    asio::awaitable<void> hand_over(SessionItem item) {
        if (ended_) co_return;
        if (waiting_ && !writing_) {
            while (auto queued = queue_rx_.try_recv()) local_.push_back(std::move(*queued));
        }
        if (!waiting_ || writing_ || !local_.empty()) {
            deliver(std::move(item));
            co_return;
        }
        reader_writes_ = true;
        const bool pong = item.kind == SessionItem::Kind::Pong;
        bool sent = false;
        if (pong) sent = co_await send_pong();
        else sent = co_await send_data(item.out);
        reader_writes_ = false;
        if (writer_waits_turn_) {
            writer_waits_turn_ = false;
            (void)turn_tx_.try_send(true);
        }
        // A Data frame that cannot be sent ends the session (the reader then sees the end).
        if (!sent && !pong) close_socket(ws_);
    }

    // The writer has taken one of the reader's items; a reader waiting for room goes on.
    void reply_taken() {
        if (replies_pending_ > 0) --replies_pending_;
        if (reader_waits_ && replies_pending_ == 0) {
            reader_waits_ = false;
            (void)room_tx_.try_send(true);
        }
    }

    asio::awaitable<std::optional<SessionItem>> next_item() {
        if (!local_.empty()) {
            std::optional<SessionItem> queued(std::move(local_.front()));
            local_.pop_front();
            co_return queued;
        }
        waiting_ = true;
        auto item = co_await queue_rx_.recv();
        waiting_ = false;
        co_return item;
    }

    asio::awaitable<void> frame_loop() {
        co_await serve();
        // The end: the queue closes (the forwarder's next attempt fails), the reader stops.
        ended_ = true;
        no_longer_unproven();
        queue_rx_.close();
        close_socket(ws_);
        watchdog_.cancel();
        local_.clear();
        queue_tx_ = {};
        room_tx_ = {};  // a reader waiting for room stops
    }

    asio::awaitable<void> serve() {
        for (;;) {
            std::optional<SessionItem> item = co_await next_item();
            if (!item) co_return;
            last_activity_ = Clock::now();
            // The reader may be writing a reply of its own: its frame goes out first.
            if (reader_writes_) {
                writer_waits_turn_ = true;
                auto turn = co_await turn_rx_.recv();
                if (!turn) co_return;
            }
            bool keep = true;
            switch (item->kind) {
                case SessionItem::Kind::Outbound: {
                    const std::size_t size = item->out.size();
                    keep = co_await send_data(item->out);
                    budget_->held -= size;
                    break;
                }
                case SessionItem::Kind::Reply:
                    keep = co_await send_data(item->out);
                    reply_taken();
                    break;
                case SessionItem::Kind::Pong:
                    keep = co_await send_pong();
                    reply_taken();
                    break;
                case SessionItem::Kind::Wake: break;
                case SessionItem::Kind::Lagged:
                    co_await close_lagged();
                    keep = false;
                    break;
                case SessionItem::Kind::Close:
                    co_await close_with(close_reason_);
                    keep = false;
                    break;
                case SessionItem::Kind::ReadEnd:
                    log_read_end(item->error);
                    keep = false;
                    break;
            }
            if (!keep) co_return;
        }
    }

    asio::awaitable<void> close_lagged() {
        // What is already queued (a response among it) still goes out before the close.
        while (auto queued = queue_rx_.try_recv()) local_.push_back(std::move(*queued));
        for (auto& item : local_) {
            if (item.kind != SessionItem::Kind::Outbound && item.kind != SessionItem::Kind::Reply) continue;
            const bool sent = co_await send_data(item.out);
            if (!sent) co_return;
        }
        local_.clear();
        log_warn("Event stream lagged for client " + log_id_ + "; closing the session");
        co_await close_with(websocket::close_reason(websocket::close_code::try_again_later, std::string(kLaggedCloseReason)));
    }

    asio::awaitable<void> close_with(const websocket::close_reason& reason) {
        writing_ = true;
        write_started_ = Clock::now();
        co_await ws_.async_close(reason, use_nothrow);
        writing_ = false;
    }

    void log_read_end(boost::system::error_code ec) {
        if (timed_out_)
            log_warn("Ping timeout for client " + log_id_);
        else if (ec == websocket::error::closed)
            log_info("Graceful close from client: " + log_id_);
        else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
            log_info("Connection closed by client: " + log_id_);
        else
            log_warn("WebSocket error for client " + log_id_ + ": " + ec.message());
    }

    // One frame as one Binary message under the watchdog's send limit. The header goes out from
    // a buffer of its own, ahead of the payload, so no frame is copied whole to be sent.
    asio::awaitable<bool> write_frame(okp::framing::FrameHeader header, const Bytes& payload) {
        header.payload_len = static_cast<std::uint32_t>(payload.size());
        const auto head = header.encode();
        const std::array<asio::const_buffer, 2> message = {asio::buffer(head), asio::buffer(payload)};
        writing_ = true;
        write_started_ = Clock::now();
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(message, use_continued);
        writing_ = false;
        co_return !ec;
    }

    // Seals and sends `msg`; its text is given back once sealed, so a write the client is slow to
    // take holds only the frame.
    asio::awaitable<bool> send_data(OutboundMsg& msg) {
        if (sequence_tx_ == std::numeric_limits<std::uint64_t>::max()) co_return false;
        if (!msg.payload) co_return true;
        using Sealed = std::expected<Bytes, okp::CryptoError>;
        std::optional<Sealed> sealed;
        if (!proven_ && msg.size() >= kSealedAsideBytes) {
            auto [tx, rx] = util::oneshot<Sealed>();
            asio::post(unproven_sealing_executor(), [key = key_, sequence = sequence_tx_, nonce = own_nonce(sequence_tx_),
                                                     text = std::move(msg.payload), tx = std::move(tx)]() mutable {
                (void)tx.send(okp::seal_payload_with_nonce(key, sequence, nonce, okp::handshake::as_bytes(*text)));
            });
            sealed = co_await rx.recv();
        } else {
            sealed = okp::seal_payload_with_nonce(key_, sequence_tx_, own_nonce(sequence_tx_),
                                                  okp::handshake::as_bytes(*msg.payload));
        }
        msg.payload.reset();
        if (!sealed || !*sealed) co_return true;
        okp::framing::FrameHeader header;
        header.frame_type = static_cast<std::uint8_t>(okp::framing::FrameType::Data);
        header.channel_id = msg.channel_id;
        header.sequence = sequence_tx_++;
        co_return co_await write_frame(header, **sealed);
    }

    asio::awaitable<bool> send_pong() {
        if (sequence_tx_ == std::numeric_limits<std::uint64_t>::max()) co_return false;
        okp::framing::FrameHeader pong;
        pong.frame_type = static_cast<std::uint8_t>(okp::framing::FrameType::Control);
        pong.control_subtype = static_cast<std::uint8_t>(okp::framing::ControlSubType::Pong);
        pong.sequence = sequence_tx_++;
        co_await write_frame(pong, {});
        co_return ws_.is_open();
    }

    // The nonce of a frame this session seals: 16 random bytes, then 8 bytes that mark them (and
    // the sequence) under a key that never leaves the session. Both directions share one key and
    // bind only the sequence, so a frame of ours sent back would open as the client's; the mark
    // tells it apart without changing what either side sends or accepts.
    std::array<std::uint8_t, okp::kFrameNonceLen> own_nonce(std::uint64_t sequence) const {
        std::array<std::uint8_t, okp::kFrameNonceLen> nonce{};
        randombytes_buf(nonce.data(), kNonceRandomBytes);
        mark(nonce, sequence, std::span<std::uint8_t, crypto_shorthash_BYTES>(nonce.data() + kNonceRandomBytes,
                                                                                crypto_shorthash_BYTES));
        return nonce;
    }
    bool is_own_nonce(std::span<const std::uint8_t> nonce, std::uint64_t sequence) const {
        std::array<std::uint8_t, crypto_shorthash_BYTES> expected{};
        mark(nonce, sequence, expected);
        return sodium_memcmp(expected.data(), nonce.data() + kNonceRandomBytes, expected.size()) == 0;
    }
    void mark(std::span<const std::uint8_t> nonce, std::uint64_t sequence,
              std::span<std::uint8_t, crypto_shorthash_BYTES> out) const {
        std::array<std::uint8_t, kNonceRandomBytes + 8> input{};
        std::copy_n(nonce.begin(), kNonceRandomBytes, input.begin());
        for (int i = 0; i < 8; ++i) input[kNonceRandomBytes + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        crypto_shorthash(out.data(), input.data(), input.size(), mark_key_.data());
    }

    asio::awaitable<void> handle_frame(std::span<const std::uint8_t> message) {
        auto frame = okp::framing::OkpFrame::decode_view(message);
        if (!frame) {
            log_warn("Frame decode error: " + frame.error().to_string());
            co_return;
        }
        const auto& h = frame->first;
        const auto payload = frame->second;
        // Frames below the lowest accepted sequence are stale; the last sequence number is never
        // accepted, so the counter cannot wrap and let earlier frames in again.
        if (h.sequence < sequence_rx_ || h.sequence == std::numeric_limits<std::uint64_t>::max()) {
            log_warn("Replay attack or stale sequence detected!");
            co_return;
        }
        if (h.frame_type == static_cast<std::uint8_t>(okp::framing::FrameType::Control)) {
            if (h.control_subtype != static_cast<std::uint8_t>(okp::framing::ControlSubType::Ping)) co_return;
            SessionItem pong;
            pong.kind = SessionItem::Kind::Pong;
            co_await hand_over(std::move(pong));
            co_return;
        }
        if (h.frame_type != static_cast<std::uint8_t>(okp::framing::FrameType::Data)) co_return;
        if (payload.size() < okp::kFrameNonceLen) {
            log_warn("Payload too small to contain AEAD nonce");
            co_return;
        }
        if (h.sequence < sequence_tx_ && is_own_nonce(payload, h.sequence)) {
            log_warn("Refused a frame this server sealed, sent back as the client's");
            co_return;
        }
        auto plaintext = okp::open_payload(key_, h.sequence, payload);
        if (!plaintext) {
            log_warn("Decryption failed: " + okp::to_string(plaintext.error()));
            co_return;
        }
        // Only an opened frame moves the replay guard.
        sequence_rx_ = h.sequence + 1;
        // The client holds the session key: full-size messages, and no longer counted among the
        // sessions that have not shown it.
        if (!proven_) {
            no_longer_unproven();
            budget_->limit = 0;
            if (unproven_) unproven_->proven_at(client_id_, peer_);
        }
        proven_ = true;
        const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
        auto request = read_json_rpc_request(text);
        sodium_memzero(plaintext->data(), plaintext->size());  // it may carry a vendor token
        if (!request) co_return;
        // No further message is read and the receive limit does not run while the request is
        // handled: a long dispatch keeps the session.
        const std::string id_text = std::move(request->id_text);
        util::Json response = co_await context_.dispatch(std::move(*request));
        SessionItem reply;
        reply.kind = SessionItem::Kind::Reply;
        reply.out = OutboundMsg{rpc::reply_text(response, id_text), h.channel_id};
        co_await hand_over(std::move(reply));
    }

    void start_forwarder() {
        if (!events_) return;
        auto receiver = std::move(*events_);
        events_.reset();
        // The forwarder runs beside the session, on a strand of its own.
        asio::any_io_executor executor = ws_.get_executor();
        if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
            executor = strand->get_inner_executor();
        util::spawn(executor, forward_events(std::move(receiver), queue_tx_, budget_, context_.texts));
    }

    WebSocket& ws_;
    std::string client_id_;
    std::string log_id_;
    asio::ip::address peer_;
    SessionContext& context_;
    okp::SessionKey key_;
    std::optional<events::EventBusReceiver> events_;  // handed to the forwarder when the session runs
    Clock::time_point close_deadline_ = Clock::time_point::max();
    Clock::time_point close_cap_ = Clock::time_point::max();  // the latest the close may be given
    std::uint64_t taken_at_close_look_ = 0;  // bytes the client had taken at the last look
    websocket::close_reason close_reason_;
    std::shared_ptr<UnprovenSessions> unproven_;
    std::uint64_t unproven_entry_ = 0;  // 0: not counted (proven, pushed out, or no bound)
    std::shared_ptr<QueueBudget> budget_ = std::make_shared<QueueBudget>();
    static constexpr std::size_t kNonceRandomBytes = okp::kFrameNonceLen - crypto_shorthash_BYTES;
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> mark_key_{};
    asio::steady_timer watchdog_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the watchdog's handler outlives no session
    Clock::duration tick_{};
    Clock::time_point last_activity_{};
    Clock::time_point write_started_{};
    bool writing_ = false;
    bool busy_ = false;
    bool waiting_ = false;
    bool ended_ = false;
    bool timed_out_ = false;
    bool proven_ = false;  // a frame has opened
    bool closing_ = false;  // end_with has queued the session's own close
    std::uint64_t sequence_tx_ = 0;
    std::uint64_t sequence_rx_ = 0;
    util::Sender<SessionItem> queue_tx_;
    util::Receiver<SessionItem> queue_rx_;
    std::size_t replies_pending_ = 0;  // the reader's items not yet written
    bool reader_waits_ = false;
    util::Sender<bool> room_tx_;
    util::Receiver<bool> room_rx_;
    bool reader_writes_ = false;      // the reader is writing a reply itself
    bool writer_waits_turn_ = false;  // the frame loop waits for that write to end
    util::Sender<bool> turn_tx_;
    util::Receiver<bool> turn_rx_;
    std::deque<SessionItem> local_;
};

// The paired key, looked up on the key executor (the lookup blocks); nothing when there is none
// or it takes longer than the limit (the lookup then ends by itself, its answer dropped).
asio::awaitable<std::optional<vault::SecretBytes>> look_up_key(const SessionContext& context,
                                                               const std::string& client_id) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = util::oneshot<std::optional<vault::SecretBytes>>();
    const asio::any_io_executor executor = context.key_executor ? context.key_executor : vault::keyring_executor();
    asio::post(executor, [lookup = context.paired_key, id = client_id, tx = std::move(tx)]() mutable {
        (void)tx.send(lookup(id));
    });
    asio::steady_timer limit(co_await asio::this_coro::executor, context.settings.key_lookup_timeout);
    auto got = co_await (rx.recv() || limit.async_wait(use_nothrow));
    if (got.index() != 0) {
        log_warn("Key lookup took longer than the limit for client_id: " + vault::escape_client_id(client_id));
        co_return std::nullopt;
    }
    auto answer = std::get<0>(std::move(got));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

// Runs at the end of the session whatever way it ends.
struct EndNotice {
    std::function<void()>& f;
    ~EndNotice() {
        if (f) f();
    }
};

}  // namespace

std::uint16_t event_channel(const events::HarnessEvent& event) {
    switch (event.kind()) {
        case events::HarnessEventKind::TextDelta: return 1;
        case events::HarnessEventKind::ReasoningDelta: return 2;
        default: return 3;
    }
}

asio::awaitable<void> forward_events(events::EventBusReceiver receiver, util::Sender<SessionItem> queue,
                                     std::shared_ptr<QueueBudget> budget, std::shared_ptr<EventTexts> texts) {
    for (;;) {
        const std::uint64_t position = receiver.position();
        auto event = co_await receiver.recv_shared();
        if (!event) {
            if (event.error().lagged()) {
                SessionItem lag;
                lag.kind = SessionItem::Kind::Lagged;
                co_await queue.send(std::move(lag));
            }
            co_return;
        }
        SessionItem item;
        item.out.channel_id = event_channel(**event);
        item.out.payload = texts ? texts->text(position, **event)
                                 : std::make_shared<const std::string>(events::serialize_harness_event_json(**event));
        event->reset();  // the text is all the session needs; the bus keeps the event
        if (budget) {
            const std::size_t size = item.out.size();
            const std::size_t limit = budget->limit.load();
            if (budget->held.fetch_add(size) + size > limit && limit != 0) {
                budget->held -= size;
                if (budget->over) budget->over();
                co_return;
            }
        }
        if (!co_await queue.send(std::move(item))) co_return;
    }
}

std::string ws_auth_success_reply(std::uint8_t rtt_bucket, std::span<const std::uint8_t, 12> server_nonce) {
    util::Json j = util::Json::object();
    j["capabilities"] = util::Json::array({"streaming", "rekey"});
    j["rtt_bucket"] = rtt_bucket;
    j["server_nonce"] = vault::base64_encode(std::span<const unsigned char>(server_nonce.data(), server_nonce.size()));
    j["session_id"] = std::string(kSessionId);
    j["status"] = "authenticated";
    j["version"] = 1;
    return util::dump(j);
}

SessionContext session_context(std::shared_ptr<rpc::ServerState> state) {
    SessionContext context;
    context.known_client = [](const std::string& client_id) {
        return vault::pairing_client_id_refusal(client_id).empty() && vault::is_paired_client(client_id);
    };
    context.paired_key = [](const std::string& client_id) -> std::optional<vault::SecretBytes> {
        if (!vault::pairing_client_id_refusal(client_id).empty()) return std::nullopt;
        auto key = vault::get_paired_key(client_id);
        if (!key || !*key) return std::nullopt;
        return std::move(**key);
    };
    std::weak_ptr<rpc::ServerState> weak = state;
    context.dispatch = [state](rpc::JsonRpcRequest request) -> asio::awaitable<util::Json> {
        return rpc::dispatch(state, std::move(request));
    };
    context.subscribe = [weak]() -> events::EventBusReceiver {
        if (auto s = weak.lock()) return s->subscribe();
        return {};
    };
    return context;
}

asio::awaitable<void> handle_ws_connection(WebSocket& ws, std::string client_id, SessionContext context) {
    const EndNotice end{context.on_end};
    const std::string log_id = vault::escape_client_id(client_id);
    const auto& settings = context.settings;
    log_info("WebSocket connection upgraded for client_id: " + log_id);

    const bool known = !context.known_client || context.known_client(client_id);
    // The lookup is awaited in a statement of its own: a co_await inside a conditional
    // expression lets GCC 12 destroy the result's temporary twice.
    std::optional<vault::SecretBytes> paired;
    if (known && context.paired_key) paired = co_await look_up_key(context, client_id);
    if (!paired || paired->size() != 32) {
        log_warn("Rejecting connection: No active pairing for client_id: " + log_id);
        co_await send_failure(ws, "No pairing found", settings.send_timeout);
        close_socket(ws);
        co_return;
    }

    // Until the capsule has been read a message may hold only a capsule-sized text.
    ws.read_message_max(settings.max_capsule_bytes);
    beast::flat_buffer buffer;
    asio::steady_timer deadline(ws.get_executor());
    deadline.expires_after(settings.handshake_timeout);
    bool timed_out = false;
    bool pinged = false;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping || pinged) return;
        pinged = true;
        deadline.cancel();
    });
    {
        using namespace asio::experimental::awaitable_operators;
        const auto read = co_await (read_first_message(ws, buffer, deadline) &&
                                    refuse_at_time_limit(ws, deadline, timed_out, pinged, settings.send_timeout));
        ws.control_callback();
        if (timed_out || read || !ws.got_binary()) {
            log_warn("Auth failed: Timeout or invalid first message from client: " + log_id);
            // A Text message is answered as the time-out is; a failed read has nobody to tell.
            if (!timed_out && !read) co_await send_failure(ws, "Handshake timeout", settings.send_timeout);
            close_socket(ws);
            co_return;
        }
    }
    auto capsule = okp::handshake::read_okp_capsule(message_bytes(buffer));
    release_message(buffer);
    if (!capsule) {
        log_warn("Auth failed: First message is not a valid OkpCapsule: " + capsule.error());
        co_await send_failure(ws, "Invalid capsule format", settings.send_timeout);
        close_socket(ws);
        co_return;
    }
    const auto server_nonce = okp::generate_server_nonce();
    auto key = okp::derive_session_key(std::span<const std::uint8_t>(paired->data(), paired->size()),
                                       capsule->client_nonce, server_nonce);
    paired.reset();
    if (!key) {
        close_socket(ws);
        co_return;
    }
    const std::string reply = ws_auth_success_reply(capsule->network_context.rtt_bucket, server_nonce);
    capsule->payload.clear();
    // Events flow from the reply on: the subscription comes first, so none sent after the client
    // has read the reply is missed.
    std::optional<events::EventBusReceiver> events;
    if (context.subscribe) events.emplace(context.subscribe());
    if (!co_await send_binary(ws, okp::handshake::as_bytes(reply), settings.send_timeout)) {
        log_error("Failed to send auth success: connection lost");
        close_socket(ws);
        co_return;
    }
    log_info("Session successfully authenticated for client: " + log_id);
    // The session keeps messages to `max_unproven_bytes` itself until a frame has opened.
    ws.read_message_max(settings.max_message_bytes);

    boost::system::error_code peer_ec;
    const auto peer = okp::upgrade::peer_ip(beast::get_lowest_layer(ws).socket().remote_endpoint(peer_ec));
    Session session(ws, std::move(client_id), peer, context, std::move(*key), std::move(events));
    co_await session.run();
}

}  // namespace velkor::remote
