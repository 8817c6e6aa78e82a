/*
 * Checks the request body, the header value check and the stream scanner on plain strings, with no
 * network. A StreamScanner carries state from one feed() to the next (an unfinished line, half of
 * a surrogate pair), so the feeds within a test depend on their order, and finish() gives out what
 * is still held.
 */
#include "vendors/antigravity_stream.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velkor::vendors::antigravity {
namespace {

using Texts = std::vector<std::string>;

TEST(AntigravityBody, DefaultsAndTemperatureAsDouble) {
    DispatchOpts opts;
    // The float 0.7F is widened to double before it is written, hence 0.699999988079071 and not
    // 0.7.
    EXPECT_EQ(build_request_body("hi", opts),
              R"({"max_tokens":2048,"model":"gemini-2.5-pro","prompt":"hi","stream":true,"temperature":0.699999988079071})");
    opts.max_tokens = 512;
    opts.temperature = 0.7F;
    opts.history = {{"user", "ignored"}};
    opts.tools_enabled = true;
    // History and enabled tools leave no trace: just max_tokens differs from the first body.
    EXPECT_EQ(build_request_body("hi", opts),
              R"({"max_tokens":512,"model":"gemini-2.5-pro","prompt":"hi","stream":true,"temperature":0.699999988079071})");
    opts.model = "";
    opts.temperature = 1.0F;
    // An empty model is sent as it is; the default stands in for an unset one.
    EXPECT_EQ(build_request_body("q", opts),
              R"({"max_tokens":512,"model":"","prompt":"q","stream":true,"temperature":1.0})");
    opts.temperature = 0.2F;
    EXPECT_NE(build_request_body("q", opts).find("\"temperature\":0.20000000298023224"), std::string::npos);
    opts.temperature = std::numeric_limits<float>::infinity();
    // JSON has no infinity, so the number is written as null.
    EXPECT_NE(build_request_body("q", opts).find("\"temperature\":null"), std::string::npos);
}

TEST(AntigravityBody, HeaderValueCheck) {
    EXPECT_TRUE(valid_header_value("Bearer abc\tdef \xC3\xA9"));
    EXPECT_FALSE(valid_header_value("Bearer abc\n"));
    EXPECT_FALSE(valid_header_value("Bearer a\rb"));
    // The explicit length keeps the NUL byte inside the string; without it the literal would end
    // at "Bearer a".
    EXPECT_FALSE(valid_header_value(std::string("Bearer a\0b", 10)));
    EXPECT_FALSE(valid_header_value("Bearer a\x7F"));
}

TEST(AntigravityScanner, LinesAndDeltas) {
    StreamScanner s;
    EXPECT_EQ(s.feed("data: {\"text\":\"a\"}\n"), Texts{"a"});
    // The space after "data:" is optional and the prefix is case-sensitive. A string "text" wins
    // over "choices" (t, not c), while a "text" of 5 falls through to them (d).
    EXPECT_EQ(s.feed("data:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"
                     "event: x\n: comment\nData: {\"text\":\"no\"}\n\n"
                     "data: {\"text\":\"t\",\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"
                     "data: {\"text\":5,\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n"
                     "data: {\"choices\":[]}\n"
                     "data: not json\n"),
              (Texts{"b", "t", "d"}));
    EXPECT_EQ(s.finish(), Texts{});
    // Nesting this deep must give no delta rather than exhaust the stack.
    EXPECT_EQ(line_delta("data: " + std::string(100000, '[')), std::nullopt);
}

TEST(AntigravityScanner, SplitCharacterAndLastLineWithoutLineFeed) {
    StreamScanner s;
    // "é" split between two network chunks, and a last line that never gets its line feed.
    EXPECT_EQ(s.feed("data: {\"text\":\"caf\xC3"), Texts{});
    EXPECT_EQ(s.feed("\xA9\"}\ndata: {\"text\":\"end\"}"), Texts{"caf\xC3\xA9"});
    EXPECT_EQ(s.finish(), Texts{"end"});
}

TEST(AntigravityScanner, SurrogatePairSplitAcrossLines) {
    StreamScanner s;
    EXPECT_EQ(s.feed("data: {\"text\":\"a\\ud83d\"}\n"), Texts{"a"});
    // The half held back from the previous line joins this one into U+1F642, although the two
    // lines have different shapes.
    EXPECT_EQ(s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"\\ude42b\"}}]}\n"), Texts{"\xF0\x9F\x99\x82" "b"});
    // A second half with no first becomes U+FFFD at once; the first half after it waits for
    // finish().
    EXPECT_EQ(s.feed("data: {\"text\":\"\\ude42\"}\ndata: {\"text\":\"\\ud83d\"}\n"), Texts{"\xEF\xBF\xBD"});
    EXPECT_EQ(s.finish(), Texts{"\xEF\xBF\xBD"});
    // line_delta sees a single line, so it has nothing to wait for and replaces the lone half
    // right away.
    EXPECT_EQ(line_delta("data: {\"text\":\"x\\ud83d\"}"), "x\xEF\xBF\xBD");
}

TEST(AntigravityScanner, DoneStopsTheChunkScan) {
    StreamScanner s;
    EXPECT_EQ(s.feed("data: {\"text\":\"a\"}\ndata: [DONE]\ndata: {\"text\":\"b\"}\n"), Texts{"a"});
    // The line after [DONE] is scanned only when a further chunk arrives.
    EXPECT_EQ(s.feed("data: {\"text\":\"c\"}\n"), (Texts{"b", "c"}));
    EXPECT_EQ(s.finish(), Texts{});

    StreamScanner t;
    EXPECT_EQ(t.feed("data: [DONE]\ndata: {\"text\":\"b\"}\n"), Texts{});
    // Without a further chunk, the line behind [DONE] is never given out, not even by finish().
    EXPECT_EQ(t.finish(), Texts{});
}

}  // namespace
}  // namespace velkor::vendors::antigravity
