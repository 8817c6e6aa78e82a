/*
 * Moves a shell's output to the window across three threads and sends keys, sizes and selections
 * the other way. The session's read thread runs ingest(), which passes each chunk to prompt_ and
 * the capture and then queues it. feedLoop() applies the queue to engine_ and posts a picture,
 * which takePublished() and publish() store in snapshot_ on the main thread. feedMutex_ guards the
 * queue, its byte count and the flags that pace this. Selection calls change engine_ directly,
 * then queue a Refresh so that the change gets drawn.
 */
#include "ui/terminal/controller.hpp"

#include "ui/terminal/debug_log.hpp"
#include "ui/terminal/identicon.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <fstream>

namespace velkor::ui::terminal {
namespace {

std::uint16_t clamp16(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); }

// Classes: 0 for letters, digits and underscore, 1 for blanks, 2 for the rest. Text that is not
// exactly one code point, such as a letter followed by a combining accent, is class 2.
int wordClass(const TerminalCellModel& cell) {
    const QString text = QString::fromStdString(cell.text);
    const auto scalars = text.toUcs4();
    if (scalars.size() != 1) return 2;
    const char32_t c = scalars.front();
    if (c == U'_' || QChar::isLetterOrNumber(c)) return 0;
    // A blank cell (never written, or erased) is a space.
    if (c == 0 || c == U' ' || c == U'\t' || (QChar::isSpace(c) && c != U'\n' && c != U'\r')) return 1;
    return 2;
}

}  // namespace

