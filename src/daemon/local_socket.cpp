#include "daemon/local_socket.hpp"

#include "rpc/reply.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velkor::daemon {

namespace {

using stream_protocol = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

LocalSocketError LocalSocketError::already_running(std::filesystem::path path) {
    LocalSocketError e;
    e.kind = Kind::DaemonAlreadyRunning;
    e.path = std::move(path);
    return e;
}

LocalSocketError LocalSocketError::too_long(std::filesystem::path path, std::uint64_t length) {
    LocalSocketError e;
    e.kind = Kind::PathTooLong;
    e.path = std::move(path);
    e.length = length;
    return e;
}

LocalSocketError LocalSocketError::io_error(std::error_code error) {
    LocalSocketError e;
    e.kind = Kind::Io;
    e.io = error;
    return e;
}

std::string LocalSocketError::display() const {
    switch (kind) {
    case Kind::DaemonAlreadyRunning:
        return "daemon already running at " + util::utf8_lossy(path.native());
    case Kind::PathTooLong:
        return fmt::format(
            "socket path {} is {} bytes \u2014 exceeds the sun_path limit of {}; use a shorter VELKOR_DATA_DIR",
            util::utf8_lossy(path.native()), length, kMaxSocketPathBytes);
    case Kind::Io:
        break;
    }
    return "io error binding local socket: " + io.message();
}

std::string LocalSocketError::debug() const {
    switch (kind) {
    case Kind::DaemonAlreadyRunning:
        return "DaemonAlreadyRunning(" + util::quoted(path) + ")";
    case Kind::PathTooLong:
        return fmt::format("PathTooLong({}, {})", util::quoted(path), length);
    case Kind::Io:
        break;
    }
    return fmt::format("Io(Os {{ code: {}, message: {} }})", io.value(), util::quoted(std::string_view(io.message())));
}

// ---------------------------------------------------------------------------------------------
// Request lines

Json subscribe_ack(const Json& id) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = Json{{"subscribed", true}};
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

// The bytes of one connection not yet handled. Up to kBaseBytes live in an ordinary allocation;
// a longer unfinished line grows the buffer in pages of its own (mapped and unmapped directly, so
// the memory goes back to the system as soon as the line is handled or the connection ends) and
// is charged against the socket's budget for unfinished lines.
class LineBuffer {
public:
    static constexpr std::size_t kBaseBytes = 2 * kReadBufferBytes;

    // `max_line` bounds what the buffer is ever asked to hold: a line and one more read.
    LineBuffer(SocketLoad& load, std::size_t budget, std::size_t max_line)
        : load_(load), budget_(budget), ceiling_(max_line + 1 + kReadBufferBytes) {}
    ~LineBuffer() {
        release();
        if (charged_ > 0) load_.line_bytes.fetch_sub(charged_);
    }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    [[nodiscard]] std::string_view pending() const { return {data_ + start_, end_ - start_}; }
    // Marks the first `n` pending bytes handled.
    void consume(std::size_t n) {
        start_ += n;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Room for at least kReadBufferBytes after the pending bytes; false when the budget refuses.
    bool make_room() {
        if (capacity_ - end_ >= kReadBufferBytes) return true;
        const std::size_t used = end_ - start_;
        if (capacity_ - used >= kReadBufferBytes) {
            std::memmove(data_, data_ + start_, used);
            start_ = 0;
            end_ = used;
            return true;
        }
        return reallocate(std::max(std::min(capacity_ * 2, ceiling_), used + kReadBufferBytes));
    }
    [[nodiscard]] asio::mutable_buffer free_space() { return asio::buffer(data_ + end_, capacity_ - end_); }
    void commit(std::size_t n) { end_ += n; }
    // Gives a grown buffer back once what is pending fits the base size again.
    void shrink() {
        if (capacity_ > kBaseBytes && end_ - start_ <= kBaseBytes) reallocate(kBaseBytes);
    }

private:
    static std::size_t page_rounded(std::size_t n) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (n + page - 1) / page * page;
    }
    static std::size_t charge_of(std::size_t capacity) { return capacity > kBaseBytes ? capacity : 0; }

