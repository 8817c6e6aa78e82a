/*
 * Drives HttpClient against an in-process FakeHttpServer. Most tests register a route, run one
 * coroutine on an io_context with run_on, then check the result and often what the server
 * recorded. send yields a whole response, while open yields a stream whose next_chunk gives an
 * error, an empty optional at the end, or a piece. For transfers given up midway, the server holds
 * the body open and waits for the peer to close, which shows from outside that the client let go.
 * The last tests check helpers that need no server.
 */
#include "util/http_client.hpp"

#include "util/async.hpp"

#include "fakes/fake_http_server.hpp"
#include "util/tests/run_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace velkor::util {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using velkor::test::BodyEnd;
using velkor::test::BodyFraming;
using velkor::test::FakeHttpServer;
using velkor::test::FakeResponse;

// A port on 127.0.0.1 that nothing listens on (bound, never listening).
struct ClosedPort {
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0, which asks the kernel for a free port; getsockname then reads back the
        // one it chose. The socket stays bound until the destructor, so the port is not handed to
        // anyone else while a test connects to it.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// The method is left at its default, which reaches the server as GET.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// The client and the counters are held by reference across suspensions, so the caller must keep
// them alive until finished has counted this call. The request is taken by value and lives in the
// coroutine's own frame.
asio::awaitable<void> echo(HttpClient& client, HttpRequest request, std::atomic<int>& correct,
                           std::atomic<int>& finished) {
    // Copied first, because the request is moved from on the next line.
    const std::string expected = request.body;
    auto response = co_await client.send(std::move(request));
    if (response && response->body == expected) ++correct;
    // Counted last and for failures too: a caller that sees the full count finds correct settled,
    // and a failed request cannot keep it waiting.
    ++finished;
}

TEST(HttpClient, GetAndJsonPostAgainstPlainServer) {
    FakeHttpServer server;
    server.on("GET", "/health", FakeResponse::json(200, R"({"status":"ok"})"));
    server.on("POST", "/v1/route", FakeResponse::json(201, R"({"id":1})"));
    asio::io_context io;
    HttpClient client(io.get_executor());

    auto health = run_on(io, client.send({.url = server.base_url() + "/health"}));
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->head.status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    EXPECT_EQ(health->head.header("Content-Type"), "application/json");
    EXPECT_EQ(health->head.header("x-missing"), std::nullopt);

    HttpRequest post{.method = "POST",
                     .url = server.base_url() + "/v1/route?x=1",
                     .headers = {{"authorization", "Bearer tok\tok é"}, {"Content-Type", "application/json"}},
                     .body = R"({"prompt":"hi"})"};
    auto created = run_on(io, client.send(post));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->head.status, 201);
    EXPECT_EQ(created->body, R"({"id":1})");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/route?x=1");
    EXPECT_EQ(requests[1].body, R"({"prompt":"hi"})");
    // The tab and the two-byte é arrive unchanged.
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok\tok é");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    // With an Expect header the body could be held back until the server answers 100 Continue.
    EXPECT_EQ(requests[1].header("expect"), std::nullopt);
    // Both requests went over one pooled connection.
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, PostWithoutContentTypeSendsNoFormContentType) {
    FakeHttpServer server;
    server.on("POST", "/p", FakeResponse::text(200, "ok"));
    asio::io_context io;
    HttpClient client(io.get_executor());
    auto response = run_on(io, client.send({.method = "POST", .url = server.base_url() + "/p", .body = "raw"}));
    ASSERT_TRUE(response);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // libcurl labels a POST body application/x-www-form-urlencoded unless told otherwise; a
    // request that names no type must go out with none.
    EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
    EXPECT_EQ(requests[0].body, "raw");
}

// A result with a value means that a response arrived, whatever its status, so callers have to
// look at head.status themselves.
TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
    FakeHttpServer server;
    server.on("GET", "/x", FakeResponse::text(503, "down"));
    asio::io_context io;
    HttpClient client(io.get_executor());
    auto response = run_on(io, client.send({.url = server.base_url() + "/x"}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->head.status, 503);
    EXPECT_EQ(response->body, "down");
}

