// Small helpers the operations panes draw with: the rack button, mono labels, dark scroll bars
// and the label-and-value meta line.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/records.hpp"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

namespace velkor::ui::ops {

enum class ButtonStyle { standard, primary, cyan, cyanPrimary, danger, stop, ghost };
// Applies the rack look to a push button: upper-case title, tiny or normal size, lit or not.
void styleRackButton(QPushButton* button, ButtonStyle style, bool tiny, bool isOn);
QPushButton* makeRackButton(const QString& title, ButtonStyle style, bool tiny, bool isOn, QWidget* parent = nullptr);
// A label in the theme's mono face.
QLabel* monoLabel(const QString& text, double size, ForgeTheme::Weight weight, const QColor& color,
                  QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

// Thin dark scroll bars and transparent scroll areas for a pane's style sheet.
QString darkScrollBarStyle();

// Gives a pane its own background (and text colour when given), dark scroll bars and its column
// layout without margins or gaps, which it returns.
QVBoxLayout* setUpPane(QWidget* pane, const QColor& background, std::optional<QColor> text = std::nullopt);

// The row of controls at the trailing end of a panel header, laid out left to right.
struct TrailingRow {
    QWidget* widget;
    QHBoxLayout* layout;
};
TrailingRow makeTrailingRow(QWidget* parent, int spacing);

// One label-and-value line: label in a fixed-width frame, value elided in the middle to the width
// the line has (the whole value in its tooltip).
QWidget* metaLineWidget(const QString& label, const QString& value, int labelWidth, QWidget* parent = nullptr);

// Read-only plain text that wraps at word boundaries and, where one word is wider than the line,
// anywhere inside it: a URL or a hash never widens what holds it. Selectable like a label.
class WrappingText : public QTextEdit {
    Q_OBJECT
public:
    WrappingText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString text_;
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
};

}  // namespace velkor::ui::ops