    bool reallocate(std::size_t wanted) {
        const std::size_t capacity = wanted <= kBaseBytes ? kBaseBytes : page_rounded(wanted);
        const std::size_t charge = charge_of(capacity);
        if (charge > charged_) {
            const std::size_t more = charge - charged_;
            if (load_.line_bytes.fetch_add(more) + more > budget_) {
                load_.line_bytes.fetch_sub(more);
                return false;
            }
        }
        char* data = allocate(capacity);
        if (data == nullptr) {
            if (charge > charged_) load_.line_bytes.fetch_sub(charge - charged_);
            return false;
        }
        const std::size_t used = end_ - start_;
        if (used > 0) std::memcpy(data, data_ + start_, used);
        release();
        data_ = data;
        capacity_ = capacity;
        start_ = 0;
        end_ = used;
        if (charge < charged_) load_.line_bytes.fetch_sub(charged_ - charge);
        charged_ = charge;
        return true;
    }
    static char* allocate(std::size_t capacity) {
        if (capacity <= kBaseBytes) return static_cast<char*>(std::malloc(capacity));
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    // Frees the storage (not the charge: reallocate and the destructor settle that).
    void release() noexcept {
        if (data_ == nullptr) return;
        if (capacity_ <= kBaseBytes) std::free(data_);
        else ::munmap(data_, capacity_);
        data_ = nullptr;
    }

    SocketLoad& load_;
    std::size_t budget_;
    std::size_t ceiling_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t charged_ = 0;  // what this buffer holds of the load's line_bytes
};

// Writes one line; the error when the peer is gone or the write failed.
asio::awaitable<boost::system::error_code> write_line_reporting(stream_protocol::socket& socket, std::string line) {
    line.push_back('\n');
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    (void)written;
    co_return ec;
}

// Writes one line; false when the peer is gone or the write failed.
asio::awaitable<bool> write_line(stream_protocol::socket& socket, std::string line) {
    co_return !co_await write_line_reporting(socket, std::move(line));
}

asio::awaitable<bool> write_json_line(stream_protocol::socket& socket, const Json& value) {
    co_return co_await write_line(socket, util::dump(value));
}

// Whether the peer has closed the connection entirely (not only its sending side).
bool hung_up(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Completes when the peer has closed the connection entirely (a hang-up; a peer that only shut
// its sending side down still reads its replies). The reactor reports a hang-up once, as it
// happens: one that came before the wait began is found by looking again, at the start and once
// a second while the wait lasts.
asio::awaitable<void> peer_gone(stream_protocol::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    using namespace std::chrono_literals;
    asio::steady_timer recheck(co_await asio::this_coro::executor);
    for (;;) {
        if (hung_up(socket.native_handle())) co_return;
        recheck.expires_after(1s);
        auto outcome = co_await (socket.async_wait(stream_protocol::socket::wait_error, use_tuple) ||
                                 recheck.async_wait(use_tuple));
        if (outcome.index() == 0) co_return;
    }
}

// A write error that only says the client has gone (closed its end, or closed it with events
// still unread): its own doing, not worth a line.
bool client_left(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::eof ||
           ec == asio::error::operation_aborted;
}

// Every end of a follower that the server chooses is logged with its reason, so that a client
// that sees its stream end can find out why.
asio::awaitable<void> forward_events(stream_protocol::socket& socket, events::EventBusReceiver& receiver) {
    for (;;) {
        auto event = co_await receiver.recv();
        if (!event) {
            if (event.error().lagged())
                util::log_warn(kLocalSocketLogTarget,
                               fmt::format("UDS follower fell {} events behind the event bus; closing its connection",
                                           event.error().missed));
            else
                util::log_info(kLocalSocketLogTarget, "UDS follower closed: the event bus has closed");
            co_return;
        }
        const auto ec = co_await write_line_reporting(socket, events::serialize_harness_event_json(*event));
        if (ec) {
            if (!client_left(ec)) util::log_warn(kLocalSocketLogTarget, "UDS write error to a follower: " + ec.message());
            co_return;
        }
    }
}

// The subscribed half of a connection: the acknowledgement, then every bus event from then on
// until a write fails, the receiver falls behind or the client hangs up. The receiver is taken
// before the acknowledgement is written: an event sent once the client can read "subscribed"
// must reach it (one sent in between waits in the receiver and follows the acknowledgement). A
// hang-up is noticed at once, not at the next event, so a quiet bus keeps no closed connection
// open.
asio::awaitable<void> serve_subscription(stream_protocol::socket& socket, SocketBackend& backend,
                                         const LocalRequest& request) {
    auto receiver = backend.subscribe();
    if (!co_await write_line(socket, rpc::reply_text(subscribe_ack(request.id), request))) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (forward_events(socket, receiver) || peer_gone(socket));
}

// Outcome of handling one complete line.
enum class LineOutcome { Next, End };

asio::awaitable<LineOutcome> handle_line(stream_protocol::socket& socket, SocketBackend& backend,
                                         std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!util::valid_utf8(line)) {
        util::log_warn(kLocalSocketLogTarget, "UDS read error: stream did not contain valid UTF-8");
        co_return LineOutcome::End;
    }
    if (util::trim_unicode(line).empty()) co_return LineOutcome::Next;
    auto request = rpc::read_request(line);
    if (!request) {
        const Json reply = rpc::parse_error_reply(request.error().message);
        co_return co_await write_json_line(socket, reply) ? LineOutcome::Next : LineOutcome::End;
    }
    if (request->method == kSubscribeMethod) {
        co_await serve_subscription(socket, backend, *request);
        co_return LineOutcome::End;
    }
    const std::string id_text = std::move(request->id_text);
    if (!backend.may_wait(request->method)) {
        const Json reply = co_await backend.dispatch(std::move(*request));
        co_return co_await write_line(socket, rpc::reply_text(reply, id_text)) ? LineOutcome::Next : LineOutcome::End;
    }
    // A client that closes its connection (not one that only ends its sending side) while the
    // request waits stops the request: its network waits and the vendor's work end with it.
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (backend.dispatch(std::move(*request)) || peer_gone(socket));
    if (outcome.index() != 0) co_return LineOutcome::End;
    co_return co_await write_line(socket, rpc::reply_text(std::get<0>(outcome), id_text)) ? LineOutcome::Next
                                                                                          : LineOutcome::End;
}

asio::awaitable<void> serve_connection(stream_protocol::socket& socket, SocketBackend& backend,
                                       const SocketLimits& limits) {
    LineBuffer buffer(*limits.load, limits.partial_line_budget, limits.max_line_bytes);
    std::size_t scanned = 0;  // pending bytes already known to hold no LF
    std::string refusal;
    for (;;) {
        const std::string_view pending = buffer.pending();
        const auto lf = pending.find('\n', scanned);
        if (lf != std::string_view::npos) {
            if (lf > limits.max_line_bytes) {
                refusal = fmt::format("line longer than the limit of {} bytes at line 1 column {}",
                                      limits.max_line_bytes, limits.max_line_bytes + 1);
                break;
            }
            if (co_await handle_line(socket, backend, pending.substr(0, lf)) == LineOutcome::End) co_return;
            buffer.consume(lf + 1);
            scanned = 0;
            continue;
        }
        scanned = pending.size();
        if (scanned > limits.max_line_bytes) {
            refusal = fmt::format("line longer than the limit of {} bytes at line 1 column {}", limits.max_line_bytes,
                                  limits.max_line_bytes + 1);
            break;
        }
        buffer.shrink();
        if (!buffer.make_room()) {
            refusal = fmt::format("line refused: unfinished request lines would hold more than {} bytes "
                                  "at line 1 column {}",
                                  limits.partial_line_budget, scanned + 1);
            break;
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.free_space(), use_tuple);
        buffer.commit(n);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // A last line without LF still counts.
            if (!buffer.pending().empty()) co_await handle_line(socket, backend, buffer.pending());
            co_return;
        }
        if (ec) {
            util::log_warn(kLocalSocketLogTarget, "UDS read error: " + ec.message());
            co_return;
        }
    }
    // The line grew past a limit: answer as an unreadable request and close.
    co_await write_json_line(socket, rpc::parse_error_reply(refusal));
}

// Counts the connection for as long as it lives.
class Counted {
public:
    explicit Counted(std::shared_ptr<SocketLoad> load) : load_(std::move(load)) {}
    ~Counted() { load_->connections.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::shared_ptr<SocketLoad> load_;
};

asio::awaitable<void> handle_connection(stream_protocol::socket socket, std::shared_ptr<SocketBackend> backend,
                                        std::shared_ptr<const SocketLimits> limits,
                                        std::shared_ptr<LocalSocketControl> control) {
    const Counted counted(limits->load);
    co_await serve_connection(socket, *backend, *limits);
    if (control) control->remove_connection(socket.native_handle());
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void log_escape(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        util::log_error(kLocalSocketLogTarget, std::string("Local socket task failed: ") + e.what());
    } catch (...) {
        util::log_error(kLocalSocketLogTarget, "Local socket task failed");
    }
}

// Accepts clients forever. A failing accept (too many open files, say) waits before the next
// try, doubling the pause up to one second, so the loop neither spins nor floods the log. A
// client beyond the connection limit is closed at once; the first of a run of such refusals
// is logged, and the run's count once it is over, so that every refused client is accounted for
// without a line each.
asio::awaitable<void> accept_loop(stream_protocol::acceptor acceptor, std::shared_ptr<SocketBackend> backend,
                                  std::shared_ptr<const SocketLimits> limits,
                                  std::shared_ptr<LocalSocketControl> control) {
    using namespace std::chrono_literals;
    // The listener's executor, not the accept loop's own strand: connections run side by side.
    const auto executor = acceptor.get_executor();
    std::chrono::milliseconds pause = 0ms;
    std::size_t refused = 0;  // in the current run of refusals
    // The run is over when a client is served again or when the loop ends (the socket closed).
    const auto end_refusal_run = [&] {
        if (refused > 1)
            util::log_warn(kLocalSocketLogTarget,
                           fmt::format("UDS connections refused while {} were open: {}", limits->max_connections, refused));
        refused = 0;
    };
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (!acceptor.is_open() || ec == asio::error::operation_aborted || (control && control->closed())) {
                end_refusal_run();
                co_return;
            }
            util::log_warn(kLocalSocketLogTarget, "UDS accept error: " + ec.message());
            pause = std::clamp(pause * 2, 10ms, 1000ms);
            asio::steady_timer timer(executor, pause);
            auto [wait_ec] = co_await timer.async_wait(use_tuple);
            if (wait_ec == asio::error::operation_aborted) {
                end_refusal_run();
                co_return;
            }
            continue;
        }
        pause = 0ms;
        if (limits->load->connections.fetch_add(1) >= limits->max_connections) {
            limits->load->connections.fetch_sub(1);
            if (refused++ == 0)
                util::log_warn(kLocalSocketLogTarget, fmt::format("UDS connection refused: {} connections are open",
                                                                  limits->max_connections));
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        end_refusal_run();
        if (control && !control->add_connection(socket.native_handle())) {  // closed meanwhile
            limits->load->connections.fetch_sub(1);
            co_return;
        }
        // Each connection on a strand of its own: a waiting request and a subscription each run
        // two branches at once (the work and the hang-up watch), and the branch that ends first
        // cancels the other, so their completions and the socket must not run on two threads.
        asio::co_spawn(asio::make_strand(executor), handle_connection(std::move(socket), backend, limits, control),
                       log_escape);
    }
}

std::error_code errno_code(int error) { return {error, std::system_category()}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

std::expected<int, std::error_code> bind_owner_only(const std::filesystem::path& path) {
    const std::string& native = path.native();
    sockaddr_un address{};
    if (native.size() >= sizeof(address.sun_path)) return std::unexpected(errno_code(ENAMETOOLONG));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_code(errno));
    auto fail = [fd]() {
        const int error = errno;
        ::close(fd);
        return std::unexpected(errno_code(error));
    };
    // On Linux a socket's own mode, set before the bind, is the mode its file is created with
    // (less the file-creation mask), so the file is never reachable by others.
    if (::fchmod(fd, 0600) != 0) return fail();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.data(), native.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return fail();
    if (::listen(fd, SOMAXCONN) != 0) return fail();
    return fd;
}

asio::awaitable<std::expected<void, LocalSocketError>> spawn_local_socket_listener(
    asio::any_io_executor executor, std::filesystem::path path, std::shared_ptr<SocketBackend> backend,
    SocketLimits limits, std::shared_ptr<LocalSocketControl> control) {
    const std::string& native = path.native();
    if (native.size() > kMaxSocketPathBytes) co_return std::unexpected(LocalSocketError::too_long(path, native.size()));

    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) co_return std::unexpected(LocalSocketError::io_error(ec));
    }

