/*
 * Plays timed scripts against one terminal controller: it types commands into the shell as UTF-8
 * bytes, then selects, copies and scrolls what the shell printed. A driver returns at once; its
 * steps run from single-shot timers whose delays all count from that call, so a step does not wait
 * for the one before it to finish. Each clipboard check therefore relies on the shell having
 * answered within the pause before it.
 */
#include "ui/terminal/demo.hpp"

#include "ui/terminal/controller.hpp"
#include "ui/terminal/pane.hpp"
#include "ui/terminal/self_check.hpp"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace velkor::ui::terminal {
namespace {

void type(OwnedTerminalController& c, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    c.write(Bytes(bytes.begin(), bytes.end()));
}

// Flushed line by line, because stdout is block-buffered when it goes to a pipe or a file.
void print(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Runs a step after the delay, 1.2 becoming 1200 ms. The controller is the timer's context object,
// so Qt drops the step if the controller is destroyed first.
void at(OwnedTerminalController& c, double seconds, std::function<void(OwnedTerminalController&)> step) {
    QPointer<OwnedTerminalController> guard(&c);
    QTimer::singleShot(static_cast<int>(seconds * 1000), &c, [guard, step] {
        if (guard) step(*guard);
    });
}

// Index of the n-th row from the end of the snapshot: 30 rows and n = 2 give 28. Raising the size
// to at least n keeps the result from going negative, so 1 row and n = 2 give 0.
std::int64_t rowsMinus(OwnedTerminalController& c, std::int64_t n) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(c.snapshot().rows.size()), n) - n;
}

}  // namespace

QString projectDir() {
    const QString setting = qEnvironmentVariable("VELKOR_TERM_PROJECT_DIR");
    if (!setting.isEmpty()) return setting;
    return QDir::homePath() + QStringLiteral("/VELKOR");
}

QString debugQuoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar ch : text) {
        const ushort u = ch.unicode();
        if (ch == QLatin1Char('"')) out += QStringLiteral("\\\"");
        else if (ch == QLatin1Char('\\')) out += QStringLiteral("\\\\");
        else if (u == '\n') out += QStringLiteral("\\n");
        else if (u == '\r') out += QStringLiteral("\\r");
        else if (u == '\t') out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f) out += QStringLiteral("\\u{%1}").arg(u, 0, 16);
        else out += ch;
    }
    return out + QLatin1Char('"');
}

