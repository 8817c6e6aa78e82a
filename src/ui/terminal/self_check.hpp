// The terminal self-check: types commands into the pane's own shell and checks what the terminal
// shows. Every check matches output the command computes (never text of the typed line itself),
// so a step whose command fails cannot pass on its own echo. Results go to standard output as
// "[I1-DOGFOOD] " lines and to <outDir>/results.txt; outDir is a private folder (mode 0700).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace velkor::ui::terminal {

class OwnedTerminalController;

// <private terminal folder>/self-check, or nothing when no private folder can be had.
std::optional<std::filesystem::path> defaultOutDir();

class SelfCheck : public QObject {
    Q_OBJECT
public:
    struct Result {
        QString name;
        bool pass = false;
        QString detail;
    };

    SelfCheck(OwnedTerminalController& controller, std::filesystem::path outDir, QObject* parent = nullptr);
    void run();
    const std::vector<Result>& results() const { return results_; }
    bool finished() const { return finished_; }
    bool allPassed() const;
    // Text of every row of the controller's picture, one line each.
    static QStringList rowTexts(const OwnedTerminalController& controller);

signals:
    void done(bool allPassed);

private:
    struct Step {
        QString name;
        std::function<void()> act;
        std::function<bool(QString& detail)> passed;
        int timeoutMs = 10000;
    };
    void next();
    void poll();
    void finish();

    QPointer<OwnedTerminalController> controller_;
    std::filesystem::path outDir_;
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    qint64 stepStarted_ = 0;
    std::vector<Result> results_;
    bool finished_ = false;
};

// Starts the self-check on the controller (it deletes itself when done).
SelfCheck* startSelfCheck(OwnedTerminalController& controller, std::optional<std::filesystem::path> outDir);

}  // namespace velkor::ui::terminal
