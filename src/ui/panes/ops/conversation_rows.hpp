// The console's live conversation row: the answer streaming in, with its collapsible reasoning box.
// (Finished rows are painted by ConversationRowsView.)
#pragma once

#include "ui/model/records.hpp"

#include <QFrame>
#include <QPointer>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace velkor::ui {
class RackChip;
}

namespace velkor::ui::ops {

class WrappingText;

class ReasoningLane : public QFrame {
    Q_OBJECT
public:
    ReasoningLane(const QString& text, bool expanded, QWidget* parent = nullptr);
    void setText(const QString& text);
    void setExpanded(bool expanded);
    bool isExpanded() const { return expanded_; }
    QPushButton* toggle() const { return toggle_; }
    WrappingText* body() const { return body_; }

signals:
    void expandedChanged(bool expanded);

private:
    bool expanded_;
    QPushButton* toggle_;
    WrappingText* body_;
};

class StreamingPreviewRow : public QFrame {
    Q_OBJECT
public:
    StreamingPreviewRow(bool* reasoningExpanded, QWidget* parent = nullptr);
    // `endingDelay`: why the answer's ending is not yet recorded (the core retries), shown in place
    // of STREAMING.
    void setState(const QString& text, const QString& reasoning, bool isStreaming,
                  const std::optional<QString>& endingDelay = std::nullopt);
    // The answer text as shown.
    QString text() const { return shown_; }
    QPlainTextEdit* textView() const { return text_; }
    QLabel* streamingLabel() const { return streaming_; }
    QWidget* caret() const { return caret_; }
    ReasoningLane* reasoningLane() const { return lane_; }

    // The answer's lines as wrapped at the text's width (one at least): its height.
    int wrappedLines() const;

private:
    void fitTextHeight();

    bool* reasoningExpanded_;
    QLabel* streaming_;
    ReasoningLane* lane_;
    QPlainTextEdit* text_;
    QString shown_;
    QWidget* caret_;
    QPropertyAnimation* caretPulse_;
};

}  // namespace velkor::ui::ops
