/*
 * Runs AntigravityVendor against a fake HTTP server and checks both the events it streams and the
 * requests the server saw. Most tests go through the fixture's stream(), which registers a
 * response, dispatches "hi" and collects the events to the end. Failures before the stream starts
 * come back as the error of dispatch itself, while later ones arrive as Error events after
 * Started. The vendor's tasks make progress while the shared io_context is run, so the tests drive
 * it through run, dispatch_all and settle.
 */
#include "vendors/antigravity.hpp"

#include "fakes/fake_http_server.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velkor::vendors {
namespace {

using namespace testing;
using test::FakeHttpServer;
using test::FakeResponse;
using Names = std::vector<std::string>;

// The loader owns a copy of the token, so it can be called repeatedly and outlive the argument.
// std::nullopt plays a loader that finds no key.
TokenLoader fixed(std::optional<std::string> token) {
    return [token] { return token; };
}

class AntigravityVendorTest : public ::testing::Test {
protected:
    // Declaration order matters: the client is made from io, the endpoint from the server's
    // address, and the vendor from both, so each must be constructed before its user and destroyed
    // after it.
    asio::io_context io;
    FakeHttpServer server;
    std::shared_ptr<util::HttpClient> client = make_client(io);
    std::string endpoint = server.base_url() + "/custom/dispatch";
    AntigravityVendor vendor{client, fixed("ag-key"), endpoint};

    std::vector<DispatchEvent> stream(FakeResponse response, DispatchOpts opts = {}) {
        // Registered before the dispatch, since the request is sent while dispatch_all runs.
        server.on("POST", "/custom/dispatch", std::move(response));
        auto events = dispatch_all(io, vendor, "hi", std::move(opts));
        // ASSERT_TRUE would not compile in a function that returns a value, so a failure is
        // recorded here and an empty list handed back; callers check the names before they index
        // into it.
        EXPECT_TRUE(events);
        return events ? *events : std::vector<DispatchEvent>{};
    }
    // The text of the deltas in order, with the other events skipped.
    static std::vector<std::string> texts(const std::vector<DispatchEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (const auto* t = e.get_if<DispatchEvent::TextDelta>()) out.push_back(t->text);
        }
        return out;
    }
};

TEST_F(AntigravityVendorTest, RequestAndDeltas) {
    DispatchOpts opts;
    opts.max_tokens = 512;
    opts.temperature = 0.7F;
    opts.history = {{"user", "not sent"}};
    auto events = stream(FakeResponse::sse({"data: {\"text\":\"a\"}\n", "event: x\n: c\nData: {\"text\":\"no\"}\n",
                                            "data:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"}),
                         opts);
    // Stops the test here on a mismatch, before events[3] is read. The "Data:" line in the second
    // piece gives no delta because of its capital letter.
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "TextDelta", "Done"}));
    EXPECT_EQ(texts(events), (std::vector<std::string>{"a", "b"}));
    const auto& done = events[3].as<DispatchEvent::Done>();
    EXPECT_EQ(done.dispatch_id, events[0].as<DispatchEvent::Started>().dispatch_id);
    // Nothing in this response carries token counts, and Done reports zeros.
    EXPECT_EQ(done.usage_in, 0U);
    EXPECT_EQ(done.usage_out, 0U);

    auto requests = server.requests();
    // One dispatch makes exactly one request; nothing is retried or probed beforehand.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/custom/dispatch");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ag-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The history set above does not reach the body.
    EXPECT_EQ(requests[0].body,
              R"({"max_tokens":512,"model":"gemini-2.5-pro","prompt":"hi","stream":true,"temperature":0.699999988079071})");
}

TEST_F(AntigravityVendorTest, SplitCharacterAndUnterminatedLastLine) {
    // "é" is split between two body chunks; the last line has no line feed.
    auto events = stream(FakeResponse::sse({"data: {\"text\":\"caf\xC3", "\xA9\"}\n", "data: {\"text\":\"tail\"}"},
                                           std::chrono::milliseconds(5)));
    // The halves are put together before decoding, so no U+FFFD appears, and the unterminated line
    // is still delivered at the end of the body.
    EXPECT_EQ(texts(events), (std::vector<std::string>{"caf\xC3\xA9", "tail"}));
    EXPECT_EQ(names(events).back(), "Done");
}