TEST(HttpClient, TlsWithTestAuthorityAndRefusedWithoutIt) {
    FakeHttpServer server(FakeHttpServer::Mode::Tls);
    server.on("GET", "/health", FakeResponse::json(200, "{}"));
    asio::io_context io;

    // This client accepts certificates issued by the fake server's authority, which the default
    // client further down does not know.
    HttpClient trusting(io.get_executor(), {.extra_ca_file = FakeHttpServer::ca_file()});
    auto ok = run_on(io, trusting.send({.url = server.base_url() + "/health"}));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->head.status, 200);
    EXPECT_EQ(ok->body, "{}");
    // "localhost" is in the certificate too.
    auto by_name = run_on(io, trusting.send({.url = "https://localhost:" + std::to_string(server.port()) + "/health"}));
    ASSERT_TRUE(by_name) << by_name.error().message();

    HttpClient system_only(io.get_executor());
    auto refused = run_on(io, system_only.send({.url = server.base_url() + "/health"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
    // One request by address and one by name. The refused client gives up during the handshake, so
    // its request is never sent.
    EXPECT_EQ(server.requests().size(), 1u + 1u);
}

TEST(HttpClient, RefusesHeaderValuesWithLineBreaksBeforeSending) {
    FakeHttpServer server;
    server.on("GET", "/x", FakeResponse::text(200, "ok"));
    asio::io_context io;
    HttpClient client(io.get_executor());
    // The last value needs its explicit length: built from the bare literal, the string would end
    // at the NUL and be just "a".
    for (const std::string& value : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)}) {
        auto result = run_on(io, client.send({.url = server.base_url() + "/x", .headers = {{"X-Token", value}}}));
        ASSERT_FALSE(result);
        // The text names the header but not its value, so a token in the value does not spread
        // into messages.
        EXPECT_EQ(result.error().message(), "invalid value for HTTP header X-Token: CR, LF and NUL are not allowed");
    }
    auto bad_name = run_on(io, client.send({.url = server.base_url() + "/x", .headers = {{"X Token", "v"}}}));
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message(), "invalid HTTP header name");
    EXPECT_TRUE(server.requests().empty());
    // The check comes before connecting, not merely before writing the request.
    EXPECT_EQ(server.connections_accepted(), 0u);

    // A tab and a lone 0x80, which is not valid UTF-8, are both accepted: header values need not
    // be text.
    EXPECT_TRUE(validate_http_header("authorization", "Bearer \x80\x09 x"));
}

