#include "ui/terminal/pane.hpp"

#include "ui/kit/on_screen.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/terminal/command_text.hpp"
#include "ui/terminal/demo.hpp"
#include "ui/terminal/terminal_view.hpp"

#include <QBuffer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace velkor::ui::terminal {

void ModelRunReporter::sendToolResult(const std::string& turnId, const std::string& toolUseId, const std::string& output,
                                      std::optional<std::int64_t> exitCode, bool timedOut, bool executed) {
    if (!core_) return;
    core_->sendToolResult(QString::fromStdString(turnId), QString::fromStdString(toolUseId),
                          QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size())),
                          exitCode ? std::optional<qint64>(*exitCode) : std::nullopt, timedOut, executed);
}

void ModelRunReporter::logTermExec(const std::string& turnId, std::optional<std::int64_t> exitCode, bool timedOut,
                                   std::int64_t ms) {
    if (!core_) return;
    core_->logTermExec(QString::fromStdString(turnId), exitCode ? std::optional<qint64>(*exitCode) : std::nullopt,
                       timedOut, ms);
}

bool trackArmed(const VelkorCore& core, const PendingToolUse& pending) {
    const QString turn = QString::fromStdString(pending.turnId);
    const auto& map = core.turnTrack();
    const std::string track = map.contains(turn) ? map.value(turn).toStdString() : std::string("main");
    for (const auto& t : core.tracks())
        if (t.trackId == track) return t.armed;
    return false;
}

QString CommandView::drawnText(QString text) {
    // Qt lets the spaces where a line wraps hang past its right edge, where nobody sees them:
    // `rm -rf / tmp/x` wrapped after the `/` would look like `rm -rf /tmp/x`. A no-break space
    // wraps like any other character, so a space that does not fit starts the next line, as an
    // indent, as a terminal shows it, where it is drawn with a mark (an indent of one cell, or a
    // line one cell shorter, is easily missed). The document gives it back as a plain space (in
    // its plain text and in a copy), and a no-break space in the command itself is shown as an
    // escape.
    text.replace(QLatin1Char(' '), QChar::Nbsp);
    return text;
}

CommandView::CommandView(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName("ProposalCommand");
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Left to right in the order of the text, under a right-to-left application too: a base
    // direction from the right would move the punctuation at a line's ends.
    setLayoutDirection(Qt::LeftToRight);
    setFont(ForgeTheme::mono(11, ForgeTheme::Weight::medium));
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                      .arg(ForgeTheme::txBright().name()));
    document()->setDocumentMargin(0);
    // A line is as wide as all of its characters, trailing spaces too: one that reaches past the
    // right edge is never counted as read.
    QTextOption option = document()->defaultTextOption();
    option.setFlags(option.flags() | QTextOption::IncludeTrailingSpaces);
    option.setTextDirection(Qt::LeftToRight);
    document()->setDefaultTextOption(option);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void CommandView::setCommand(const std::string& text) {
    if (text == shown_ && !document()->isEmpty()) return;
    shown_ = text;
    clear();
    QTextCursor cursor(document());
    QTextCharFormat plain;
    QTextCharFormat escape;
    escape.setForeground(ForgeTheme::color(Tone::red));
    escape.setBackground(ForgeTheme::redBg());
    for (const auto& run : visibleRuns(text)) cursor.insertText(drawnText(run.text), run.escape ? escape : plain);
    moveCursor(QTextCursor::Start);
    forgetRead();
    updateGeometry();
    emit wrapChanged();
}

void CommandView::startOver() {
    forgetRead();
    moveCursor(QTextCursor::Start);
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
}

void CommandView::forgetRead() {
    onScreen_ = false;
    const qsizetype size = document()->characterCount() - 1;  // the last block's end is no character
    read_.assign(static_cast<std::size_t>(std::max<qsizetype>(size, 0)), false);
    unread_ = static_cast<qsizetype>(read_.size());
    // The ends of blocks between them are no characters of the command either.
    for (QTextBlock block = document()->begin(); block.isValid() && block.next().isValid(); block = block.next()) {
        const auto end = static_cast<std::size_t>(block.position() + block.length() - 1);
        if (end < read_.size() && !read_[end]) {
            read_[end] = true;
            --unread_;
        }
    }
}

