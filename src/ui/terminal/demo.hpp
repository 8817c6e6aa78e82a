// Scripted drivers of the terminal pane, switched on by environment variables (present, any
// value): VELKOR_TERM_DEMO types a series of commands, VELKOR_TERM_G2_DEMO exercises selection,
// copying and scrollback printing "[G2-DEMO] " lines, VELKOR_TERM_I1_DOGFOOD starts the self-check.
#pragma once

#include <QString>

#include <string>

namespace velkor::ui::terminal {

class OwnedTerminalPane;
class OwnedTerminalController;

void startDemoDrivers(OwnedTerminalPane& pane);
void startTerminalDemo(OwnedTerminalController& controller);
void startScrollbackDemo(OwnedTerminalController& controller);
// The debug form of a text: quoted, with escapes for quotes, backslashes and control characters.
QString debugQuoted(const QString& text);
// "[G2-DEMO] <label>: PASS|FAIL expected=... actual=..." for the pasteboard against `expected`.
QString checkPasteboard(const QString& label, const QString& expected);
// The folder the demo changes into and the self-check returns to: $VELKOR_TERM_PROJECT_DIR when
// set, else ~/VELKOR.
QString projectDir();

}  // namespace velkor::ui::terminal