OwnedTerminalController::OwnedTerminalController(std::shared_ptr<TerminalEngine> engine, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {
    backgroundRenderer = [](const std::string& cwd) -> std::optional<QImage> {
        auto image = IdenticonRenderer::shared().render(cwd);
        if (!image) return std::nullopt;
        return *image;
    };
    // Started in the body, not the initializer list: feeder_ is declared before pty_, so a thread
    // started there could run before pty_ was built.
    feeder_ = std::thread([this] { feedLoop(); });
}

OwnedTerminalController::~OwnedTerminalController() {
    {
        // Set under the lock so that a waiter cannot test its condition and then miss the wake-up.
        // Both conditions are notified because the read thread may be blocked in ingest() or
        // enqueue(), and it must get out before it can be joined.
        std::lock_guard lock(feedMutex_);
        stopping_ = true;
    }
    feedCv_.notify_all();
    spaceCv_.notify_all();
    pty_.stop();
    pty_.join();
    feeder_.join();
}

void OwnedTerminalController::setShell(std::string shell, std::optional<std::vector<std::string>> arguments) {
    shell_ = std::move(shell);
    shellArgs_ = std::move(arguments);
}

void OwnedTerminalController::start(std::int64_t rows, std::int64_t cols) {
    if (started_) return;
    started_ = true;
    rows_ = rows;
    cols_ = cols;
    engine_->resize(rows, cols);
    pty_.onData = [this](Bytes chunk) { ingest(std::move(chunk)); };
    pty_.onExit = [this](int status) {
        // The exit code is the second byte of the wait status: 0x0300 gives 3, while a shell
        // killed by signal 9 has status 9 and gives 0. endTap_ gets the whole status and can tell
        // these apart.
        const int code = (status >> 8) & 0xFF;
        // Queued after the last chunk's delivery to the capture (the same thread posts both).
        QMetaObject::invokeMethod(this, [this, code, status] {
            if (endTap_) endTap_(status);
            if (onExit) onExit(code);
            emit exited(code);
        }, Qt::QueuedConnection);
    };
    pty_.start(clamp16(rows), clamp16(cols), shell_ ? *shell_ : PtySession::defaultShell(), shellArgs_);
    if (debugLogEnabled())
        debugLog("pty.start rows=" + std::to_string(rows) + " cols=" + std::to_string(cols) +
                 " running=" + (pty_.running() ? "true" : "false") + "\n");
}

void OwnedTerminalController::ingest(Bytes chunk) {
    {
        // Blocking here keeps the read thread from reading on, so further output stays in the
        // pseudo-terminal. stopping_ ends the wait even while output is held, or the destructor
        // could not finish.
        std::unique_lock lock(feedMutex_);
        spaceCv_.wait(lock, [&] { return stopping_ || !outputHeld_; });
    }
    if (debugLogEnabled()) debugLog("ingest bytes=" + std::to_string(chunk.size()) + "\n");
    prompt_.output(chunk.data(), chunk.size());
    {
        std::lock_guard lock(tapMutex_);
        if (captureTap_) captureTap_(chunk);
    }
    enqueue(Feed{std::move(chunk)}, true);
}

// Only output waits for room; resizes and refreshes pass false, so heavy output cannot stall the
// main thread. Room is checked before the chunk is added, so the total can pass the limit: at
// 4194303 pending bytes a 65536-byte chunk still goes in. Once stopping_ is set, work is dropped.
void OwnedTerminalController::enqueue(Work work, bool waitForSpace) {
    std::unique_lock lock(feedMutex_);
    if (waitForSpace)
        spaceCv_.wait(lock, [&] { return stopping_ || pendingBytes_ < kMaxPendingBytes; });
    if (stopping_) return;
    if (auto* f = std::get_if<Feed>(&work)) pendingBytes_ += f->bytes.size();
    queue_.push_back(std::move(work));
    lock.unlock();
    feedCv_.notify_all();
}

void OwnedTerminalController::feedLoop() {
    std::unique_lock lock(feedMutex_);
    for (;;) {
        // Wakes for new work, or for a picture still owed once the main thread has taken the last
        // one. Without the second case, output fed while a picture was waiting would stay undrawn
        // until something else was queued.
        feedCv_.wait(lock, [&] { return stopping_ || !queue_.empty() || (needSnapshot_ && !publishPosted_); });
        if (stopping_) return;
        std::deque<Work> work;
        // Taking the whole queue lets others go on queueing while the engine works. The count
        // drops to zero before the bytes are fed, so one batch can be in work while another fills
        // up.
        work.swap(queue_);
        pendingBytes_ = 0;
        lock.unlock();
        spaceCv_.notify_all();
        // Queue order keeps a resize between the right chunks. Replies go straight to pty_ and not
        // through write(), so prompt_ does not record them as keys. A Refresh needs no branch: its
        // presence in the batch is enough to ask for a picture below.
        for (auto& item : work) {
            if (auto* f = std::get_if<Feed>(&item)) {
                // What the terminal answers (a cursor position, its attributes) goes back to the
                // program as if the terminal had typed it.
                if (const Bytes reply = engine_->feed(f->bytes); !reply.empty()) pty_.write(reply);
            }
            else if (auto* r = std::get_if<Resize>(&item)) engine_->resize(r->rows, r->cols);
        }
        lock.lock();
        if (!work.empty()) needSnapshot_ = true;
        // One takePublished() is outstanding at a time: if 50 batches are fed while the main
        // thread is busy, needSnapshot_ stays set and a single later picture covers them. The flag
        // is cleared before the snapshot is taken, so work queued meanwhile asks for another.
        if (needSnapshot_ && !publishPosted_) {
            needSnapshot_ = false;
            publishPosted_ = true;
            lock.unlock();
            TerminalSnapshot snap = engine_->snapshot();
            lock.lock();
            latest_ = std::move(snap);
            QMetaObject::invokeMethod(this, [this] { takePublished(); }, Qt::QueuedConnection);
        }
    }
}

void OwnedTerminalController::takePublished() {
    std::optional<TerminalSnapshot> snap;
    {
        std::lock_guard lock(feedMutex_);
        snap.swap(latest_);
        // Cleared before publish() runs, so the feed thread can prepare the next picture while
        // this one is being shown.
        publishPosted_ = false;
    }
    feedCv_.notify_all();
    if (snap) publish(std::move(*snap));
}

void OwnedTerminalController::publish(TerminalSnapshot snap) {
    snapshot_ = std::move(snap);
    ++publications_;
    emit snapshotChanged();
    if (debugLogEnabled())
        debugLog("publish rows=" + std::to_string(snapshot_.rows.size()) + " cursor=" +
                 std::to_string(snapshot_.cursorRow) + "," + std::to_string(snapshot_.cursorCol) +
                 " cwd=" + snapshot_.cwd.value_or("-") + " bg=" + snapshot_.backgroundPath.value_or("-") + "\n");
    const auto newCwd = snapshot_.cwd;
    if (newCwd != lastCwd_) {
        lastCwd_ = newCwd;
        cwd_ = newCwd;
        emit cwdChanged();
    }
    // Resetting lastRenderedCwd_ also makes a render still under way fail its check on arrival, so
    // it cannot bring the old picture back.
    if (!newCwd) {
        if (lastRenderedCwd_) {
            lastRenderedCwd_.reset();
            backgroundImage_ = QImage();
            emit backgroundImageChanged();
        }
        return;
    }
    if (newCwd == lastRenderedCwd_) return;
    lastRenderedCwd_ = newCwd;
    const std::string dir = *newCwd;
    const auto bgPath = snapshot_.backgroundPath;
    // The renderer, directory and path are copied because the task may outlive this controller.
    // For the same reason the result is posted to the application object, and self is tested and
    // used only there, on the main thread.
    auto renderer = backgroundRenderer;
    QPointer<OwnedTerminalController> self(this);
    QThreadPool::globalInstance()->start([self, dir, bgPath, renderer] {
        std::optional<QImage> image = renderer ? renderer(dir) : std::nullopt;
        if (!image) {
            if (debugLogEnabled())
                debugLog("native identicon render failed for cwd=" + dir +
                         " \u2014 using the core's background picture instead\n");
            if (bgPath) {
                QImage file(QString::fromStdString(*bgPath));
                if (!file.isNull()) image = file;
            }
        }
        QImage result = image.value_or(QImage());
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, dir, result] {
            if (!self) return;
            // A render for a directory the shell has left is dropped.
            if (self->lastRenderedCwd_ != dir) return;
            self->backgroundImage_ = result;
            emit self->backgroundImageChanged();
        }, Qt::QueuedConnection);
    });
}

