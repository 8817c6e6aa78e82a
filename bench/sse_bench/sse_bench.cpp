// Streams 50 MB of server-sent events from one loopback server, once through our HTTP client and
// SSE reader (events taken batch by batch) and once through `curl -N`, several rounds each, and
// compares the best times.
// The last line printed is "sse_throughput ratio=<ours/curl time>".

#include "util/http_client.hpp"
#include "util/sse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so that curl inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A lower bound: the body ends with the first event that reaches it, so callers take the exact
// length from body.size().
constexpr std::size_t kBodyBytes = 50u * 1000u * 1000u;

// A body of chat-completion style events, `kBodyBytes` long in all, each carrying `text` bytes of
// content (900 by default: events of about 1 KB; `sse_bench <bytes>` picks another size).
std::string make_body(std::size_t& events, std::size_t text) {
    std::string body;
    body.reserve(kBodyBytes + 512);
    events = 0;
    std::string token(text, 'x');
    while (body.size() < kBodyBytes) {
        // The letters shift by one with each event: event 0 starts with abc, event 1 with bcd, and
        // event 26 with abc again.
        for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>('a' + (events + i) % 26);
        // The blank line at the end closes the event, so each turn adds exactly one and the final
        // count is what run_ours must receive.
        body += "data: {\"choices\":[{\"delta\":{\"content\":\"" + token + "\"},\"index\":0}],\"n\":" +
                std::to_string(events) + "}\n\n";
        ++events;
    }
    return body;
}

