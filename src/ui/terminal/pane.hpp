// The terminal pane: header ("05" Terminal, RUNNING chip while a staged RUN is in progress), the
// staged proposal bar while the model holds a proposed command, and the terminal filling the rest.
// The pane owns the terminal's controller (over the engine it is given) and the RUN controller.
#pragma once

#include "ui/model/model.hpp"
#include "ui/terminal/controller.hpp"
#include "ui/terminal/run_controller.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;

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
// The command as shown: whole, with control characters made visible.
QString visibleCommand(const std::string& command);

class StagedProposalBar : public QWidget {
    Q_OBJECT
public:
    StagedProposalBar(VelkorCore& core, TerminalRunController& runner, RunReporter& reporter, QWidget* parent = nullptr);
    void setPending(const PendingToolUse& pending);
    void refresh();

    RackButton* runButton() const { return run_; }
    RackButton* dismissButton() const { return dismiss_; }
    QLabel* commandLabel() const { return command_; }
    QLabel* cwdLabel() const { return cwd_; }
    QLabel* messageLabel() const { return message_; }
    RackChip* notArmedChip() const { return notArmed_; }
    void pressRun();
    void pressDismiss();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    VelkorCore& core_;
    TerminalRunController& runner_;
    RunReporter& reporter_;
    PendingToolUse pending_;
    QLabel* toolName_;
    RackChip* notArmed_;
    RackButton* dismiss_;
    RackButton* run_;
    QLabel* command_;
    QLabel* cwd_;
    QLabel* message_;
};

class OwnedTerminalPane : public QWidget {
    Q_OBJECT
public:
    OwnedTerminalPane(VelkorCore& core, std::shared_ptr<TerminalEngine> engine, QWidget* parent = nullptr);
    ~OwnedTerminalPane() override;

    OwnedTerminalController& controller() { return *controller_; }
    TerminalRunController& runner() { return runner_; }
    StagedProposalBar* proposalBar() const { return bar_; }
    TerminalView* view() const { return view_; }
    RackChip* runningChip() const { return running_; }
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
    TerminalView* view_;
};

}  // namespace velkor::ui::terminal