TEST_F(AntigravityVendorTest, FailedStatusIsAnAuthErrorWithTheBody) {
    auto events = stream(FakeResponse::text(500, "oops"));
    ASSERT_EQ(names(events), (Names{"Started", "Error"}));
    // A failed status is reported as Auth whatever the code, even for a 500. It is not
    // recoverable, and no Done follows.
    EXPECT_EQ(events[1].as<DispatchEvent::Error>(),
              (DispatchEvent::Error{ErrorKind::Auth, false, "API returned status 500 Internal Server Error: oops"}));

    events = stream(FakeResponse::text(404, "caf\xE9", "text/plain; charset=iso-8859-1"));
    // The body is decoded by the charset of its content type: the Latin-1 byte E9 becomes the
    // UTF-8 pair C3 A9.
    EXPECT_EQ(events[1].as<DispatchEvent::Error>().message, "API returned status 404 Not Found: caf\xC3\xA9");

    events = stream(FakeResponse::text(599, ""));
    // A code without a known reason phrase gets a placeholder, and an empty body leaves the
    // message ending in ": ".
    EXPECT_EQ(events[1].as<DispatchEvent::Error>().message, "API returned status 599 <unknown status code>: ");
}

TEST_F(AntigravityVendorTest, BrokenStreamGivesRecoverableErrorThenDone) {
    auto response = FakeResponse::sse({"data: {\"text\":\"a\"}\n"});
    // The connection is dropped instead of the body being ended properly, after the first delta
    // has been written.
    response.end = test::BodyEnd::Drop;
    auto events = stream(response);
    // Unlike a failed status, a break in mid-stream keeps the text already sent, and Done still
    // closes the stream.
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "Error", "Done"}));
    const auto& error = events[2].as<DispatchEvent::Error>();
    EXPECT_EQ(error.kind, ErrorKind::Network);
    EXPECT_TRUE(error.recoverable);
    // rfind with position 0 tests for a prefix; the rest of the message comes from the transport
    // and is left open.
    EXPECT_EQ(error.message.rfind("Stream read error: ", 0), 0U);
}

