// The rows of the console's conversation: one finished turn, the answer streaming in, and the
// collapsible reasoning box both embed.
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

class ConversationTurnRow : public QFrame {
    Q_OBJECT
public:
    ConversationTurnRow(const ConversationTurn& turn, std::optional<WireEntryPayload> matched,
                        QWidget* parent = nullptr);
    // Shows a newer value of the same turn, keeping the row's disclosures.
    void update(const ConversationTurn& turn, std::optional<WireEntryPayload> matched);
    const ConversationTurn& turn() const { return turn_; }
    bool isMetaExpanded() const { return metaExpanded_; }
    void setMetaExpanded(bool open);
    QPushButton* metaButton() const { return metaButton_; }
    ReasoningLane* reasoningLane() const { return lane_; }
    RackChip* roleChip() const { return roleChip_; }
    QLabel* summaryLabel() const { return summary_; }
    QLabel* timeLabel() const { return time_; }
    QWidget* metaBlock() const { return meta_; }
    WrappingText* contentText() const { return content_; }

private:
    void rebuild();
    ConversationTurn turn_;
    std::optional<WireEntryPayload> matched_;
    bool metaExpanded_ = false;
    bool reasoningExpanded_ = true;
    QVBoxLayout* column_;
    RackChip* roleChip_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* metaButton_ = nullptr;
    WrappingText* content_ = nullptr;
    ReasoningLane* lane_ = nullptr;
    QWidget* meta_ = nullptr;
};

class StreamingPreviewRow : public QFrame {
    Q_OBJECT
public:
    StreamingPreviewRow(bool* reasoningExpanded, QWidget* parent = nullptr);
    void setState(const QString& text, const QString& reasoning, bool isStreaming);
    // The answer text as shown.
    QString text() const { return shown_; }
    QPlainTextEdit* textView() const { return text_; }
    QLabel* streamingLabel() const { return streaming_; }
    QWidget* caret() const { return caret_; }
    ReasoningLane* reasoningLane() const { return lane_; }

private:
    bool* reasoningExpanded_;
    QLabel* streaming_;
    ReasoningLane* lane_;
    QPlainTextEdit* text_;
    QString shown_;
    QWidget* caret_;
    QPropertyAnimation* caretPulse_;
};

}  // namespace velkor::ui::ops
