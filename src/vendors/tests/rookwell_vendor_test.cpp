/*
 * Runs RookwellVendor against a fake HTTP server and compares both the events a caller receives
 * and the requests the server recorded. A test sets the server's answer, then the harness drives
 * the io_context until the dispatch or health call is finished. The vendor gets its token and base
 * address through callbacks that read fixture members, so assigning to those members reconfigures
 * it between calls. Failures are split by when they occur: some make the call itself fail, others
 * arrive as an Error event after Started.
 */
#include "vendors/rookwell.hpp"

#include "fakes/fake_http_server.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velkor::vendors {
namespace {

using namespace testing;
using test::FakeHttpServer;
using test::FakeResponse;
using Names = std::vector<std::string>;
using util::Json;

// The blank line is what completes a server-sent event. The JSON must stay on one line, as a line
// break would end the data field.
std::string frame(const std::string& json) { return "data: " + json + "\n\n"; }

// The order of the members matters: client is built from io, base from server, and vendor from
// client. Destruction runs the other way, so the vendor goes first.
class RookwellVendorTest : public ::testing::Test {
protected:
    asio::io_context io;
    FakeHttpServer server;
    std::shared_ptr<util::HttpClient> client = make_client(io);
    // Counts the vendor's requests for the token. A test sets it to zero just before the call it
    // measures.
    std::atomic<int> loads{0};
    std::optional<std::string> token = "rw-token";
    std::string base = server.base_url();
    // Both callbacks capture this and read the member when called, so a later change to token or
    // base is seen without building a new vendor.
    RookwellVendor vendor{client, [this] { ++loads; return token; }, [this] { return base; }};

    std::vector<DispatchEvent> stream(std::vector<std::string> pieces, DispatchOpts opts = {}) {
        server.on("POST", "/v1/route", FakeResponse::sse(std::move(pieces)));
        auto events = dispatch_all(io, vendor, "hi", std::move(opts));
        // An ASSERT cannot be used in a function that returns a value. On failure the empty list
        // makes the caller's check of the names fail before it indexes anything.
        EXPECT_TRUE(events);
        return events ? *events : std::vector<DispatchEvent>{};
    }
};

// Seven pieces give four events. Started comes from the vendor itself; the comment line, the empty
// delta and the unknown "ping" type add nothing, and the delta after done is never delivered.
TEST_F(RookwellVendorTest, RouteRequestAndDeltasThenDone) {
    base += "//";  // trailing slashes are removed before the path
    DispatchOpts opts;
    opts.history = {{"user", "q"}};
    opts.temperature = 0.7F;
    auto events = stream({frame(R"({"type":"delta","text":"Hel"})"), ": ping\n\n", frame(R"({"type":"delta","text":""})"),
                          frame(R"({"type":"ping"})"), frame(R"({"type":"delta","text":"lo","index":1})"),
                          frame(R"({"type":"done","response":{"usage":{"prompt_tokens":5,"completion_tokens":2}}})"),
                          frame(R"({"type":"delta","text":"after done"})")},
                         opts);
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "TextDelta", "Done"}));
    EXPECT_EQ(events[1].as<DispatchEvent::TextDelta>().text, "Hel");
    EXPECT_EQ(events[2].as<DispatchEvent::TextDelta>().text, "lo");
    const auto& done = events[3].as<DispatchEvent::Done>();
    EXPECT_EQ(done.dispatch_id, events[0].as<DispatchEvent::Started>().dispatch_id);
    EXPECT_EQ(done.usage_in, 5U);
    EXPECT_EQ(done.usage_out, 2U);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/v1/route");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer rw-token");
    EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"messages":[{"role":"user","content":"q"},{"role":"user","content":"hi"}],)"
              R"("provider":"ollama","model":"llama3","temperature":0.7,"stream":true})");
}

// A body that just stops still yields Done, with zero usage. A tool call or an error frame is the
// last event instead, with no Done after it.
TEST_F(RookwellVendorTest, EndingsWithoutDoneFrame) {
    auto events = stream({frame(R"({"type":"delta","text":"a"})")});
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ(events[2].as<DispatchEvent::Done>().usage_in, 0U);

    events = stream({frame(R"({"type":"tool_use","name":"run_shell_command","input":{"command":"ls"}})"),
                     frame(R"({"type":"delta","text":"never"})")});
    ASSERT_EQ(names(events), (Names{"Started", "ToolUse"}));
    EXPECT_EQ(events[1].as<DispatchEvent::ToolUse>(),
              (DispatchEvent::ToolUse{"run_shell_command", Json{{"command", "ls"}}}));

    events = stream({frame(R"({"type":"error","code":"missing_api_key","message":"x"})"), frame(R"({"type":"delta","text":"n"})")});
    ASSERT_EQ(names(events), (Names{"Started", "Error"}));
    EXPECT_EQ(events[1].as<DispatchEvent::Error>(),
              (DispatchEvent::Error{ErrorKind::Auth, false,
                                    "authentication failed: Rookwell: missing_api_key for provider 'ollama' \xE2\x80\x94 "
                                    "add the key in the router's config, not in VELKOR"}));
}