TEST(HttpClient, ConnectionFailuresCarryCurlsDescription) {
    ClosedPort closed;
    asio::io_context io;
    HttpClient client(io.get_executor());
    auto refused = run_on(io, client.send({.url = "http://127.0.0.1:" + std::to_string(closed.port) + "/"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Failed to connect to 127.0.0.1 port " + std::to_string(closed.port)),
              std::string::npos)
        << refused.error().message();

    auto empty_url = run_on(io, client.send({.url = ""}));
    ASSERT_FALSE(empty_url);
    EXPECT_FALSE(empty_url.error().message().empty());

    // libcurl itself can read file URLs, so without a limit on schemes this would return a local
    // file.
    auto other_scheme = run_on(io, client.send({.url = "file:///etc/passwd"}));
    ASSERT_FALSE(other_scheme);
}

TEST(HttpClient, StreamsBodyIncrementallyAndDropClosesConnection) {
    FakeHttpServer server;
    FakeResponse held = FakeResponse::sse({"first piece"});
    // The server does not end this body, so the exchange is over only when the client closes the
    // connection.
    held.end = BodyEnd::HoldUntilPeerCloses;
    server.on("GET", "/stream", held);
    asio::io_context io;
    HttpClient client(io.get_executor());

    // The first piece arrives although the body is not finished.
    auto first = run_on(io, [&]() -> asio::awaitable<std::string> {
        HttpRequest request = get(server.base_url() + "/stream");
        auto stream = co_await client.open(request);
        if (!stream) co_return "open failed: " + stream.error().message();
        auto chunk = co_await stream->next_chunk();
        // The first test catches an error, the second the end of the body; either would mean that
        // the piece did not come.
        if (!chunk || !*chunk) co_return "no chunk";
        co_return **chunk;
        // The stream is dropped here, mid-body.
    }());
    EXPECT_EQ(first, "first piece");
    // Let the client process the abort.
    std::thread runner([&] { io.run_for(std::chrono::seconds(2)); });
    EXPECT_TRUE(server.wait_for_peer_closes(1));
    runner.join();
}

// A stream dropped mid-body is let go on the client's strand. When the context is destroyed before
// that runs (a caller that stops its context as soon as its own work is done), the transfer must
// still be released: its connection closes, and nothing stays allocated.
TEST(HttpClient, StreamDroppedJustBeforeItsContextIsDestroyedIsReleased) {
    FakeHttpServer server;
    FakeResponse held = FakeResponse::sse({"first piece"});
    held.end = BodyEnd::HoldUntilPeerCloses;
    server.on("GET", "/stream", held);
    {
        // The scope ends without io being run again. The client is destroyed first, then io with
        // whatever is still queued on it, and only after both are gone is the server asked about
        // the close.
        asio::io_context io;
        HttpClient client(io.get_executor());
        auto first = run_on(io, [&]() -> asio::awaitable<std::string> {
            HttpRequest request = get(server.base_url() + "/stream");
            auto stream = co_await client.open(request);
            if (!stream) co_return "open failed: " + stream.error().message();
            auto chunk = co_await stream->next_chunk();
            co_return chunk && *chunk ? **chunk : "no chunk";
        }());
        EXPECT_EQ(first, "first piece");
    }
    EXPECT_TRUE(server.wait_for_peer_closes(1, std::chrono::seconds(5)));
}

// opened goes up once the head has arrived. If the server holds the body open, the loop takes the
// piece and then stays suspended in next_chunk, which is the state the next test needs.
asio::awaitable<void> read_to_end(HttpClient& client, HttpRequest request, std::atomic<int>& opened) {
    auto stream = co_await client.open(std::move(request));
    if (!stream) co_return;
    ++opened;
    while (true) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk || !*chunk) co_return;
    }
}

// Readers still waiting on a transfer, or on a head, when their context is destroyed are destroyed
// with it, and their transfers with them.
TEST(HttpClient, ContextDestroyedWithReadersWaitingReleasesEverything) {
    FakeHttpServer server;
    FakeResponse held = FakeResponse::sse({"piece"});
    held.end = BodyEnd::HoldUntilPeerCloses;
    server.on("GET", "/stream", held);
    // Declared outside the inner scope because the suspended readers refer to it until io destroys
    // them.
    std::atomic<int> opened = 0;
    {
        asio::io_context io;
        HttpClient client(io.get_executor());
        for (int i = 0; i < 2; ++i) spawn(io.get_executor(), read_to_end(client, get(server.base_url() + "/stream"), opened));
        // Short slices let the count be looked at between runs, and the loop leaves both readers
        // suspended. If io runs out of work early, say because both opens failed, stopped() ends
        // the loop.
        std::thread runner([&] {
            while (opened < 2 && !io.stopped()) io.run_for(std::chrono::milliseconds(10));
        });
        runner.join();
        // One more whose start never runs.
        spawn(io.get_executor(), read_to_end(client, get(server.base_url() + "/stream"), opened));
        // Runs at most one ready handler and does not wait, so the third reader gets nowhere near
        // a head and opened stays at 2.
        io.poll_one();
    }
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(server.wait_for_peer_closes(2, std::chrono::seconds(5)));
}

