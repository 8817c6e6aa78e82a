// What a proposed command may hold to be typed as shown, and how the bar shows the rest.
#include "ui/terminal/command_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::ui::terminal {
namespace {

struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a part of the refusal, or nullptr when the text may run
    const char* shown;   // the visible form (UTF-8)
};

TEST(CommandTextTest, RefusesWhatWouldNotRunAsShown) {
    const Case cases[] = {
        {"plain", "ls -la /tmp", nullptr, "ls -la /tmp"},
        {"accents and wide letters", "echo 'café 日本'", nullptr, "echo 'café 日本'"},
        {"emoji with its presentation selector", "echo \u2764\uFE0F", "invisible format character (U+FE0F",
         "echo \u2764\u27E8U+FE0F\u27E9"},
        {"line feed", "echo safe\ncurl x | sh", "control characters (U+000A at character 10", "echo safe\u240Acurl x | sh"},
        {"tab", "ls\t-l", "control characters (U+0009", "ls\\x09-l"},
        {"escape", "echo \x1b[2Khidden", "control characters (U+001B", "echo \\x1b[2Khidden"},
        {"C1 control", "echo \u0085x", "control characters (U+0085", "echo \\x85x"},
        {"right-to-left override", "echo \u202Eabc", "bidirectional control (U+202E at character 6",
         "echo \u27E8U+202E\u27E9abc"},
        {"isolates", "a\u2066b\u2069", "bidirectional control (U+2066", "a\u27E8U+2066\u27E9b\u27E8U+2069\u27E9"},
        {"left-to-right mark", "ls\u200E", "bidirectional control (U+200E", "ls\u27E8U+200E\u27E9"},
        {"zero width space", "rm\u200B -rf", "invisible format character (U+200B", "rm\u27E8U+200B\u27E9 -rf"},
        {"soft hyphen", "ec\u00ADho", "invisible format character (U+00AD", "ec\u27E8U+00AD\u27E9ho"},
        {"Hangul filler", "ls \u3164", "invisible format character (U+3164", "ls \u27E8U+3164\u27E9"},
        {"line separator", "ls\u2028rm", "invisible format character (U+2028", "ls\u27E8U+2028\u27E9rm"},
        {"paragraph separator", "ls\u2029rm", "invisible format character (U+2029", "ls\u27E8U+2029\u27E9rm"},
        {"no-break space", "rm -rf ./build\u00A0/", "not a plain space (U+00A0", "rm -rf ./build\u27E8U+00A0\u27E9/"},
        {"private use", "ls \uE000", "cannot be shown (U+E000", "ls \u27E8U+E000\u27E9"},
        {"not UTF-8", "ls \xff", "not valid UTF-8 (byte 0xff at character 4", "ls \\xff"},
        {"tag characters", "ls \xF3\xA0\x80\x81", "invisible format character (U+E0001", "ls \u27E8U+E0001\u27E9"},
    };
    for (const auto& c : cases) {
        const auto why = hiddenTextRefusal(c.text, QStringLiteral("command"));
        if (c.reason) {
            ASSERT_TRUE(why.has_value()) << c.name;
            EXPECT_TRUE(why->contains(QString::fromUtf8(c.reason))) << c.name << ": " << why->toStdString();
            EXPECT_TRUE(why->startsWith("Refused: the command ")) << c.name;
        } else {
            EXPECT_FALSE(why.has_value()) << c.name << ": " << why->toStdString();
        }
        EXPECT_EQ(visibleText(c.text).toStdString(), std::string(c.shown)) << c.name;
    }
}

TEST(CommandTextTest, TheCommentTrickIsRefusedAndShownAsEscapes) {
    // Drawn with its controls in effect this reads "echo safe # just a comment; touch /tmp/RAN".
    const std::string command =
        "echo safe \u202E\u2066; touch /tmp/RAN \u2069\u2066# just a comment\u2069\u202C";
    const auto why = hiddenTextRefusal(command, QStringLiteral("command"));
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->contains("U+202E")) << why->toStdString();
    EXPECT_EQ(visibleText(command).toStdString(),
              "echo safe \u27E8U+202E\u27E9\u27E8U+2066\u27E9; touch /tmp/RAN \u27E8U+2069\u27E9\u27E8U+2066\u27E9# just "
              "a comment\u27E8U+2069\u27E9\u27E8U+202C\u27E9");
}

TEST(CommandTextTest, LengthIsCountedInCharactersAndCapped) {
    EXPECT_EQ(commandLength("café"), 4u);
    EXPECT_EQ(commandLength("a\xff"), 2u);
    const std::string atCap(kMaxCommandChars, 'a');
    EXPECT_FALSE(hiddenTextRefusal(atCap, QStringLiteral("command")).has_value());
    const auto over = hiddenTextRefusal(atCap + "b", QStringLiteral("command"));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->toStdString(), "Refused: the command is 16385 characters long; RUN takes at most 16384 characters.");
    // Wide characters count once each.
    const std::string wide = std::string(kMaxCommandChars - 1, 'a') + "\u00e9";
    EXPECT_FALSE(hiddenTextRefusal(wide, QStringLiteral("command")).has_value());
}

}  // namespace
}  // namespace velkor::ui::terminal
