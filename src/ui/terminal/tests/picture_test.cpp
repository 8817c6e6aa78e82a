/*
 * Checks the terminal's value types and its key encoder by comparing fixed inputs with exact
 * expected results. Colour text is parsed into a TerminalColor, which the shared theme then
 * resolves to RGBA. Key tests build a KeyInput by hand, or from a QKeyEvent through
 * keyInputFromQt, and compare the bytes that encodeSpecialKey returns; an empty result means
 * nothing is sent. Apart from the shared theme, which is only read, each test builds its own
 * objects, so order does not matter.
 */
#include "ui/terminal/frame_stats.hpp"
#include "ui/terminal/key_encoding.hpp"
#include "ui/terminal/picture.hpp"
#include "ui/terminal/theme.hpp"

#include <QKeyEvent>

#include <gtest/gtest.h>

namespace velkor::ui::terminal {
namespace {

using C = TerminalColor;

TEST(TerminalColorTest, ParsesTheCoreFormsAndRefusesTheRest) {
    // Refused text yields the same value as "default", so a caller cannot tell the two apart.
    // Indexes and channels stop at 255, and a sign is accepted where the value stays in range.
    // Inside rgb(), spaces and tabs around a number are trimmed but a newline is not. Empty fields
    // are dropped, so "1,,2,3" has three parts, while a blank field counts, so "1, ,2,3" has four
    // and is refused.
    const std::vector<std::pair<std::string, C>> cases = {
        {"default", C::defaultColor()}, {"ansi16:3", C::ansi16(3)}, {"ansi16:200", C::ansi16(200)},
        {"ansi16:256", C::defaultColor()}, {"ansi16:", C::defaultColor()}, {"ansi16:+5", C::ansi16(5)},
        {"ansi16:-0", C::ansi16(0)}, {"ansi16:-1", C::defaultColor()}, {"ansi16: 3", C::defaultColor()},
        {"ansi16:0x3", C::defaultColor()}, {"ANSI16:3", C::defaultColor()}, {"Default", C::defaultColor()},
        {"ansi256:0", C::ansi256(0)}, {"ansi256:255", C::ansi256(255)}, {"rgb(255,0,0)", C::rgb(255, 0, 0)},
        {"rgb( 255 ,\t0 , 0 )", C::rgb(255, 0, 0)}, {"rgb(1,,2,3)", C::rgb(1, 2, 3)}, {"rgb(,1,2,3,)", C::rgb(1, 2, 3)},
        {"rgb(1,2)", C::defaultColor()}, {"rgb(1,2,3,4)", C::defaultColor()}, {"rgb(1, ,2,3)", C::defaultColor()},
        {"rgb(1,2,256)", C::defaultColor()}, {"rgb(1,2,3", C::defaultColor()}, {"rgb()", C::defaultColor()},
        {"rgb(1,\n2,3)", C::defaultColor()}, {"", C::defaultColor()},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(C::parsing(text), want) << text;
}

TEST(TerminalPictureTest, GlyphTestSelectionOrderAndEmptyValues) {
    // The last value is the cell width. Width 0 suppresses the glyph even though the text is "x",
    // while at width 1 a space or a NUL character also counts as no glyph.
    TerminalCellModel wide{"\xe4\xb8\xad", {}, {}, false, false, false, false, false, 2};
    TerminalCellModel cont{"x", {}, {}, false, false, false, false, false, 0};
    TerminalCellModel space{" ", {}, {}, false, false, false, false, false, 1};
    TerminalCellModel nul{std::string(1, '\0'), {}, {}, false, false, false, false, false, 1};
    EXPECT_TRUE(wide.hasGlyph());
    EXPECT_FALSE(cont.hasGlyph());
    EXPECT_FALSE(space.hasGlyph());
    EXPECT_FALSE(nul.hasGlyph());

    // Ordering compares the first number of each position, then the second, and swaps whole
    // positions. {7, 2} to {3, 9} therefore becomes {3, 9} to {7, 2}; sorting each coordinate
    // separately would wrongly give {3, 2} to {7, 9}.
    auto n = TerminalSelectionRange{5, 10, 5, 3}.normalized();
    EXPECT_EQ(n.start, (CellPos{5, 3}));
    EXPECT_EQ(n.end, (CellPos{5, 10}));
    n = TerminalSelectionRange{7, 2, 3, 9}.normalized();
    EXPECT_EQ(n.start, (CellPos{3, 9}));
    EXPECT_EQ(n.end, (CellPos{7, 2}));

    EXPECT_TRUE(TerminalSnapshot::empty().cursorVisible);
    TerminalSnapshot withCwd;
    withCwd.cwd = "";
    EXPECT_NE(withCwd, TerminalSnapshot::empty());
}

TEST(TerminalThemeTest, ResolvesEveryKindOfColour) {
    const auto& t = VelkorTheme::shared();
    auto rgb = [](int r, int g, int b) {
        return RGBA{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f};
    };
    EXPECT_EQ(t.foreground(C::ansi16(9), false), rgb(0xff, 0x6b, 0x6b));
    // Parsing accepts ansi16 indexes up to 255, so the theme must also give a colour for those
    // past 15.
    EXPECT_EQ(t.foreground(C::ansi16(200), false), rgb(0x3a, 0x3b, 0x40));
    EXPECT_EQ(t.foreground(C::ansi256(7), false), rgb(0xc8, 0xc8, 0xc0));
    // Indexes 16 to 231 form a 6x6x6 cube, 16 + 36r + 6g + b: 196 is r=5 and 21 is b=5. From 232
    // on, the grey level is 8 + 10 * (index - 232), so 244 gives 128.
    EXPECT_EQ(t.foreground(C::ansi256(16), false), rgb(0, 0, 0));
    EXPECT_EQ(t.foreground(C::ansi256(231), false), rgb(255, 255, 255));
    EXPECT_EQ(t.foreground(C::ansi256(196), false), rgb(255, 0, 0));
    EXPECT_EQ(t.foreground(C::ansi256(21), false), rgb(0, 0, 255));
    EXPECT_EQ(t.foreground(C::ansi256(232), false), rgb(8, 8, 8));
    EXPECT_EQ(t.foreground(C::ansi256(244), false), rgb(128, 128, 128));
    EXPECT_EQ(t.foreground(C::ansi256(255), false), rgb(238, 238, 238));
    // The default background is fully transparent, not opaque black.
    EXPECT_EQ(t.background(C::defaultColor()), (RGBA{0, 0, 0, 0}));
    // Dimming scales the colour channels by 0.6 and leaves alpha at 1. The float comparison
    // tolerates rounding in that product.
    const RGBA dim = t.foreground(C::defaultColor(), true);
    EXPECT_FLOAT_EQ(dim.r, 0.6f * (200.0f / 255.0f));
    EXPECT_FLOAT_EQ(dim.b, 0.6f * (192.0f / 255.0f));
    EXPECT_EQ(dim.a, 1.0f);
    EXPECT_EQ(t.background(C::rgb(100, 100, 100)), rgb(100, 100, 100));
}

TEST(FrameStatsTest, MedianOfTheNewestNinety) {
    FrameStats s;
    // The rate is 1000 divided by the median: 1000 / 8 = 125.
    s.record(8);
    EXPECT_EQ(s.medianFrameMs(), 8);
    EXPECT_EQ(s.fps(), 125);
    FrameStats two;
    two.record(4);
    two.record(8);
    // With an even count the upper of the two middle samples is taken, not their average of 6.
    EXPECT_EQ(two.medianFrameMs(), 8);
    FrameStats zero;
    // A zero median must report 0 fps instead of dividing by zero.
    zero.record(0);
    EXPECT_EQ(zero.fps(), 0);
    FrameStats window;
    window.record(0);  // leaves the window after 90 more; kept, it would make the median 1
    // Sorted, the 90 samples hold 1 at positions 0 to 44 and 2 from position 45, the one the
    // median reads.
    for (int i = 0; i < 90; ++i) window.record(i < 45 ? 1 : 2);
    EXPECT_EQ(window.medianFrameMs(), 2);
}

TEST(SpecialKeyTest, EncodesTheTables) {
    auto key = [](SpecialKey sk, bool cmd = false, bool ctrl = false, bool opt = false) {
        KeyInput k;
        k.special = sk;
        k.command = cmd;
        k.control = ctrl;
        k.option = opt;
        return encodeSpecialKey(k);
    };
    // Leaves special at its default, so the result has to come from the key code, the characters
    // and the modifiers.
    auto chars = [](std::string ign, std::string chr, bool ctrl = false, bool opt = false, int code = 0) {
        KeyInput k;
        k.charactersIgnoringModifiers = std::move(ign);
        k.characters = std::move(chr);
        k.control = ctrl;
        k.option = opt;
        k.keyCode = code;
        return encodeSpecialKey(k);
    };
    // The view built from a literal ends at its first NUL, so expected zero bytes are written as
    // Bytes{0x00} instead.
    auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // Command suppresses the key entirely, while Control or Option leaves an arrow's sequence
    // unchanged.
    EXPECT_TRUE(key(SpecialKey::upArrow, true).empty());
    EXPECT_EQ(key(SpecialKey::upArrow, false, true), b("\x1b[A"));
    EXPECT_EQ(key(SpecialKey::leftArrow, false, false, true), b("\x1b[D"));
    EXPECT_EQ(key(SpecialKey::backTab), b("\x1b[Z"));
    EXPECT_EQ(key(SpecialKey::enter), b("\r"));
    EXPECT_EQ(key(SpecialKey::f5), b("\x1b[15~"));
    EXPECT_EQ(key(SpecialKey::f11), b("\x1b[23~"));
    EXPECT_EQ(chars("", "", false, false, kKeyCodeDelete), b("\x7f"));
    EXPECT_EQ(chars("", "", false, false, kKeyCodeForwardDelete), b("\x1b[3~"));
    EXPECT_EQ(chars("", "", false, false, kKeyCodeEscape), b("\x1b"));
    EXPECT_EQ(chars("a", "\x01", true), Bytes{0x01});
    EXPECT_EQ(chars("A", "\x01", true), Bytes{0x01});
    EXPECT_EQ(chars("z", "\x1a", true), Bytes{0x1a});
    // Here characters is empty, so the control byte must come from the unmodified character: '['
    // is 0x5b, and its low five bits are 0x1b. Digits and '-' need their own mapping, and "1" has
    // none, so its text is sent as it is.
    EXPECT_EQ(chars("[", "", true), Bytes{0x1b});
    EXPECT_EQ(chars(" ", "", true), Bytes{0x00});
    EXPECT_EQ(chars("2", "", true), Bytes{0x00});
    EXPECT_EQ(chars("6", "", true), Bytes{0x1e});
    EXPECT_EQ(chars("-", "", true), Bytes{0x1f});
    EXPECT_EQ(chars("1", "1", true), b("1"));
    // Option sends ESC followed by the unmodified character; the composed symbol in characters is
    // ignored.
    EXPECT_EQ(chars("b", "\xe2\x88\xab", false, true), b("\x1b" "b"));
    EXPECT_EQ(chars("\xc3\xa9", "\xc3\xa9"), b("\xc3\xa9"));
    EXPECT_TRUE(chars("", "\xef\x9c\x86").empty());  // U+F706, a function key's character
    EXPECT_TRUE(chars("", "").empty());
    KeyInput f13;
    f13.special = SpecialKey::other;
    f13.characters = "\xef\x9c\x90";
    EXPECT_TRUE(encodeSpecialKey(f13).empty());
}

// A program that switched the cursor keys (DECCKM) or the keypad (DECKPAM) to application mode
// gets what xterm sends then; other keys do not change.
TEST(SpecialKeyTest, ApplicationCursorAndKeypadModes) {
    auto key = [](SpecialKey sk, KeyModes modes) {
        KeyInput k;
        k.special = sk;
        return encodeSpecialKey(k, modes);
    };
    auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const KeyModes cursor{true, false};
    const KeyModes keypad{false, true};
    struct Case {
        SpecialKey key;
        std::string_view normal, inCursorMode, inKeypadMode;
    };
    // Cursor mode replaces "ESC [" with "ESC O" for arrows, Home and End, but not for Page Up.
    // Keypad mode changes enter and not carriageReturn, so the two must stay distinct keys.
    for (const Case& c : std::initializer_list<Case>{
             {SpecialKey::upArrow, "\x1b[A", "\x1bOA", "\x1b[A"},
             {SpecialKey::downArrow, "\x1b[B", "\x1bOB", "\x1b[B"},
             {SpecialKey::rightArrow, "\x1b[C", "\x1bOC", "\x1b[C"},
             {SpecialKey::leftArrow, "\x1b[D", "\x1bOD", "\x1b[D"},
             {SpecialKey::home, "\x1b[H", "\x1bOH", "\x1b[H"},
             {SpecialKey::end, "\x1b[F", "\x1bOF", "\x1b[F"},
             {SpecialKey::pageUp, "\x1b[5~", "\x1b[5~", "\x1b[5~"},
             {SpecialKey::enter, "\r", "\r", "\x1bOM"},
             {SpecialKey::carriageReturn, "\r", "\r", "\r"},
         }) {
        EXPECT_EQ(key(c.key, {}), b(c.normal));
        EXPECT_EQ(key(c.key, cursor), b(c.inCursorMode));
        EXPECT_EQ(key(c.key, keypad), b(c.inKeypadMode));
    }
    // Command still suppresses the key when an application mode is on.
    KeyInput chord;
    chord.special = SpecialKey::upArrow;
    chord.command = true;
    EXPECT_TRUE(encodeSpecialKey(chord, cursor).empty());
}

TEST(SpecialKeyTest, QtChordsCtrlReachesTheShellCtrlShiftStaysWithTheTerminal) {
    auto bytes = [](int key, Qt::KeyboardModifiers mods, const QString& text) {
        QKeyEvent e(QEvent::KeyPress, key, mods, text);
        return encodeSpecialKey(keyInputFromQt(e));
    };
    EXPECT_EQ(bytes(Qt::Key_C, Qt::ControlModifier, QString(QChar(3))), Bytes{0x03});
    // The event text is the same 0x03 as in the case above, so Shift alone makes the difference.
    EXPECT_TRUE(bytes(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, QString(QChar(3))).empty());
    EXPECT_EQ(bytes(Qt::Key_B, Qt::AltModifier, "b"), (Bytes{0x1b, 'b'}));
    // Qt supplies 8 as the text here, yet 0x7f must be sent, so the key takes precedence over the
    // text.
    EXPECT_EQ(bytes(Qt::Key_Backspace, Qt::NoModifier, QString(QChar(8))), Bytes{0x7f});
    EXPECT_EQ(bytes(Qt::Key_Up, Qt::ControlModifier, ""), (Bytes{0x1b, '[', 'A'}));
    // Shift without Control does not hold a key back.
    EXPECT_EQ(bytes(Qt::Key_Backtab, Qt::ShiftModifier, ""), (Bytes{0x1b, '[', 'Z'}));
    EXPECT_EQ(bytes(Qt::Key_A, Qt::NoModifier, "a"), Bytes{'a'});
    EXPECT_TRUE(bytes(Qt::Key_F13, Qt::NoModifier, "").empty());
}

}  // namespace
}  // namespace velkor::ui::terminal
