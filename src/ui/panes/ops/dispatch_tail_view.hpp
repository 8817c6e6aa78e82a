// The popover's telemetry view: the streamed reasoning and answer of the turn in flight, a prompt
// sent straight to DeepSeek on the "main" conversation, and the daemon's status with its toggle.
#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velkor::ui {
class VelkorCore;
}

namespace velkor::ui::ops {

class DispatchTailView : public QWidget {
    Q_OBJECT
public:
    explicit DispatchTailView(VelkorCore* core, QWidget* parent = nullptr);

    QLineEdit* promptField() const { return prompt_; }
    QPushButton* dispatchButton() const { return dispatch_; }
    QPushButton* daemonButton() const { return daemon_; }
    QLabel* statusLabel() const { return status_; }
    QWidget* reasoningBlock() const { return reasoningBlock_; }
    QWidget* outputBlock() const { return outputBlock_; }
    QLabel* emptyState() const { return empty_; }

    void dispatchPrompt();
    // Stops a running daemon or starts a stopped one; either way the model is connected again
    // afterwards so that events keep arriving.
    void toggleDaemon();

private:
    void sync();
    QPointer<VelkorCore> core_;
    QLineEdit* prompt_;
    QPushButton* dispatch_;
    QPushButton* daemon_;
    QLabel* status_;
    QWidget* reasoningBlock_;
    QLabel* reasoning_;
    QWidget* outputBlock_;
    QLabel* output_;
    QLabel* empty_;
};

// The "velkor.llm.send" parameters of a dispatch: the prompt to DeepSeek on "main".
std::string dispatchParams(const QString& prompt);

}  // namespace velkor::ui::ops
