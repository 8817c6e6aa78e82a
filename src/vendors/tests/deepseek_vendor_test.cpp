/*
 * Runs a DeepSeekVendor against a local fake HTTP server and checks the events a caller receives.
 * A typical test registers a scripted reply, dispatches a prompt and compares the events: an
 * answer opens with Started, passes on text, reasoning or tool calls, and closes with Done or
 * Error. The fixture's stream helper does this in one call. Tests of back pressure and of a
 * dropped receiver hold the receiver themselves and step the io_context by hand, because the
 * vendor's task moves on only while that context runs.
 */
#include "vendors/deepseek.hpp"

#include "fakes/fake_http_server.hpp"
#include "../../../tests/support/heap_watch.hpp"
#include "harness.hpp"
#include "util/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velkor::vendors {
namespace {

using namespace testing;
using test::FakeHttpServer;
using test::FakeResponse;
using Names = std::vector<std::string>;
using util::Json;

std::string chunk(const Json& j) { return "data: " + util::dump(j) + "\n\n"; }
// The braces nest to an array with one choice object: content("Hel") gives data:
// {"choices":[{"delta":{"content":"Hel"}}]} and a blank line.
std::string content(const std::string& text) { return chunk(Json{{"choices", {{{"delta", {{"content", text}}}}}}}); }

// Members are built in the order declared, so vendor comes after the client and server its
// initializer uses. io comes first and is therefore destroyed last.
class DeepSeekVendorTest : public ::testing::Test {
protected:
    asio::io_context io;
    FakeHttpServer server;
    std::shared_ptr<util::HttpClient> client = make_client(io);
    std::atomic<int> loads{0};
    std::optional<std::string> token = "sk-test";
    // The loader reads token anew on each call, so a test can change it after the vendor is built;
    // loads counts the calls.
    DeepSeekVendor vendor{client, [this] { ++loads; return token; }, server.base_url()};

    // Sets the reply for the endpoint anew, so one test may call it several times. If the dispatch
    // is refused, it records a failure and returns an empty list.
    std::vector<DispatchEvent> stream(std::vector<std::string> pieces, std::string prompt = "hi", DispatchOpts opts = {}) {
        server.on("POST", "/chat/completions", FakeResponse::sse(std::move(pieces)));
        auto events = dispatch_all(io, vendor, std::move(prompt), std::move(opts));
        EXPECT_TRUE(events);
        return events ? *events : std::vector<DispatchEvent>{};
    }
};

TEST_F(DeepSeekVendorTest, RequestAndTextStreamWithUsage) {
    DispatchOpts opts;
    opts.history = {{"user", "q"}, {"assistant", "a"}};
    opts.temperature = 0.3F;
    opts.max_tokens = 7;
    // Five pieces give four events: the usage chunk has no event of its own but fills Done, and
    // text behind the end marker is not delivered.
    auto events = stream({content("Hel"), content("lo"),
                          chunk(Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 30}}}}),
                          "data: [DONE]\n\n", content("after the end marker")},
                         "next", opts);
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "TextDelta", "Done"}));
    EXPECT_EQ(events[1].as<DispatchEvent::TextDelta>().text, "Hel");
    EXPECT_EQ(events[2].as<DispatchEvent::TextDelta>().text, "lo");
    const auto& done = events[3].as<DispatchEvent::Done>();
    EXPECT_EQ(done.dispatch_id, events[0].as<DispatchEvent::Started>().dispatch_id);
    EXPECT_EQ(done.usage_in, 12U);
    EXPECT_EQ(done.usage_out, 30U);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // temperature and max_tokens were set above but are not part of the body.
    EXPECT_EQ(r.body,
              R"({"messages":[{"content":"q","role":"user"},{"content":"a","role":"assistant"},)"
              R"({"content":"next","role":"user"}],"model":"deepseek-coder","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
    EXPECT_EQ(loads.load(), 1);
}

TEST_F(DeepSeekVendorTest, ReasoningThenContent) {
    // When a chunk has both fields, the content event comes before the reasoning event. The
    // unreadable line is skipped, and without a usage chunk Done reports zero for both counts.
    auto events = stream({chunk(Json{{"choices", {{{"delta", {{"reasoning_content", "think"}}}}}}}),
                          chunk(Json{{"choices", {{{"delta", {{"content", "c"}, {"reasoning_content", "r"}}}}}}}),
                          "data: not json\n\n", "data: [DONE]\n\n"});
    ASSERT_EQ(names(events), (Names{"Started", "Progress", "TextDelta", "Progress", "Done"}));
    EXPECT_EQ(events[1].as<DispatchEvent::Progress>(), (DispatchEvent::Progress{"reasoning", "think"}));
    EXPECT_EQ(events[3].as<DispatchEvent::Progress>().detail, "r");
    EXPECT_EQ(events[4].as<DispatchEvent::Done>().usage_in, 0U);
    EXPECT_EQ(events[4].as<DispatchEvent::Done>().usage_out, 0U);
}

