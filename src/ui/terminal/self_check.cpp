/*
 * Drives a live terminal pane through a scripted checklist: it types commands into the pane's
 * shell, reads the resulting snapshots, and records passes and failures along with pictures.
 * startSelfCheck() makes the run a child of the controller and queues its start; run() then
 * resumes the coroutine body(), which suspends on timers so that the event loop can work between
 * steps. check() gathers the results and log lines that writeSummary() saves at the end. The
 * groups share one shell and one screen, so a group depends on the one before it having left the
 * shell at its prompt. A wait that reaches its limit does not fail by itself; the check that
 * follows reads whatever is on the screen.
 */
#include "ui/terminal/self_check.hpp"

#include "ui/terminal/controller.hpp"
#include "ui/terminal/debug_log.hpp"
#include "ui/terminal/demo.hpp"
#include "ui/terminal/terminal_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

namespace velkor::ui::terminal {
namespace {

const QString kPrefix = QStringLiteral("[I1-DOGFOOD] ");

// How often a step looks for the state it waits for, and for how long at most (times the pause
// scale) before its check reads whatever is there.
constexpr int kSettlePollMs = 25;
// Counted on top of a step's own pause, and used when settle() gets no positive limit: a pause of
// 1.3 s at scale 1 ends after 21.3 s at the latest.
constexpr double kSettleLimitSeconds = 20.0;
// How long a picture stays the same before a program that draws on its own counts as done.
constexpr double kQuietSeconds = 0.3;

// Joins the cells' text as stored. A cell with an empty string adds nothing, so words can run
// together and the result can be shorter than the row; shownText() is the form to use where blanks
// matter.
QString rowText(const TerminalRowModel& row) {
    QString line;
    for (const auto& cell : row.cells) line += QString::fromStdString(cell.text);
    return line;
}

// A row as it reads on the screen: cells never written (programs that draw move the cursor over
// blanks) read as spaces.
QString shownText(const TerminalRowModel& row) {
    QString line;
    for (const auto& cell : row.cells) {
        // Tested before the blank case: an empty cell of width 0 would otherwise add a space for
        // which the screen has no column.
        if (cell.width == 0) continue;
        // A blank cell can hold an empty string or a single NUL character. Both must become a
        // space, because trimmed() does not remove a NUL and comparisons with plain text would
        // fail.
        if (cell.text.empty() || cell.text == std::string(1, '\0')) line += QLatin1Char(' ');
        else line += QString::fromStdString(cell.text);
    }
    return line;
}

// Some line of the screen text is exactly `line` (trailing blanks aside): the command's output,
// not the echo of the typed command line that holds the same word.
bool hasLine(const QString& screen, const QString& line) {
    // Compares row by row, so a line that wraps over two rows is not found. A substring search
    // would already succeed on the echoed `echo LESS_EXIT_OK`, before the command has printed its
    // own line.
    for (const QString& row : screen.split(QLatin1Char('\n')))
        if (row.trimmed() == line) return true;
    return false;
}

QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

void printLine(const QString& line) {
    // Flushed line by line, so that results already reached are in the output even if the process
    // ends in the middle of the run.
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// The run in progress on a controller, so that a pane shown again does not start a second one
// typing into the same shell.
const char* const kRunningProperty = "velkorSelfCheckRunning";

}  // namespace

// Gives nothing when there is no private folder. startSelfCheck() accepts that: the checks still
// run and print, but no pictures or summary files are saved.
std::optional<std::filesystem::path> defaultOutDir() {
    auto base = privateFolder();
    if (!base) return std::nullopt;
    return ensurePrivateFolder(*base / "self-check");
}

// One entry per snapshot row, with blank rows as empty strings so that indexes still match the
// rows. Indentation is lost, since both ends are trimmed.
QStringList rowTexts(const OwnedTerminalController& controller) {
    QStringList out;
    for (const auto& row : controller.snapshot().rows) out << shownText(row).trimmed();
    return out;
}

// After its first wait body() is resumed from timer callbacks, where no caller could handle an
// exception, so one that leaves the coroutine ends the process.
void I1DogfoodChecklist::Task::promise_type::unhandled_exception() noexcept { std::terminate(); }

// Even a wait of 0 ms resumes from the event loop and not from inside this call, so other pending
// events get a turn first.
void I1DogfoodChecklist::Sleep::await_suspend(std::coroutine_handle<> h) const {
    // The timer belongs to the run: when the run is deleted first, the timer never fires and the
    // destructor releases the suspended coroutine.
    QTimer::singleShot(std::max(ms, 0), owner, [h] { h.resume(); });
}

// The deadline is set before the pause and covers both parts: 300 ms of pause and a 20000 ms limit
// give 20300 ms. The first look comes only after the pause, because a condition such as "at the
// prompt" can still hold from before the shell has read the typed line. Capturing `this` works
// because the awaiter stays in the coroutine frame until the resume.
void I1DogfoodChecklist::Settle::await_suspend(std::coroutine_handle<> h) {
    deadline = QDeadlineTimer(std::max(pauseMs, 0) + std::max(limitMs, 0));
    QTimer::singleShot(std::max(pauseMs, 0), owner, [this, h] { poll(h); });
}

// Called once per look, which matters because `ready` may keep state between calls, as quiet()
// does. The condition is tested before the deadline, and without a condition the wait simply runs
// to its end. body() takes no result from the wait and reads the state again for its checks.
void I1DogfoodChecklist::Settle::poll(std::coroutine_handle<> h) {
    if ((ready && ready()) || deadline.hasExpired()) {
        h.resume();  // ends this awaiter's life: nothing of it is touched after
        return;
    }
    // A new single shot for each look, instead of a repeating timer, means that no further look is
    // pending once the coroutine has been resumed.
    QTimer::singleShot(kSettlePollMs, owner, [this, h] { poll(h); });
}

// Trailing slashes are cut because file names are added as "/name": "/a/b//" becomes "/a/b". A
// lone "/" stays, and an empty string stays empty, which stands for no output folder.
I1DogfoodChecklist::I1DogfoodChecklist(OwnedTerminalController& controller, QString outDir, QObject* parent)
    : QObject(parent), controller_(&controller), outDir_(std::move(outDir)), projectDir_(projectDir()) {
    while (outDir_.size() > 1 && outDir_.endsWith(QLatin1Char('/'))) outDir_.chop(1);
}

// Destroying a suspended coroutine also destroys its locals, so a run cut short in the editor
// group still removes its temporary folder. task_ is not cleared when body() ends, so the frame
// must still exist here.
I1DogfoodChecklist::~I1DogfoodChecklist() {
    if (task_) task_.destroy();
}

// To be called before run(), since the scale is applied anew at each wait and a later change would
// affect only the remaining steps.
void I1DogfoodChecklist::applyEnvironmentSettings() {
    projectDir_ = projectDir();
    bool ok = false;
    const double scale = qEnvironmentVariable("VELKOR_TERM_I1_PAUSE_SCALE").toDouble(&ok);
    if (ok && std::isfinite(scale) && scale > 0) pauseScale_ = std::min(scale, 100.0);
}

// A second call does nothing: another body() would overwrite the handle of the first frame and
// type into the same shell. The handle is stored before the first resume, so the destructor can
// release the frame from then on.
void I1DogfoodChecklist::run() {
    if (started_) return;
    started_ = true;
    task_ = body().handle;
    task_.resume();
}

// The value is clamped while still a double, because converting one that does not fit an int is
// undefined. 0.5 s at scale 2 gives 1000 ms, and one hour is the most.
I1DogfoodChecklist::Sleep I1DogfoodChecklist::pause(double seconds) const {
    const double ms = std::floor(seconds * pauseScale_ * 1000.0);
    return sleepMs(static_cast<int>(std::clamp(ms, 0.0, 3600e3)));
}

// Pause and limit are scaled alike and each is capped at an hour. At the largest scale, 100, the
// default limit becomes 2000 s, still below that cap. A limit of zero or less selects the default.
I1DogfoodChecklist::Settle I1DogfoodChecklist::settle(double seconds, std::function<bool()> ready, double limitSeconds) {
    const double pauseMs = std::floor(seconds * pauseScale_ * 1000.0);
    const double limitMs = std::floor((limitSeconds > 0 ? limitSeconds : kSettleLimitSeconds) * pauseScale_ * 1000.0);
    return Settle{this, static_cast<int>(std::clamp(pauseMs, 0.0, 3600e3)), static_cast<int>(std::clamp(limitMs, 0.0, 3600e3)),
                  std::move(ready)};
}

// With the controller gone the answer is false, so steps that wait for the prompt run on to their
// limit.
bool I1DogfoodChecklist::shellAtPrompt() const {
    if (!controller_) return false;
    const auto reading = controller_->promptReading();
    return reading.atPrompt;
}

// The reference is meant for use up to the next co_await. The steps call snap() again after a
// wait, so that they read the state the wait brought.
const TerminalSnapshot& I1DogfoodChecklist::snap() const {
    return controller_ ? controller_->snapshot() : TerminalSnapshot::empty();
}

// Without a controller this is a null image. sameImage() counts two null images as equal, so the
// background check fails then instead of passing on nothing.
QImage I1DogfoodChecklist::background() const { return controller_ ? controller_->backgroundImage() : QImage(); }

// Sends the UTF-8 bytes as they are and adds no line end: callers append a carriage return, which
// is what the Enter key sends. It does not wait for the prompt either; that is up to the caller.
void I1DogfoodChecklist::typeText(const QString& text) {
    if (!controller_) return;
    const QByteArray bytes = text.toUtf8();
    controller_->write(Bytes(bytes.begin(), bytes.end()));
}

QString I1DogfoodChecklist::screenText(int rowCount) const { return screenText(snap(), rowCount); }

QString I1DogfoodChecklist::screenText(const TerminalSnapshot& snapshot, int rowCount) {
    const auto& rows = snapshot.rows;
    // Limiting the count to the number of rows keeps the unsigned subtraction below from wrapping.
    // With 24 rows, a count of 8 gives rows 16 to 23, a count of 30 gives all 24, and a negative
    // count gives an empty text.
    const std::size_t keep = std::min(rows.size(), static_cast<std::size_t>(std::max(rowCount, 0)));
    QStringList lines;
    for (std::size_t i = rows.size() - keep; i < rows.size(); ++i) lines << rowText(rows[i]);
    return lines.join(QLatin1Char('\n'));
}

// Keeps screen text on one line, so that a check's detail stays a single log line however many
// rows it quotes.
QString I1DogfoodChecklist::quotedForm(const QString& text) {
    QString out = QStringLiteral("\"");
    // Goes by code points, so a character that takes two UTF-16 units is copied whole.
    for (const char32_t c : text.toUcs4()) {
        switch (c) {
            case U'\\': out += QStringLiteral("\\\\"); break;
            case U'"': out += QStringLiteral("\\\""); break;
            case U'\'': out += QStringLiteral("\\'"); break;
            case U'\n': out += QStringLiteral("\\n"); break;
            case U'\r': out += QStringLiteral("\\r"); break;
            case U'\t': out += QStringLiteral("\\t"); break;
            case U'\0': out += QStringLiteral("\\0"); break;
            default:
                if (c < 0x20 || (c >= 0x7f && c < 0xa0)) out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 0, 16);
                else out += QString::fromUcs4(&c, 1);
        }
    }
    return out + QLatin1Char('"');
}

QString I1DogfoodChecklist::firstCharacters(const QString& text, int count) {
    // Cutting at grapheme boundaries keeps a letter together with its combining accent, and counts
    // the pair as one character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    qsizetype end = 0;
    while (taken < count) {
        const qsizetype next = finder.toNextBoundary();
        // A negative position means the end was reached before `count` characters, so the text is
        // short enough to be returned whole.
        if (next < 0) return text;
        end = next;
        ++taken;
    }
    return text.left(end);
}

// The prefix keeps the colour kinds apart: index 1 gives "16:1" in one palette and "256:1" in the
// other, which count as two colours.
QString I1DogfoodChecklist::colorKey(const TerminalColor& color) {
    switch (color.kind) {
        case TerminalColor::Kind::ansi16: return QStringLiteral("16:%1").arg(color.index);
        case TerminalColor::Kind::ansi256: return QStringLiteral("256:%1").arg(color.index);
        case TerminalColor::Kind::rgb: return QStringLiteral("rgb:%1,%2,%3").arg(color.r).arg(color.g).arg(color.b);
        case TerminalColor::Kind::defaultColor: break;
    }
    return QStringLiteral("default");
}

// Only cells holding "X" count, which leaves out the colours of the prompt and other text. The X
// in the echoed command line is counted too and adds at most one key.
int I1DogfoodChecklist::distinctColorKeys(const TerminalSnapshot& snapshot, int rowCount) {
    const auto& rows = snapshot.rows;
    const std::size_t keep = std::min(rows.size(), static_cast<std::size_t>(std::max(rowCount, 0)));
    std::set<QString> keys;
    for (std::size_t i = rows.size() - keep; i < rows.size(); ++i)
        for (const auto& cell : rows[i].cells)
            if (cell.text == "X") keys.insert(colorKey(cell.fg));
    return static_cast<int>(keys.size());
}

// Compares the raw bytes and their number, not width, height or format, so it is meant for
// pictures painted in the same way. constBits() reads the pixels without making QImage copy shared
// data.
bool I1DogfoodChecklist::sameImage(const QImage& a, const QImage& b) {
    if (a.isNull() && b.isNull()) return true;
    if (a.isNull() || b.isNull()) return false;
    const uchar* da = a.constBits();
    const uchar* db = b.constBits();
    if (!da || !db) return false;
    return a.sizeInBytes() == b.sizeInBytes() && std::equal(da, da + a.sizeInBytes(), db);
}

// checks_passed is counted from the list, while overall_pass is taken from the caller, so the two
// agree only if the caller derives it from the same results.
QByteArray I1DogfoodChecklist::summaryJson(const std::vector<CheckResult>& results, bool overall) {
    nlohmann::json list = nlohmann::json::array();
    std::int64_t passed = 0;
    for (const auto& r : results) {
        passed += r.pass ? 1 : 0;
        list.push_back({{"name", r.name.toStdString()}, {"pass", r.pass}, {"detail", r.detail.toStdString()}});
    }
    const nlohmann::json summary = {{"overall_pass", overall},
                                    {"checks_passed", passed},
                                    {"checks_total", static_cast<std::int64_t>(results.size())},
                                    {"results", list}};
    // With the replace handler, invalid UTF-8 turns into a replacement character. By default
    // dump() would throw, and an exception inside body() ends the process.
    return QByteArray::fromStdString(summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The title only has to contain the text, in the same case, and the first match wins. Callers must
// handle a null result.
QWindow* I1DogfoodChecklist::findWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->title().contains(QLatin1String(kWindowTitle), Qt::CaseSensitive)) return w;
    return nullptr;
}

bool I1DogfoodChecklist::tmuxInstalled() {
    // PATH is not consulted: a tmux elsewhere counts as not installed, and its group is then
    // reported as skipped. A symbolic link at one of these paths is followed to its target.
    for (const char* path : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
        const QFileInfo info(QString::fromLatin1(path));
        if (info.isFile() && info.isExecutable()) return true;
    }
    return false;
}

// Only records the outcome. A failure does not stop the script, so the later groups still run and
// report.
void I1DogfoodChecklist::check(const QString& name, bool pass, const QString& detail) {
    const QString line = kPrefix + (pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")) + QStringLiteral(": ") + name +
                         QStringLiteral(" \u2014 ") + detail;
    printLine(line);
    log_ << line;
    results_.push_back({name, pass, detail});
}

// The case id becomes part of the file name: "01-vi-open" is saved as i1-01-vi-open.png. No check
// depends on a picture.
void I1DogfoodChecklist::screenshot(const QString& caseId) {
    const QString path = outDir_ + QStringLiteral("/i1-") + caseId + QStringLiteral(".png");
    QPixmap shot;
    if (QWindow* window = findWindow()) {
        // The window alone: drawn by its widget where it has one (OpenGL content included),
        // else read from the screen.
        QWidget* widget = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowHandle() == window) widget = w;
        if (widget) shot = grabWithTerminals(widget);
        else if (QScreen* screen = window->screen()) shot = screen->grabWindow(window->winId());
    } else {
        log_ << kPrefix + QStringLiteral("WARNING: Operations IDE window not found; screenshot fell back to full-screen capture");
        if (QScreen* screen = QGuiApplication::primaryScreen()) shot = screen->grabWindow(0);
    }
    // Without an output folder the path would begin at the root of the file system, so nothing is
    // saved then.
    if (!outDir_.isEmpty() && !shot.isNull()) shot.save(path, "PNG");
    log_ << kPrefix + QStringLiteral("screenshot -> ") + path;
}

void I1DogfoodChecklist::writeSummary(bool overall) {
    if (outDir_.isEmpty()) return;  // no output folder: nothing is written
    // QSaveFile puts the contents in place only at commit(), so a reader does not meet a
    // half-written file. The two files are independent: if one cannot be opened, the other is
    // still attempted.
    QSaveFile logFile(outDir_ + QStringLiteral("/i1-dogfood.log"));
    if (logFile.open(QIODevice::WriteOnly)) {
        logFile.write((log_.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        logFile.commit();
    }
    QSaveFile summary(outDir_ + QStringLiteral("/i1-dogfood-summary.json"));
    if (summary.open(QIODevice::WriteOnly)) {
        summary.write(summaryJson(results_, overall));
        summary.commit();
    }
}

// The steps share one shape: type, wait with settle() for the state the input should bring, then
// read that state again for the check. Locals live in the coroutine frame, so conditions that
// capture them by reference stay valid across the waits.
I1DogfoodChecklist::Task I1DogfoodChecklist::body() {
    const QString CR = QStringLiteral("\r");
    const QString ESC = QStringLiteral("\x1b");
    const auto ready = [this] { return shellAtPrompt(); };
    // Holds once the picture (every row and the cursor) has not changed for a while: a program
    // that draws on its own has taken in what it was given.
    const auto quiet = [this] {
        // Each call of quiet() makes a fresh condition with its own memory, so one step's
        // stillness does not count for the next. `last` starts empty while the picture text holds
        // at least the cursor position, so the first look always counts as a change and starts the
        // clock.
        return [this, last = QString(), since = QDeadlineTimer()]() mutable {
            QString now = QString::number(snap().cursorRow) + QLatin1Char(':') + QString::number(snap().cursorCol);
            for (const auto& row : snap().rows) now += QLatin1Char('\n') + shownText(row);
            if (now != last) {
                last = std::move(now);
                // At scale 1 the picture must stay the same for 300 ms, about twelve looks of 25
                // ms; a change in between starts the time over.
                since = QDeadlineTimer(static_cast<qint64>(kQuietSeconds * pauseScale_ * 1000.0));
                return false;
            }
            return since.hasExpired();
        };
    };

    // Start.
    log_ << kPrefix + QStringLiteral("starting at ") +
                QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
    if (QWindow* window = findWindow()) {
        window->raise();
        window->requestActivate();
    }
    // A shell that has just been started may still be reading its start-up files, so typing begins
    // once the prompt is there or the limit is reached.
    co_await settle(1.8, ready);

    // Group 1: editor and reverse video.
    {
        // The editor's file lives in a folder of this run's own (mode 0700): at a fixed name in
        // the shared temporary folder it would be every run's file (two runs at once edit one
        // file and stop at its swap file) and anyone's to replace with a link for the editor to
        // write through.
        QTemporaryDir editorDir(QDir::tempPath() + QStringLiteral("/velkor-self-check-XXXXXX"));
        const QString editorFile = editorDir.filePath(QLatin1String(kEditorFileName));
        // A file that does not exist yet reads as empty text, which savedIn() takes as not saved,
        // so the wait after `:wq` can poll it from the start.
        const auto readEditorFile = [&] {
            QString text;
            if (QFile file{editorFile}; file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
            return text;
        };
        const auto savedIn = [](const QString& text) {
            return text.contains(QStringLiteral("line one")) && text.contains(QStringLiteral("line two")) &&
                   text.contains(QStringLiteral("line three"));
        };
        std::int64_t top = 0;
        std::int64_t afterMove = 0;
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        // Without a folder the editor is not started. Both cursor rows then stay 0 and the
        // contents empty, so the two editor checks fail, and the first one reports the folder's
        // error.
        if (editorDir.isValid()) {
            QString quoted = editorFile;
            // Inside single quotes a quote has to close the word, add an escaped quote and open it
            // again: a'b becomes 'a'\''b'.
            quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
            typeText(QStringLiteral("vi '") + quoted + QStringLiteral("'") + CR);
            // The editor is up once its empty-line marker shows and it has drawn all it draws.
            co_await settle(1.3, [this, settled = quiet()]() mutable {
                bool marker = false;
                for (const auto& row : snap().rows) marker = marker || shownText(row).startsWith(QLatin1Char('~'));
                // Stillness alone is not enough, because the shell's screen is just as still while
                // the editor is loading. The marker alone is not enough either, as drawing may go
                // on after it shows.
                return settled() && marker;
            });
            screenshot(QStringLiteral("01-vi-open"));
            typeText(QStringLiteral("i"));
            co_await pause(0.3);
            // In insert mode the carriage returns start new lines. The final escape goes back to
            // command mode; without it `gg` and `jj` would be typed into the file.
            typeText(QStringLiteral("line one") + CR + QStringLiteral("line two") + CR + QStringLiteral("line three") + ESC);
            co_await settle(0.4, quiet());
            typeText(QStringLiteral("gg"));
            co_await settle(0.3, quiet());
            // Only the order of the two rows is tested, not their values. In the three-line file
            // `gg` goes to the first line and `jj` two lines down, so the second reading must be
            // larger.
            top = snap().cursorRow;
            typeText(QStringLiteral("jj"));
            co_await settle(0.3, quiet());
            afterMove = snap().cursorRow;
            typeText(ESC);
            co_await pause(0.2);
            typeText(QStringLiteral(":wq") + CR);
            // Both conditions are needed: the file can be complete before the editor has left, and
            // the next command must go to the shell and not into the editor.
            co_await settle(1.1, [&] { return savedIn(readEditorFile()) && shellAtPrompt(); });
            screenshot(QStringLiteral("02-vi-after-quit"));
        }
        // Read before this block ends, because editorDir deletes the folder and the file with it.
        const QString contents = editorDir.isValid() ? readEditorFile() : QString();
        const bool saved = savedIn(contents);
        // The attribute is what counts: the echoed command line also contains REVERSED, but
        // without it being switched on by this printf.
        const auto reverseCell = [this] {
            for (const auto& row : snap().rows)
                for (const auto& cell : row.cells)
                    if (cell.text == "R" && cell.reverse) return true;
            return false;
        };
        // The shell receives the two characters \e, and its printf turns them into the escape
        // byte. A real escape byte in the typed line would reach the line editor as a key.
        typeText(QStringLiteral("printf '\\e[7mREVERSED\\e[0m plain\\n'") + CR);
        co_await settle(0.5, [&] { return reverseCell() && shellAtPrompt(); });
        screenshot(QStringLiteral("03-reverse-sgr"));
        const bool reversed = reverseCell();
        check(QStringLiteral("vi: modal insert -> real file save to disk"), saved,
              editorDir.isValid() ? QStringLiteral("file=") + quotedForm(contents)
                                  : QStringLiteral("no folder for the file: ") + editorDir.errorString());
        check(QStringLiteral("SGR: reverse-video attribute (code 7) parsed and rendered"), reversed,
              QStringLiteral("reverse cell found=") + boolText(reversed));
        check(QStringLiteral("vi: cursor movement (gg then jj)"), top < afterMove,
              QStringLiteral("top=%1 afterMove=%2").arg(top).arg(afterMove));
    }

    // Group 2: pager.
    {
        // The pager draws on the alternate screen: while it runs, the typed command is not shown.
        const QString command = QStringLiteral("less ") + QLatin1String(kPagerFile);
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        typeText(command + CR);
        // A full page: the pager's prompt line at the bottom follows every line of the page.
        co_await settle(1.0, [&] {
            const QString page = screenText(30);
            return !page.trimmed().isEmpty() && !page.contains(command) && !snap().rows.empty() &&
                   !rowText(snap().rows.back()).trimmed().isEmpty();
        });
        screenshot(QStringLiteral("04-less-open"));
        const QString before = screenText(30);
        typeText(QStringLiteral(" "));
        // If the page does not change, the wait runs to its limit and the comparison below reports
        // the failure.
        co_await settle(0.6, [&] { return screenText(30) != before; });
        screenshot(QStringLiteral("05-less-scrolled"));
        const QString after = screenText(30);
        typeText(QStringLiteral("q"));
        co_await settle(0.4, ready);
        typeText(QStringLiteral("echo LESS_EXIT_OK") + CR);
        co_await settle(0.6, [&] { return hasLine(screenText(8), QStringLiteral("LESS_EXIT_OK")) && shellAtPrompt(); });
        const QString final = screenText(8);
        check(QStringLiteral("less: renders pager content"), !before.trimmed().isEmpty() && !before.contains(command),
              QStringLiteral("sample=") + quotedForm(firstCharacters(before, 60)));
        // The command must still be absent: had the pager quit on the space, the shell's screen
        // would be back, which also differs from the first page.
        check(QStringLiteral("less: space scrolls the page (content changes)"), after != before && !after.contains(command),
              QStringLiteral("changed=") + boolText(after != before));
        check(QStringLiteral("less: q exits cleanly, shell resumes commands"), hasLine(final, QStringLiteral("LESS_EXIT_OK")),
              QStringLiteral("n/a"));
    }

    // Group 3: terminal multiplexer.
    if (!tmuxInstalled()) {
        // A skipped group is recorded as a pass, so a machine without tmux can still reach an
        // overall PASS.
        check(QStringLiteral("tmux: not installed on this machine \u2014 skipped (checklist's own '(if installed)' clause)"), true,
              QStringLiteral("which tmux found nothing"));
    } else {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        // A session left by an earlier run would make `tmux new` refuse the name, so it is removed
        // first. The `;` lets the second command run even when there was nothing to remove, and -d
        // leaves attaching to a step of its own.
        typeText(QStringLiteral("tmux kill-session -t i1dogfood 2>/dev/null; tmux new -d -s i1dogfood") + CR);
        co_await settle(1.0, ready);
        // The status line starts with "[<session>" (cut to ten characters by default); the typed
        // command line alone has no bracket.
        const QString statusLine = QStringLiteral("[") + QLatin1String(kTmuxSession);
        typeText(QStringLiteral("tmux attach -t i1dogfood") + CR);
        // The limit here is 3 s instead of the default, because the redraw requests below get a
        // further chance with the full limit.
        co_await settle(1.0, [&] { return screenText(6).contains(statusLine); }, 3.0);
        bool attached = screenText(6).contains(statusLine);
        // This screen keeps one line log, so whatever tmux draws last lands on its last line: the
        // session's shell redraws its prompt when attaching resizes its window, and that redraw
        // can come after the status line and cover it. Asking tmux to draw the whole client
        // again (its default C-b r) ends with the status line.
        for (int redraw = 0; redraw < 2 && !attached; ++redraw) {
            typeText(QStringLiteral("\x02") + QStringLiteral("r"));
            co_await settle(1.0, [&] { return screenText(6).contains(statusLine); });
            attached = screenText(6).contains(statusLine);
        }
        // The picture shows what the check saw.
        screenshot(QStringLiteral("06-tmux-session"));
        // What the shell showed instead (tmux's own refusal, as a rule) goes to the error stream.
        if (!attached)
            std::fprintf(stderr, "%s\n",
                         (kPrefix + QStringLiteral("tmux screen: ") + quotedForm(screenText(6).trimmed())).toUtf8().constData());
        // Detaching leaves the session running, so it is ended by name once the outer shell is
        // back at its prompt.
        typeText(QStringLiteral("\x02") + QStringLiteral("d"));
        co_await settle(0.6, ready);
        typeText(QStringLiteral("tmux kill-session -t i1dogfood") + CR);
        co_await settle(0.4, ready);
        check(QStringLiteral("tmux: session starts, status line visible, detach works"), attached, QStringLiteral("n/a"));
    }

    // Group 4: colours.
    {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        typeText(QStringLiteral("for i in {0..255}; do printf \"\\e[38;5;${i}mX\"; done; echo") + CR);
        // At 80 columns the 256 letters take four rows (256 / 80 = 3.2), fewer than the 12 rows
        // counted. More than 199 keys is enough, so some colours may be missing without failing
        // the check.
        co_await settle(1.0, [&] { return distinctColorKeys(snap(), 12) > 199 && shellAtPrompt(); });
        screenshot(QStringLiteral("07-256color"));
        const int distinct = distinctColorKeys(snap(), 12);
        check(QStringLiteral("256-color: distinct ANSI-256 fg colors parsed and rendered"), distinct > 199,
              QStringLiteral("distinctCount=%1").arg(distinct));
        const auto redCell = [this] {
            const TerminalColor want = TerminalColor::rgb(255, 0, 0);
            for (const auto& row : snap().rows)
                for (const auto& cell : row.cells)
                    if (cell.fg == want) return true;
            return false;
        };
        // 38;2;r;g;b gives the foreground colour itself, whereas the 38;5;n form used above picks
        // an entry of the palette.
        typeText(QStringLiteral("printf '\\e[38;2;255;0;0mTRUECOLOR\\e[0m\\n'") + CR);
        co_await settle(0.6, [&] { return redCell() && shellAtPrompt(); });
        screenshot(QStringLiteral("08-truecolor"));
        const bool red = redCell();
        check(QStringLiteral("truecolor: 24-bit RGB fg color parsed and rendered"), red,
              QStringLiteral("found rgb(255,0,0)=") + boolText(red));
    }

    // Group 5: working directory and background.
    {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        const QImage bg1 = background();
        // A substring test, so /private/tmp, the real path of /tmp on macOS, counts as well. A
        // folder that was not reported at all gives false.
        const auto cwdHolds = [this](const char* part) {
            const auto cwd = snap().cwd;
            return cwd && cwd->find(part) != std::string::npos;
        };
        typeText(QStringLiteral("cd /tmp") + CR);
        // The background is painted off the main thread after the report of the new folder.
        co_await settle(1.3, [&] { return shellAtPrompt() && cwdHolds("/tmp") && !sameImage(bg1, background()); });
        screenshot(QStringLiteral("09-cd-background-tmp"));
        const QImage bg2 = background();
        // A copy, because the next `cd` changes what the snapshot holds while the check needs both
        // folders.
        const auto cwd1 = snap().cwd;
        typeText(QStringLiteral("cd ") + projectDir_ + CR);
        // The project folder's path has to contain VELKOR in capitals; with another path this wait
        // runs to its limit and the check fails.
        co_await settle(1.3, [&] { return shellAtPrompt() && cwdHolds("VELKOR") && !sameImage(bg2, background()); });
        screenshot(QStringLiteral("10-cd-background-velkor"));
        const QImage bg3 = background();
        const auto cwd2 = snap().cwd;
        const bool cwdOk = cwd1 && cwd1->find("/tmp") != std::string::npos && cwd2 && cwd2->find("VELKOR") != std::string::npos;
        check(QStringLiteral("cd-background: OSC-7 fires automatically on plain `cd` (real shell integration, WO9 I1 fix \u2014 no manual printf)"),
              cwdOk,
              QStringLiteral("cwd(after cd /tmp)=") + (cwd1 ? QString::fromStdString(*cwd1) : QStringLiteral("nil")) +
                  QStringLiteral(" cwd(after cd back)=") + (cwd2 ? QString::fromStdString(*cwd2) : QStringLiteral("nil")));
        // The first and third pictures are not compared, since the shell may have started in the
        // project folder and both would then show the same place.
        const bool same12 = sameImage(bg1, bg2);
        const bool same23 = sameImage(bg2, bg3);
        check(QStringLiteral("cd-background: native identicon repaints to a distinct image per cwd"), !same12 && !same23,
              QStringLiteral("bg1==bg2:") + boolText(same12) + QStringLiteral(" bg2==bg3:") + boolText(same23));
    }

    // Group 6: word selection and copy.
    {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        typeText(QStringLiteral("printf 'ALPHA BETA_WORD_XYZ gamma\\n'") + CR);
        co_await settle(0.6, [&] { return shellAtPrompt() && hasLine(screenText(4), QStringLiteral("ALPHA BETA_WORD_XYZ gamma")); });
        if (controller_) {
            // The output's row: after `clear` the screen's rows below the prompt are there, blank.
            const auto& rows = controller_->snapshot().rows;
            // Searched from the bottom up, so the newest matching row is used. Without a match the
            // search stops at row 0, and the copied text decides the check.
            std::int64_t row = static_cast<std::int64_t>(rows.size()) - 1;
            while (row > 0 && shownText(rows[static_cast<std::size_t>(row)]).trimmed() !=
                                  QStringLiteral("ALPHA BETA_WORD_XYZ gamma"))
                --row;
            // Column 10 lies inside the word: "ALPHA " takes columns 0 to 5 and BETA_WORD_XYZ
            // columns 6 to 18. Column 10 is its first underscore, so the check passes only if
            // underscores belong to the word.
            controller_->selectWord(row, 10);
            controller_->copySelectionToPasteboard();
        }
        co_await settle(0.2, [] {
            const QClipboard* clipboard = QGuiApplication::clipboard();
            return clipboard && !clipboard->text().isEmpty();
        });
        screenshot(QStringLiteral("11-selection-highlight"));
        const QClipboard* clipboard = QGuiApplication::clipboard();
        const QString copied = clipboard ? clipboard->text() : QString();
        check(QStringLiteral("selection+copy: double-click-equivalent word select -> NSPasteboard"),
              copied == QStringLiteral("BETA_WORD_XYZ"), QStringLiteral("copied=") + quotedForm(copied));
    }

    // Group 7: resize storm of the real window, over lines written before it: lines of every
    // length up to more than any width the storm gives, so that each size re-cuts them.
    {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        // The window can be closed while the coroutine is suspended; the QPointer then becomes
        // null, which is why it is tested again after the waits.
        QPointer<QWindow> window = findWindow();
        if (!window) {
            check(QStringLiteral("resize storm: could not locate app window"), false,
                  QStringLiteral("no window titled 'Operations IDE' found"));
        } else {
            // (Put together without QString::arg: the printf formats hold "%0".)
            typeText(QStringLiteral("for i in $(seq 1 ") + QString::number(kStormLines) +
                     QStringLiteral("); do printf 'storm-%02d %s\\n' \"$i\" \"$(printf '%0*d' $((i*") +
                     QString::number(kStormStep) + QStringLiteral(")) 0)\"; done") + CR);
            // The resizing must not begin before the lines are complete, or lines not yet printed
            // would later look like lines lost.
            co_await settle(0.9, [&] { return shellAtPrompt() && linesKept(snap(), stormLines()) == kStormLines; });
            const QRect startFrame = window->geometry();
            static constexpr int kSizes[5][2] = {{1200, 700}, {900, 500}, {1600, 900}, {1000, 600}, {1440, 860}};
            for (const auto& size : kSizes) {
                if (window) window->setGeometry(QRect(window->geometry().topLeft(), QSize(size[0], size[1])));
                // A fixed 120 ms that the pause scale does not stretch, so the five sizes follow
                // each other within about 0.6 s even in a slowed run. The wait also lets the event
                // loop deliver the resize.
                co_await sleepMs(120);
            }
            if (window) window->setGeometry(startFrame);
            co_await pause(0.5);
            typeText(QStringLiteral("echo RESIZE_STORM_SURVIVED") + CR);
            co_await settle(0.9, [&] { return shellAtPrompt() && hasLine(screenText(6), QStringLiteral("RESIZE_STORM_SURVIVED")); });
            screenshot(QStringLiteral("12-post-resize-storm"));
            const bool survived = hasLine(screenText(6), QStringLiteral("RESIZE_STORM_SURVIVED"));
            const int kept = linesKept(snap(), stormLines());
            check(QStringLiteral("resize storm: 5x rapid real window resize, grid stable + shell responsive after"),
                  survived && kept == kStormLines,
                  QStringLiteral("lines written before the storm kept=%1/%2 shell responsive=%3")
                      .arg(kept)
                      .arg(kStormLines)
                      .arg(boolText(survived)));
        }
    }

    // Group 8: scrollback.
    {
        typeText(QStringLiteral("clear") + CR);
        co_await settle(0.3, ready);
        typeText(QStringLiteral("for i in {1..200}; do echo Line-$i; done") + CR);
        // The exact line Line-200 appears only when the loop has reached its end; the echoed
        // command holds Line-$i instead.
        co_await settle(1.3, [&] { return shellAtPrompt() && hasLine(screenText(4), QStringLiteral("Line-200")); });
        const TerminalViewportInfo before = controller_ ? controller_->viewport() : TerminalViewportInfo::empty();
        const std::int64_t total = before.totalRows;
        const std::int64_t visible = before.visibleRows;
        // Far more than the 200 lines printed, so this counts on the controller stopping at the
        // oldest row. The negative call below returns to the live end in the same way.
        if (controller_) controller_->scrollBy(100000);
        co_await pause(0.4);
        screenshot(QStringLiteral("13-scrollback-top"));
        const TerminalViewportInfo now = controller_ ? controller_->viewport() : TerminalViewportInfo::empty();
        // This reference is used only up to the next co_await, during which new output could
        // change the rows.
        const auto& rows = snap().rows;
        const std::int64_t start = now.startRow;
        const std::int64_t count = std::max<std::int64_t>(now.visibleRows, 1);
        const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), start + count);
        QStringList topLines;
        for (std::int64_t i = std::max<std::int64_t>(start, 0); i < end; ++i) topLines << rowText(rows[static_cast<std::size_t>(i)]);
        const QString topText = end > start ? topLines.join(QLatin1Char('\n')) : QString();
        // "Line-1" alone proves little, as it is also part of "Line-180". At the live end Line-199
        // is in view too, so its absence shows that the view has really moved back.
        const bool early = topText.contains(QStringLiteral("Line-1")) && !topText.contains(QStringLiteral("Line-199"));
        if (controller_) controller_->scrollBy(-100000);
        co_await pause(0.3);
        // Without a controller the offset is -1 and not 0, so the check below fails instead of
        // passing with nothing to test.
        const std::int64_t offset = controller_ ? controller_->scrollOffset() : -1;
        check(QStringLiteral("scrollback: >100 lines retained, scrolling back reveals early lines"), visible < total && early,
              QStringLiteral("totalRows=%1 visibleRows=%2 topSample=").arg(total).arg(visible) +
                  quotedForm(firstCharacters(topText, 60)));
        check(QStringLiteral("scrollback: scroll-to-live resets offset to 0"), offset == 0, QStringLiteral("scrollOffset=%1").arg(offset));
    }

    // Finish.
    const auto passed = std::count_if(results_.begin(), results_.end(), [](const CheckResult& r) { return r.pass; });
    const auto total = static_cast<std::int64_t>(results_.size());
    const bool overall = passed == total;
    const QString line = kPrefix + QStringLiteral("DOGFOOD_COMPLETE overall=") +
                         (overall ? QStringLiteral("PASS") : QStringLiteral("FAIL")) +
                         QStringLiteral(" (%1/%2 checks passed)").arg(passed).arg(total);
    printLine(line);
    // Added before writeSummary(), so that the saved log ends with the overall result.
    log_ << line;
    writeSummary(overall);
    finished_ = true;
    // Cleared before the signal, so that a receiver of finished() can start the next run on this
    // controller at once.
    if (controller_) controller_->setProperty(kRunningProperty, false);
    emit finished(overall);
}

QStringList I1DogfoodChecklist::stormLines() {
    QStringList lines;
    for (int i = 1; i <= kStormLines; ++i)
        lines << QStringLiteral("storm-%1 ").arg(i, 2, 10, QLatin1Char('0')) + QString(i * kStormStep, QLatin1Char('0'));
    return lines;
}

int I1DogfoodChecklist::linesKept(const TerminalSnapshot& snapshot, const QStringList& expected) {
    // The picture's lines as written: rows that printing wrapped joined with the row after them.
    QStringList lines;
    QString line;
    for (const auto& row : snapshot.rows) {
        line += rowText(row);
        // A text of 100 characters at 40 columns fills three rows, the first two marked as
        // wrapped, and is joined into one line again. This makes the count independent of the
        // window's width.
        if (row.wrapped) continue;
        lines << line;
        line.clear();
    }
    // Also keeps front() below from being called on an empty list, which is undefined.
    if (expected.isEmpty()) return 0;
    int best = 0;
    for (qsizetype start = 0; start < lines.size(); ++start) {
        // Counts the longest unbroken run that begins with the first expected line. If a, b, c are
        // expected and the picture holds a, b, x, c, the result is 2: lines after a gap do not
        // count.
        if (lines[start] != expected.front()) continue;
        int kept = 0;
        while (kept < expected.size() && start + kept < lines.size() && lines[start + kept] == expected[kept]) ++kept;
        best = std::max(best, kept);
    }
    return best;
}

// Returns null when a run is already in progress on this controller. Otherwise the controller owns
// the run, and the pointer is valid only until the run has finished and the event loop deletes it.
I1DogfoodChecklist* startSelfCheck(OwnedTerminalController& controller, std::optional<std::filesystem::path> outDir) {
    if (controller.property(kRunningProperty).toBool()) return nullptr;
    // Set here and not in run(), so that a second call before the queued start is refused too.
    controller.setProperty(kRunningProperty, true);
    auto* run = new I1DogfoodChecklist(controller, outDir ? QString::fromStdString(outDir->string()) : QString(), &controller);
    run->applyEnvironmentSettings();
    // finished() is emitted from inside the coroutine, whose frame the destructor destroys, so the
    // deletion has to wait until body() has returned to the event loop.
    QObject::connect(run, &I1DogfoodChecklist::finished, run, &QObject::deleteLater, Qt::QueuedConnection);
    // Starting from the event loop lets the caller connect to finished() before the first step
    // runs.
    QTimer::singleShot(0, run, &I1DogfoodChecklist::run);
    return run;
}

}  // namespace velkor::ui::terminal