void OwnedTerminalController::resize(std::int64_t rows, std::int64_t cols) {
    if (!started_) {
        start(rows, cols);
        return;
    }
    // The grid takes the new size before the shell learns it: whatever the shell draws for the
    // new size is queued after the resize, never fed into the old grid.
    rows_ = rows;
    cols_ = cols;
    enqueue(Resize{rows, cols}, false);
    pty_.resize(clamp16(rows), clamp16(cols));
}

void OwnedTerminalController::write(const Bytes& bytes) {
    if (pty_.running()) {
        // Where the keys go depends on how the program reading them has set the terminal.
        ShellPromptState::KeyMode mode;
        if (const auto settings = pty_.lineSettings()) {
            mode.lineMode = (settings->c_lflag & ICANON) != 0;
            mode.signalKeys = (settings->c_lflag & ISIG) != 0;
            mode.flushOnSignal = (settings->c_lflag & NOFLSH) == 0;
            mode.interrupt = settings->c_cc[VINTR];
            mode.quit = settings->c_cc[VQUIT];
            mode.suspend = settings->c_cc[VSUSP];
        }
        // The shell's line editor reads keys one at a time too, and from before this window may
        // have read its prompt's mark (while the window is behind on the output, the mark waits
        // unread): keys it reads are on the line, whatever the window has seen so far.
        if (!mode.lineMode) {
            const int shellPid = pty_.childPid();
            mode.shellReads = shellPid > 0 && pty_.foregroundProcessGroup() == shellPid;
        }
        // Recorded before pty_.write(): otherwise the read thread could handle the shell's
        // response to these keys before prompt_ knew of them.
        prompt_.input(bytes.data(), bytes.size(), mode);
    }
    engine_->sendInput(bytes);
    pty_.write(bytes);
}

void OwnedTerminalController::holdOutput(bool held) {
    {
        std::lock_guard lock(feedMutex_);
        outputHeld_ = held;
    }
    spaceCv_.notify_all();
}

void OwnedTerminalController::refreshSnapshot() { enqueue(Refresh{}, false); }