// The body ends early: with a finish reason the answer is whole; without one (and without the end
// marker) it was cut off, and so is a line that never ends. The text that came is delivered first.
TEST_F(DeepSeekVendorTest, StreamEndsWithoutMarker) {
    const std::string finish_stop = chunk(Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}});
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string error;  // empty: Done
    };
    // The endless line is 6 + kMaxLineBytes + 10 bytes long and has no newline, so the parser must
    // give up instead of buffering on.
    const Case cases[] = {
        {"finish reason, no marker", {content("part1 "), finish_stop}, ""},
        {"neither", {content("part1 "), content("part2 ")}, std::string(kTruncatedStreamMessage)},
        {"endless line", {content("part1 "), "data: " + std::string(util::SseParser::kMaxLineBytes + 10, 'x')},
         "Event stream line too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = stream(c.pieces);
        ASSERT_GE(events.size(), 3U);
        EXPECT_EQ(events[1].as<DispatchEvent::TextDelta>().text, "part1 ");
        if (c.error.empty()) {
            EXPECT_TRUE(events.back().is<DispatchEvent::Done>());
        } else {
            ASSERT_TRUE(events.back().is<DispatchEvent::Error>());
            EXPECT_EQ(events.back().as<DispatchEvent::Error>(), (DispatchEvent::Error{ErrorKind::Network, false, c.error}));
        }
    }
}

// A stream whose data lines none can be read is no answer, whatever ends it; one cut at the
// token limit is an answer that says so.
TEST_F(DeepSeekVendorTest, UnreadableAndCutAnswersAreToldApart) {
    // Two data lines arrive and neither parses, so even a proper end marker leads to Error instead
    // of an empty Done.
    auto events = stream({"data: {not json\n\n", "data: <html>\n\n", "data: [DONE]\n\n"});
    ASSERT_EQ(names(events), (Names{"Started", "Error"}));
    EXPECT_EQ(events[1].as<DispatchEvent::Error>(),
              (DispatchEvent::Error{ErrorKind::VendorInternal, false, std::string(kUnreadableStreamMessage)}));

    // One readable chunk among them makes it an answer (the others are skipped).
    events = stream({"data: {not json\n\n", content("ok"), "data: [DONE]\n\n"});
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ(events[2].as<DispatchEvent::Done>().finish_reason, std::nullopt);

    // The reason length is copied into Done, which lets the caller tell a cut answer from a
    // complete one.
    const std::string cut = chunk(Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "length"}}}}});
    events = stream({content("half an ans"), cut, "data: [DONE]\n\n"});
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ(events[2].as<DispatchEvent::Done>().finish_reason, "length");
}

// An emoji whose escaped surrogate pair the service splits across two chunks arrives whole; a half
// left alone becomes U+FFFD, and no chunk is lost around it.
TEST_F(DeepSeekVendorTest, SurrogatePairSplitAcrossChunksArrivesWhole) {
    // The escapes are written by hand because dumping a Json string would escape the backslash
    // again.
    auto raw = [](const std::string& escaped) {
        return "data: {\"choices\":[{\"delta\":{\"content\":\"" + escaped + "\"}}]}\n\n";
    };
    // The high half d83d is held back until the next chunk brings de42; together they are U+1F642,
    // bytes F0 9F 99 82. The low half without a partner and the high half left over at the end
    // each become U+FFFD, bytes EF BF BD.
    auto events = stream({raw("smile \\ud83d"), raw("\\ude42 ok"), raw("lone \\ude42."), raw("end \\ud83d"),
                          "data: [DONE]\n\n"});
    std::string text;
    for (const auto& e : events) {
        if (const auto* t = e.get_if<DispatchEvent::TextDelta>()) text += t->text;
    }
    EXPECT_EQ(text, "smile \xF0\x9F\x99\x82 ok" "lone \xEF\xBF\xBD." "end \xEF\xBF\xBD");
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is<DispatchEvent::Done>());

    // Reasoning pairs its halves the same way, apart from the answer text between them.
    events = stream({"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\\ud83d\"}}]}\n\n", raw("c"),
                     "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\\ude42\"}}]}\n\n"});
    std::string reasoning;
    for (const auto& e : events) {
        if (const auto* p = e.get_if<DispatchEvent::Progress>()) reasoning += p->detail;
    }
    EXPECT_EQ(reasoning, "r\xF0\x9F\x99\x82");
}

