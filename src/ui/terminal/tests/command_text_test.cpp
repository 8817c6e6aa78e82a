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
        // Right-to-left letters and digits draw the neutral characters between them in their own
        // order (`cp \u05D0 \u05D1` reads as `cp \u05D1 \u05D0`): shown as escapes, in the order the shell reads them.
        {"Hebrew names", "cp \u05D0 \u05D1", "right-to-left text (U+05D0 at character 4", "cp \u27E8U+05D0\u27E9 \u27E8U+05D1\u27E9"},
        {"Arabic letter", "cat \u0627 > x", "right-to-left text (U+0627 at character 5", "cat \u27E8U+0627\u27E9 > x"},
        {"Arabic-Indic digits", "echo \u0661 \u0662", "right-to-left text (U+0661", "echo \u27E8U+0661\u27E9 \u27E8U+0662\u27E9"},
        {"right-to-left mark", "ls\u200F", "bidirectional control (U+200F", "ls\u27E8U+200F\u27E9"},
        {"Arabic letter mark", "ls\u061C", "bidirectional control (U+061C", "ls\u27E8U+061C\u27E9"},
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

// What draws no ink, or draws as a blank where it is no plain space, would let the operator read
// another command than the one that runs (`rm a\u2800b` reads as `rm a b`, `echo a\uFFFCb` as
// `echo ab`). Each is refused and shown as its escape; what draws as itself stays allowed.
TEST(CommandTextTest, RefusesEveryCharacterDrawnAsNothingOrAsABlank) {
    struct Blank {
        const char* name;
        std::string character;  // UTF-8
        const char* shown;      // its escape, or nullptr when it runs as it is
    };
    const Blank cases[] = {
        {"object replacement", "\uFFFC", "\u27E8U+FFFC\u27E9"},
        {"braille blank", "\u2800", "\u27E8U+2800\u27E9"},
        {"Hangul filler", "\u3164", "\u27E8U+3164\u27E9"},
        {"Hangul choseong filler", "\u115F", "\u27E8U+115F\u27E9"},
        {"Hangul jungseong filler", "\u1160", "\u27E8U+1160\u27E9"},
        {"halfwidth Hangul filler", "\uFFA0", "\u27E8U+FFA0\u27E9"},
        {"en quad", "\u2000", "\u27E8U+2000\u27E9"},
        {"hair space", "\u200A", "\u27E8U+200A\u27E9"},
        {"narrow no-break space", "\u202F", "\u27E8U+202F\u27E9"},
        {"medium mathematical space", "\u205F", "\u27E8U+205F\u27E9"},
        {"ideographic space", "\u3000", "\u27E8U+3000\u27E9"},
        {"ogham space mark", "\u1680", "\u27E8U+1680\u27E9"},
        {"word joiner", "\u2060", "\u27E8U+2060\u27E9"},
        {"invisible times", "\u2062", "\u27E8U+2062\u27E9"},
        {"byte order mark", "\uFEFF", "\u27E8U+FEFF\u27E9"},
        {"Mongolian vowel separator", "\u180E", "\u27E8U+180E\u27E9"},
        {"combining grapheme joiner", "\u034F", "\u27E8U+034F\u27E9"},
        {"Khmer inherent vowel", "\u17B4", "\u27E8U+17B4\u27E9"},
        {"interlinear annotation anchor", "\uFFF9", "\u27E8U+FFF9\u27E9"},
        {"shorthand format letter overlap", "\U0001BCA0", "\u27E8U+1BCA0\u27E9"},
        {"tag space", "\U000E0020", "\u27E8U+E0020\u27E9"},
        {"non-character in the Arabic block", "\uFDD0", "\u27E8U+FDD0\u27E9"},
        {"non-character at a plane's end", "\uFFFE", "\u27E8U+FFFE\u27E9"},
        {"last non-character", "\U0010FFFF", "\u27E8U+10FFFF\u27E9"},
        {"unassigned", "\u0378", "\u27E8U+0378\u27E9"},
        {"private use", "\uF8FF", "\u27E8U+F8FF\u27E9"},
        {"supplementary private use", "\U000F0000", "\u27E8U+F0000\u27E9"},
        {"a surrogate written as UTF-8", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"Latin letter", "\u00E9", nullptr},
        {"combining acute accent on its letter", "e\u0301", nullptr},
        {"Greek and Cyrillic", "\u03A9\u0416", nullptr},
        {"wide Han characters", "\u65E5\u672C", nullptr},
        {"Hangul syllable", "\uD55C", nullptr},
        {"Thai with its vowel mark", "\u0E01\u0E34", nullptr},
        {"braille dots", "\u2801", nullptr},
        {"replacement character", "\uFFFD", nullptr},
    };
    for (const auto& c : cases) {
        const std::string command = "rm a" + c.character + "b";
        const auto why = hiddenTextRefusal(command, QStringLiteral("command"));
        if (!c.shown) {
            EXPECT_FALSE(why.has_value()) << c.name << ": " << why->toStdString();
            EXPECT_EQ(visibleText(command).toStdString(), command) << c.name;
            continue;
        }
        ASSERT_TRUE(why.has_value()) << c.name;
        EXPECT_TRUE(why->startsWith("Refused: the command ")) << c.name;
        EXPECT_TRUE(why->contains(" at character 5")) << c.name << ": " << why->toStdString();
        EXPECT_EQ(visibleText(command).toStdString(), "rm a" + std::string(c.shown) + "b") << c.name;
    }
}

