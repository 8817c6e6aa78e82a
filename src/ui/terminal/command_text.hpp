// What a proposed command (or its working directory) may hold for RUN to type it as shown.
//
// The operator must be able to read exactly what will run, in the order it runs. Text that the
// screen shows differently from what the shell receives is refused, judged by each character's
// Unicode properties: control characters (a line break would run a second, hidden line; an escape
// could repaint the bar), bidirectional controls and right-to-left letters (they reorder the text
// on screen), invisible format and default-ignorable characters, line and paragraph separators,
// spaces other than the plain space, private-use, unassigned, non-character and surrogate code
// points, characters drawn as nothing or as a blank (the object replacement character, any whose
// glyph leaves no mark when drawn, such as the braille blank), bytes that are not UTF-8, and plain
// spaces at either end of the text (nothing is drawn beside them there, so they cannot be seen,
// and the shell reads them all the same). A command longer than kMaxCommandChars characters is
// refused too.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velkor::ui::terminal {

inline constexpr std::size_t kMaxCommandChars = 16384;

// The number of characters (code points) of `text`; every byte that is not UTF-8 counts as one.
std::size_t commandLength(std::string_view text);

// Why `text` cannot be typed as shown, or nothing. `what` names it in the reason ("command").
std::optional<QString> hiddenTextRefusal(std::string_view text, const QString& what);

// `text` as the bar shows it: every refused character as a visible escape, never as its effect
// (a line feed as U+240A, other C0/C1 controls as \xNN, the rest, the spaces at either end too,
// as <U+XXXX>).
QString visibleText(std::string_view text);

// The same as runs of plain text and escapes, in order (the bar draws escapes apart).
struct VisibleRun {
    QString text;
    bool escape = false;
};
std::vector<VisibleRun> visibleRuns(std::string_view text);

}  // namespace velkor::ui::terminal