// The token and the Authorization header built from it are wiped wherever the vendor and the
// HTTP client release a copy of them.
TEST_F(DeepSeekVendorTest, TokenCopiesAreWipedWhenReleased) {
    // At 30 characters the token is too long for the inline buffer of the common std::string
    // implementations, so its copies live in heap blocks.
    token = "sk-heap-watch-Qx81-token-value";
    server.on("POST", "/chat/completions", FakeResponse::sse({content("hi"), "data: [DONE]\n\n"}));
    std::size_t unwiped = 0;
    {
        // The count is read while the watch is still active, but after the inner block has
        // released the events and the health result.
        velkor::testing::HeapWatch watch(*token);
        {
            auto events = dispatch_all(io, vendor, "p");
            ASSERT_TRUE(events);
            EXPECT_EQ(names(*events), (Names{"Started", "TextDelta", "Done"}));
            auto health = run(io, vendor.health());
            ASSERT_TRUE(health);
            EXPECT_TRUE(health->authenticated);
        }
        settle(io);  // the finished transfer is released
        unwiped = watch.unwiped_blocks();
    }
    EXPECT_EQ(unwiped, 0u);
    // Shows that the token really was sent, so a count of zero means something. It stands after
    // the watch because this expression makes unwiped copies of its own.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + *token);
}

TEST_F(DeepSeekVendorTest, ToolCallsThenDoneWithTheUsageAfterThem) {
    // Puts one tool-call fragment into a chunk. A null finish leaves finish_reason out; otherwise
    // both travel in the same chunk.
    auto call = [](Json fragment, Json finish = nullptr) {
        Json choice = {{"delta", {{"tool_calls", Json::array({std::move(fragment)})}}}};
        if (!finish.is_null()) choice["finish_reason"] = finish;
        return chunk(Json{{"choices", Json::array({choice})}});
    };
    const std::string usage =
        chunk(Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}});
    // Index 0 arrives in two pieces that join to {"command":"ls"}. Index 1 carries plain text and
    // ends up under raw_arguments. After the tool_calls finish, text is dropped, but reading must
    // go on, because the usage for Done comes later.
    auto events = stream({content("Let me look."),
                          call({{"index", 0}, {"function", {{"name", "run_shell_command"}, {"arguments", "{\"comm"}}}}),
                          call({{"index", 0}, {"function", {{"arguments", "and\":\"ls\"}"}}}}),
                          call({{"index", 1}, {"function", {{"name", "run_shell_command"}, {"arguments", "ls -la"}}}}),
                          chunk(Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}}),
                          content("never sent"), usage, "data: [DONE]\n\n"});
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "ToolUse", "ToolUse", "Done"}));
    EXPECT_EQ(events[2].as<DispatchEvent::ToolUse>(),
              (DispatchEvent::ToolUse{"run_shell_command", Json{{"command", "ls"}}}));
    EXPECT_EQ(events[3].as<DispatchEvent::ToolUse>().input, (Json{{"raw_arguments", "ls -la"}}));
    EXPECT_EQ(events[4].as<DispatchEvent::Done>().usage_in, 11U);
    EXPECT_EQ(events[4].as<DispatchEvent::Done>().usage_out, 5U);

    // A tool-call finish without any fragment: no ToolUse; the answer ends with its usage.
    events = stream({chunk(Json{{"choices", {{{"finish_reason", "tool_calls"}}}}}), content("x"), usage});
    EXPECT_EQ(names(events), (Names{"Started", "Done"}));

    // A hostile index is dropped instead of sizing the list of calls.
    events = stream({call({{"index", 4000000000U}, {"function", {{"name", "x"}, {"arguments", "{}"}}}}, "tool_calls")});
    EXPECT_EQ(names(events), (Names{"Started", "Done"}));
}

TEST_F(DeepSeekVendorTest, ErrorChunkEndsTheStream) {
    // Text before the error is delivered, the error message becomes the last event, and neither
    // the text behind it nor a Done follows.
    auto events = stream({content("partial"), chunk(Json{{"error", {{"message", "overloaded"}}}}), content("more")});
    ASSERT_EQ(names(events), (Names{"Started", "TextDelta", "Error"}));
    EXPECT_EQ(events[2].as<DispatchEvent::Error>(), (DispatchEvent::Error{ErrorKind::VendorInternal, false, "overloaded"}));
}

// The dispatch itself succeeds and yields Started; a bad status or content type then arrives as an
// Error event. The body of the 401 reply does not appear in the message.
TEST_F(DeepSeekVendorTest, RefusedResponsesBecomeNetworkErrors) {
    struct Case {
        FakeResponse response;
        std::string message;
    };
    const Case cases[] = {
        {FakeResponse::json(401, R"({"error":"bad key"})"), "Invalid status code: 401 Unauthorized"},
        {FakeResponse::text(200, "<html>", "text/html"), "Invalid header value: \"text/html\""},
    };
    for (const auto& c : cases) {
        server.on("POST", "/chat/completions", c.response);
        auto events = dispatch_all(io, vendor, "hi");
        ASSERT_TRUE(events);
        ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
        EXPECT_EQ((*events)[1].as<DispatchEvent::Error>(), (DispatchEvent::Error{ErrorKind::Network, false, c.message}));
    }

    // A closed port makes the connection fail. The wording of that failure is not fixed here, so
    // the checks cover just the kind and a non-empty message.
    DeepSeekVendor down{client, [] { return std::optional<std::string>("t"); },
                        "http://127.0.0.1:" + std::to_string(closed_port())};
    auto events = dispatch_all(io, down, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "Error"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::Error>().kind, ErrorKind::Network);
    EXPECT_FALSE((*events)[1].as<DispatchEvent::Error>().message.empty());
}

