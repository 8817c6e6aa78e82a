/*
 * Checks the bytes that TerminalInput::to_bytes gives for a key name, optional text, the ctrl flag
 * and application cursor mode, with one table row for each combination.
 */
#include <gtest/gtest.h>

#include "term/input.hpp"

namespace velkor::term {
namespace {

// The fourth field of TerminalInput is false in every row, so the table says nothing about its
// effect.
TerminalInput key(std::string name, std::optional<std::string> text = std::nullopt, bool ctrl = false) {
    return TerminalInput{std::move(name), std::move(text), ctrl, false};
}

TEST(KeyEncoder, Cases) {
    struct Case {
        TerminalInput in;
        bool app;
        std::string expected;
    };
    // Names match in any letter case, and a known name wins over the text: ENTER with "x" still
    // gives a carriage return. Ctrl with a letter gives its place in the alphabet, so c is 3 and Z
    // is 26 (0x1a). Other keys send their text, or nothing without one, and an empty name sends
    // nothing even with text.
    const std::vector<Case> cases{
        {key("A", "a", true), false, "\x01"},
        {key("A", "A", false), false, "A"},
        {key("c", std::nullopt, true), false, "\x03"},
        {key("c", "c", true), false, "\x03"},
        {key("d", std::nullopt, true), false, "\x04"},
        {key("Z", std::nullopt, true), false, "\x1a"},
        {key("[", "[", true), false, "["},
        {key("[", std::nullopt, true), false, ""},
        {key("Enter"), false, "\r"},
        {key("Enter", std::nullopt, true), false, "\r"},
        {key("ENTER", "x"), false, "\r"},
        {key("tab"), true, "\t"},
        {key("backspace"), false, "\x7f"},
        {key("Escape"), false, "\x1b"},
        {key("ArrowLeft"), false, "\x1b[D"},
        {key("ArrowLeft"), true, "\x1bOD"},
        {key("arrowup"), false, "\x1b[A"},
        {key("arrowup"), true, "\x1bOA"},
        {key("arrowdown"), true, "\x1bOB"},
        {key("arrowright"), false, "\x1b[C"},
        // Home and End are cursor keys too: ESC O in application cursor mode, as xterm sends them.
        {key("home"), false, "\x1b[H"},
        {key("Home"), true, "\x1bOH"},
        {key("end"), false, "\x1b[F"},
        {key("END"), true, "\x1bOF"},
        {key("PageUp"), false, "\x1b[5~"},
        {key("pagedown"), false, "\x1b[6~"},
        {key("F1"), false, "\x1bOP"},
        {key("f4"), false, "\x1bOS"},
        {key("f5"), false, "\x1b[15~"},
        {key("f6"), false, "\x1b[17~"},
        {key("f10"), false, "\x1b[21~"},
        {key("f11"), false, "\x1b[23~"},
        {key("f12"), true, "\x1b[24~"},
        {key("arrow-left", "x"), false, "x"},
        {key("arrow left"), false, ""},
        {key("pgup"), false, ""},
        {key("insert"), false, ""},
        {key("delete"), false, ""},
        {key("q"), false, ""},
        {key("", "text", true), false, ""},
        {key("", "text"), false, ""},
        {key("x", "h\u00e9llo"), false, "h\u00e9llo"},
        {key("\u00e9", "\u00e9", true), false, "\u00e9"},
        {key("bac\u212Aspace"), false, "\x7f"},  // KELVIN SIGN lower-cases to k
        {key("\u00c9nter", "z"), false, "z"},
    };
    for (const Case& c : cases) {
        // A mismatch does not stop the loop, and the key and both flags are printed to tell which
        // row failed.
        EXPECT_EQ(c.in.to_bytes(c.app), c.expected) << c.in.key << " ctrl=" << c.in.ctrl << " app=" << c.app;
    }
}

}  // namespace
}  // namespace velkor::term