void CommandView::noteRead() {
    noteQueued_ = false;
    if (unread_ == 0 || !isVisible()) return;
    // A window that is not exposed (minimised, not yet mapped) shows nothing.
    const QWindow* handle = window()->windowHandle();
    if (!handle || !handle->isExposed()) return;
    // What the screen shows of the box, with half a pixel to spare for fractional line heights.
    const QRectF seen = QRectF(kit::visiblePart(viewport())).adjusted(-0.5, -0.5, 0.5, 0.5);
    if (seen.isEmpty()) return;
    onScreen_ = true;
    const qsizetype before = unread_;
    const QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF box = blockBoundingGeometry(block).translated(offset);
        if (box.top() > seen.bottom()) break;
        const QTextLayout* layout = block.layout();
        if (!layout) continue;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // Every character of the line, up to its right end, must be inside what is seen.
            if (!seen.contains(line.naturalTextRect().translated(box.topLeft()))) continue;
            const auto from = static_cast<std::size_t>(block.position() + line.textStart());
            const auto to = std::min(read_.size(), from + static_cast<std::size_t>(line.textLength()));
            for (std::size_t at = from; at < to; ++at) {
                if (read_[at]) continue;
                read_[at] = true;
                --unread_;
            }
        }
    }
    if (unread_ != before) emit readChanged();
}

std::optional<CommandView::Unread> CommandView::unread() const {
    if (unread_ == 0) return std::nullopt;
    Unread out;
    auto* layout = document()->documentLayout();
    const QPointF offset = contentOffset();
    const qreal shownHeight = viewport()->height();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        layout->blockBoundingRect(block);  // lays the block out if it is not yet
        const QTextLayout* lines = block.layout();
        const QPointF top = blockBoundingGeometry(block).translated(offset).topLeft();
        for (int i = 0; lines && i < lines->lineCount(); ++i) {
            const QTextLine line = lines->lineAt(i);
            ++out.lines;
            const auto from = static_cast<std::size_t>(block.position() + line.textStart());
            const auto to = std::min(read_.size(), from + static_cast<std::size_t>(line.textLength()));
            if (std::all_of(read_.begin() + static_cast<std::ptrdiff_t>(from), read_.begin() + static_cast<std::ptrdiff_t>(to),
                            [](bool r) { return r; }))
                continue;
            if (out.first == 0) out.first = out.lines;
            out.last = out.lines;
            // Where the line is against the box's present scroll position.
            const QRectF at = line.rect().translated(top);
            if (at.top() < -0.5) out.above = true;
            else if (at.bottom() > shownHeight + 0.5) out.below = true;
        }
    }
    // Not laid out (never shown): all of it is unread.
    if (out.first == 0) out = Unread{1, std::max(out.lines, 1), std::max(out.lines, 1)};
    return out;
}

void CommandView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // The height the box asks for follows its width: a layout that kept the hint of the old width
    // (as its cap, the box's height being fixed) would cut lines off the bottom.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
    emit wrapChanged();
}

void CommandView::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    // The window the box is in now (it is made before its widgets are shown).
    QWindow* handle = window()->windowHandle();
    if (handle == watched_) return;
    if (watched_) watched_->removeEventFilter(this);
    watched_ = handle;
    if (watched_) watched_->installEventFilter(this);
}

bool CommandView::eventFilter(QObject* watched, QEvent* event) {
    // A window that comes back (restored from minimised, mapped again) shows what was painted
    // while it was away without painting it again, and that paint did not count: paint the box
    // again now, so that what the screen shows of it counts.
    if (watched == watched_ && event->type() == QEvent::Expose && unread_ > 0 && watched_->isExposed())
        viewport()->update();
    return QPlainTextEdit::eventFilter(watched, event);
}