// A missing token or an unusable URL refuses the dispatch itself, so there is no receiver and no
// Started event, unlike the failures above.
TEST_F(DeepSeekVendorTest, PreconditionsAndHealth) {
    token.reset();
    auto rx = run(io, vendor.dispatch("hi", {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "authentication failed: No token - use velkor.vault.set");
    auto health = run(io, vendor.health());
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->reachable);
    EXPECT_FALSE(health->authenticated);
    token = "";
    health = run(io, vendor.health());
    EXPECT_TRUE(health->authenticated);

    DeepSeekVendor bad{client, [] { return std::optional<std::string>("t"); }, "not a url"};
    rx = run(io, bad.dispatch("hi", {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "network error: expected a cloneable request");
    // Covers the health calls as well as the two refused dispatches: none of them sent the server
    // a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DeepSeekVendorTest, ReceiverDroppedBeforeStartSendsNoRequest) {
    server.on("POST", "/chat/completions", FakeResponse::sse({content("x")}));
    EXPECT_TRUE(run(io, dispatch_and_drop(vendor, "hi")));
    // Gives the vendor's task its turn; without this the empty request list would prove nothing.
    settle(io);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DeepSeekVendorTest, BackPressureAtCapacityAndDropClosesTheConnection) {
    // The count must exceed kDeepSeekCapacity + 1, or the channel would never fill.
    std::vector<std::string> pieces;
    for (int i = 0; i < 300; ++i) pieces.push_back(content("d"));
    auto response = FakeResponse::sse(pieces);
    // The server keeps the connection open, so the close counted below has to come from the
    // client.
    response.end = test::BodyEnd::HoldUntilPeerCloses;
    server.on("POST", "/chat/completions", response);
    {
        auto rx = run(io, vendor.dispatch("hi", {}));
        ASSERT_TRUE(rx);
        settle(io);
        // The full channel, plus one event whose send was waiting for room.
        EXPECT_EQ(drain_ready(*rx), kDeepSeekCapacity + 1);
    }
    // The receiver is gone: the task's next send fails, it ends and closes the connection.
    while (!server.wait_for_peer_closes(1, std::chrono::milliseconds(0))) {
        // The vendor's task runs on this thread, so the loop polls the server without blocking and
        // gives io short turns. restart() is needed because a run that ends for lack of work
        // leaves io stopped.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.peer_closes(), 1U);
}

// A service that goes silent mid-answer: dropping the receiver tears the request down at once,
// without waiting for a next send that would never come.
TEST_F(DeepSeekVendorTest, DropWhileTheServiceIsSilentClosesTheConnection) {
    auto response = FakeResponse::sse({content("x")});
    response.end = test::BodyEnd::HoldUntilPeerCloses;
    server.on("POST", "/chat/completions", response);
    {
        auto rx = run(io, vendor.dispatch("hi", {}));
        ASSERT_TRUE(rx);
        (void)run(io, rx->recv());  // Started
        // Once this text is taken, the task is waiting for body bytes and not for room to send, so
        // a failing send cannot be what ends it.
        auto text = run(io, rx->recv());
        ASSERT_TRUE(text && text->is<DispatchEvent::TextDelta>());
    }
    // The deadline turns a connection that is never closed into a failed check instead of an
    // endless loop.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server.wait_for_peer_closes(1, std::chrono::milliseconds(0)) && std::chrono::steady_clock::now() < limit) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.peer_closes(), 1U);
}

TEST(DeepSeekVendorTls, StreamsOverTls) {
    asio::io_context io;
    FakeHttpServer server(FakeHttpServer::Mode::Tls);
    server.on("POST", "/chat/completions", FakeResponse::sse({content("secure"), "data: [DONE]\n\n"}));
    // The client is given the fake server's CA file for the certificate check; apart from that,
    // the vendor is built as for plain HTTP.
    DeepSeekVendor vendor{make_client(io, FakeHttpServer::ca_file()), [] { return std::optional<std::string>("t"); },
                          server.base_url()};
    auto events = dispatch_all(io, vendor, "hi");
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::TextDelta>().text, "secure");
}

}  // namespace
}  // namespace velkor::vendors