    struct stat st {};
    if (::stat(native.c_str(), &st) == 0) {
        stream_protocol::socket probe(executor);
        auto [ec] = co_await probe.async_connect(stream_protocol::endpoint(native), use_tuple);
        if (!ec) {
            boost::system::error_code ignored;
            probe.close(ignored);
            co_return std::unexpected(LocalSocketError::already_running(path));
        }
        if (::unlink(native.c_str()) != 0) co_return std::unexpected(LocalSocketError::io_error(errno_code(errno)));
    }

    auto bound = bind_owner_only(path);
    if (!bound) co_return std::unexpected(LocalSocketError::io_error(bound.error()));
    const int fd = *bound;
    if (::chmod(native.c_str(), 0600) != 0) {
        const int error = errno;
        ::close(fd);
        co_return std::unexpected(LocalSocketError::io_error(errno_code(error)));
    }

    stream_protocol::acceptor acceptor(executor);
    boost::system::error_code assign_ec;
    acceptor.assign(stream_protocol(), fd, assign_ec);
    if (assign_ec) {
        ::close(fd);
        co_return std::unexpected(LocalSocketError::io_error(assign_ec));
    }

    util::log_info(kLocalSocketLogTarget, "Local UDS listener bound at " + util::quoted(path));
    if (!limits.load) limits.load = std::make_shared<SocketLoad>();
    auto accept = util::spawn(executor, accept_loop(std::move(acceptor), std::move(backend),
                                                    std::make_shared<const SocketLimits>(std::move(limits)), control));
    if (control) control->set_listener(std::move(accept), path);
    co_return std::expected<void, LocalSocketError>{};
}

