// The terminal self-check: a scripted acceptance run of the terminal as an operator uses it. It
// types real commands into the pane's live shell (an editor, a pager, a multiplexer, colour output,
// directory changes, a word selection with copy, a storm of window resizes, a long scrollback),
// then inspects what the controller publishes and what reached the system. Every step waits its
// pause and then, in short steps up to a limit, for the state it leads to (the shell back at its
// prompt, the editor's file saved, the multiplexer's status line drawn); every inspection reads
// the state once after that. Fixed pauses alone read the screen too early on a loaded machine and
// typed the next keys into the wrong program. One "[I1-DOGFOOD] " line per result goes to
// standard output; the log, the JSON summary and PNG screenshots of the Operations IDE window go
// to the output folder (a private folder of the user, mode 0700; the run itself creates none).
//
// Switched on by VELKOR_TERM_I1_DOGFOOD (present, any value). Settings from the environment:
// VELKOR_TERM_PROJECT_DIR (the folder the directory case returns to, default ~/VELKOR) and
// VELKOR_TERM_I1_PAUSE_SCALE (a factor on every pause and on the limit of every wait, default 1).
#pragma once

#include "ui/terminal/picture.hpp"

#include <QDeadlineTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QWindow;

namespace velkor::ui::terminal {

class OwnedTerminalController;

// <private terminal folder>/self-check, or nothing when no private folder can be had.
std::optional<std::filesystem::path> defaultOutDir();

// Text of every row of the controller's picture, one line each, blank cells as spaces, trimmed.
QStringList rowTexts(const OwnedTerminalController& controller);

struct CheckResult {
    QString name;
    bool pass = false;
    QString detail;
};

class I1DogfoodChecklist : public QObject {
    Q_OBJECT
public:
    // The file the editor case creates, in a folder of the run's own that goes with it.
    static constexpr const char* kEditorFileName = "velkor_i1_dogfood_vi.txt";
    static constexpr const char* kTmuxSession = "i1dogfood";
    static constexpr const char* kWindowTitle = "Operations IDE";
    static constexpr const char* kPagerFile = "/usr/share/dict/words";
    // The lines written before the resize storm: "storm-NN " and NN times kStormStep zeros.
    static constexpr int kStormLines = 24;
    static constexpr int kStormStep = 12;

    I1DogfoodChecklist(OwnedTerminalController& controller, QString outDir, QObject* parent = nullptr);
    ~I1DogfoodChecklist() override;

    void setProjectDir(QString dir) { projectDir_ = std::move(dir); }
    void setPauseScale(double scale) { pauseScale_ = scale; }
    // Reads both settings from the environment.
    void applyEnvironmentSettings();

    // Starts the run on the main thread; `finished` follows once the summary is written.
    void run();
    bool isFinished() const { return finished_; }
    const std::vector<CheckResult>& results() const { return results_; }
    const QStringList& log() const { return log_; }

    // Pieces of the run, on their own for tests.
    QString screenText(int rowCount) const;
    static QString screenText(const TerminalSnapshot& snapshot, int rowCount);
    static QString quotedForm(const QString& text);
    static QString firstCharacters(const QString& text, int count);
    static QString colorKey(const TerminalColor& color);
    // Distinct foreground keys of the "X" cells over the last `rowCount` rows.
    static int distinctColorKeys(const TerminalSnapshot& snapshot, int rowCount);
    static bool sameImage(const QImage& a, const QImage& b);
    static QStringList stormLines();
    // How many of the expected lines the picture holds one after the other, from the first on,
    // as written (wrapped rows joined): the longest such run.
    static int linesKept(const TerminalSnapshot& snapshot, const QStringList& expected);
    static QByteArray summaryJson(const std::vector<CheckResult>& results, bool overall);
    static QWindow* findWindow();
    static bool tmuxInstalled();

signals:
    void finished(bool overall);

public:
    // The coroutine the run is written as; resumed by Qt timers on the main thread.
    struct Task {
        struct promise_type {
            Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            void return_void() {}
            void unhandled_exception() noexcept;
        };
        std::coroutine_handle<promise_type> handle;
    };

private:
    struct Sleep {
        I1DogfoodChecklist* owner;
        int ms;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const;
        void await_resume() const noexcept {}
    };

    // The step's pause, then polls `ready` every few milliseconds until it holds or the limit
    // passes; the run goes on either way and its check reads the state.
    struct Settle {
        I1DogfoodChecklist* owner;
        int pauseMs;
        int limitMs;
        std::function<bool()> ready;
        QDeadlineTimer deadline{};
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}
        void poll(std::coroutine_handle<> h);
    };
    Task body();
    Sleep pause(double seconds) const;
    // A limit of zero or less is the default one.
    Settle settle(double seconds, std::function<bool()> ready, double limitSeconds = 0);
    // The shell has shown a new prompt since the last line typed into it ended: what it was
    // given has run (keys typed into a program since then may wait on that prompt's line).
    bool shellAtPrompt() const;
    Sleep sleepMs(int ms) const { return Sleep{const_cast<I1DogfoodChecklist*>(this), ms}; }
    void typeText(const QString& text);
    void check(const QString& name, bool pass, const QString& detail);
    void screenshot(const QString& caseId);
    void writeSummary(bool overall);
    const TerminalSnapshot& snap() const;
    QImage background() const;

    QPointer<OwnedTerminalController> controller_;
    QString outDir_;
    QString projectDir_;
    double pauseScale_ = 1.0;
    std::vector<CheckResult> results_;
    QStringList log_;
    bool started_ = false;
    bool finished_ = false;
    std::coroutine_handle<Task::promise_type> task_;
};

// Starts one run on the pane's controller with the settings from the environment, unless one is
// still going on that controller. The run deletes itself when done.
I1DogfoodChecklist* startSelfCheck(OwnedTerminalController& controller, std::optional<std::filesystem::path> outDir);

}  // namespace velkor::ui::terminal