namespace {

// Calls `mark(block, line, position)` for each space with nothing drawn between it and the start
// or the end of its wrapped line: the runs of the document's spaces (no-break spaces, see
// drawnText) that touch either edge of a line.
template <typename Mark>
void eachSpaceAtALinesEdge(const QTextBlock& block, Mark&& mark) {
    const QTextLayout* layout = block.layout();
    if (!layout) return;
    const QString text = block.text();
    const auto isSpace = [&](int at) { return at >= 0 && at < text.size() && text.at(at) == QChar::Nbsp; };
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const int from = line.textStart();
        const int to = from + line.textLength();
        int at = from;
        for (; at < to && isSpace(at); ++at) mark(line, at);
        for (int back = to - 1; back >= at && isSpace(back); --back) mark(line, back);
    }
}

}  // namespace

std::vector<int> CommandView::markedSpaces() const {
    std::vector<int> out;
    auto* layout = document()->documentLayout();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        layout->blockBoundingRect(block);  // lays the block out if it is not yet
        eachSpaceAtALinesEdge(block, [&](const QTextLine&, int at) { out.push_back(block.position() + at); });
    }
    std::sort(out.begin(), out.end());
    return out;
}

void CommandView::paintSpaceMarks() {
    QPainter painter(viewport());
    QPen pen(ForgeTheme::amber());
    pen.setWidthF(1.0);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    const QPointF offset = contentOffset();
    const qreal bottom = viewport()->height();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QPointF top = blockBoundingGeometry(block).translated(offset).topLeft();
        if (top.y() > bottom) break;
        eachSpaceAtALinesEdge(block, [&](const QTextLine& line, int at) {
            // An open box under the cell, as the sign for a space (U+2423) is drawn.
            const qreal left = top.x() + line.cursorToX(at) + 1.5;
            const qreal right = top.x() + line.cursorToX(at + 1) - 1.5;
            const qreal base = top.y() + line.y() + line.ascent() + 0.5;
            const qreal rise = std::max(2.0, line.ascent() * 0.3);
            if (right <= left) return;
            const QPointF shape[] = {{left, base - rise}, {left, base}, {right, base}, {right, base - rise}};
            painter.drawPolyline(shape, 4);
        });
    }
}

void CommandView::paintEvent(QPaintEvent* event) {
    QPlainTextEdit::paintEvent(event);
    paintSpaceMarks();
    // What was drawn counts once the paint is through (the bar's own state may change then).
    if (unread_ == 0 || noteQueued_) return;
    noteQueued_ = true;
    QMetaObject::invokeMethod(this, &CommandView::noteRead, Qt::QueuedConnection);
}

namespace {

// A command as Markdown: a fenced code block, which holds its characters as they are (as a
// paragraph it would be wrapped at its spaces, its runs of spaces lost, its punctuation taken for
// markup). The fence is longer than any run of backquotes in it.
QByteArray markdownOf(const QString& text) {
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char('`') ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const QString fence(std::max<qsizetype>(3, longest + 1), QLatin1Char('`'));
    return (fence + QLatin1Char('\n') + text + QLatin1Char('\n') + fence + QLatin1Char('\n')).toUtf8();
}

}  // namespace

QMimeData* CommandView::createMimeDataFromSelection() const {
    // The document's no-break spaces are the command's plain spaces as drawn (a no-break space of
    // the command itself is shown as its escape): the copy takes them back to plain spaces in
    // every flavour, the formats of the escapes kept, and offers the flavours the box's own copy
    // offers.
    QTextDocument copy;
    copy.setDefaultFont(font());
    QTextCursor(&copy).insertFragment(textCursor().selection());
    // (The document's find() takes a no-break space for a space: the blocks are read instead.)
    for (QTextBlock block = copy.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        for (qsizetype i = text.indexOf(QChar::Nbsp); i >= 0; i = text.indexOf(QChar::Nbsp, i + 1)) {
            QTextCursor at(&copy);
            at.setPosition(block.position() + static_cast<int>(i));
            at.setPosition(block.position() + static_cast<int>(i) + 1, QTextCursor::KeepAnchor);
            at.insertText(QStringLiteral(" "), at.charFormat());
        }
    }
    const QTextDocumentFragment fragment(&copy);
    auto* data = new QMimeData();
    data->setText(fragment.toPlainText());
    data->setHtml(fragment.toHtml());
    data->setData(QStringLiteral("text/markdown"), markdownOf(fragment.toPlainText()));
    QBuffer odf;
    if (QTextDocumentWriter(&odf, "ODF").write(&copy))
        data->setData(QStringLiteral("application/vnd.oasis.opendocument.text"), odf.data());
    return data;
}