// ---------------------------------------------------------------------------------------------
// Control

void LocalSocketControl::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (accept_) accept_->abort();
    // Shutting a descriptor down is safe from any thread; the connection's own task sees the end
    // of its stream and closes it (it forgets it here first, under this lock, so a number
    // reused by then is never touched).
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // Ending the connections is the server's own doing: their clients (followers among them) can
    // tell from the log why their streams ended.
    if (!connections_.empty())
        util::log_info(kLocalSocketLogTarget,
                       fmt::format("Local socket closed: {} open connection(s) ended", connections_.size()));
    connections_.clear();
    struct stat st {};
    if (file_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == file_->first && st.st_ino == file_->second)
        ::unlink(path_.c_str());
}

bool LocalSocketControl::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LocalSocketControl::set_listener(util::AbortHandle accept, std::filesystem::path path) {
    struct stat st {};
    const bool have_file = ::lstat(path.c_str(), &st) == 0;
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    if (have_file) file_.emplace(st.st_dev, st.st_ino);
    if (closed_) {
        // Closed while the set-up ran: end what it made.
        accept.abort();
        if (have_file) ::unlink(path_.c_str());
        return;
    }
    accept_ = std::move(accept);
}

bool LocalSocketControl::add_connection(int fd) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    connections_.insert(fd);
    return true;
}

void LocalSocketControl::remove_connection(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(fd);
}

}  // namespace velkor::daemon