// A plain space at either end of the command or of the working directory has nothing drawn beside
// it on one side, so it cannot be seen, while the shell reads it: `cd -- '/srv/sp '` goes to
// another folder than `/srv/sp`. Each such space is shown as its escape and refused; the spaces
// between words stay what they are.
TEST(CommandTextTest, SpacesAtEitherEndAreShownAsEscapesAndRefused) {
    struct Ends {
        const char* name;
        const char* what;
        std::string text;
        const char* reason;  // a part of the refusal, or nullptr when the text may run
        const char* shown;
    };
    const Ends cases[] = {
        {"a directory ending in a space", "working directory", "/srv/marks/sp ",
         "the working directory ends with a space (U+0020 at character 14)", "/srv/marks/sp\u27E8U+0020\u27E9"},
        {"a directory starting with a space", "working directory", " /srv/sp",
         "the working directory starts with a space (U+0020 at character 1)", "\u27E8U+0020\u27E9/srv/sp"},
        {"a command ending in an escaped space", "command", "rm -rf build\\ ",
         "the command ends with a space (U+0020 at character 14)", "rm -rf build\\\u27E8U+0020\u27E9"},
        {"a command starting with spaces", "command", "  ls",
         "the command starts with a space (U+0020 at character 1)", "\u27E8U+0020\u27E9\u27E8U+0020\u27E9ls"},
        {"three spaces at the end, each shown", "command", "ls   ", "ends with a space (U+0020 at character 3)",
         "ls\u27E8U+0020\u27E9\u27E8U+0020\u27E9\u27E8U+0020\u27E9"},
        {"only spaces", "working directory", "  ", "starts with a space (U+0020 at character 1)",
         "\u27E8U+0020\u27E9\u27E8U+0020\u27E9"},
        {"a single space", "command", " ", "starts with a space (U+0020 at character 1)", "\u27E8U+0020\u27E9"},
        {"spaces between words", "command", "ls  -l   /tmp", nullptr, "ls  -l   /tmp"},
        {"a space inside quotes at the end", "command", "echo 'a '", nullptr, "echo 'a '"},
        {"a space in a directory's name", "working directory", "/srv/my dir/x", nullptr, "/srv/my dir/x"},
        // The first refused character is named; the space before an escape at the end is no end.
        {"a space before a tab at the end", "command", "ls \t", "control characters (U+0009 at character 4", "ls \\x09"},
        {"a space after a byte that is not UTF-8", "command", "ls \xff ", "not valid UTF-8 (byte 0xff at character 4",
         "ls \\xff\u27E8U+0020\u27E9"},
    };
    for (const auto& c : cases) {
        const auto why = hiddenTextRefusal(c.text, QString::fromUtf8(c.what));
        if (c.reason) {
            ASSERT_TRUE(why.has_value()) << c.name;
            EXPECT_TRUE(why->contains(QString::fromUtf8(c.reason))) << c.name << ": " << why->toStdString();
            EXPECT_TRUE(why->startsWith(QStringLiteral("Refused: the %1 ").arg(QString::fromUtf8(c.what)))) << c.name;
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