int CommandView::linesAt(int width) const {
    // Laid out as the document lays it out (the plain text has its spaces back).
    const QString text = drawnText(toPlainText());
    if (text.isEmpty() || width <= 0) return 1;
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

int CommandView::heightForLines(int lines) const {
    const QMargins m = contentsMargins();
    // Each line as high as the document lays it out (its leading included, at a fractional
    // height): the font's rounded line spacing can fall short of it and cut the last line.
    QTextLayout probe(QStringLiteral("X"), font());
    probe.beginLayout();
    QTextLine line = probe.createLine();
    if (line.isValid()) line.setLeadingIncluded(true);
    probe.endLayout();
    const qreal each = std::max(line.isValid() ? line.height() : 0.0, QFontMetricsF(font()).lineSpacing());
    return static_cast<int>(std::ceil(lines * each)) + m.top() + m.bottom() + 2;
}

int CommandView::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // A command that fits in kMaxLines at the whole width gets the lines it takes and no scroll
    // bar; a longer one gets kMaxLines and the scroll bar. (Wrapping at a width narrowed for a
    // scroll bar it then did not need, or the other way round, left its last line below the box.)
    return heightForLines(std::min(linesAt(width - m.left() - m.right()), kMaxLines));
}

QSize CommandView::sizeHint() const {
    return {QPlainTextEdit::sizeHint().width(), heightForWidth(width() > 0 ? width() : 400)};
}

QSize CommandView::minimumSizeHint() const { return {40, heightForLines(1)}; }

