#include "util/text_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::util {
namespace {

TEST(LabelledText, CharsetsAndByteOrderMarks) {
    EXPECT_EQ(decode_labelled_text("oops", ""), "oops");
    EXPECT_EQ(decode_labelled_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_labelled_text("caf\xE9", "text/plain;charset=\"latin1\""), "caf\xC3\xA9");
    EXPECT_EQ(decode_labelled_text("caf\xE9", "text/plain; charset=klingon"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_labelled_text("\xEF\xBB\xBFhi", "text/plain; charset=latin1"), "hi");
    EXPECT_EQ(decode_labelled_text(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
    EXPECT_EQ(decode_labelled_text(std::string("\0h\0i", 4), "text/plain; charset=utf-16be"), "hi");
    EXPECT_EQ(decode_labelled_text("\xC3\xA9\xFF", "application/json; charset=utf-8"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(LabelledText, BytesOnlyTheWebDecodersRead) {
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
        EXPECT_EQ(decode_labelled_text(c.body, std::string("text/plain; charset=") + c.charset), c.text) << c.charset;
    }
}

// "\ud83d" and "\ude42" as the strict reader keeps them when they arrive apart.
const std::string kHigh = "\xED\xA0\xBD";
const std::string kLow = "\xED\xB9\x82";
const std::string kEmoji = "\xF0\x9F\x99\x82";  // U+1F642
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Surrogates, JoinedOrReplaced) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {kHigh + kLow, kEmoji},
        {"a" + kHigh, "a" + kReplacement},
        {kLow + "b", kReplacement + "b"},
        {kLow + kHigh, kReplacement + kReplacement},
        {kHigh + kHigh + kLow, kReplacement + kEmoji},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF is an ordinary character
        {"\xED", "\xED"},                  // a cut sequence is not a half; it passes unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(join_surrogates(c.in), c.out);
}

TEST(Surrogates, StreamPairsHalvesAcrossPieces) {
    SurrogateJoiner joiner;
    EXPECT_EQ(joiner.feed("hi " + kHigh), "hi ");
    EXPECT_TRUE(joiner.pending());
    EXPECT_EQ(joiner.feed(""), "");  // an empty piece changes nothing
    EXPECT_EQ(joiner.feed(kLow + " there"), kEmoji + " there");
    EXPECT_EQ(joiner.finish(), "");

    // A waiting half that the next piece does not complete, and one left at the end.
    EXPECT_EQ(joiner.feed(kHigh), "");
    EXPECT_EQ(joiner.feed("x" + kHigh), kReplacement + "x");
    EXPECT_EQ(joiner.finish(), kReplacement);
    EXPECT_FALSE(joiner.pending());
}

}  // namespace
}  // namespace velkor::util