void OwnedTerminalController::beginSelection(std::int64_t row, std::int64_t col) {
    dragAnchor_ = CellPos{row, col};
    engine_->selectRange(row, col, row, col);
    refreshSnapshot();
}

void OwnedTerminalController::dragSelection(std::int64_t row, std::int64_t col) {
    if (!dragAnchor_) return;
    engine_->selectRange(dragAnchor_->row, dragAnchor_->col, row, col);
    refreshSnapshot();
}

void OwnedTerminalController::endSelection() { dragAnchor_.reset(); }

void OwnedTerminalController::clearSelection() {
    dragAnchor_.reset();
    engine_->clearSelection();
    refreshSnapshot();
}

// The range is half-open and comes from the last published picture: in "ls foo_1", column 4 gives
// {3, 8}. A double-width cell is taken with the column after it, and a class 2 character stands
// alone. A position outside the picture gives the empty range {col, col}.
std::pair<std::int64_t, std::int64_t> OwnedTerminalController::wordRange(std::int64_t row, std::int64_t col) const {
    const auto& rows = snapshot_.rows;
    if (row < 0 || row >= static_cast<std::int64_t>(rows.size())) return {col, col};
    const auto& cells = rows[static_cast<std::size_t>(row)].cells;
    const auto n = static_cast<std::int64_t>(cells.size());
    if (col < 0 || col >= n) return {col, col};
    const auto& cell = cells[static_cast<std::size_t>(col)];
    if (cell.width == 2) return {col, std::min(n, col + 2)};
    const int cls = wordClass(cell);
    if (cls == 2) return {col, col + 1};
    std::int64_t start = col;
    while (start > 0 && wordClass(cells[static_cast<std::size_t>(start - 1)]) == cls) --start;
    std::int64_t end = col + 1;
    while (end < n && wordClass(cells[static_cast<std::size_t>(end)]) == cls) ++end;
    return {start, end};
}

// A row's wrapped flag means that its text goes on in the next row, so the search upward tests the
// row above and the search downward tests the current one. If only rows 4 and 5 are wrapped, row 5
// gives first 4 and last 6. endCol is the cell count of the last row.
OwnedTerminalController::LineRange OwnedTerminalController::lineRange(std::int64_t row) const {
    const auto& rows = snapshot_.rows;
    if (rows.empty()) return {row, row, 0};
    const auto count = static_cast<std::int64_t>(rows.size());
    row = std::clamp<std::int64_t>(row, 0, count - 1);
    std::int64_t first = row;
    while (first > 0 && rows[static_cast<std::size_t>(first - 1)].wrapped) --first;
    std::int64_t last = row;
    while (last < count - 1 && rows[static_cast<std::size_t>(last)].wrapped) ++last;
    return {first, last, static_cast<std::int64_t>(rows[static_cast<std::size_t>(last)].cells.size())};
}

// Dropping the anchor makes dragSelection() do nothing until the next beginSelection(), so later
// pointer moves leave the word selected.
void OwnedTerminalController::selectWord(std::int64_t row, std::int64_t col) {
    dragAnchor_.reset();
    auto [start, end] = wordRange(row, col);
    engine_->selectRange(row, start, row, end);
    refreshSnapshot();
}

void OwnedTerminalController::selectLine(std::int64_t row) {
    dragAnchor_.reset();
    auto r = lineRange(row);
    engine_->selectRange(r.first, 0, r.last, r.endCol);
    refreshSnapshot();
}

void OwnedTerminalController::copySelectionToPasteboard() {
    const std::string text = engine_->copySelection();
    if (text.empty()) return;
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    }
}

void OwnedTerminalController::setScrollOffset(std::int64_t value) {
    if (value == scrollOffset_) return;
    scrollOffset_ = value;
    emit scrollOffsetChanged();
}

