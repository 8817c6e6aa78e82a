/*
 * Turns key presses into terminal input in two steps that keep no state: keyInputFromQt() reduces
 * a Qt event to a KeyInput, and encodeSpecialKey() turns that and the current modes into bytes.
 * The encoder is a chain in which the first matching rule wins, from chords through special keys
 * and control characters down to plain text, so the order of its tests matters. An empty result
 * means that the key sends nothing.
 */
#include "ui/terminal/key_encoding.hpp"

#include <QKeyEvent>

#include <cctype>

namespace velkor::ui::terminal {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes specialBytes(SpecialKey k) {
    switch (k) {
    case SpecialKey::upArrow: return text("\x1b[A");
    case SpecialKey::downArrow: return text("\x1b[B");
    case SpecialKey::rightArrow: return text("\x1b[C");
    case SpecialKey::leftArrow: return text("\x1b[D");
    case SpecialKey::home: return text("\x1b[H");
    case SpecialKey::end: return text("\x1b[F");
    case SpecialKey::pageUp: return text("\x1b[5~");
    case SpecialKey::pageDown: return text("\x1b[6~");
    case SpecialKey::f1: return text("\x1bOP");
    case SpecialKey::f2: return text("\x1bOQ");
    case SpecialKey::f3: return text("\x1bOR");
    case SpecialKey::f4: return text("\x1bOS");
    case SpecialKey::f5: return text("\x1b[15~");
    case SpecialKey::f6: return text("\x1b[17~");
    case SpecialKey::f7: return text("\x1b[18~");
    case SpecialKey::f8: return text("\x1b[19~");
    case SpecialKey::f9: return text("\x1b[20~");
    case SpecialKey::f10: return text("\x1b[21~");
    case SpecialKey::f11: return text("\x1b[23~");
    case SpecialKey::f12: return text("\x1b[24~");
    case SpecialKey::carriageReturn:
    case SpecialKey::enter:
    case SpecialKey::newline: return text("\r");
    case SpecialKey::tab: return text("\t");
    case SpecialKey::backTab: return text("\x1b[Z");
    case SpecialKey::deleteKey:
    case SpecialKey::backspace: return text("\x7f");
    case SpecialKey::deleteForward: return text("\x1b[3~");
    case SpecialKey::none:
    case SpecialKey::other: break;
    }
    return {};
}

// First Unicode scalar of UTF-8 text (0 when empty).
char32_t firstScalar(const std::string& s) {
    if (s.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (p[0] < 0x80) return p[0];
    int len = (p[0] >= 0xF0) ? 4 : (p[0] >= 0xE0) ? 3 : 2;
    if (static_cast<int>(s.size()) < len) return 0xFFFD;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. For C3 A9,
    // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
    char32_t c = p[0] & (0x3F >> (len - 1));
    for (int i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// The final byte of a cursor key's ESC O form in application cursor mode, or 0.
char applicationCursorFinal(SpecialKey k) {
    switch (k) {
    case SpecialKey::upArrow: return 'A';
    case SpecialKey::downArrow: return 'B';
    case SpecialKey::rightArrow: return 'C';
    case SpecialKey::leftArrow: return 'D';
    case SpecialKey::home: return 'H';
    case SpecialKey::end: return 'F';
    default: return 0;
    }
}

}  // namespace

Bytes encodeSpecialKey(const KeyInput& key, KeyModes modes) {
    // Comes first because Ctrl+Shift+C also has control set and would otherwise reach the control
    // rule below and send 0x03.
    if (key.command) return {};
    if (modes.applicationCursor) {
        // Must precede specialBytes(), whose forms are for the normal mode: Up gives ESC O A here,
        // ESC [ A there.
        if (const char last = applicationCursorFinal(key.special)) return {0x1b, 'O', static_cast<std::uint8_t>(last)};
    }
    if (modes.applicationKeypad && key.special == SpecialKey::enter) return text("\x1bOM");
    if (key.special != SpecialKey::none) {
        if (auto b = specialBytes(key.special); !b.empty()) return b;
    }
    if (key.keyCode == kKeyCodeDelete) return {0x7f};
    if (key.keyCode == kKeyCodeForwardDelete) return text("\x1b[3~");
    if (key.keyCode == kKeyCodeEscape) return {0x1b};
    if (key.control) {
        const std::string& t = key.charactersIgnoringModifiers;
        char32_t c = firstScalar(t);
        // Both cases give the same control byte: 'C' becomes 'c', 0x63, and 0x63 - 0x60 = 0x03.
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c >= 'a' && c <= 'z') return {static_cast<std::uint8_t>(c - 0x60)};
        if (t == "[") return {0x1b};
        if (t == "\\") return {0x1c};
        if (t == "]") return {0x1d};
        if (t == "^" || t == "6") return {0x1e};
        if (t == "_" || t == "-") return {0x1f};
        // One NUL byte, which is not the empty result; text("\0") would stop at the NUL and give
        // nothing.
        if (t == " " || t == "2" || t == "@") return {0x00};
    }
    // Nothing was typed: a modifier pressed alone, or a key marked other, whose text
    // keyInputFromQt() clears.
    if (key.characters.empty()) return {};
    const char32_t first = firstScalar(key.characters);
    // The private-use range in which macOS reports function keys; without this test they would
    // reach the shell as text.
    if (first >= 0xF700 && first <= 0xF8FF) return {};
    if (key.option) {
        // ESC goes before the unmodified character, as Alt may have changed the text: Alt+B sends
        // 1B 62.
        Bytes out{0x1b};
        const std::string& t = key.charactersIgnoringModifiers.empty() ? key.characters : key.charactersIgnoringModifiers;
        out.insert(out.end(), t.begin(), t.end());
        return out;
    }
    return text(key.characters);
}

KeyInput keyInputFromQt(const QKeyEvent& event) {
    KeyInput in;
    const auto mods = event.modifiers();
    const bool ctrl = mods.testFlag(Qt::ControlModifier);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    in.command = ctrl && shift && event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z;
    in.control = ctrl;
    in.option = mods.testFlag(Qt::AltModifier);
    switch (event.key()) {
    case Qt::Key_Up: in.special = SpecialKey::upArrow; break;
    case Qt::Key_Down: in.special = SpecialKey::downArrow; break;
    case Qt::Key_Right: in.special = SpecialKey::rightArrow; break;
    case Qt::Key_Left: in.special = SpecialKey::leftArrow; break;
    case Qt::Key_Home: in.special = SpecialKey::home; break;
    case Qt::Key_End: in.special = SpecialKey::end; break;
    case Qt::Key_PageUp: in.special = SpecialKey::pageUp; break;
    case Qt::Key_PageDown: in.special = SpecialKey::pageDown; break;
    case Qt::Key_Return: in.special = SpecialKey::carriageReturn; break;
    case Qt::Key_Enter: in.special = SpecialKey::enter; break;
    case Qt::Key_Tab: in.special = SpecialKey::tab; break;
    case Qt::Key_Backtab: in.special = SpecialKey::backTab; break;
    // Backspace travels as a key code instead of a SpecialKey: kKeyCodeDelete makes the encoder
    // send 0x7F, while Delete below becomes ESC [ 3 ~.
    case Qt::Key_Backspace: in.keyCode = kKeyCodeDelete; break;
    case Qt::Key_Delete: in.keyCode = kKeyCodeForwardDelete; break;
    case Qt::Key_Escape: in.keyCode = kKeyCodeEscape; break;
    default:
        // SpecialKey must list f1 to f12 in an unbroken run, as Qt does: Key_F5 - Key_F1 = 4, and
        // f1 + 4 is f5. A name inserted between them would shift the keys after it.
        if (event.key() >= Qt::Key_F1 && event.key() <= Qt::Key_F12)
            in.special = static_cast<SpecialKey>(static_cast<int>(SpecialKey::f1) + (event.key() - Qt::Key_F1));
        else if (event.key() >= Qt::Key_F13 && event.key() <= Qt::Key_F35)
            in.special = SpecialKey::other;
        else if (event.key() == Qt::Key_Insert || event.key() == Qt::Key_Help || event.key() == Qt::Key_Print)
            in.special = SpecialKey::other;
        break;
    }
    in.characters = event.text().toStdString();
    // The unmodified character: Qt's key code for printable keys is the upper-case letter.
    const int k = event.key();
    if (k >= 0x20 && k < 0x7f) {
        char c = static_cast<char>(k);
        // Only Shift keeps the capital, Caps Lock plays no part: Alt+Shift+B sends ESC B, Alt+B
        // sends ESC b.
        if (c >= 'A' && c <= 'Z' && !shift) c = static_cast<char>(c - 'A' + 'a');
        in.charactersIgnoringModifiers = std::string(1, c);
    } else if (!in.characters.empty() && static_cast<unsigned char>(in.characters[0]) >= 0x20) {
        // Reached for keys such as é, whose text stands in; control bytes below 0x20 are kept out.
        // The cast in the test matters, since UTF-8 bytes from 0x80 up are negative in a signed
        // char.
        in.charactersIgnoringModifiers = in.characters;
    }
    // Control chords turn the text into control bytes in Qt; the encoder works from the unmodified one.
    if (in.special == SpecialKey::other) in.characters.clear();
    return in;
}

}  // namespace velkor::ui::terminal
