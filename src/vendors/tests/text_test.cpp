#include "vendors/text.hpp"

#include <gtest/gtest.h>

namespace velkor::vendors {
namespace {

TEST(VendorText, TrimAndWordCountUseUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(count_words("what did that command print"), 5U);
    EXPECT_EQ(count_words("  \n \n"), 0U);
    EXPECT_EQ(count_words("a\xE2\x80\x83" "b\xE3\x80\x80" "c"), 3U);  // U+2003 and U+3000 separate words
    EXPECT_EQ(count_words("caf\xC3\xA9 \xE2\x80\x8B"), 2U);            // U+200B is not white space
    EXPECT_EQ(count_words(""), 0U);
}

TEST(VendorText, StreamDecoderJoinsSplitCharactersAndReplacesBadBytes) {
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

}  // namespace
}  // namespace velkor::vendors