// With 100 rows in all and 24 visible the offset runs from 0 to 76, so 70 plus 10 stops at 76. A
// selection is dropped even when the offset is already at its limit.
void OwnedTerminalController::scrollBy(std::int64_t rows) {
    if (rows == 0) return;
    if (snapshot_.selection) clearSelection();
    const std::int64_t maxOffset = std::max<std::int64_t>(viewport_.totalRows - viewport_.visibleRows, 0);
    setScrollOffset(std::min(maxOffset, std::max<std::int64_t>(scrollOffset_ + rows, 0)));
}

void OwnedTerminalController::scrollByPage(std::int64_t pages) {
    if (pages == 0) return;
    if (snapshot_.selection) clearSelection();
    const std::int64_t maxOffset = std::max<std::int64_t>(viewport_.totalRows - viewport_.visibleRows, 0);
    const std::int64_t page = std::max<std::int64_t>(viewport_.visibleRows, 1);
    setScrollOffset(std::min(maxOffset, std::max<std::int64_t>(scrollOffset_ + pages * page, 0)));
}

void OwnedTerminalController::updateViewport(const TerminalViewportInfo& viewport) {
    // The limit comes from the new viewport: if the total shrinks from 100 rows to 60 with 24
    // visible, an offset of 76 drops to 36.
    const std::int64_t maxOffset = std::max<std::int64_t>(viewport.totalRows - viewport.visibleRows, 0);
    if (scrollOffset_ > maxOffset) setScrollOffset(maxOffset);
    if (!(viewport == viewport_)) {
        viewport_ = viewport;
        emit viewportChanged();
    }
}

void OwnedTerminalController::shutdown() { pty_.stop(); }

void OwnedTerminalController::restartShell() {
    if (!started_ || pty_.running()) return;
    // The old shell's prompt state must go before new output arrives, or whyNotAtPrompt() could
    // take it for the new shell's.
    prompt_.reset();
    pty_.restart(clamp16(rows_), clamp16(cols_), shell_ ? *shell_ : PtySession::defaultShell(), shellArgs_);
}

std::optional<std::string> OwnedTerminalController::whyNotAtPrompt() {
    if (!started_) return "the terminal has not started its shell yet";
    if (!pty_.running()) return "the shell has ended";
    const int shellPid = pty_.childPid();
    const int foreground = pty_.foregroundProcessGroup();
    // While a job runs in front, its process group owns the terminal instead of the shell's. If
    // either number is not positive this test is skipped and the prompt state decides.
    if (foreground > 0 && shellPid > 0 && foreground != shellPid) {
        std::string name;
        if (std::ifstream comm("/proc/" + std::to_string(foreground) + "/comm"); comm) std::getline(comm, name);
        return "a program" + (name.empty() ? std::string() : " (" + name + ")") +
               " is running in the foreground of the terminal";
    }
    // One reading serves all the checks below, since the read thread may change prompt_ between
    // them. A result of nullopt therefore describes this moment only.
    const auto reading = prompt_.read();
    if (!reading.sawPrompt)
        return "the shell has not reported a prompt (RUN needs bash or zsh with the terminal's shell integration)";
    if (!reading.atPrompt && reading.otherPrompt)
        return "the prompt that came back is not from the terminal's shell integration (a shell started inside "
               "this one, or one on another host): RUN needs the bash or zsh that the terminal started";
    if (!reading.atPrompt) return "the shell is busy: a command is running or its prompt has not come back yet";
    if (!reading.lineEmpty) return "the shell's input line is not empty: the command would have been typed after it";
    return std::nullopt;
}

std::size_t OwnedTerminalController::pendingBytes() {
    std::lock_guard lock(feedMutex_);
    return pendingBytes_;
}

// Each chunk is copied into a queued call, so the sink runs on the main thread. Chunks already
// posted hold their own copy of the sink and still reach it after another is attached.
void OwnedTerminalController::attachCapture(std::function<void(const Bytes&)> sink) {
    // Runs on the read thread, which the destructor joins before this object goes away.
    auto tap = [this, sink = std::move(sink)](const Bytes& chunk) {
        QMetaObject::invokeMethod(this, [sink, chunk] { sink(chunk); }, Qt::QueuedConnection);
    };
    std::lock_guard lock(tapMutex_);
    captureTap_ = std::move(tap);
}

}  // namespace velkor::ui::terminal