StagedProposalBar::StagedProposalBar(VelkorCore& core, TerminalRunController& runner, RunReporter& reporter,
                                     QWidget* parent)
    : QWidget(parent), core_(core), runner_(runner), reporter_(reporter) {
    setObjectName("StagedProposalBar");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(new RackChip(QStringLiteral("PROPOSED"), Tone::amber));
    // A long tool name is cut short rather than push DISMISS and RUN out of the bar.
    toolName_ = new kit::ElidedLabel();
    toolName_->setTextFormat(Qt::PlainText);
    toolName_->setFont(ForgeTheme::mono(10, ForgeTheme::Weight::semibold));
    toolName_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txSec().name()));
    row->addWidget(toolName_, 1);
    notArmed_ = new RackChip(QStringLiteral("NOT ARMED"), Tone::red);
    row->addWidget(notArmed_);
    row->addStretch(1);
    dismiss_ = new RackButton(QStringLiteral("DISMISS"), RackButton::Style::ghost, true);
    run_ = new RackButton(QStringLiteral("RUN"), RackButton::Style::primary, true);
    row->addWidget(dismiss_);
    row->addWidget(run_);
    column->addLayout(row);
    command_ = new CommandView();
    column->addWidget(command_);
    noCommand_ = new QLabel(QStringLiteral("No `command` field on this tool call \u2014 cannot stage a RUN."));
    noCommand_->setTextFormat(Qt::PlainText);
    noCommand_->setWordWrap(true);
    noCommand_->setFont(ForgeTheme::mono(10));
    noCommand_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txGhost().name()));
    column->addWidget(noCommand_);
    length_ = new QLabel();
    length_->setObjectName("ProposalLength");
    length_->setTextFormat(Qt::PlainText);
    // Wrapped rather than widen the bar past a narrow pane: a bar wider than what shows of it
    // holds RUN for being out of sight.
    length_->setWordWrap(true);
    length_->setFont(ForgeTheme::mono(9));
    length_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txFaint().name()));
    column->addWidget(length_);
    cwdRow_ = new QWidget();
    cwdRow_->setLayoutDirection(Qt::LeftToRight);  // "cwd:" before the directory, as RUN types them
    auto* cwdLine = new QHBoxLayout(cwdRow_);
    cwdLine->setContentsMargins(0, 0, 0, 0);
    cwdLine->setSpacing(0);
    cwdLabel_ = new QLabel(QStringLiteral("cwd: "));
    cwdLabel_->setTextFormat(Qt::PlainText);
    cwdLabel_->setFont(ForgeTheme::mono(9));
    cwdLabel_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txFaint().name()));
    cwdLine->addWidget(cwdLabel_, 0, Qt::AlignTop);
    cwd_ = new CommandView();
    cwd_->setObjectName("ProposalCwd");
    cwd_->setFont(ForgeTheme::mono(9));
    cwd_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                            .arg(ForgeTheme::txFaint().name()));
    cwdLine->addWidget(cwd_, 1);
    column->addWidget(cwdRow_);
    message_ = new QLabel();
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(ForgeTheme::mono(9));
    message_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::color(Tone::red).name()));
    column->addWidget(message_);
    clock_ = [] { return std::chrono::steady_clock::now(); };
    // Looks at the clock while RUN waits out its moment (and moves the countdown under RUN).
    armTimer_ = new QTimer(this);
    armTimer_->setInterval(40);
    connect(armTimer_, &QTimer::timeout, this, [this] {
        if (!armingLeft()) {
            armTimer_->stop();
            refresh();
        }
        update(countdownRect());
    });
    connect(command_, &CommandView::wrapChanged, this, &StagedProposalBar::updateLength);
    connect(cwd_, &CommandView::wrapChanged, this, &StagedProposalBar::updateLength);
    connect(command_, &CommandView::readChanged, this, &StagedProposalBar::refresh);
    connect(cwd_, &CommandView::readChanged, this, &StagedProposalBar::refresh);
    // A press belongs to the proposal under which it began; a new press answers the note about
    // an earlier one.
    connect(run_, &QPushButton::pressed, this, [this] {
        pressSerial_ = shownSerial_;
        if (pressedAcross_) {
            pressedAcross_ = false;
            refresh();
        }
    });
    connect(run_, &QPushButton::clicked, this, &StagedProposalBar::clickedRun);
    connect(dismiss_, &QPushButton::clicked, this, &StagedProposalBar::pressDismiss);
    connect(&runner_, &TerminalRunController::isRunningChanged, this, &StagedProposalBar::refresh);
    connect(&core_, &VelkorCore::tracksChanged, this, &StagedProposalBar::refresh);
    connect(new kit::ViewWatch(this), &kit::ViewWatch::changed, this, &StagedProposalBar::refresh);
}

bool StagedProposalBar::partOutOfSight() const {
    // A bar that is not on screen at all cannot be pressed; one that is must be seen whole, the
    // command's text and RUN included, before RUN runs what it shows.
    if (!isVisible()) return false;
    return !kit::wholeInView(this) || (command_->isVisible() && !kit::wholeInView(command_->viewport())) ||
           (cwd_->isVisible() && !kit::wholeInView(cwd_->viewport())) || !kit::wholeInView(run_);
}

namespace {

// Which lines of a box's text have not been on screen yet, and where to scroll for them: the hint
// names the direction in which they lie from what the box shows now.
QString unreadReason(const CommandView::Unread& unread, const QString& what) {
    const bool one = unread.first == unread.last;
    const QString which = one ? QStringLiteral("line %1 of %2 has").arg(unread.first).arg(unread.lines)
                              : QStringLiteral("lines %1 to %2 of %3 have").arg(unread.first).arg(unread.last).arg(unread.lines);
    const QString them = one ? QStringLiteral("it") : QStringLiteral("them");
    QString hint;
    if (unread.above && unread.below)
        hint = QStringLiteral(" Scroll the %1 up and down through %2 to run it.").arg(what, them);
    else if (unread.above) hint = QStringLiteral(" Scroll the %1 up to %2 to run it.").arg(what, them);
    else if (unread.below) hint = QStringLiteral(" Scroll the %1 down to %2 to run it.").arg(what, them);
    return QStringLiteral("RUN is held until all of the %1 has been on screen: %2 not been on screen yet.%3")
        .arg(what, which, hint);
}

}  // namespace

