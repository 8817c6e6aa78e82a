/*
 * Runs server-sent event bodies through SseParser directly, then through SseReader against an
 * in-process fake HTTP server. Parser tests feed bytes, collect the events that each feed appends,
 * and call finish() last to get an event the stream left open. Reader tests register a response
 * for a path, create a reader over a shared client, and drain it inside a coroutine into a list of
 * strings that is compared with the expected list. The io_context must be run for a reader to make
 * progress, and creating a reader sends nothing by itself.
 */
#include "util/sse.hpp"

#include "fakes/fake_http_server.hpp"
#include "util/tests/run_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velkor::util {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using velkor::test::BodyEnd;
using velkor::test::FakeHttpServer;
using velkor::test::FakeResponse;

// The defaults are what the parser reports for an event with no event or id field, so a case names
// just what differs. The retry field stays at its own default, and a test that expects one sets it
// afterwards.
SseEvent ev(std::string data, std::string event = "message", std::string id = "") {
    SseEvent e;
    e.event = std::move(event);
    e.data = std::move(data);
    e.id = std::move(id);
    return e;
}

std::vector<SseEvent> parse_whole(std::string_view body) {
    SseParser parser;
    std::vector<SseEvent> events;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(parser.feed(body, events));
    if (auto last = parser.finish()) events.push_back(*last);
    return events;
}

// Feeds the body split at every possible position (and byte by byte) and checks that the events
// never depend on where the network cut the stream.
void expect_split_invariant(std::string_view body, const std::vector<SseEvent>& expected) {
    EXPECT_EQ(parse_whole(body), expected) << "whole: " << body;
    // Both pieces are non-empty: the 8-byte body "data: x\r" is cut at 1 to 7. Cutting "data: é"
    // at 7 falls inside the two bytes of é, and a cut at 1 or 2 falls inside a leading byte order
    // mark.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        // Each cut needs a new parser, since a parser carries state such as the last id from one
        // event to the next.
        SseParser parser;
        std::vector<SseEvent> events;
        EXPECT_TRUE(parser.feed(body.substr(0, cut), events));
        EXPECT_TRUE(parser.feed(body.substr(cut), events));
        if (auto last = parser.finish()) events.push_back(*last);
        EXPECT_EQ(events, expected) << "cut at " << cut << " of: " << body;
    }
    SseParser parser;
    std::vector<SseEvent> events;
    // The view points at the loop variable and dies with this iteration, so the parser has to keep
    // its own copy of an unfinished line.
    for (char c : body) EXPECT_TRUE(parser.feed(std::string_view(&c, 1), events));
    if (auto last = parser.finish()) events.push_back(*last);
    EXPECT_EQ(events, expected) << "byte by byte: " << body;
}

