// The staged RUN: types a proposed command into the operator's own shell, as one call of a
// function that the pane's shell integration defines, watches the output until the per-run
// completion marker comes back with the exit status (the integration prints them inside an
// operating-system command that the terminal does not draw, before the next prompt; 200 ms scans,
// 120 s limit), and reports the output (as the plain text the command printed), exit code and
// duration. A shell that ends during the RUN ends it at once, as failed, with the shell's ending as
// the cause.
//
// The typed line is `__velkor_run_begin '<dir>' '<command>' <marker> && eval "$__velkor_run_command"`:
// the directory and the command are single-quoted words, so the shell receives the command's text
// exactly as the bar shows it, and nothing in it (a trailing backslash, a comment, a `&`, a `!`,
// unbalanced quotes or parentheses) reaches the rest of the line. The function enters the
// directory (or cd says why not and nothing of the command runs); eval runs the command as if
// typed at the prompt, and a text the shell cannot parse fails there at once with the shell's
// message.
//
// Safety rules: a command that would not run as the bar shows it (control, bidirectional and
// invisible characters, longer than the cap) is refused; the command is typed only into a live
// shell at its prompt with an empty input line, else the proposal is answered as not executed
// with the reason; a working directory must be a path from the root; a proposal runs at most
// once (RUN stays refused until its result has been sent or it was dismissed); the capture
// collects only while a RUN is in progress and keeps at most kCaptureLimit bytes.
#pragma once

#include "ui/terminal/engine.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velkor::ui::terminal {

// The proposal as the RUN sees it.
struct RunProposal {
    std::string turnId;
    std::string toolUseId;
    std::string toolName;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
};

// Where a RUN reports: the tool result first, then the run record.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    virtual void sendToolResult(const std::string& turnId, const std::string& toolUseId, const std::string& output,
                                std::optional<std::int64_t> exitCode, bool timedOut, bool executed) = 0;
    virtual void logTermExec(const std::string& turnId, std::optional<std::int64_t> exitCode, bool timedOut,
                             std::int64_t ms) = 0;
};

class TerminalRunController : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kCaptureLimit = 8u << 20;  // 8 MiB; older output is dropped first
    static constexpr std::chrono::milliseconds kPollInterval{200};
    static constexpr std::chrono::seconds kTimeout{120};

    explicit TerminalRunController(QObject* parent = nullptr);

    // Tests: a clock of their own and no timer (they call poll()).
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setTimerEnabled(bool enabled) { timerEnabled_ = enabled; }
    void setMarkerSource(std::function<std::string()> source) { markerSource_ = std::move(source); }

    void attach(StagedRunTerminal* terminal, QObject* terminalObject);
    // Why `proposal` cannot run now, or nothing when it can.
    std::optional<QString> refusal(const RunProposal& proposal) const;
    // The line RUN types (without its line feed) for the proposal and the run's marker.
    static std::string typedLine(const RunProposal& proposal, const std::string& marker);
    bool run(const RunProposal& proposal, RunReporter& reporter);
    // The proposal was dismissed: it can never be run.
    void markAnswered(const std::string& toolUseId);

    bool isRunning() const { return running_; }
    // Why the latest RUN was refused at the terminal, until the next RUN or clearMessage().
    const QString& lastMessage() const { return lastMessage_; }
    void clearMessage();
    const std::string& sentinel() const { return sentinel_; }
    std::size_t capturedSize() const { return captured_.size(); }
    std::size_t droppedBytes() const { return dropped_; }

    // One scan; also finishes on the limit. Called by the timer every 200 ms.
    void poll();

    struct Scan {
        bool completed = false;
        std::optional<std::int64_t> exitCode;
        std::string output;
    };
    static Scan scan(const std::string& captured, const std::string& marker);
    static std::string cleanOutput(const std::string& text, const std::string& marker = {});
    // What terminal output shows as plain text: control and escape sequences are left out, carriage
    // returns, backspaces, tabs and line erases act as a terminal's would on one line.
    static std::string plainText(std::string_view output);
    static std::string newMarker();
    // How a shell ended, from its wait status: "exit status 3", "signal 9 (SIGKILL)".
    static std::string shellEnding(int waitStatus);

signals:
    void isRunningChanged();
    void messageChanged();

private:
    void append(const Bytes& chunk);
    // The shell ended: a RUN in progress can never complete and ends now, as failed.
    void shellEnded(int waitStatus);
    void finish(std::string output, std::optional<std::int64_t> exitCode, bool timedOut);
    void setMessage(const QString& text);

    StagedRunTerminal* sink_ = nullptr;
    QPointer<QObject> sinkObject_;
    bool running_ = false;
    std::string captured_;
    std::size_t dropped_ = 0;
    std::string sentinel_;
    std::chrono::steady_clock::time_point runStartedAt_;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<RunProposal> current_;
    RunReporter* reporter_ = nullptr;
    std::set<std::string> answered_;
    QString lastMessage_;
    Clock clock_;
    bool timerEnabled_ = true;
    QTimer timer_;
    std::function<std::string()> markerSource_;
};

}  // namespace velkor::ui::terminal