std::optional<StagedProposalBar::Hold> StagedProposalBar::hold() const {
    if (!pending_.command) return std::nullopt;  // refused: there is nothing to run
    if (partOutOfSight())
        return Hold{QStringLiteral("RUN is held: part of this proposal is out of sight. Bring the whole terminal pane "
                                   "into view (widen the window or scroll the panes) to run it."),
                    true};
    if (pending_.command->empty()) return std::nullopt;  // nothing to read (and RUN does nothing with it)
    // The working directory runs as much as the command does (RUN changes to it first): both are
    // read whole before RUN runs them.
    QStringList reasons;
    bool scrolls = false;
    const auto note = [&](const CommandView* view, const QString& what) {
        const auto unread = view->unread();
        if (!unread) return;
        reasons << unreadReason(*unread, what);
        // A text that fits its box is read as soon as the box is drawn; one taller than the box
        // says what is left to read, and so does one whose box has been on the screen with part
        // of it still unread.
        scrolls = scrolls || (view->isVisible() && view->verticalScrollBar()->maximum() > 0) ||
                  view->onScreen();
    };
    note(command_, QStringLiteral("command"));
    if (pending_.cwd && !pending_.cwd->empty()) note(cwd_, QStringLiteral("working directory"));
    if (reasons.isEmpty()) return std::nullopt;
    return Hold{reasons.join(QLatin1Char(' ')), scrolls};
}

void StagedProposalBar::setClock(Clock clock) {
    clock_ = std::move(clock);
    // The moment of the proposal shown now is measured on the new clock.
    if (hasPending_) startMoment();
    refresh();
}

void StagedProposalBar::startMoment() {
    armAt_ = clock_() + kArmDelay;
    armTimer_->start();
    update(countdownRect());
}

QRect StagedProposalBar::countdownRect() const {
    // In the spacing under RUN, between the bar's first row and the command.
    const QRect button = run_->geometry();
    return {button.left(), button.bottom() + 3, button.width(), 2};
}

std::optional<double> StagedProposalBar::armingLeft() const {
    if (!hasPending_ || !pending_.command) return std::nullopt;
    const auto left = armAt_ - clock_();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    return std::chrono::duration<double>(left) / std::chrono::duration<double>(kArmDelay);
}

void StagedProposalBar::setPending(const PendingToolUse& pending) {
    // Another proposal is read from its first line, even when its text is the same.
    const bool another = !hasPending_ || pending.toolUseId != pending_.toolUseId || pending.command != pending_.command ||
                         pending.cwd != pending_.cwd;
    if (another) {
        ++shownSerial_;
        // A press held down on RUN now was meant for what was there before: it runs nothing
        // (RUN goes unarmed under it, which lets it go) and the bar says so.
        pressedAcross_ = run_->isDown();
        drawnSinceChange_ = false;
    }
    pending_ = pending;
    hasPending_ = true;
    if (another) startMoment();
    if (another && pending_.command) {
        command_->setCommand(*pending_.command);
        command_->startOver();
    }
    if (another && pending_.cwd) {
        cwd_->setCommand(*pending_.cwd);
        cwd_->startOver();
    }
    refresh();
}

