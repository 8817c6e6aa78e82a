#include "daemon/local_socket.hpp"

#include "rpc/reply.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

namespace {

// How a value is named in a type error.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", util::dump(value));
    case Json::value_t::string:
        return "string " + util::dump(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// " at line L column C" of the last byte of the value (the reader stopped there).
std::string end_position(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    std::size_t line_no = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (line[i] == '\n') {
            ++line_no;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line_no, end - line_start);
}

}  // namespace

std::expected<LocalRequest, std::string> read_local_request(std::string_view line) {
    auto parsed = util::parse_json_strict(line);
    if (!parsed) return std::unexpected(parsed.error().with_position());
    Json& value = *parsed;
    auto failure = [&](const std::string& description) {
        return std::unexpected(description + end_position(line));
    };

    LocalRequest request;
    auto take_text = [&](Json& member, std::string& out) -> std::optional<std::string> {
        if (!member.is_string()) return "invalid type: " + describe(member) + ", expected a string";
        out = std::move(member.get_ref<std::string&>());
        return std::nullopt;
    };

    if (value.is_array()) {
        if (value.size() != 4)
            return failure(fmt::format("invalid length {}, expected struct JsonRpcRequest with 4 elements",
                                       value.size()));
        if (auto error = take_text(value[0], request.jsonrpc)) return failure(*error);
        if (auto error = take_text(value[1], request.method)) return failure(*error);
        request.params = std::move(value[2]);
        request.id = std::move(value[3]);
        return request;
    }
    if (!value.is_object()) return failure("invalid type: " + describe(value) + ", expected struct JsonRpcRequest");

    auto& object = value.get_ref<Json::object_t&>();
    auto jsonrpc = object.find("jsonrpc");
    auto method = object.find("method");
    auto params = object.find("params");
    auto id = object.find("id");
    if (jsonrpc == object.end()) return failure("missing field `jsonrpc`");
    if (method == object.end()) return failure("missing field `method`");
    if (params == object.end()) return failure("missing field `params`");
    if (id == object.end()) return failure("missing field `id`");
    if (auto error = take_text(jsonrpc->second, request.jsonrpc)) return failure(*error);
    if (auto error = take_text(method->second, request.method)) return failure(*error);
    request.params = std::move(params->second);
    request.id = std::move(id->second);
    return request;
}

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

// Writes one line; false when the peer is gone or the write failed.
asio::awaitable<bool> write_line(stream_protocol::socket& socket, std::string line) {
    line.push_back('\n');
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    (void)written;
    co_return !ec;
}

asio::awaitable<bool> write_json_line(stream_protocol::socket& socket, const Json& value) {
    co_return co_await write_line(socket, util::dump(value));
}

// The subscribed half of a connection: the acknowledgement, then every bus event from then on
// until a write fails or the receiver falls behind.
asio::awaitable<void> serve_subscription(stream_protocol::socket& socket, SocketBackend& backend, const Json& id) {
    const Json ack = subscribe_ack(id);
    if (!co_await write_json_line(socket, ack)) co_return;
    auto receiver = backend.subscribe();
    for (;;) {
        auto event = co_await receiver.recv();
        if (!event) co_return;  // lagged past the bus's capacity, or the bus is closed
        if (!co_await write_line(socket, events::serialize_harness_event_json(*event))) co_return;
    }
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
    auto request = read_local_request(line);
    if (!request) {
        const Json reply = rpc::parse_error_reply(request.error());
        co_return co_await write_json_line(socket, reply) ? LineOutcome::Next : LineOutcome::End;
    }
    if (request->method == kSubscribeMethod) {
        const Json id = std::move(request->id);
        co_await serve_subscription(socket, backend, id);
        co_return LineOutcome::End;
    }
    const Json reply = co_await backend.dispatch(std::move(*request));
    co_return co_await write_json_line(socket, reply) ? LineOutcome::Next : LineOutcome::End;
}

asio::awaitable<void> serve_connection(stream_protocol::socket& socket, SocketBackend& backend) {
    std::string buffer;    // bytes read and not yet handled start at `start`
    std::size_t start = 0;
    std::size_t scanned = 0;  // bytes after `start` already known to hold no LF
    for (;;) {
        const auto lf = buffer.find('\n', start + scanned);
        if (lf != std::string::npos) {
            if (lf - start > kMaxLineBytes) break;
            const std::string_view line(buffer.data() + start, lf - start);
            if (co_await handle_line(socket, backend, line) == LineOutcome::End) co_return;
            start = lf + 1;
            scanned = 0;
            continue;
        }
        scanned = buffer.size() - start;
        if (scanned > kMaxLineBytes) break;
        // Keep the unhandled tail at the front before reading more.
        if (start > 0) {
            buffer.erase(0, start);
            start = 0;
        }
        const std::size_t used = buffer.size();
        buffer.resize(used + kReadBufferBytes);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + used, kReadBufferBytes), use_tuple);
        buffer.resize(used + n);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // A last line without LF still counts.
            if (buffer.size() > start) co_await handle_line(socket, backend, std::string_view(buffer).substr(start));
            co_return;
        }
        if (ec) {
            util::log_warn(kLocalSocketLogTarget, "UDS read error: " + ec.message());
            co_return;
        }
    }
    // The line grew past the limit: answer as an unreadable request and close.
    const Json reply =
        rpc::parse_error_reply(fmt::format("line longer than the limit of {} bytes at line 1 column {}", kMaxLineBytes,
                                      kMaxLineBytes + 1));
    co_await write_json_line(socket, reply);
}

asio::awaitable<void> handle_connection(stream_protocol::socket socket, std::shared_ptr<SocketBackend> backend) {
    co_await serve_connection(socket, *backend);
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
// try, doubling the pause up to one second, so the loop neither spins nor floods the log.
asio::awaitable<void> accept_loop(stream_protocol::acceptor acceptor, std::shared_ptr<SocketBackend> backend) {
    using namespace std::chrono_literals;
    // The listener's executor, not the accept loop's own strand: connections run side by side.
    const auto executor = acceptor.get_executor();
    std::chrono::milliseconds pause = 0ms;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (!acceptor.is_open()) co_return;
            util::log_warn(kLocalSocketLogTarget, "UDS accept error: " + ec.message());
            pause = std::clamp(pause * 2, 10ms, 1000ms);
            asio::steady_timer timer(executor, pause);
            auto [wait_ec] = co_await timer.async_wait(use_tuple);
            if (wait_ec == asio::error::operation_aborted) co_return;
            continue;
        }
        pause = 0ms;
        // Straight on the executor, without a strand: the connection's coroutine is its only
        // user and never has two operations in flight, and a strand would cost every completion
        // an extra hand-over between threads.
        asio::co_spawn(executor, handle_connection(std::move(socket), backend), log_escape);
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
    asio::any_io_executor executor, std::filesystem::path path, std::shared_ptr<SocketBackend> backend) {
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
    util::spawn(executor, accept_loop(std::move(acceptor), std::move(backend)));
    co_return std::expected<void, LocalSocketError>{};
}

}  // namespace velkor::daemon
