#pragma once
// The local socket: "velkor.sock" in the data directory, a Unix-domain stream socket of mode 0600
// that carries newline-delimited JSON-RPC (one request per line in, one reply per line out) and,
// after "velkor.bus.subscribe", the event bus as one JSON object per line.
//
// The transport is written against `SocketBackend` (the dispatcher and the bus), so the daemon
// plugs in the real dispatcher and tests and benchmarks can plug in their own.

#include "events/emitter.hpp"
#include "rpc/params.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace velkor::daemon {

namespace asio = boost::asio;
using util::Json;

// The longest socket path, in bytes, that the set-up accepts.
inline constexpr std::size_t kMaxSocketPathBytes = 103;
// The longest request line, in bytes without its line end, that a connection accepts. A longer
// line is answered with the parse-error reply and the connection is closed, so one client cannot
// make the daemon buffer without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{8} << 20;
// Size of each connection's read buffer.
inline constexpr std::size_t kReadBufferBytes = 8192;
// Connections served at once; one more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 256;
// Memory for unfinished request lines, summed over every connection: a connection's buffer
// counts in full once it grows past its first 16 KiB. A line that would need more is refused
// like an overlong one.
inline constexpr std::size_t kPartialLineBudget = std::size_t{64} << 20;

// What the socket holds right now, shared by the accept loop and its connections.
struct SocketLoad {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> line_bytes{0};  // charged against the partial-line budget
};

struct SocketLimits {
    // Declared so that the type is no aggregate: GCC 12 destroys the members of an aggregate
    // temporary twice when it is an argument of an awaited coroutine call (a default argument
    // included), which freed the load under the running accept loop.
    SocketLimits() = default;

    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_connections = kMaxConnections;
    std::size_t partial_line_budget = kPartialLineBudget;
    // Filled by the socket; given here to watch it (tests).
    std::shared_ptr<SocketLoad> load = std::make_shared<SocketLoad>();
};
// The one method that only this transport serves.
inline constexpr std::string_view kSubscribeMethod = "velkor.bus.subscribe";

inline constexpr std::string_view kLocalSocketLogTarget = "velkor_server::local_socket";

// Why the socket set-up failed.
struct LocalSocketError {
    enum class Kind { DaemonAlreadyRunning, PathTooLong, Io };

    Kind kind = Kind::Io;
    std::filesystem::path path;  // DaemonAlreadyRunning, PathTooLong
    std::uint64_t length = 0;    // PathTooLong: the path's length in bytes
    std::error_code io;          // Io: the operating system's error

    static LocalSocketError already_running(std::filesystem::path path);
    static LocalSocketError too_long(std::filesystem::path path, std::uint64_t length);
    static LocalSocketError io_error(std::error_code error);

    // The display text ("daemon already running at <path>", ...).
    [[nodiscard]] std::string display() const;
    // The debug form: the variant name and its fields.
    [[nodiscard]] std::string debug() const;
};

// One request line, as every transport reads it (rpc::read_request).
using LocalRequest = rpc::JsonRpcRequest;

// {"id":<id>,"jsonrpc":"2.0","result":{"subscribed":true}}
[[nodiscard]] Json subscribe_ack(const Json& id);

// What a connection needs of the daemon.
class SocketBackend {
public:
    virtual ~SocketBackend() = default;
    // The whole JSON-RPC reply to one request. When the client closes its connection while the
    // request waits, the transport cancels it (terminal cancellation) and writes no reply.
    virtual asio::awaitable<Json> dispatch(LocalRequest request) = 0;
    // Whether a method can wait (on the network, say); only those requests are watched for a
    // client that goes away, so the others pay nothing for it.
    [[nodiscard]] virtual bool may_wait(std::string_view method) const {
        (void)method;
        return true;
    }
    // A new receiver on the event bus, seeing the events sent from now on.
    virtual events::EventBusReceiver subscribe() = 0;
};

// Lets the owner of a listener end it: the accept loop stops, every open connection is shut
// down (a subscriber or a waiting client sees its end at once) and the socket file is removed,
// so a client that comes later finds nothing to connect to. Thread-safe; close() may be called
// any number of times, before or after the listener is set up.
class LocalSocketControl {
public:
    void close();
    [[nodiscard]] bool closed() const;

    // For the transport: the accept loop and the socket file of the listener.
    void set_listener(util::AbortHandle accept, std::filesystem::path path);
    // Registers an accepted connection's descriptor; false when the control is closed already
    // (the connection is then shut down at once).
    bool add_connection(int fd);
    // Forgets a connection before its descriptor is closed.
    void remove_connection(int fd);

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::optional<util::AbortHandle> accept_;
    std::filesystem::path path_;
    std::optional<std::pair<dev_t, ino_t>> file_;  // the socket file the listener made
    std::set<int> connections_;
};

// Creates a listening Unix-domain socket bound at `path` whose file is owner-only (0600) from the
// moment it exists, whatever the process's file-creation mask. Returns the descriptor.
[[nodiscard]] std::expected<int, std::error_code> bind_owner_only(const std::filesystem::path& path);

// Sets the socket up at `path`: length check, parent folder, stale-socket probe, bind (the
// socket is 0600 from the moment its file exists), mode 0600, the "Local UDS listener bound at"
// line, then the accept loop as a detached task on `executor`. Returns once the accept loop runs.
// With a `control`, the listener and its connections end when the control is closed.
asio::awaitable<std::expected<void, LocalSocketError>> spawn_local_socket_listener(
    asio::any_io_executor executor, std::filesystem::path path, std::shared_ptr<SocketBackend> backend,
    SocketLimits limits = {}, std::shared_ptr<LocalSocketControl> control = nullptr);

}  // namespace velkor::daemon