// The dispatch itself succeeds in both cases and the failure arrives as an event. A 401 from the
// router is reported as Network, not as Auth, which is kept for error frames.
TEST_F(RookwellVendorTest, TransportErrors) {
    token.reset();
    server.on("POST", "/v1/route", FakeResponse::json(401, "{}"));
    auto events = dispatch_all(io, vendor, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::Error>(),
              (DispatchEvent::Error{ErrorKind::Network, false,
                                    "Rookwell: transport error \xE2\x80\x94 Invalid status code: 401 Unauthorized"}));
    // Without a token the request still goes out, without Authorization.
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);

    base = "http://127.0.0.1:" + std::to_string(closed_port());
    events = dispatch_all(io, vendor, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    // rfind with position 0 can match only at the start, so this is a prefix check; the rest of
    // the text depends on the system's connection error.
    EXPECT_EQ((*events)[1].as<DispatchEvent::Error>().message.rfind("Rookwell: transport error \xE2\x80\x94 ", 0), 0U);
}

TEST_F(RookwellVendorTest, BaseUrl) {
    // Only an empty address is replaced by the built-in one. Any other is returned as given,
    // blanks and slash included, because slashes are removed only when a request is built.
    base = "";
    EXPECT_EQ(vendor.base_url(), "http://127.0.0.1:8787");
    base = " http://h/ ";
    EXPECT_EQ(vendor.base_url(), " http://h/ ");
    // The built-in address is a constructor parameter, so a test can point it at a fake.
    RookwellVendor fallback{client, nullptr, [] { return std::string(); }, server.base_url()};
    EXPECT_EQ(fallback.base_url(), server.base_url());

    // Removing the slashes leaves no scheme or host, so no request can be built. The dispatch then
    // fails outright, without a stream or a Started event.
    base = "///";
    auto rx = run(io, vendor.dispatch("hi", {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "network error: expected a cloneable request");
    // Cleared so that only the health call is counted: a probe that gets no answer must not ask
    // for the token.
    loads = 0;
    auto health = run(io, vendor.health());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().kind(), VendorError::Kind::Network);
    EXPECT_EQ(health.error().text().rfind("Rookwell health check failed: ", 0), 0U);
    EXPECT_EQ(loads.load(), 0);
}

// Reachable needs a success status and a JSON body with both the ok status and the rookwell
// service name. Any other answer is still a successful call, with reachable false. Authenticated
// says only that a token exists, so it stays true even for the 503, and the version in the reply
// is not passed on.
TEST_F(RookwellVendorTest, Health) {
    struct Case {
        FakeResponse response;
        bool reachable;
    };
    const Case cases[] = {
        {FakeResponse::json(200, R"({"status":"ok","service":"rookwell","version":"1"})"), true},
        {FakeResponse::json(200, R"({"status":"ok"})"), false},
        {FakeResponse::json(200, R"({"status":"degraded","service":"rookwell"})"), false},
        {FakeResponse::text(200, "ok"), false},
        {FakeResponse::json(503, R"({"status":"ok","service":"rookwell"})"), false},
    };
    for (const auto& c : cases) {
        server.on("GET", "/health", c.response);
        auto health = run(io, vendor.health());
        ASSERT_TRUE(health);
        EXPECT_EQ(health->reachable, c.reachable);
        EXPECT_TRUE(health->authenticated);
        EXPECT_EQ(health->vendor_version, std::nullopt);
    }
    // The server still gives the 503 of the last case, so the missing token alone changes
    // authenticated.
    token.reset();
    auto health = run(io, vendor.health());
    ASSERT_TRUE(health);
    EXPECT_FALSE(health->authenticated);
    EXPECT_EQ(server.requests().back().header("Authorization"), std::nullopt);

    loads = 0;
    // With no answer at all the call returns an error, unlike a bad answer, which gives reachable
    // false.
    base = "http://127.0.0.1:" + std::to_string(closed_port());
    health = run(io, vendor.health());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().display().rfind("network error: Rookwell health check failed: ", 0), 0U);
    EXPECT_EQ(loads.load(), 0);
}

TEST_F(RookwellVendorTest, DroppedReceiverAndBackPressure) {
    server.on("POST", "/v1/route", FakeResponse::sse({frame(R"({"type":"delta","text":"x"})")}));
    EXPECT_TRUE(run(io, dispatch_and_drop(vendor, "hi")));
    // Gives the stream task its chance to run, so the empty request list shows that it stopped
    // before contacting the server.
    settle(io);
    EXPECT_TRUE(server.requests().empty());

    // There must be more deltas than the channel holds, or the task would never block. Holding the
    // body open afterwards means that the connection closes only when the vendor's side lets go.
    std::vector<std::string> pieces(200, frame(R"({"type":"delta","text":"x"})"));
    auto response = FakeResponse::sse(pieces);
    response.end = test::BodyEnd::HoldUntilPeerCloses;
    server.on("POST", "/v1/route", response);
    {
        auto rx = run(io, vendor.dispatch("hi", {}));
        ASSERT_TRUE(rx);
        settle(io);
        // A higher count would mean that the channel is not limiting the task.
        EXPECT_EQ(drain_ready(*rx), kRookwellCapacity + 1);
    }
    // A zero wait only polls. The close is carried out by work on this io_context, so blocking
    // here would keep it from happening.
    while (!server.wait_for_peer_closes(1, std::chrono::milliseconds(0))) {
        // A context that has run out of work stays stopped, and run_for would return at once
        // without this.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace velkor::vendors
