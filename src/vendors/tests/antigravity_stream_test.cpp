#include "vendors/antigravity_stream.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velkor::vendors::antigravity {
namespace {

using Texts = std::vector<std::string>;

TEST(AntigravityBody, DefaultsAndTemperatureAsDouble) {
    DispatchOpts opts;
    EXPECT_EQ(build_request_body("hi", opts),
              R"({"max_tokens":2048,"model":"gemini-2.5-pro","prompt":"hi","stream":true,"temperature":0.699999988079071})");
    opts.max_tokens = 512;
    opts.temperature = 0.7F;
    opts.history = {{"user", "ignored"}};
    opts.tools_enabled = true;
    EXPECT_EQ(build_request_body("hi", opts),
              R"({"max_tokens":512,"model":"gemini-2.5-pro","prompt":"hi","stream":true,"temperature":0.699999988079071})");
    opts.model = "";
    opts.temperature = 1.0F;
    EXPECT_EQ(build_request_body("q", opts),
              R"({"max_tokens":512,"model":"","prompt":"q","stream":true,"temperature":1.0})");
    opts.temperature = 0.2F;
    EXPECT_NE(build_request_body("q", opts).find("\"temperature\":0.20000000298023224"), std::string::npos);
    opts.temperature = std::numeric_limits<float>::infinity();
    EXPECT_NE(build_request_body("q", opts).find("\"temperature\":null"), std::string::npos);
}

TEST(AntigravityBody, HeaderValueCheck) {
    EXPECT_TRUE(valid_header_value("Bearer abc\tdef \xC3\xA9"));
    EXPECT_FALSE(valid_header_value("Bearer abc\n"));
    EXPECT_FALSE(valid_header_value("Bearer a\rb"));
    EXPECT_FALSE(valid_header_value(std::string("Bearer a\0b", 10)));
    EXPECT_FALSE(valid_header_value("Bearer a\x7F"));
}

TEST(AntigravityScanner, LinesAndDeltas) {
    StreamScanner s;
    EXPECT_EQ(s.feed("data: {\"text\":\"a\"}\n"), Texts{"a"});
    EXPECT_EQ(s.feed("data:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"
                     "event: x\n: comment\nData: {\"text\":\"no\"}\n\n"
                     "data: {\"text\":\"t\",\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"
                     "data: {\"text\":5,\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n"
                     "data: {\"choices\":[]}\n"
                     "data: not json\n"),
              (Texts{"b", "t", "d"}));
    EXPECT_EQ(s.finish(), Texts{});
    EXPECT_EQ(line_delta("data: " + std::string(100000, '[')), std::nullopt);
}

TEST(AntigravityScanner, SplitCharacterAndLastLineWithoutLineFeed) {
    StreamScanner s;
    // "é" split between two network chunks, and a last line that never gets its line feed.
    EXPECT_EQ(s.feed("data: {\"text\":\"caf\xC3"), Texts{});
    EXPECT_EQ(s.feed("\xA9\"}\ndata: {\"text\":\"end\"}"), Texts{"caf\xC3\xA9"});
    EXPECT_EQ(s.finish(), Texts{"end"});
}

TEST(AntigravityScanner, DoneStopsTheChunkScan) {
    StreamScanner s;
    EXPECT_EQ(s.feed("data: {\"text\":\"a\"}\ndata: [DONE]\ndata: {\"text\":\"b\"}\n"), Texts{"a"});
    // The line after [DONE] is scanned only when a further chunk arrives.
    EXPECT_EQ(s.feed("data: {\"text\":\"c\"}\n"), (Texts{"b", "c"}));
    EXPECT_EQ(s.finish(), Texts{});

    StreamScanner t;
    EXPECT_EQ(t.feed("data: [DONE]\ndata: {\"text\":\"b\"}\n"), Texts{});
    EXPECT_EQ(t.finish(), Texts{});
}

TEST(AntigravityBodyDecoding, CharsetsAndByteOrderMarks) {
    EXPECT_EQ(decode_body("oops", ""), "oops");
    EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_body("caf\xE9", "text/plain;charset=\"latin1\""), "caf\xC3\xA9");
    EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=klingon"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_body("\xEF\xBB\xBFhi", "text/plain; charset=latin1"), "hi");
    EXPECT_EQ(decode_body(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
    EXPECT_EQ(decode_body(std::string("\0h\0i", 4), "text/plain; charset=utf-16be"), "hi");
    EXPECT_EQ(decode_body("\xC3\xA9\xFF", "application/json; charset=utf-8"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(AntigravityBodyDecoding, BytesOnlyTheWebDecodersRead) {
    struct Case {
        const char* body;
        const char* charset;
        const char* text;
    };
    const Case cases[] = {
        // gbk is read by the gb18030 decoder: four-byte sequences and the lone euro byte.
        {"\x81\x30\x81\x30", "gbk", "\xC2\x80"},
        {"a\x80" "b", "gb18030", "a\xE2\x82\xAC" "b"},
        {"\xC4\xE3", "gb2312", "\xE4\xBD\xA0"},
        // Windows code pages: bytes without a character of their own are C1 controls, not errors.
        {"\x80\x81\x9D", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC2\x9D"},
        {"\x81", "us-ascii", "\xC2\x81"},
        {"\x81", "windows-1250", "\xC2\x81"},
        {"\x81", "windows-874", "\xC2\x81"},
        // Real errors still become replacement characters.
        {"\x81", "shift_jis", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_body(c.body, std::string("text/plain; charset=") + c.charset), c.text) << c.charset;
    }
}

}  // namespace
}  // namespace velkor::vendors::antigravity