void StagedProposalBar::refresh() {
    // The moment counts from the first paint of the new proposal on the screen, not from its
    // arrival: one that came while the window was minimised or the pane hidden is read now.
    if (!drawnSinceChange_ && command_->onScreen()) {
        drawnSinceChange_ = true;
        startMoment();
    }
    toolName_->setText(QString::fromStdString(pending_.toolName));
    const bool armed = trackArmed(core_, pending_);
    notArmed_->setVisible(!armed);
    command_->setVisible(pending_.command.has_value());
    noCommand_->setVisible(!pending_.command);
    length_->setVisible(pending_.command.has_value());
    if (pending_.command) {
        command_->setCommand(*pending_.command);
        updateLength();
    }
    cwdRow_->setVisible(pending_.cwd.has_value());
    if (pending_.cwd) cwd_->setCommand(*pending_.cwd);
    const RunProposal proposal{pending_.turnId, pending_.toolUseId, pending_.toolName, pending_.command, pending_.cwd};
    const auto why = runner_.refusal(proposal);
    const bool emptyCommand = pending_.command && pending_.command->empty();
    const auto held = hold();
    const bool waiting = armingLeft().has_value();
    // An empty command keeps RUN enabled (pressing it does nothing); every other refusal disables it.
    run_->setEnabled(armed && pending_.command && !runner_.isRunning() && (!why || emptyCommand) && !held && !waiting);
    // While RUN waits out its moment it looks unarmed and counts down under itself; a reason in
    // words would flash by on every proposal.
    run_->setToolTip(waiting ? QStringLiteral("RUN is armed a moment after a new proposal is shown, so that it is read "
                                              "before it runs.")
                             : QString());
    QStringList notes;
    if (pressedAcross_ && pending_.command)
        notes << QStringLiteral("RUN was pressed before this proposal took the place of the one before it: nothing ran.");
    if (why && !runner_.isRunning() && pending_.command && !emptyCommand) notes << *why;
    else if (held && held->shown && !runner_.isRunning()) notes << held->reason;
    const QString note = notes.join(QLatin1Char(' '));
    message_->setText(note);
    message_->setVisible(!note.isEmpty());
    update(countdownRect());
}

void StagedProposalBar::updateLength() {
    if (!pending_.command) return;
    const auto n = commandLength(*pending_.command);
    QString text = QStringLiteral("%1 character%2").arg(n).arg(n == 1 ? "" : "s");
    if (const int lines = command_->wrappedLines(); lines > CommandView::kMaxLines)
        text += QStringLiteral(" \u00B7 %1 lines: scroll to read them all").arg(lines);
    // What the mark under a space means, while a box draws one.
    if (!command_->markedSpaces().empty() || (cwdRow_->isVisibleTo(this) && !cwd_->markedSpaces().empty()))
        text += QStringLiteral(" \u00B7 \u2423 marks a space where a line wraps");
    length_->setText(text);
}

QString StagedProposalBar::commandText() const {
    return pending_.command ? command_->toPlainText() : noCommand_->text();
}

void StagedProposalBar::clickedRun() {
    // A click whose press began under the proposal before (RUN still armed under it) runs nothing.
    if (pressSerial_ != shownSerial_) {
        pressedAcross_ = true;
        refresh();
        return;
    }
    pressRun();
}

void StagedProposalBar::pressRun() {
    // The same rule for a click, a key press on the button and a call from code.
    if (hold() || armingLeft()) {
        refresh();
        return;
    }
    runner_.run(RunProposal{pending_.turnId, pending_.toolUseId, pending_.toolName, pending_.command, pending_.cwd},
                reporter_);
    refresh();
}

void StagedProposalBar::pressDismiss() {
    runner_.markAnswered(pending_.toolUseId);
    core_.dismissToolUse(pending_);
    refresh();
}

void StagedProposalBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::amber10());
    p.fillRect(QRect(0, height() - 1, width(), 1), ForgeTheme::amberL33());
    // The moment before RUN is armed, as a line under RUN that shrinks to nothing.
    if (const auto left = armingLeft(); left && run_->isVisible()) {
        QRect line = countdownRect();
        line.setWidth(static_cast<int>(std::lround(line.width() * *left)));
        p.fillRect(line, ForgeTheme::amber());
    }
}