// Serves the same body to one connection after another on its own thread. It keeps only a
// reference to the body, which must outlive the server.
class Server {
public:
    explicit Server(const std::string& body) : body_(body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the system for a free one;
        // getsockname then reads back the port that url() needs.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since run() accepts on fd_ at once and needs it listening.
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        // Set before the shutdown, which on Linux wakes an accept4 waiting in run(). The thread
        // can then leave its loop, and join() depends on that.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

private:
    void run() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            // The request head may come in pieces, so reading goes on until the blank line that
            // ends it; a client that leaves early ends the loop too.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The exact length tells both clients where the body ends, and closing after each
            // reply gives every run a new connection.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(c, head);
            send_all(c, body_);
            ::shutdown(c, SHUT_WR);
            // Reads until the client has closed its side. Closing with unread input could reset
            // the connection and lose body bytes still on their way.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        }
    }
    // Repeats because send may take only part of the data, offering at most 1 MiB at a time. If
    // the client is gone it just returns, and the shortfall shows in the client's own count.
    static void send_all(int c, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(c, data.data(), std::min<std::size_t>(data.size(), 1 << 20), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    const std::string& body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Returns seconds, connection setup included, or -1 when the stream failed or delivered another
// number of events than expected.
double run_ours(const std::string& url, std::size_t expected_events) {
    asio::io_context io;
    auto client = std::make_shared<velkor::util::HttpClient>(io.get_executor());
    velkor::util::HttpRequest request;
    request.url = url;
    std::size_t events = 0;
    std::size_t bytes = 0;
    std::string failure;
    const auto start = Clock::now();
    // On a strand, as the core runs a stream task (util::spawn).
    asio::co_spawn(
        asio::make_strand(io),
        [](std::shared_ptr<velkor::util::HttpClient> c, velkor::util::HttpRequest r, std::size_t& n,
           std::size_t& b, std::string& f) -> asio::awaitable<void> {
            // The lambda captures nothing and gets all it needs as parameters: those live in the
            // coroutine's frame, while the lambda object is a temporary that is gone once the
            // spawning statement ends.
            auto reader = velkor::util::SseReader::create(c, r);
            if (!reader) {
                f = reader.error().message();
                co_return;
            }
            for (;;) {
                auto batch = co_await reader->next_batch();
                if (!batch) {
                    f = batch.error().message();
                    co_return;
                }
                // An empty batch marks the end of the stream, as opposed to the error handled
                // above.
                if (batch->empty()) co_return;
                for (const auto& item : *batch) {
                    // A batch item can hold something other than an event; only events are
                    // counted, to match the number from make_body.
                    if (auto* e = std::get_if<velkor::util::SseEvent>(&item)) {
                        ++n;
                        b += e->data.size();
                    }
                }
            }
        }(client, request, events, bytes, failure),
        [](std::exception_ptr) {});
    // Two threads, as the daemon's executor has several: transfer and parsing overlap.
    std::thread second([&] { io.run(); });
    io.run();
    // Both threads leave io.run() when the coroutine is done. The join must come before the
    // counters are read, as the last steps may have run on the second thread.
    second.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A stream cut short would look fast, so a wrong count voids the time even when no error was
    // reported.
    if (!failure.empty() || events != expected_events) {
        std::fprintf(stderr, "ours: %zu of %zu events, error: %s\n", events, expected_events, failure.c_str());
        return -1;
    }
    return seconds;
}

// Our client alone: the body read chunk by chunk, no event parsing.
double run_raw(const std::string& url, std::size_t expected_bytes) {
    // One thread runs this context, so the coroutine needs no strand.
    asio::io_context io;
    velkor::util::HttpClient client(io.get_executor());
    velkor::util::HttpRequest request;
    request.url = url;
    std::size_t bytes = 0;
    std::size_t chunks = 0;
    const auto start = Clock::now();
    asio::co_spawn(
        io,
        [](velkor::util::HttpClient& c, velkor::util::HttpRequest r, std::size_t& b,
           std::size_t& n) -> asio::awaitable<void> {
            auto stream = co_await c.open(std::move(r));
            if (!stream) co_return;
            for (;;) {
                // An error and an empty value at the end of the body both stop the loop; the byte
                // check after the run tells a complete body from a short one.
                auto chunk = co_await stream->next_chunk();
                if (!chunk || !*chunk) co_return;
                b += (*chunk)->size();
                ++n;
            }
        }(client, request, bytes, chunks),
        [](std::exception_ptr) {});
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes != expected_bytes) return -1;
    std::printf("  raw: %zu chunks\n", chunks);
    return seconds;
}

// The time covers starting the process as well as the transfer. Output goes to /dev/null, so no
// disk write is measured.
double run_curl(const std::string& url) {
    std::vector<std::string> args = {"curl", "-N", "-s", "-S", "-o", "/dev/null", url};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which therefore must stay unchanged until the
    // spawn; the null pointer after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Rejects a curl that was killed by a signal or reported an error, as its time would not stand
    // for a full transfer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::size_t text = argc > 1 ? std::stoul(argv[1]) : 900;
    std::size_t events = 0;
    const std::string body = make_body(events, text);
    // Declared after body, so the server's thread is joined before the text it sends is destroyed.
    Server server(body);
    double best_ours = 1e9;
    double best_curl = 1e9;
    constexpr int kRounds = 15;  // best of many: other work on the machine slows single rounds
    for (int round = 0; round < kRounds; ++round) {
        // The three clients take turns within each round, so a change in the machine's load tends
        // to reach them all. The raw time is printed for comparison and does not enter the ratio.
        const double curl = run_curl(server.url());
        const double ours = run_ours(server.url(), events);
        const double raw = run_raw(server.url(), body.size());
        std::printf("  raw client %.3f s\n", raw);
        // The functions return -1 on failure, which std::min would otherwise take as the best
        // time.
        if (curl < 0 || ours < 0) {
            std::printf("sse_bench: a run failed\n");
            return 1;
        }
        // Megabytes are decimal here: 50,000,000 bytes in 0.05 s print as 1000 MB/s.
        std::printf("round %d: ours %.3f s (%.0f MB/s), curl -N %.3f s (%.0f MB/s)\n", round + 1, ours,
                    body.size() / ours / 1e6, curl, body.size() / curl / 1e6);
        best_ours = std::min(best_ours, ours);
        best_curl = std::min(best_curl, curl);
    }
    std::printf("events %zu, body %zu bytes; best ours %.3f s, best curl %.3f s\n", events, body.size(), best_ours,
                best_curl);
    // The two best times may come from different rounds. 0.05 s against 0.10 s gives 0.500, so
    // below 1 our client is faster.
    std::printf("sse_throughput ratio=%.3f\n", best_ours / best_curl);
    return 0;
}
