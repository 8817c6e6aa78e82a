// One terminal: the shell session on its pseudo-terminal joined to a terminal engine. Output flows
// from the session's read thread through the feed thread into the engine; pictures are published
// on the main thread. Input, size, selection, copying and scrolling come in on the main thread.
//
// Feeding is back-pressured and coalesced: the read thread waits while more than kMaxPendingBytes
// are queued, the feed thread feeds every queued chunk in order and takes one picture per round,
// and at most one picture waits for the main thread at a time (a newer one replaces it).
#pragma once

#include "ui/terminal/engine.hpp"
#include "ui/terminal/frame_stats.hpp"
#include "ui/terminal/picture.hpp"
#include "ui/terminal/prompt_state.hpp"
#include "ui/terminal/pty_session.hpp"

#include <QImage>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace velkor::ui::terminal {

class OwnedTerminalController : public QObject, public StagedRunTerminal {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxPendingBytes = 4u << 20;

    explicit OwnedTerminalController(std::shared_ptr<TerminalEngine> engine, QObject* parent = nullptr);
    ~OwnedTerminalController() override;

    // Published values.
    const TerminalSnapshot& snapshot() const { return snapshot_; }
    const QImage& backgroundImage() const { return backgroundImage_; }
    const std::optional<std::string>& cwd() const { return cwd_; }
    std::int64_t scrollOffset() const { return scrollOffset_; }
    const TerminalViewportInfo& viewport() const { return viewport_; }
    FrameStats* frameStats() { return &frameStats_; }
    TerminalEngine& engine() { return *engine_; }
    PtySession& session() { return pty_; }
    bool started() const { return started_; }
    std::uint64_t publications() const { return publications_; }
    std::size_t pendingBytes();

    // Called when the shell ends, with its exit code (0 after a signal or a stop).
    std::function<void(int)> onExit;
    // Draws the background for a directory off the interface thread (default: the identicon).
    std::function<std::optional<QImage>(const std::string& cwd)> backgroundRenderer;
    // Shell override (tests, self-check): path and arguments; default is the user's shell.
    void setShell(std::string shell, std::optional<std::vector<std::string>> arguments = std::nullopt);

    void start(std::int64_t rows, std::int64_t cols);
    void resize(std::int64_t rows, std::int64_t cols);
    void write(const Bytes& bytes);
    void write(std::string_view text) { write(Bytes(text.begin(), text.end())); }

    void beginSelection(std::int64_t row, std::int64_t col);
    void dragSelection(std::int64_t row, std::int64_t col);
    void endSelection();
    void clearSelection();
    void selectWord(std::int64_t row, std::int64_t col);
    void selectLine(std::int64_t row);
    std::pair<std::int64_t, std::int64_t> wordRange(std::int64_t row, std::int64_t col) const;
    struct LineRange {
        std::int64_t first, last, endCol;
    };
    LineRange lineRange(std::int64_t row) const;
    void copySelectionToPasteboard();
    void scrollBy(std::int64_t rows);
    void scrollByPage(std::int64_t pages);
    void updateViewport(const TerminalViewportInfo& viewport);
    void refreshSnapshot();
    void shutdown();
    // Whether the shell runs (false before the start and after it ended).
    bool shellRunning() const { return pty_.running(); }
    // Starts a new shell at the current size after the previous one ended.
    void restartShell();
    ShellPromptState::Reading promptReading() const { return prompt_.read(); }
    // While held, the shell's output waits unread in the pseudo-terminal, as it does while the
    // window is behind on heavy output (tests: a prompt the window has not read yet).
    void holdOutput(bool held);

    // StagedRunTerminal
    void sendCommandBytes(const Bytes& bytes) override { write(bytes); }
    void attachCapture(std::function<void(const Bytes&)> sink) override;
    void attachEnd(std::function<void(int waitStatus)> sink) override { endTap_ = std::move(sink); }
    std::optional<std::string> whyNotAtPrompt() override;

    // Publishes a picture as the feed thread does (tests of the directory handling).
    void publish(TerminalSnapshot snapshot);

signals:
    void snapshotChanged();
    void backgroundImageChanged();
    void cwdChanged();
    void scrollOffsetChanged();
    void viewportChanged();
    void exited(int code);

private:
    struct Feed { Bytes bytes; };
    struct Resize { std::int64_t rows, cols; };
    struct Refresh {};
    using Work = std::variant<Feed, Resize, Refresh>;

    void enqueue(Work work, bool waitForSpace);
    void ingest(Bytes chunk);
    void feedLoop();
    void takePublished();
    void setScrollOffset(std::int64_t value);

    std::shared_ptr<TerminalEngine> engine_;
    FrameStats frameStats_;
    TerminalSnapshot snapshot_;
    QImage backgroundImage_;
    std::optional<std::string> cwd_;
    std::int64_t scrollOffset_ = 0;
    TerminalViewportInfo viewport_;
    bool started_ = false;
    std::optional<std::string> lastCwd_;
    std::optional<std::string> lastRenderedCwd_;
    std::optional<CellPos> dragAnchor_;
    std::uint64_t publications_ = 0;
    std::optional<std::string> shell_;
    std::optional<std::vector<std::string>> shellArgs_;
    std::int64_t rows_ = 0, cols_ = 0;
    ShellPromptState prompt_;

    std::mutex tapMutex_;
    std::function<void(const Bytes&)> captureTap_;
    std::function<void(int)> endTap_;  // main thread only

    std::mutex feedMutex_;
    std::condition_variable feedCv_;
    std::condition_variable spaceCv_;
    std::deque<Work> queue_;
    std::size_t pendingBytes_ = 0;
    bool needSnapshot_ = false;
    bool publishPosted_ = false;
    bool stopping_ = false;
    bool outputHeld_ = false;
    std::optional<TerminalSnapshot> latest_;
    std::thread feeder_;

    PtySession pty_;  // last: destroyed (stopped and joined) first
};

}  // namespace velkor::ui::terminal
