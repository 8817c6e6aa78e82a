/*
 * Serves scripted HTTP answers over blocking sockets, with one accepting thread and one thread per
 * connection. The accepting thread hands each new socket to its own serving loop, which parses a
 * request, looks up its handler, records the request, then writes the head and the chunks in
 * order. Routes, recorded requests, counters, gates and the stop flag share one mutex, and one
 * condition variable announces their changes to waiting tests and serving threads. Teardown
 * depends on order: raise the stop flag, wake whatever blocks, join the acceptor, then join the
 * serving threads.
 */
#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifndef VELKOR_FAKES_CERT_DIR
#error "VELKOR_FAKES_CERT_DIR must name the folder of the test certificates"
#endif

namespace velkor::test {

namespace {

// Folds ASCII letters only, whatever the locale, and leaves other bytes alone; header names and
// values are compared through it.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips a carriage return from the end only, while spaces and tabs go from both ends. The result
// is a view into the caller's text, so it must be copied before that text changes.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string reason_for(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// Folds both sides before comparing, so "Content-Length" matches a lookup of "content-length".
// When a name is repeated, the earliest in arrival order wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted) return v;
    return std::nullopt;
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.chunks.push_back({std::move(body), {}});
    return r;
}

FakeResponse FakeResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// The pause precedes every piece, the first included: three pieces with a 10 ms pause finish no
// sooner than 30 ms after the head.
FakeResponse FakeResponse::sse(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    FakeResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.framing = BodyFraming::Chunked;
    for (auto& piece : pieces) r.chunks.push_back({std::move(piece), pause});
    return r;
}

// One accepted connection: a socket, its TLS session when any, and a read buffer.
struct FakeHttpServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string inbox;