TEST_F(AntigravityVendorTest, NoResponse) {
    // Nothing listens on this port, so the connection fails without any response.
    AntigravityVendor down(
        client, fixed("k"), "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/dispatches");
    auto events = dispatch_all(io, down, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    const auto& error = (*events)[1].as<DispatchEvent::Error>();
    EXPECT_EQ(error.kind, ErrorKind::Network);
    // Same kind as a broken stream, but not recoverable, and no Done follows.
    EXPECT_FALSE(error.recoverable);
    EXPECT_EQ(error.message.rfind("HTTP request failed: ", 0), 0U);
}

TEST_F(AntigravityVendorTest, EndpointChoice) {
    ::setenv("ANTIGRAVITY_API_URL", "", 1);
    AntigravityVendor from_env(client, fixed("k"));
    // A variable that is set but empty counts as a choice: the default does not replace it, and
    // the dispatch then fails like any other request without a response.
    EXPECT_EQ(from_env.api_url(), "");
    auto events = dispatch_all(io, from_env, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::Error>().message.rfind("HTTP request failed: ", 0), 0U);

    // An endpoint passed in wins over the variable, which is still set to the empty string here.
    EXPECT_EQ(AntigravityVendor(client, {}, "http://given").api_url(), "http://given");
    ::setenv("ANTIGRAVITY_API_URL", "bad\xFF", 1);
    // A value that is not UTF-8 is treated as if the variable were unset.
    EXPECT_EQ(AntigravityVendor(client).api_url(), kAntigravityDefaultEndpoint);
    ::unsetenv("ANTIGRAVITY_API_URL");
    EXPECT_EQ(AntigravityVendor(client).api_url(), "https://antigravity.googleapis.com/v1/dispatches");
}

TEST_F(AntigravityVendorTest, TokenChecksAndHealth) {
    const std::string not_found =
        "authentication failed: Antigravity API key not found \xE2\x80\x94 store it with velkor.vault.set "
        "{\"vendor_id\":\"antigravity\"}.";
    // Counted in bytes: the dash takes three of them, and the "authentication failed: " prefix is
    // not part of the constant.
    EXPECT_EQ(kAntigravityKeyNotFound.size(), 93U);
    AntigravityVendor none(client, {}, endpoint);
    AntigravityVendor empty(client, fixed(""), endpoint);
    AntigravityVendor absent(client, fixed(std::nullopt), endpoint);
    // No loader, an empty key and a missing key must be indistinguishable to the caller.
    for (AntigravityVendor* v : {&none, &empty, &absent}) {
        auto rx = run(io, v->dispatch("hi", {}));
        ASSERT_FALSE(rx);
        EXPECT_EQ(rx.error().display(), not_found);
        auto health = run(io, v->health());
        // A missing key is no failure of the health check: it succeeds and says so through
        // authenticated.
        ASSERT_TRUE(health);
        EXPECT_TRUE(health->reachable);
        EXPECT_FALSE(health->authenticated);
        EXPECT_EQ(health->vendor_version, "v1-managed");
    }
    // A line feed could otherwise end the header early, so the key is refused before a request is
    // made.
    AntigravityVendor lf(client, fixed("key\n"), endpoint);
    auto rx = run(io, lf.dispatch("hi", {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "authentication failed: Invalid API key format");
    // Covers every check above: neither the refused dispatches nor the health calls reached the
    // server.
    EXPECT_TRUE(server.requests().empty());

    server.on("POST", "/custom/dispatch", FakeResponse::sse({"data: {\"text\":\"ok\"}\n"}));
    // Tab and bytes above 0x7F are allowed in a header value, so this unusual key must go through.
    AntigravityVendor odd(client, fixed("k\tey\xC3\xA9"), endpoint);
    auto events = dispatch_all(io, odd, "hi");
    ASSERT_TRUE(events);
    EXPECT_EQ(names(*events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_TRUE(run(io, odd.health())->authenticated);
}

TEST_F(AntigravityVendorTest, BackPressureAndDroppedReceiverStillReadsToTheEnd) {
    // Far more events than the channel holds: 150 deltas plus Started and Done.
    std::vector<std::string> pieces(150, "data: {\"text\":\"x\"}\n");
    server.on("POST", "/custom/dispatch", FakeResponse::sse(pieces));
    EXPECT_TRUE(run(io, dispatch_and_drop(vendor, "hi")));
    settle(io);
    // The task ran on without its receiver: it sent the request and read the whole response.
    ASSERT_EQ(server.requests().size(), 1U);
    // A client that hung up before the end of the response would be counted here.
    EXPECT_EQ(server.peer_closes(), 0U);

    {
        auto rx = run(io, vendor.dispatch("hi", {}));
        ASSERT_TRUE(rx);
        settle(io);
        // With nobody receiving, the task gets no further than one event past the channel's
        // capacity, though the response holds many more.
        EXPECT_EQ(drain_ready(*rx), kAntigravityCapacity + 1);
    }
    // Dropped mid-stream: every further send fails, and the task still reads the body to its end.
    settle(io);
    // The first request and this second one: losing the receiver causes no retry.
    EXPECT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.peer_closes(), 0U);
}

TEST(AntigravityVendorTls, StreamsOverTls) {
    asio::io_context io;
    FakeHttpServer server(FakeHttpServer::Mode::Tls);
    server.on("POST", "/v1/dispatches", FakeResponse::sse({"data: {\"text\":\"secure\"}\n"}));
    // The client is given the fake server's own authority, without which its certificate would be
    // rejected, as the second half of the test shows.
    AntigravityVendor vendor(
        make_client(io, FakeHttpServer::ca_file()), fixed("k"), server.base_url() + "/v1/dispatches");
    auto events = dispatch_all(io, vendor, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::TextDelta>().text, "secure");

    // Without the test authority the certificate is not trusted: no response.
    AntigravityVendor untrusting(make_client(io), fixed("k"), server.base_url() + "/v1/dispatches");
    events = dispatch_all(io, untrusting, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    // A rejected certificate looks to the caller like any other request without a response:
    // Started, then a single Error.
    EXPECT_EQ((*events)[1].as<DispatchEvent::Error>().message.rfind("HTTP request failed: ", 0), 0U);
}

}  // namespace
}  // namespace velkor::vendors
