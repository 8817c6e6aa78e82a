#include "util/text.hpp"

#include <gtest/gtest.h>

namespace velkor::util {
namespace {

TEST(Text, TrimAndWordCountUseUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(count_words("what did that command print"), 5U);
    EXPECT_EQ(count_words("  \n \n"), 0U);
    EXPECT_EQ(count_words("a\xE2\x80\x83" "b\xE3\x80\x80" "c"), 3U);  // U+2003 and U+3000 separate words
    EXPECT_EQ(count_words("caf\xC3\xA9 \xE2\x80\x8B"), 2U);            // U+200B is not white space
    EXPECT_EQ(count_words(""), 0U);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode(" \t\r\n\v\f tok \n"), "tok");
    EXPECT_EQ(trim_unicode("\u00a0\u2003\u3000tok\u2028\u0085"), "tok");
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode("\u200btok\u200b"), "\u200btok\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("tok\u00e9"), "tok\u00e9");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, StreamDecoderJoinsSplitCharactersAndReplacesBadBytes) {
    Utf8StreamDecoder d;
    // "é" (C3 A9) and "€" (E2 82 AC) split across pieces.
    EXPECT_EQ(d.feed("a\xC3"), "a");
    EXPECT_EQ(d.feed("\xA9\xE2\x82"), "\xC3\xA9");
    EXPECT_EQ(d.feed("\xAC!"), "\xE2\x82\xAC!");
    EXPECT_EQ(d.finish(), "");
    // Invalid bytes and a truncated character at the end become U+FFFD.
    EXPECT_EQ(d.feed("x\xFFy\xE2\x82"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE0\xA0" "A\xED\xA0\x80"), "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, ValidUtf8AcceptsOnlyWellFormedText) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII text longer than eight bytes", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF
        {"\xED\x9F\xBF", true},                   // U+D7FF, just below the surrogates
        {"abcdefgh\x80", false},                   // stray continuation byte after the ASCII fast path
        {"\xC0\xAF", false},                       // overlong "/"
        {"\xC1\xBF", false},                       // overlong
        {"\xE0\x9F\xBF", false},                   // overlong below U+0800
        {"\xF0\x8F\xBF\xBF", false},               // overlong below U+10000
        {"\xED\xA0\x80", false},                   // surrogate U+D800
        {"\xF4\x90\x80\x80", false},               // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"abc\xE2\x82", false},                    // truncated at the end
        {"\xE2\x82" "A", false},                   // broken by an ASCII byte
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_sequence_length("a\xE2\x82\xAC", 1), 3U);
    EXPECT_EQ(utf8_sequence_length("a\xE2\x82", 1), 0U);
    EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80", 0), 4U);
}

}  // namespace
}  // namespace velkor::util
