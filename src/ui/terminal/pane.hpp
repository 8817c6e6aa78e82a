// The terminal pane: header ("05" Terminal, RUNNING chip while a staged RUN is in progress), the
// staged proposal bar while the model holds a proposed command, and the terminal filling the rest.
// The pane owns the terminal's controller (over the engine it is given) and the RUN controller.
#pragma once

#include "ui/model/model.hpp"
#include "ui/terminal/controller.hpp"
#include "ui/terminal/run_controller.hpp"

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QTimer;
class QWindow;

namespace velkor::ui {
class RackChip;
class RackButton;
class PanelHeader;
}  // namespace velkor::ui

namespace velkor::ui::terminal {

class TerminalView;

// Reports a RUN through the model: the tool result, then the run record.
class ModelRunReporter : public RunReporter {
public:
    explicit ModelRunReporter(VelkorCore& core) : core_(&core) {}
    void sendToolResult(const std::string& turnId, const std::string& toolUseId, const std::string& output,
                        std::optional<std::int64_t> exitCode, bool timedOut, bool executed) override;
    void logTermExec(const std::string& turnId, std::optional<std::int64_t> exitCode, bool timedOut,
                     std::int64_t ms) override;

private:
    QPointer<VelkorCore> core_;
};

// Whether the proposal's track holds a tool-exec grant (its turn's track, else "main").
bool trackArmed(const VelkorCore& core, const PendingToolUse& pending);
// The proposed command (or its working directory), whole: wrapped at any character, at most
// kMaxLines high, scrolling for the rest, selectable for copying. Its height follows its width
// (height for width). Every line is laid out from left to right in the order the shell reads its
// characters, whatever the application's layout direction.
//
// It keeps track of which characters of the text have been drawn on the screen since the text
// was shown: after each paint, every line that lies wholly inside the part of the box the screen
// shows counts as read. A paint while the window is not on the screen (minimised) counts for
// nothing; the box is painted again when the window comes back. RUN waits until all of it has
// been read.
class CommandView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 6;
    explicit CommandView(QWidget* parent = nullptr);
    // Shows `text`; escapes of characters that cannot be shown as themselves stand out. Another
    // text counts as unread.
    void setCommand(const std::string& text);
    // Back to the first line with nothing read (another proposal, even with the same text).
    void startOver();
    // The wrapped lines the command takes at a viewport `width`, and at the present one.
    int linesAt(int width) const;
    int wrappedLines() const { return linesAt(viewport()->width()); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The lines (counted from 1 as wrapped now) that hold characters not yet drawn on the screen:
    // the first and the last of them, how many lines the text takes, and whether some of them lie
    // above or below the part of the text the box shows now. Nothing once all of it has been read.
    struct Unread {
        int first = 0;
        int last = 0;
        int lines = 0;
        bool above = false;
        bool below = false;
    };
    std::optional<Unread> unread() const;
    // Whether a paint of the box on the screen has been counted since the command was shown.
    bool onScreen() const { return onScreen_; }
    // The positions (in the document) of the spaces drawn with a mark at the present width: those
    // with nothing drawn between them and the edge of their wrapped line, where a plain space
    // would show only as a line one cell shorter or an indent of one cell. (The spaces at either
    // end of the whole text are escapes, as refused characters are.)
    std::vector<int> markedSpaces() const;

signals:
    void wrapChanged();
    // More of the command has been drawn on the screen.
    void readChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A copy (or a drag) of the selection, in every flavour, holds the command's own characters.
    QMimeData* createMimeDataFromSelection() const override;

private:
    // `text` as the document holds it, so that no character of it hangs past the right edge.
    static QString drawnText(QString text);
    int heightForLines(int lines) const;
    void forgetRead();
    // Marks as read the lines that the screen shows now.
    void noteRead();
    // Draws the mark of each space at a line's edge that the viewport shows.
    void paintSpaceMarks();
    std::string shown_;
    std::vector<bool> read_;  // by position in the document
    qsizetype unread_ = 0;
    bool noteQueued_ = false;
    bool onScreen_ = false;
    QPointer<QWindow> watched_;  // the window the box is in, for its exposure
};

class StagedProposalBar : public QWidget {
    Q_OBJECT
public:
    // How long RUN stays unarmed once another proposal is on the screen. A click or a key press
    // already on its way when the text changed (the pointer resting on RUN, a double click meant
    // for the proposal before) would otherwise run a command nobody has read: the moment is longer
    // than a hand takes to react to the change and short enough not to be in the way, as browsers
    // hold the buttons of a permission prompt that has just appeared.
    static constexpr std::chrono::milliseconds kArmDelay{800};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    StagedProposalBar(VelkorCore& core, TerminalRunController& runner, RunReporter& reporter, QWidget* parent = nullptr);
    // Tests: a clock of their own (the bar still checks it on its own timer).
    void setClock(Clock clock);
    void setPending(const PendingToolUse& pending);
    void refresh();

