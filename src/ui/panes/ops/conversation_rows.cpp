/*
 * Builds the collapsible reasoning lane and the row that shows an answer while it streams in. The
 * owner pushes the whole current state through StreamingPreviewRow::setState, which updates the
 * status label, caret and lane, then adds only the new tail of the answer when it can. The answer
 * field has no scroll bars, so its height is recomputed from its wrapped lines after a text change
 * and, through a queued callback, after a width change. Whether the reasoning is open lives in a
 * bool outside the row, which a click on the lane writes and setState reads back.
 */
#include "ui/panes/ops/conversation_rows.hpp"

#include "ui/kit/paint.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTextBlock>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {
// The selector carries the object name because a bare QFrame rule would also match child widgets
// derived from QFrame, such as labels, and draw the border around them too. HexArgb keeps the
// colours' alpha.
QString frameStyle(const char* name, const QColor& fill, const QColor& outline) {
    return QStringLiteral("%1#%2{background:%3;border:1px solid %4;border-radius:2px;}")
        .arg(QStringLiteral("QFrame"), QString::fromLatin1(name), fill.name(QColor::HexArgb), outline.name(QColor::HexArgb));
}

// The object name and the selector must agree or the style does not apply, so both come from the
// same argument.
void frame(QFrame* f, const char* name, const QColor& fill, const QColor& outline) {
    f->setObjectName(QString::fromLatin1(name));
    f->setStyleSheet(frameStyle(name, fill, outline));
}

// A plain text view that says when its width changed, once it has wrapped its text anew (after
// the resize is done: a height set while it is under way leaves the viewport at the old one).
class AnswerText : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    std::function<void()> rewrapped;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        // Only a width change can alter the wrapping; the height set by the callback itself queues
        // nothing further. With this as the context object, a queued call is dropped if the widget
        // is destroyed first.
        if (rewrapped && event->size().width() != event->oldSize().width())
            QMetaObject::invokeMethod(this, [this] { rewrapped(); }, Qt::QueuedConnection);
    }
};

QPushButton* plainButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;text-align:left;padding:0;}"));
    return b;
}
}  // namespace

ReasoningLane::ReasoningLane(const QString& text, bool expanded, QWidget* parent)
    : QFrame(parent), expanded_(expanded) {
    frame(this, "reasoningLane", FT::cyan04(), FT::cyanL30());
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(7, 7, 7, 7);
    col->setSpacing(5);
    toggle_ = plainButton(this);
    toggle_->setFont(FT::tracked(FT::mono(9, FT::Weight::semibold), 0.9));
    // setStyleSheet replaces the whole sheet, so the colour rule is appended to what plainButton
    // set.
    toggle_->setStyleSheet(toggle_->styleSheet() + QStringLiteral("QPushButton{color:%1;}").arg(FT::cyan().name()));
    body_ = new WrappingText(text, FT::mono(11, FT::Weight::regular, true), FT::cyan(0.85), this);
    col->addWidget(toggle_);
    col->addWidget(body_);
    // The signal comes from the click and not from setExpanded, so a caller can set the state
    // without hearing it echoed back.
    connect(toggle_, &QPushButton::clicked, this, [this] {
        setExpanded(!expanded_);
        emit expandedChanged(expanded_);
    });
    setExpanded(expanded);
}

// Callers may pass the full text on every update; an unchanged one costs no new layout.
void ReasoningLane::setText(const QString& text) {
    if (body_->text() != text) body_->setText(text);
}