QString checkPasteboard(const QString& label, const QString& expected) {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    QString actual = clipboard ? clipboard->text() : QString();
    // A null text is shown as <nil>, so it fails even against an empty expected text.
    if (actual.isNull()) actual = QStringLiteral("<nil>");
    const bool pass = actual == expected;
    const QString line = QStringLiteral("[G2-DEMO] ") + label + QStringLiteral(": ") +
                         (pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")) + QStringLiteral(" expected=") +
                         debugQuoted(expected) + QStringLiteral(" actual=") + debugQuoted(actual);
    print(line);
    return line;
}

void startTerminalDemo(OwnedTerminalController& c) {
    if (!std::getenv("VELKOR_TERM_DEMO")) return;
    // The doubled backslashes leave \033 and \007 for the shell's printf to turn into control
    // bytes. The shell expands $PWD when the line runs, so the same text reports a different
    // folder after each cd.
    const QString osc7 = QStringLiteral("printf '\\033]7;file://localhost%s\\007' \"$PWD\"\r");
    at(c, 1.2, [](auto& k) { type(k, QStringLiteral("ls\r")); });
    at(c, 2.4, [](auto& k) { type(k, QStringLiteral("cd /tmp\r")); });
    at(c, 3.2, [osc7](auto& k) { type(k, osc7); });
    at(c, 4.2, [](auto& k) {
        type(k, QStringLiteral("printf '\\033[1;31mRED \\033[32mGREEN \\033[34mBLUE\\033[0m \u4e2d\u6587 "
                               "\\360\\237\\230\\200 cafe\\n'\r"));
    });
    at(c, 5.6, [](auto& k) { type(k, QStringLiteral("cd ") + projectDir() + QStringLiteral("\r")); });
    at(c, 6.4, [osc7](auto& k) { type(k, osc7); });
    at(c, 7.4, [](auto& k) { type(k, QStringLiteral("ls --color=always\r")); });
}

void startScrollbackDemo(OwnedTerminalController& c) {
    if (!std::getenv("VELKOR_TERM_G2_DEMO")) return;
    at(c, 1.0, [](auto& k) { type(k, QStringLiteral("printf 'ALPHA BETA_WORD gamma\\n'\r")); });
    at(c, 2.0, [](auto& k) {
        // Column 10 lies inside the word: "ALPHA " fills columns 0 to 5 and BETA_WORD 6 to 14. The
        // second row from the end is the printed line when a one-line prompt follows it as the
        // last row.
        k.selectWord(rowsMinus(k, 2), 10);
        k.copySelectionToPasteboard();
        checkPasteboard(QStringLiteral("double-click word select"), QStringLiteral("BETA_WORD"));
    });
    at(c, 3.0, [](auto& k) { type(k, QStringLiteral("printf 'line one\\nline two\\nline three\\n'\r")); });
    at(c, 4.0, [](auto& k) {
        // Counted from the end: the prompt, "line three", then "line two".
        k.selectLine(rowsMinus(k, 3));
        k.copySelectionToPasteboard();
        checkPasteboard(QStringLiteral("triple-click line select"), QStringLiteral("line two"));
    });
    at(c, 5.0, [](auto& k) { type(k, QStringLiteral("printf '\\033[1;31mRED\\033[0m plain\\n'\r")); });
    at(c, 6.0, [](auto& k) {
        k.selectLine(rowsMinus(k, 2));
        k.copySelectionToPasteboard();
        checkPasteboard(QStringLiteral("SGR-stripped copy"), QStringLiteral("RED plain"));
    });
    at(c, 7.0, [](auto& k) { type(k, QStringLiteral("printf '\u4e2d\u6587 wide test\\n'\r")); });
    at(c, 8.0, [](auto& k) {
        // The expected text has the two wide characters side by side, so a filler copied for a
        // wide character's second column would fail the check.
        k.selectLine(rowsMinus(k, 2));
        k.copySelectionToPasteboard();
        checkPasteboard(QStringLiteral("wide-char copy"), QStringLiteral("\u4e2d\u6587 wide test"));
    });
    // Enough lines to outgrow an ordinary window, so that the next step has something to scroll
    // back to.
    at(c, 9.0, [](auto& k) { type(k, QStringLiteral("seq 1 300\r")); });
    at(c, 10.5, [](auto& k) {
        const auto& v = k.viewport();
        print(QStringLiteral("[G2-DEMO] pre-scroll viewport: totalRows=%1 visibleRows=%2 hasScrollback=%3")
                  .arg(v.totalRows)
                  .arg(v.visibleRows)
                  .arg(v.visibleRows < v.totalRows ? QStringLiteral("true") : QStringLiteral("false")));
        k.scrollBy(50);
        print(QStringLiteral("[G2-DEMO] scrolled back: scrollOffset=%1").arg(k.scrollOffset()));
    });
    at(c, 11.5, [](auto& k) {
        print(QStringLiteral("[G2-DEMO] scrollback screenshot window now (scrollOffset=%1)").arg(k.scrollOffset()));
    });
    at(c, 13.0, [](auto& k) {
        k.scrollBy(-10000);
        print(QStringLiteral("[G2-DEMO] scrolled to live: scrollOffset=%1").arg(k.scrollOffset()));
    });
    at(c, 14.0, [](auto&) { print(QStringLiteral("[G2-DEMO] complete")); });
}

void startDemoDrivers(OwnedTerminalPane& pane) {
    startTerminalDemo(pane.controller());
    startScrollbackDemo(pane.controller());
    if (std::getenv("VELKOR_TERM_I1_DOGFOOD")) startSelfCheck(pane.controller(), defaultOutDir());
}

}  // namespace velkor::ui::terminal