    RackButton* runButton() const { return run_; }
    RackButton* dismissButton() const { return dismiss_; }
    CommandView* commandView() const { return command_; }
    QLabel* noCommandLabel() const { return noCommand_; }
    QLabel* lengthLabel() const { return length_; }
    // The command text as shown (or the no-command text).
    QString commandText() const;
    // The working directory, read under the same rules as the command, and its "cwd:" label.
    CommandView* cwdView() const { return cwd_; }
    QLabel* cwdLabel() const { return cwdLabel_; }
    QLabel* messageLabel() const { return message_; }
    RackChip* notArmedChip() const { return notArmed_; }
    void updateLength();
    void pressRun();
    void pressDismiss();
    // Part of the bar, of the command's text or of RUN lies outside what can be seen now (beyond
    // the window's edge, scrolled away, off the screen).
    bool partOutOfSight() const;
    // Why RUN is held although the proposal itself could run: part of the bar is out of sight, or
    // some of the command has not yet been drawn on the screen. `shown` says whether the bar
    // gives the reason (a command that fits its box is read at its first paint: no need to say).
    struct Hold {
        QString reason;
        bool shown = true;
    };
    std::optional<Hold> hold() const;
    // How much of the moment after a change of proposal is left (RUN is armed once it is over),
    // as a part of kArmDelay from 1 down to 0; nothing when RUN is not waiting for it.
    std::optional<double> armingLeft() const;
    // Whether a press of RUN that began before the proposal changed was let go without running.
    bool pressCameBeforeChange() const { return pressedAcross_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // The proposal on the bar is another one: RUN waits kArmDelay from now.
    void startMoment();
    QRect countdownRect() const;
    void clickedRun();
    VelkorCore& core_;
    TerminalRunController& runner_;
    RunReporter& reporter_;
    PendingToolUse pending_;
    bool hasPending_ = false;
    QLabel* toolName_;
    RackChip* notArmed_;
    RackButton* dismiss_;
    RackButton* run_;
    CommandView* command_;
    QLabel* noCommand_;
    QLabel* length_;
    QWidget* cwdRow_;
    QLabel* cwdLabel_;
    CommandView* cwd_;
    QLabel* message_;
    Clock clock_;
    std::chrono::steady_clock::time_point armAt_{};
    bool drawnSinceChange_ = false;  // the moment starts again at the first paint on the screen
    QTimer* armTimer_;
    // Counts the proposals shown; a click whose press began under another one runs nothing.
    std::uint64_t shownSerial_ = 0;
    std::uint64_t pressSerial_ = 0;
    bool pressedAcross_ = false;
};

class OwnedTerminalPane : public QWidget {
    Q_OBJECT
public:
    OwnedTerminalPane(VelkorCore& core, std::shared_ptr<TerminalEngine> engine, QWidget* parent = nullptr);
    ~OwnedTerminalPane() override;

    OwnedTerminalController& controller() { return *controller_; }
    TerminalRunController& runner() { return runner_; }
    StagedProposalBar* proposalBar() const { return bar_; }
    // The terminal's display; none when OpenGL cannot draw (a notice takes its place).
    TerminalView* view() const { return view_; }
    RackChip* runningChip() const { return running_; }
    // Why the latest RUN was refused at the terminal (hidden when there is nothing to say).
    QLabel* runNotice() const { return notice_; }
    // Shown while the shell has ended, with the button that starts a new one.
    QWidget* endedBanner() const { return ended_; }
    QLabel* endedLabel() const { return endedText_; }
    RackButton* newShellButton() const { return newShell_; }
    // Replaces the reporter (tests).
    void setReporter(std::unique_ptr<RunReporter> reporter);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    void syncPending();

    VelkorCore& core_;
    std::unique_ptr<OwnedTerminalController> controller_;
    TerminalRunController runner_;
    std::unique_ptr<RunReporter> reporter_;
    PanelHeader* header_;
    RackChip* running_;
    StagedProposalBar* bar_;
    QLabel* notice_;
    QWidget* ended_;
    QLabel* endedText_;
    RackButton* newShell_;
    TerminalView* view_;
    std::string shownToolUseId_;
};

}  // namespace velkor::ui::terminal
