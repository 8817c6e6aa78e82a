#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS (certificate signed by the
// test certificate authority in tests/fakes/certs; trust it with FakeHttpServer::ca_file()).
//
// A test scripts canned responses per method and path (or a handler that builds one from the
// request), and the server records every request it receives (headers and body). Response
// bodies are written as a list of chunks, each flushed separately after an optional pause, so
// server-sent events can be streamed in pieces; a response can end cleanly, drop the connection
// mid-body, or hold the connection open until the client closes it (counted, so a test can
// check that the client really closed it). Unscripted paths answer 404.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::test {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;

    // The first header of that name, compared without case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct FakeChunk {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
    // When not empty, the chunk is held (after its pause) until the test opens this gate with
    // FakeHttpServer::open_gate, so a test can look at a stream while it is still open.
    std::string gate{};
};

enum class BodyFraming {
    ContentLength,   // Content-Length of all chunks together
    Chunked,         // Transfer-Encoding: chunked, one HTTP chunk per FakeChunk
    CloseDelimited,  // no length; the connection closes after the body
};

enum class BodyEnd {
    Complete,             // the body ends properly
    Drop,                 // the connection is cut after the chunks (body incomplete)
    HoldUntilPeerCloses,  // nothing more is sent; the server waits for the client to close
};

struct FakeResponse {
    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FakeChunk> chunks;
    BodyFraming framing = BodyFraming::ContentLength;
    BodyEnd end = BodyEnd::Complete;

    // A complete body of one chunk with that content type (none when empty).
    static FakeResponse text(int status, std::string body, std::string content_type = "text/plain");
    static FakeResponse json(int status, std::string body);
    // A chunked text/event-stream response, each piece written separately after `pause`.
    static FakeResponse sse(std::vector<std::string> pieces,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0));
};

class FakeHttpServer {
public:
    enum class Mode { Plain, Tls };
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakeHttpServer(Mode mode = Mode::Plain);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Scripts the answer to `method` `path` (path without query); a later call replaces it.
    void on(std::string method, std::string path, FakeResponse response);
    void on(std::string method, std::string path, Handler handler);

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>" (no trailing slash).
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::uint16_t port() const { return port_; }

    [[nodiscard]] std::vector<FakeRequest> requests() const;
    [[nodiscard]] std::size_t connections_accepted() const;
    // Connections the client closed while a response was being written or held open.
    [[nodiscard]] std::size_t peer_closes() const;

    // Releases every chunk held on `gate`, now and later.
    void open_gate(std::string gate);
    // Whether some response is held at `gate` right now.
    [[nodiscard]] bool held_at(const std::string& gate) const;

    // Wait (at most `limit`, generous: these are not timing assertions) for a condition.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_for_peer_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The PEM file of the test certificate authority.
    static std::string ca_file();

private:
    struct Connection;
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    std::optional<Handler> route(const std::string& method, const std::string& path) const;
    bool pause(std::chrono::milliseconds duration) const;  // false when the server stops
    bool pass_gate(const std::string& gate);                 // false when the server stops

    Mode mode_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    void* tls_context_ = nullptr;  // SSL_CTX*

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Handler> routes_;
    std::vector<FakeRequest> requests_;
    std::size_t accepted_ = 0;
    std::size_t peer_closes_ = 0;
    std::set<std::string> open_gates_;
    std::multiset<std::string> held_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace velkor::test