TEST(HttpClient, BrokenTransferAfterHeadIsAnErrorOfTheStream) {
    FakeHttpServer server;
    FakeResponse cut = FakeResponse::sse({"partial"});
    cut.end = BodyEnd::Drop;
    server.on("GET", "/cut", cut);
    asio::io_context io;
    HttpClient client(io.get_executor());
    auto outcome = run_on(io, [&]() -> asio::awaitable<std::string> {
        HttpRequest request = get(server.base_url() + "/cut");
        auto stream = co_await client.open(request);
        if (!stream) co_return "open failed";
        std::string seen;
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            // Pieces received before the break are kept in front of the error, so the outcome
            // shows that they were delivered first.
            if (!chunk) co_return seen + "|error:" + chunk.error().message();
            if (!*chunk) co_return seen + "|end";
            seen += **chunk;
        }
    }());
    EXPECT_TRUE(outcome.starts_with("partial|error:")) << outcome;
    // The prefix alone is 14 characters; anything longer means that the error has a text.
    EXPECT_GT(outcome.size(), std::string("partial|error:").size());
}

TEST(HttpClient, SlowReaderGetsTheWholeLargeBody) {
    FakeHttpServer server;
    std::string body;
    // Running numbers make each stretch of the body different, so a lost, repeated or swapped
    // piece changes the result.
    for (int i = 0; body.size() < 6 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    FakeResponse big;
    big.framing = BodyFraming::CloseDelimited;
    // Just over 6 MiB cut into 100000-byte pieces gives 63 of them, the last one shorter.
    for (std::size_t pos = 0; pos < body.size(); pos += 100000) big.chunks.push_back({body.substr(pos, 100000), {}});
    server.on("GET", "/big", big);
    asio::io_context io;
    // The body is about 96 times this limit, so it cannot simply be collected while the reader
    // lags behind.
    HttpClient client(io.get_executor(), {.max_buffered_body = 64 * 1024});
    auto received = run_on(io, [&]() -> asio::awaitable<std::string> {
        HttpRequest request = get(server.base_url() + "/big");
        auto stream = co_await client.open(request);
        if (!stream) co_return "open failed";
        std::string all;
        std::size_t largest = 0;
        for (;;) {
            // The pause before each read lets data arrive faster than it is taken, which is what
            // puts the limit to work.
            asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await slow.async_wait(asio::use_awaitable);
            auto chunk = co_await stream->next_chunk();
            if (!chunk) co_return "error " + chunk.error().message();
            if (!*chunk) break;
            // Remembers the largest single piece. Up to 131072 bytes pass the check below: the 64
            // KiB limit and as much again for data that arrives on top of it.
            largest = std::max(largest, (*chunk)->size());
            all += **chunk;
        }
        // Body held for the reader never grows far beyond the limit.
        if (largest > 64 * 1024 + 64 * 1024) co_return "buffered too much: " + std::to_string(largest);
        co_return all;
    }());
    EXPECT_EQ(received.size(), body.size());
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes. The first
    // 100 characters are enough to show an error text returned in place of the body.
    EXPECT_TRUE(received == body) << received.substr(0, 100);
}

TEST(HttpClient, StreamOutlivesItsClient) {
    FakeHttpServer server;
    server.on("GET", "/s", FakeResponse::sse({"one ", "two"}, std::chrono::milliseconds(5)));
    asio::io_context io;
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto client = std::make_unique<HttpClient>(io.get_executor());
    auto opened = run_on(io, client->open(get(server.base_url() + "/s")));
    ASSERT_TRUE(opened);
    // Only the open has completed; from here the stream has to keep alive by itself whatever
    // reading the body needs. The io_context still has to outlive both.
    client.reset();
    auto body = run_on(io, opened->read_all());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "one two");
}

// In the test below the server withholds the head, so the task is suspended inside open when it is
// aborted and no stream exists yet.
asio::awaitable<void> open_and_hold(HttpClient& client, HttpRequest request) {
    auto stream = co_await client.open(std::move(request));
    (void)stream;
}