    // The TLS session goes first because it still refers to the socket. SSL_free leaves a
    // descriptor given through SSL_set_fd open, so the close is needed in both modes.
    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // Reads more bytes; false on end of stream or error.
    bool read_more() {
        // Blocks until at least one byte arrives and appends to the inbox, so a caller loops until
        // what it needs is there.
        char buffer[16384];
        ssize_t n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, buffer, sizeof buffer);
        } else {
            do n = ::recv(fd, buffer, sizeof buffer, 0);
            while (n < 0 && errno == EINTR);
        }
        if (n <= 0) return false;
        inbox.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n;
            if (ssl != nullptr) {
                n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            } else {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // signal. A short send is normal, so the loop drops the bytes taken and sends the
                // rest.
                do n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                while (n < 0 && errno == EINTR);
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one request; false when the peer closed or sent garbage.
    bool read_request(FakeRequest& request) {
        // Bytes after the blank line stay in the inbox: they are the start of the body or of the
        // next request.
        std::size_t head_end;
        while ((head_end = inbox.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) return false;
        std::string_view head(inbox.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?b=1" and the
        // path "/a". A line with fewer than two spaces is refused.
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        request.path = request.target.substr(0, request.target.find('?'));
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto next = rest.find("\r\n");
            std::string_view line = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        // Must come after the parsing, since the head and its lines are views into the inbox. The
        // 4 covers the blank line's "\r\n\r\n".
        inbox.erase(0, head_end + 4);
        // A client that sent this header may hold its body back until the interim answer arrives,
        // so it has to go out before the body is read.
        if (auto expect = request.header("expect"); expect && lower(*expect) == "100-continue")
            if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
        if (auto length = request.header("content-length")) {
            const std::size_t size = std::stoul(*length);
            while (inbox.size() < size)
                if (!read_more()) return false;
            request.body = inbox.substr(0, size);
            inbox.erase(0, size);
        } else if (auto te = request.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
            // Each turn takes one chunk: a hex size line, the data, and a closing line break. For
            // "5\r\nhello\r\n" the line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the
            // data starts at 3. The chunk of size 0 adds nothing and ends the body.
            for (;;) {
                std::size_t eol;
                while ((eol = inbox.find("\r\n")) == std::string::npos)
                    if (!read_more()) return false;
                const std::size_t size = std::stoul(inbox.substr(0, eol), nullptr, 16);
                while (inbox.size() < eol + 2 + size + 2)
                    if (!read_more()) return false;
                request.body += inbox.substr(eol + 2, size);
                inbox.erase(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
        }
        return true;
    }
};

// Ignores SIGPIPE for the whole process, because SSL_write offers no per-call flag like
// MSG_NOSIGNAL and a client that closes early would otherwise kill the test.
FakeHttpServer::FakeHttpServer(Mode mode) : mode_(mode) {
    ::signal(SIGPIPE, SIG_IGN);
    if (mode_ == Mode::Tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        const std::string dir = VELKOR_FAKES_CERT_DIR;
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            // Freed here because the destructor does not run when a constructor throws.
            if (ctx != nullptr) SSL_CTX_free(ctx);
            throw std::runtime_error("fake server: cannot load the test certificate");
        }
        tls_context_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers can run side by side; getsockname then
    // reads back the number chosen.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last, as the thread uses the listening socket, the pipe and the TLS context at once.
    // Clients can connect even before it runs, since the socket is already listening.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    {
        // Setting the flag under the mutex keeps a waiter from checking it and then missing the
        // notification. The shutdowns wake threads blocked in a socket read or write; descriptors
        // are not closed yet, so their numbers cannot be reused under a running thread.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], "x", 1);
    // The acceptor goes first because it is what appends to the thread list; after this join the
    // list is stable and can be walked without the lock.
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    connections_.clear();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponse response) {
    // The handler keeps its own copy of the response and returns a fresh copy for each request, so
    // one script can answer many times.
    on(std::move(method), std::move(path), Handler([response](const FakeRequest&) { return response; }));
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // The same "METHOD path" key is built in the lookup, and the match is exact, including the
    // case of the method.
    routes_[method + " " + path] = std::move(handler);
}

std::string FakeHttpServer::base_url() const {
    return std::string(mode_ == Mode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t FakeHttpServer::peer_closes() const {
    std::lock_guard lock(mutex_);
    return peer_closes_;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The count covers the server's whole life, not just the time since this call, so a condition
    // already met returns at once. On timeout the result is the condition's last value.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::wait_for_peer_closes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return peer_closes_ >= count; });
}

std::string FakeHttpServer::ca_file() { return std::string(VELKOR_FAKES_CERT_DIR) + "/ca.pem"; }

// Waits on the condition variable rather than sleeping, so stopping the server cuts a long pause
// short. A zero duration skips the wait but still reports a stop.
bool FakeHttpServer::pause(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    if (duration.count() > 0) changed_.wait_for(lock, duration, [&] { return stopping_; });
    return !stopping_;
}

void FakeHttpServer::open_gate(std::string gate) {
    {
        std::lock_guard lock(mutex_);
        // Gates are never closed again, so a chunk that reaches this one later passes without
        // waiting.
        open_gates_.insert(std::move(gate));
    }
    changed_.notify_all();
}

bool FakeHttpServer::held_at(const std::string& gate) const {
    std::lock_guard lock(mutex_);
    return held_.contains(gate);
}

bool FakeHttpServer::pass_gate(const std::string& gate) {
    if (gate.empty()) return true;
    std::unique_lock lock(mutex_);
    // A multiset, since several connections can be held at one gate. Erasing by iterator removes
    // just this thread's entry and leaves the others visible to held_at. If the gate is already
    // open, the lock is never released in between, so no test sees it as held.
    const auto held = held_.insert(gate);
    changed_.wait(lock, [&] { return stopping_ || open_gates_.contains(gate); });
    held_.erase(held);
    return !stopping_;
}

std::optional<FakeHttpServer::Handler> FakeHttpServer::route(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(method + " " + path);
    if (it == routes_.end()) return std::nullopt;
    // Returns a copy so that the handler runs without the mutex; it may then call back into the
    // server, or be replaced meanwhile, without deadlock.
    return it->second;
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        // Watching the pipe beside the listener lets the destructor end a wait that has no
        // timeout.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Turns off Nagle's delay, so a small chunk leaves at once instead of waiting for earlier
        // data to be acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        // The destructor has already shut down the connections it knew of, so one added now would
        // miss that and could block the join. Returning drops the last reference, which closes the
        // socket.
        if (stopping_) return;
        ++accepted_;
        connections_.push_back(connection);
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

void FakeHttpServer::serve(std::shared_ptr<Connection> connection) {
    // The handshake happens on the connection's own thread, so a slow client does not hold up
    // accepting others.
    if (tls_context_ != nullptr) {
        connection->ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
        SSL_set_fd(connection->ssl, connection->fd);
        if (SSL_accept(connection->ssl) != 1) {
            ERR_clear_error();
            return;
        }
    }
    // Used for failed writes and for the end of a held response. A client that leaves between
    // requests, or during the handshake, is not counted.
    auto peer_closed = [this] {
        {
            std::lock_guard lock(mutex_);
            ++peer_closes_;
        }
        changed_.notify_all();
    };
    for (;;) {
        FakeRequest request;
        if (!connection->read_request(request)) return;
        // Looked up before the request is recorded, so a test that waits for the request and then
        // scripts a new answer affects later requests only.
        auto handler = route(request.method, request.path);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();
        FakeResponse response = handler ? (*handler)(request) : FakeResponse::text(404, "not found");

        // The length is known before any chunk is sent, pauses and gates included: chunks "ab" and
        // "cde" announce 5.
        std::size_t total = 0;
        for (const auto& chunk : response.chunks) total += chunk.bytes.size();
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           (response.reason.empty() ? reason_for(response.status) : response.reason) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        switch (response.framing) {
        case BodyFraming::ContentLength: head += "Content-Length: " + std::to_string(total) + "\r\n"; break;
        case BodyFraming::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case BodyFraming::CloseDelimited: head += "Connection: close\r\n"; break;
        }
        head += "\r\n";
        // These answers carry no body in HTTP, so the chunks and the end setting are skipped and
        // the loop reads the next request.
        const bool head_only = request.method == "HEAD" || response.status == 204 || response.status == 304;
        if (!connection->write_all(head)) return peer_closed();
        if (head_only) continue;
        for (const auto& chunk : response.chunks) {
            // The pause runs first, then the gate. Either one failing means the server is
            // stopping, which is not a close by the peer.
            if (!pause(chunk.pause_before) || !pass_gate(chunk.gate)) return;
            std::string bytes = chunk.bytes;
            if (response.framing == BodyFraming::Chunked) {
                if (bytes.empty()) continue;  // an empty HTTP chunk would end the body
                // The size line is hexadecimal without a prefix: "hello" becomes "5\r\nhello\r\n",
                // and 26 bytes would start with "1a".
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                bytes = size + bytes + "\r\n";
            }
            if (!connection->write_all(bytes)) return peer_closed();
        }
        switch (response.end) {
        case BodyEnd::Complete:
            // The zero-size chunk is what tells the client that a chunked body is whole. With a
            // Content-Length nothing more is sent, and the connection serves the next request.
            if (response.framing == BodyFraming::Chunked && !connection->write_all("0\r\n\r\n")) return peer_closed();
            if (response.framing == BodyFraming::CloseDelimited) {
                // The TLS closing alert must go out before the write side shuts, or the client
                // could take the end of the body for a truncation.
                if (connection->ssl != nullptr) SSL_shutdown(connection->ssl);
                ::shutdown(connection->fd, SHUT_WR);
                // Wait for the client to close its side so that no reset loses the tail.
                while (connection->read_more()) connection->inbox.clear();
                return;
            }
            break;
        // No final chunk or TLS closing alert is sent, so the client sees the stream break off.
        case BodyEnd::Drop:
            ::shutdown(connection->fd, SHUT_RDWR);
            return;
        case BodyEnd::HoldUntilPeerCloses:
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;
                }
                // Waits in slices of 20 ms so that the stop flag is checked between them. Bytes
                // the client sends meanwhile are thrown away; only a failed read ends the hold and
                // counts as a close.
                pollfd fd{connection->fd, POLLIN | POLLRDHUP, 0};
                const int ready = ::poll(&fd, 1, 20);
                if (ready > 0) {
                    if (!connection->read_more()) return peer_closed();
                    connection->inbox.clear();
                }
            }
        }
    }
}

}  // namespace velkor::test