TEST(SseParser, FramingEdgeCases) {
    struct Case {
        std::string body;
        std::vector<SseEvent> events;
    };
    SseEvent with_retry = ev("r");
    with_retry.retry = 3000;
    // A single space after the colon is dropped, so "data:  two spaces" keeps one. A bare "data"
    // line counts as a data field with an empty value and does dispatch an event. In the retry
    // case the second event expects no retry at all: "x" is ignored and the earlier 3000 does not
    // carry over.
    const std::vector<Case> cases = {
        {"data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
        {"data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
        {"data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
        {"data: line1\ndata: line2\n\n", {ev("line1\nline2")}},
        {"data:no-space\ndata:  two spaces\n\n", {ev("no-space\n two spaces")}},
        {": comment\ndata: x\n: another\n\n", {ev("x")}},
        {"event: delta\nid: 7\ndata: {\"t\":1}\n\n", {ev("{\"t\":1}", "delta", "7")}},
        // The id carries over to later events; an event name does not.
        {"id: 1\nevent: e\ndata: a\n\ndata: b\n\n", {ev("a", "e", "1"), ev("b", "message", "1")}},
        {"retry: 3000\ndata: r\n\nretry: x\ndata: s\n\n", {with_retry, ev("s")}},
        // Blank lines and events without data dispatch nothing.
        {"\n\nevent: ping\n\n", {}},
        {"data\n\n", {ev("")}},
        {"data:\n\n", {ev("")}},
        {"unknown: field\ndata: y\n\n", {ev("y")}},
        {"\xEF\xBB\xBF" "data: bom\n\n", {ev("bom")}},
        // The stream ends without the final blank line, or without any line end.
        {"data: a\n\ndata: last\n", {ev("a"), ev("last")}},
        {"data: a\n\ndata: last", {ev("a"), ev("last")}},
        {"data: x\r", {ev("x")}},
        {"data: é ✓\n\n", {ev("é ✓")}},
    };
    // A body of n bytes is parsed n + 1 times: once whole, n - 1 times cut in two, and once byte
    // by byte. For "data\n\n" that is 1 + 5 + 1 = 7 parses.
    for (const auto& c : cases) expect_split_invariant(c.body, c.events);
}

TEST(SseParser, InvalidUtf8IsAnError) {
    // In order: a lead byte without its continuation, an encoded surrogate, an overlong form, and
    // a byte that can never occur in UTF-8. The last one sits in a comment line after a good
    // event, so text that is otherwise ignored is validated too.
    for (std::string body : {std::string("data: \xC3\x28\n\n"), std::string("data: \xED\xA0\x80\n\n"),
                             std::string("data: \xC0\xAF\n\n"), std::string("data: ok\n\n:\xFF\n")}) {
        SseParser parser;
        std::vector<SseEvent> events;
        auto fed = parser.feed(body, events);
        ASSERT_FALSE(fed) << body;
        EXPECT_EQ(fed.error().message(), "Invalid UTF-8 in event stream");
    }
    // A character split across two reads is fine.
    SseParser parser;
    std::vector<SseEvent> events;
    // C3 opens a two-byte character, so at the end of a piece it is incomplete rather than wrong,
    // and feed must hold it back instead of failing.
    ASSERT_TRUE(parser.feed("data: \xC3", events));
    ASSERT_TRUE(parser.feed("\xA9\n\n", events));
    // finish() is not needed here, because the blank line already dispatched the event during the
    // second feed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "\xC3\xA9");
}

// A quote gets a backslash and a tab stays as it is, while other control bytes and bytes outside
// ASCII become lower-case hex without padding, so 01 turns into \x1. The empty value still yields
// a pair of quotes, which the error for a missing media type relies on.
TEST(SseParser, QuotedHeaderValues) {
    EXPECT_EQ(quote_header_value("text/html"), "\"text/html\"");
    EXPECT_EQ(quote_header_value(""), "\"\"");
    EXPECT_EQ(quote_header_value("a\"b\tc"), "\"a\\\"b\tc\"");
    EXPECT_EQ(quote_header_value("x\x01\x7f\xc3\xa9"), "\"x\\x1\\x7f\\xc3\\xa9\"");
}

// Drains a reader into a transcript: "open", one "event:data" per event, then "end" or
// "error:<text>".
asio::awaitable<std::vector<std::string>> transcript(SseReader reader) {
    std::vector<std::string> out;
    for (;;) {
        auto item = co_await reader.next();
        if (!item) {
            out.push_back("error:" + item.error().message());
            co_return out;
        }
        if (!*item) {
            out.push_back("end");
            co_return out;
        }
        if (std::holds_alternative<SseOpen>(**item)) {
            out.push_back("open");
        } else {
            const auto& e = std::get<SseEvent>(**item);
            out.push_back(e.event + ":" + e.data);
        }
    }
}

// The same transcript read batch by batch; `batches` counts the non-empty batches.
asio::awaitable<std::vector<std::string>> batch_transcript(SseReader reader, std::size_t& batches) {
    std::vector<std::string> out;
    for (;;) {
        auto batch = co_await reader.next_batch();
        if (!batch) {
            out.push_back("error:" + batch.error().message());
            co_return out;
        }
        // An empty batch is the end signal, so the reader must not return one while the stream is
        // still running.
        if (batch->empty()) {
            out.push_back("end");
            co_return out;
        }
        ++batches;
        for (const auto& item : *batch) {
            if (std::holds_alternative<SseOpen>(item)) {
                out.push_back("open");
            } else {
                const auto& e = std::get<SseEvent>(item);
                out.push_back(e.event + ":" + e.data);
            }
        }
    }
}

// Members are built in order and destroyed in reverse: the client takes its executor from io, so
// it must come after io and go before it. Googletest makes a new fixture for each test, so the
// server's request and connection counts start afresh, but they add up over all runs within one
// test.
struct SseReaderTest : ::testing::Test {
    // No Accept header is set here, so finding one in the recorded request shows that it was added
    // on the way out.
    HttpRequest post(const std::string& path) {
        HttpRequest request;
        request.method = "POST";
        request.url = server.base_url() + path;
        request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
        request.body = "{}";
        return request;
    }
    std::vector<std::string> run(const std::string& path) {
        auto reader = SseReader::create(client, post(path));
        EXPECT_TRUE(reader);
        return run_on(io, transcript(std::move(*reader)));
    }
    std::vector<std::string> run_batched(const std::string& path, std::size_t& batches) {
        auto reader = SseReader::create(client, post(path));
        EXPECT_TRUE(reader);
        return run_on(io, batch_transcript(std::move(*reader), batches));
    }

    FakeHttpServer server;
    asio::io_context io;
    std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(io.get_executor());
};

TEST_F(SseReaderTest, StreamsEventsUntilTheBodyEnds) {
    // The delta event is cut in the middle of the word "data" and joins to "x\ny". The ping
    // comment yields no item, and "data: tail" has no line end, so it comes out when the body
    // ends.
    server.on("POST", "/s",
              FakeResponse::sse({"data: {\"a\":1}\n\n", "event: delta\nda", "ta: x\ndata: y\n\n: ping\n\n", "data: tail"},
                                std::chrono::milliseconds(5)));
    EXPECT_EQ(run("/s"), (std::vector<std::string>{"open", "message:{\"a\":1}", "delta:x\ny", "message:tail", "end"}));
    auto requests = server.requests();
    // One request also means that the reader does not reconnect once the body has ended.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
    EXPECT_EQ(requests[0].body, "{}");
}

// Batches hand over the same items as next(), in order: the open notice alone, then every event
// of a piece of the body together; the error after the events parsed before it.
TEST_F(SseReaderTest, BatchesCarryTheSameItemsAsSingleReads) {
    std::string many;
    for (int i = 0; i < 50; ++i) many += "data: " + std::to_string(i) + "\n\n";
    server.on("POST", "/many", FakeResponse::sse({many}));
    server.on("POST", "/split",
              FakeResponse::sse({"data: {\"a\":1}\n\n", "event: delta\nda", "ta: x\ndata: y\n\n: ping\n\n", "data: tail"},
                                std::chrono::milliseconds(5)));
    server.on("POST", "/bad", FakeResponse::sse({"data: one\n\ndata: \xff\n\n"}));
    for (const char* path : {"/many", "/split", "/bad"}) {
        std::size_t batches = 0;
        // Each side makes its own request, so their order does not matter. The batch count is
        // filled through the reference before the check below reads it.
        EXPECT_EQ(run_batched(path, batches), run(path)) << path;
        // Events that arrive together are handed over together (here: all 50 in one piece).
        if (std::string_view(path) == "/many") {
            // The count includes the batch with the open notice, so one batch per event would give
            // 51. Staying below 26 leaves room for the body arriving in several reads.
            EXPECT_LT(batches, 26u);
        }
    }
    std::size_t batches = 0;
    // The loop above merely shows that both ways agree; this pins down what they agree on.
    auto bad = run_batched("/bad", batches);
    EXPECT_EQ(bad, (std::vector<std::string>{"open", "message:one", "error:Invalid UTF-8 in event stream"}));
}

TEST_F(SseReaderTest, RefusedStatusesAndMediaTypes) {
    struct Case {
        FakeResponse response;
        std::string error;
    };
    // The body and media type stay valid, so the status alone causes the refusal. Even a success
    // code such as 201 is refused.
    auto sse_with_status = [](int status) {
        FakeResponse r = FakeResponse::sse({"data: x\n\n"});
        r.status = status;
        return r;
    };
    // The preset headers are cleared first so that the given type is the sole one. An empty type
    // adds no header, and the error then quotes an empty value.
    auto with_type = [](std::string type) {
        FakeResponse r = FakeResponse::sse({"data: x\n\n"});
        r.headers.clear();
        if (!type.empty()) r.headers.emplace_back("Content-Type", type);
        return r;
    };
    std::vector<Case> cases = {
        {sse_with_status(401), "Invalid status code: 401 Unauthorized"},
        {sse_with_status(500), "Invalid status code: 500 Internal Server Error"},
        {sse_with_status(201), "Invalid status code: 201 Created"},
        {sse_with_status(599), "Invalid status code: 599 <unknown status code>"},
        {with_type("text/html"), "Invalid header value: \"text/html\""},
        {with_type("application/json; charset=utf-8"), "Invalid header value: \"application/json; charset=utf-8\""},
        {with_type(""), "Invalid header value: \"\""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = "/r" + std::to_string(i);
        server.on("POST", path, cases[i].response);
        // The refusal is the first and last item: no "open" comes before it.
        EXPECT_EQ(run(path), (std::vector<std::string>{"error:" + cases[i].error})) << path;
    }
    // Media type parameters and letter case do not matter.
    server.on("POST", "/ok1", with_type("text/event-stream; charset=utf-8"));
    server.on("POST", "/ok2", with_type("Text/Event-Stream"));
    EXPECT_EQ(run("/ok1"), (std::vector<std::string>{"open", "message:x", "end"}));
    EXPECT_EQ(run("/ok2"), (std::vector<std::string>{"open", "message:x", "end"}));
}

TEST_F(SseReaderTest, TransportFailuresAndUnparsableUrls) {
    FakeResponse cut = FakeResponse::sse({"data: a\n\n", "data: b"});
    // Unlike a normal end of body, a broken connection must not flush the unfinished event, so
    // "data: b" never shows up and the transcript has exactly three lines.
    cut.end = BodyEnd::Drop;
    server.on("POST", "/cut", cut);
    auto lines = run("/cut");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "open");
    EXPECT_EQ(lines[1], "message:a");
    EXPECT_TRUE(lines[2].starts_with("error:")) << lines[2];
    // The wording comes from the transport and may vary, so the test asks just for some text after
    // the prefix.
    EXPECT_GT(lines[2].size(), std::string("error:").size());

    FakeResponse bad = FakeResponse::sse({"data: ok\n\n", "data: \xFF\n\n"});
    server.on("POST", "/bad", bad);
    EXPECT_EQ(run("/bad"), (std::vector<std::string>{"open", "message:ok", "error:Invalid UTF-8 in event stream"}));

    // These have no host, no scheme or an unsupported scheme. They fail in create() itself, not as
    // the first item of a stream.
    for (std::string url : {"", "/v1/route", "127.0.0.1:8787/v1/route", "ftp://h/x"}) {
        HttpRequest request;
        request.url = url;
        auto reader = SseReader::create(client, request);
        ASSERT_FALSE(reader) << url;
        EXPECT_EQ(reader.error().message(), "expected a cloneable request");
    }
    // Nothing was sent for them.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SseReaderTest, NothingIsSentBeforeTheFirstItemAndDroppingClosesTheConnection) {
    FakeResponse held = FakeResponse::sse({"data: first\n\n"});
    held.end = BodyEnd::HoldUntilPeerCloses;
    server.on("POST", "/held", held);
    auto reader = SseReader::create(client, post("/held"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(server.connections_accepted(), 0u);

    // The reader is passed by reference, unlike in transcript(), so it outlives the coroutine and
    // its connection is still open after the first event.
    auto first = run_on(io, [](SseReader& r) -> asio::awaitable<std::string> {
        auto open = co_await r.next();
        auto event = co_await r.next();
        if (!open || !event || !*event) co_return "failed";
        co_return std::get<SseEvent>(**event).data;
    }(*reader));
    EXPECT_EQ(first, "first");
    EXPECT_EQ(server.peer_closes(), 0u);
    // Assigning a failure destroys the reader held in the result, and that destruction is what has
    // to close the connection.
    reader = fail("dropped");  // the receiver goes away mid-stream
    // The loop runs on another thread so that work left over from the drop can complete while this
    // thread waits. The time limit keeps join() from blocking for long.
    std::thread runner([&] { io.run_for(std::chrono::seconds(3)); });
    // This must not be an ASSERT: returning early would destroy a joinable thread, which
    // terminates the process.
    EXPECT_TRUE(server.wait_for_peer_closes(1));
    runner.join();
}

// Uses its own server and client because the fixture's client is built without the CA file. The
// request sets no method, so the GET route depends on the default of HttpRequest.
TEST(SseReaderTls, StreamsOverTlsWithTheTestAuthority) {
    FakeHttpServer server(FakeHttpServer::Mode::Tls);
    server.on("GET", "/events", FakeResponse::sse({"data: secure\n\n"}));
    asio::io_context io;
    auto client = std::make_shared<HttpClient>(io.get_executor(), HttpClientOptions{FakeHttpServer::ca_file()});
    HttpRequest request;
    request.url = server.base_url() + "/events";
    auto reader = SseReader::create(client, request);
    ASSERT_TRUE(reader);
    EXPECT_EQ(run_on(io, transcript(std::move(*reader))), (std::vector<std::string>{"open", "message:secure", "end"}));
}

}  // namespace
}  // namespace velkor::util