TEST(HttpClient, AbortingATaskWaitingForTheHeadLeavesTheClientUsable) {
    FakeHttpServer server;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    server.on("GET", "/slow", FakeHttpServer::Handler([released](const velkor::test::FakeRequest&) {
                  // The wait is bounded, so a test that stops early does not leave the handler
                  // blocked for good.
                  released.wait_for(std::chrono::seconds(20));
                  return FakeResponse::text(200, "late");
              }));
    server.on("GET", "/fast", FakeResponse::text(200, "fast"));
    asio::io_context io;
    HttpClient client(io.get_executor());
    auto task = spawn(io.get_executor(), open_and_hold(client, get(server.base_url() + "/slow")));
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    // Without this wait the abort could hit a task that has not sent its request yet, which is a
    // different case.
    ASSERT_TRUE(server.wait_for_requests(1));
    task.abort();
    // The join gets its own context, because io is being run by the other thread at this point.
    asio::io_context joiner;
    EXPECT_EQ(run_on(joiner, task.join()), TaskOutcome::Aborted);
    release->set_value();
    // Ends run_for before its 20 seconds are up. A stopped context returns from every later run at
    // once, so restart has to come before the next run_on, and after the runner is joined.
    io.stop();
    runner.join();
    io.restart();
    // Uses the same client, which must have survived the aborted transfer.
    auto fast = run_on(io, client.send(get(server.base_url() + "/fast")));
    ASSERT_TRUE(fast) << fast.error().message();
    EXPECT_EQ(fast->body, "fast");
}

TEST(HttpClientStress, ConcurrentRequestsFromManyThreads) {
    FakeHttpServer server;
    server.on("POST", "/echo", FakeHttpServer::Handler([](const velkor::test::FakeRequest& r) {
                  return FakeResponse::text(200, r.body);
              }));
    asio::io_context io;
    HttpClient client(io.get_executor());
    constexpr int kRequests = 40;
    auto ok = run_on(
        io,
        [&]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            // Both counters live in this coroutine's frame and the detached echoes refer to them,
            // so it must not return before all of them have finished.
            std::atomic<int> finished{0};
            std::atomic<int> correct{0};
            for (int i = 0; i < kRequests; ++i) {
                HttpRequest request = get(server.base_url() + "/echo");
                request.method = "POST";
                // Each body is different, so a response delivered to the wrong request is not
                // counted as correct.
                request.body = "body " + std::to_string(i);
                asio::co_spawn(ex, echo(client, request, correct, finished), asio::detached);
            }
            // Waiting on a timer suspends the coroutine and frees its thread for the requests; a
            // blocking wait would hold that thread.
            while (finished.load() < kRequests) {
                asio::steady_timer t(ex, std::chrono::milliseconds(2));
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return correct.load();
        }(),
        4);
    EXPECT_EQ(ok, kRequests);
}

TEST(HttpReason, PhrasesAndUnknownCodes) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    // A code without a known phrase keeps its number, so nothing is lost from a message built with
    // it.
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http_status_text(0), "0 <unknown status code>");
}

TEST(HttpUrl, AbsoluteHttpUrls) {
    EXPECT_TRUE(is_absolute_http_url("http://127.0.0.1:8787/v1/route"));
    // The scheme is matched without regard to case.
    EXPECT_TRUE(is_absolute_http_url("HTTPS://api.example.com"));
    EXPECT_TRUE(is_absolute_http_url("http://[::1]:80/x"));
    EXPECT_FALSE(is_absolute_http_url("/v1/route"));
    EXPECT_FALSE(is_absolute_http_url(""));
    EXPECT_FALSE(is_absolute_http_url("ftp://host/x"));
    // The host is empty here: the third slash already begins the path.
    EXPECT_FALSE(is_absolute_http_url("http:///path"));
    EXPECT_FALSE(is_absolute_http_url("http://host name/"));
}

}  // namespace
}  // namespace velkor::util