OwnedTerminalPane::OwnedTerminalPane(VelkorCore& core, std::shared_ptr<TerminalEngine> engine, QWidget* parent)
    : QWidget(parent), core_(core), controller_(std::make_unique<OwnedTerminalController>(std::move(engine))),
      reporter_(std::make_unique<ModelRunReporter>(core)) {
    setObjectName("OwnedTerminalPane");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    running_ = new RackChip(QStringLiteral("RUNNING"), Tone::amber);
    running_->setVisible(false);
    header_ = new PanelHeader(QStringLiteral("05"), QStringLiteral("Terminal"), QStringLiteral("terminal"),
                              core.hintsEnabled(), running_);
    column->addWidget(header_);
    bar_ = new StagedProposalBar(core, runner_, *reporter_);
    bar_->setVisible(false);
    column->addWidget(bar_);
    notice_ = new QLabel();
    notice_->setObjectName("RunNotice");
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setContentsMargins(10, 6, 10, 6);
    notice_->setFont(ForgeTheme::mono(9));
    notice_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::color(Tone::red).name()));
    notice_->setVisible(false);
    column->addWidget(notice_);
    ended_ = new QWidget();
    ended_->setObjectName("ShellEnded");
    auto* endedRow = new QHBoxLayout(ended_);
    endedRow->setContentsMargins(10, 6, 10, 6);
    endedRow->setSpacing(8);
    endedText_ = new QLabel();
    endedText_->setTextFormat(Qt::PlainText);
    endedText_->setFont(ForgeTheme::mono(10, ForgeTheme::Weight::semibold));
    endedText_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::amber().name()));
    endedRow->addWidget(endedText_);
    endedRow->addStretch(1);
    newShell_ = new RackButton(QStringLiteral("NEW SHELL"), RackButton::Style::primary, true);
    endedRow->addWidget(newShell_);
    ended_->setVisible(false);
    column->addWidget(ended_);
    if (const auto reason = openGLUnavailableReason()) {
        // No view, so no size is ever reported and no shell starts.
        view_ = nullptr;
        column->addWidget(new TerminalUnavailableNotice(*reason), 1);
    } else {
        view_ = new TerminalView(controller_.get());
        view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        column->addWidget(view_, 1);
    }
    runner_.attach(controller_.get(), controller_.get());
    connect(&runner_, &TerminalRunController::isRunningChanged, this,
            [this] { running_->setVisible(runner_.isRunning()); });
    connect(&runner_, &TerminalRunController::messageChanged, this, [this] {
        notice_->setText(runner_.lastMessage());
        notice_->setVisible(!runner_.lastMessage().isEmpty());
    });
    connect(controller_.get(), &OwnedTerminalController::exited, this, [this](int code) {
        endedText_->setText(QStringLiteral("The shell has ended (exit status %1).").arg(code));
        ended_->setVisible(true);
    });
    connect(newShell_, &QPushButton::clicked, this, [this] {
        ended_->setVisible(false);
        controller_->restartShell();
    });
    connect(&core_, &VelkorCore::pendingToolUseChanged, this, &OwnedTerminalPane::syncPending);
    connect(&core_, &VelkorCore::hintsEnabledChanged, this, [this] { header_->setHintsEnabled(core_.hintsEnabled()); });
    syncPending();
}

OwnedTerminalPane::~OwnedTerminalPane() {
    // The view refers to the controller: it goes first.
    delete view_;
}

void OwnedTerminalPane::setReporter(std::unique_ptr<RunReporter> reporter) {
    auto* old = bar_;
    reporter_ = std::move(reporter);
    bar_ = new StagedProposalBar(core_, runner_, *reporter_);
    static_cast<QVBoxLayout*>(layout())->replaceWidget(old, bar_);
    delete old;
    syncPending();
}

void OwnedTerminalPane::syncPending() {
    const auto& pending = core_.pendingToolUse();
    // A new proposal replaces the notice about the previous one.
    const bool arrived = pending && pending->toolUseId != shownToolUseId_;
    if (arrived) {
        shownToolUseId_ = pending->toolUseId;
        runner_.clearMessage();
    }
    bar_->setVisible(pending.has_value());
    if (pending) bar_->setPending(*pending);
    // A new proposal brings the whole pane into view (once its new height is laid out).
    if (arrived) {
        QPointer<OwnedTerminalPane> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) kit::bringIntoView(self);
        });
    }
}

void OwnedTerminalPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    runner_.attach(controller_.get(), controller_.get());
    startDemoDrivers(*this);
}

void OwnedTerminalPane::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::bgPanel());
}

}  // namespace velkor::ui::terminal
