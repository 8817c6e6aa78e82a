// The bytes a key press sends to the shell. Pure: the terminal's key modes come in as an argument.
#pragma once

#include "ui/terminal/engine.hpp"

#include <string>

class QKeyEvent;

namespace velkor::ui::terminal {

enum class SpecialKey {
    none, upArrow, downArrow, rightArrow, leftArrow, home, end, pageUp, pageDown,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    carriageReturn, enter, newline, tab, backTab, deleteKey, backspace, deleteForward,
    other,  // a special key without a sequence here (F13 and above, Insert, ...)
};

// What the encoder reads of a key event. `command` is the terminal's own chord modifier (here
// Ctrl+Shift, so that plain Ctrl chords reach the shell); `keyCode` carries the three platform
// codes the rules name: 51 Delete, 117 Forward Delete, 53 Escape (0 otherwise).
struct KeyInput {
    bool command = false;
    bool control = false;
    bool option = false;
    SpecialKey special = SpecialKey::none;
    int keyCode = 0;
    std::string charactersIgnoringModifiers;
    std::string characters;
};

inline constexpr int kKeyCodeDelete = 51;
inline constexpr int kKeyCodeForwardDelete = 117;
inline constexpr int kKeyCodeEscape = 53;

// The modes a program switched on: application cursor keys (DECCKM: arrows, Home and End send
// ESC O sequences) and the application keypad (DECKPAM: keypad Enter sends ESC O M; the keypad's
// digits and operators still send their characters, as in xterm with NumLock on).
struct KeyModes {
    bool applicationCursor = false;
    bool applicationKeypad = false;
};

Bytes encodeSpecialKey(const KeyInput& key, KeyModes modes = {});

// Reduces a Qt key event to the encoder's inputs. Ctrl+Shift with a letter counts as the chord
// modifier; Alt is Option.
KeyInput keyInputFromQt(const QKeyEvent& event);

}  // namespace velkor::ui::terminal