void ReasoningLane::setExpanded(bool expanded) {
    expanded_ = expanded;
    toggle_->setText((expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8")) + QStringLiteral("  REASONING"));
    body_->setVisible(expanded);
}

// The row keeps the pointer without owning it and reads it already here, so it must not be null
// and must outlive the row.
StreamingPreviewRow::StreamingPreviewRow(bool* reasoningExpanded, QWidget* parent)
    : QFrame(parent), reasoningExpanded_(reasoningExpanded) {
    frame(this, "streamingRow", FT::bgPanel(), FT::cyanL33());
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->setSpacing(7);
    header->addWidget(new RackChip(QStringLiteral("AST"), Tone::cyan, nullptr, this));
    streaming_ = new QLabel(QStringLiteral("STREAMING"), this);
    streaming_->setFont(FT::tracked(FT::mono(8.5, FT::Weight::semibold), 1.19));
    streaming_->setWordWrap(true);
    setLabelColor(streaming_, FT::amber());
    // The label takes the row's width: a delayed ending's cause wraps within it.
    header->addWidget(streaming_, 1);
    col->addLayout(header);
    lane_ = new ReasoningLane(QString(), *reasoningExpanded_, this);
    connect(lane_, &ReasoningLane::expandedChanged, this, [this](bool open) { *reasoningExpanded_ = open; });
    col->addWidget(lane_);
    auto* body = new QHBoxLayout();
    body->setSpacing(0);
    // The answer grows by small pieces: only the new piece is laid out each time. It is as tall as
    // its wrapped lines (the conversation around it scrolls), and follows its width.
    auto* answer = new AnswerText(this);
    answer->rewrapped = [this] { fitTextHeight(); };
    text_ = answer;
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(FT::monoFont());
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;color:white;border:none;padding:0;}"));
    // fitTextHeight does not count a document margin, so one left here would cut into the last
    // line.
    text_->document()->setDocumentMargin(0);
    fitTextHeight();
    body->addWidget(text_, 1, Qt::AlignTop);
    caret_ = new QWidget(this);
    caret_->setFixedSize(7, 13);
    caret_->setAutoFillBackground(true);
    QPalette pal = caret_->palette();
    pal.setColor(QPalette::Window, FT::amber());
    caret_->setPalette(pal);
    auto* fx = new QGraphicsOpacityEffect(caret_);
    caret_->setGraphicsEffect(fx);
    caretPulse_ = new QPropertyAnimation(fx, "opacity", caret_);
    caretPulse_->setStartValue(1.0);
    caretPulse_->setEndValue(0.0);
    caretPulse_->setDuration(FT::durationMs(FT::fluidSpring));
    // Loops until stopped; setState starts and stops it.
    caretPulse_->setLoopCount(-1);
    caretPulse_->setEasingCurve(QEasingCurve::InOutSine);
    body->addWidget(caret_, 0, Qt::AlignTop);
    col->addLayout(body);
}

// Takes the full answer and reasoning so far, not the latest piece. A delay takes precedence over
// the streaming caption, and keeps the label visible after streaming has ended.
void StreamingPreviewRow::setState(const QString& text, const QString& reasoning, bool isStreaming,
                                   const std::optional<QString>& endingDelay) {
    streaming_->setVisible(isStreaming || endingDelay);
    if (endingDelay) {
        // The core holds an answer back, or its ending, while it cannot write them (a full disk);
        // its notice names which, opening with the words below for an answer held back.
        const bool answerHeld = endingDelay->startsWith(QLatin1String("Failed to save the answer so far"));
        streaming_->setText((answerHeld ? QStringLiteral("ANSWER NOT YET SAVED \u2014 ")
                                        : QStringLiteral("ENDING NOT YET RECORDED \u2014 ")) +
                            *endingDelay + QStringLiteral(" \u00B7 RETRYING"));
        setLabelColor(streaming_, FT::red());
    } else if (streaming_->text() != QLatin1String("STREAMING")) {
        streaming_->setText(QStringLiteral("STREAMING"));
        setLabelColor(streaming_, FT::amber());
    }
    caret_->setVisible(isStreaming);
    // The caret blinks only while an answer streams in.
    if (isStreaming && caretPulse_->state() != QAbstractAnimation::Running) caretPulse_->start();
    if (!isStreaming && caretPulse_->state() == QAbstractAnimation::Running) caretPulse_->stop();
    lane_->setVisible(!reasoning.isEmpty());
    lane_->setText(reasoning);
    if (lane_->isExpanded() != *reasoningExpanded_) lane_->setExpanded(*reasoningExpanded_);
    // Comes after the label, caret and lane updates, so those still change when the answer text
    // does not.
    if (text == shown_) return;
    // With "Hel" shown, "Hello" inserts just "lo"; "Hi" is no extension of it, so the whole text
    // is replaced, as it is for the first piece.
    if (!shown_.isEmpty() && text.size() > shown_.size() && text.startsWith(shown_)) {
        // A cursor of its own appends at the end without typing over what the reader has selected
        // in the field.
        QTextCursor end(text_->document());
        end.movePosition(QTextCursor::End);
        end.insertText(text.mid(shown_.size()));
    } else {
        text_->setPlainText(text);
    }
    shown_ = text;
    fitTextHeight();
}

// Counts lines as wrapped, not paragraphs: paragraphs wrapping to 3 and 2 lines with a blank one
// between give 3 + 1 + 2 = 6. Without the plain text layout it falls back to the paragraph count,
// and the result is at least 1, so an empty answer keeps one line of height.
int StreamingPreviewRow::wrappedLines() const {
    const QTextDocument* doc = text_->document();
    const auto* layout = qobject_cast<const QPlainTextDocumentLayout*>(doc->documentLayout());
    if (!layout) return std::max(1, doc->blockCount());
    // Each paragraph's lines at the text's present width (laid out now when not yet).
    int lines = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        (void)layout->blockBoundingRect(block);
        lines += std::max(1, block.layout()->lineCount());
    }
    return std::max(1, lines);
}

// With a line spacing of 15, 6 wrapped lines give 6 * 15 + 4 = 94 pixels. An unchanged height is
// not set again, which spares the surrounding layout a pass for each piece that stays on the same
// line.
void StreamingPreviewRow::fitTextHeight() {
    const int want = wrappedLines() * QFontMetrics(text_->font()).lineSpacing() + 4;
    if (text_->height() != want) text_->setFixedHeight(want);
}

}  // namespace velkor::ui::ops
