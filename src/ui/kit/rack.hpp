// The rack widget kit's static building blocks: framed panel, pane header, section heading,
// caption, tone chip, status lamp, dot-grid backdrop, hatch overlay and the "?" hint button.
// Each is configured by its constructor and setters; none reads the model.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "ui/kit/hints.hpp"
#include "ui/kit/theme.hpp"

class QHBoxLayout;
class QPropertyAnimation;

namespace velkor::ui {

// A framed panel (bgPanel fill, lineSoft outline, radius 2) around `content`, inset by `padding`.
class RackPanel : public QWidget {
    Q_OBJECT
public:
    explicit RackPanel(double padding, QWidget* content = nullptr, QWidget* parent = nullptr);
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* content_ = nullptr;
};

// A one-line caption: upper case, mono 8.5 semibold, tracking 1.02, txFaint.
class RackLabel : public QLabel {
    Q_OBJECT
public:
    explicit RackLabel(const QString& text, QWidget* parent = nullptr);
    void setCaption(const QString& text);
};

// A small chip: text upper case in the chip font, in the tone's colour over its wash and border.
class RackChip : public QWidget {
    Q_OBJECT
public:
    RackChip(const QString& text, Tone tone, QWidget* leading = nullptr, QWidget* parent = nullptr);
    void setText(const QString& text);
    void setTone(Tone tone);
    QString text() const { return text_; }       // upper case
    Tone tone() const { return tone_; }
    // The text as drawn at the chip's present width: cut with an ellipsis where the chip is
    // narrower than its text (the whole text is then its tooltip).
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int textLeft() const;
    void refreshTip();
    QString text_;
    Tone tone_;
    QWidget* leading_;
    QString autoTip_;  // the tooltip the chip set itself
};

// A 7x7 indicator lamp with a 3-point glow in the tone's colour; breathes when `pulse` is set.
// Setters that change nothing repaint nothing.
class RackLED : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double lampOpacity READ lampOpacity WRITE setLampOpacity)
public:
    RackLED(Tone tone, bool pulse, QWidget* parent = nullptr);
    void setTone(Tone tone);
    void setPulse(bool pulse);
    Tone tone() const { return tone_; }
    bool pulse() const { return pulse_; }
    bool breathing() const { return breathing_; }
    // The opacity the lamp is drawn with now.
    double lampOpacity() const { return pulse_ ? opacity_ : 1.0; }
    void setLampOpacity(double v);
    QSize sizeHint() const override { return {13, 13}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void runBreath(bool shown);
    Tone tone_;
    bool pulse_;
    bool breathing_ = false;
    double opacity_ = 1.0;
    QPropertyAnimation* anim_ = nullptr;
};

// Fills `widget` with bgPage and a 1-point bgDot dot on every point of a 26-point grid; `cache`
// keeps the picture between paints.
void paintDotGrid(QPainter& p, const QWidget& widget, QPixmap& cache);

// Parallel 45-degree stripes, 1 point wide, `spacing` points apart; takes no clicks.
class HatchOverlay : public QWidget {
    Q_OBJECT
public:
    HatchOverlay(const QColor& color, double spacing, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    double spacing_;
};

// The popover of a hint button: title (amber) over text (txPri), 280 points wide.
class HintPopover : public QFrame {
    Q_OBJECT
public:
    HintPopover(const Hint& hint, QWidget* parent = nullptr);
signals:
    void closed();

protected:
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;
};

// The "?" button that opens a hint's popover. Hidden (no space) while hints are off or the key
// has no entry in the catalogue.
class HintButton : public QAbstractButton {
    Q_OBJECT
public:
    HintButton(const QString& key, bool hintsEnabled, QWidget* parent = nullptr);
    void setHintsEnabled(bool enabled);
    bool isShowingPopover() const { return popover_ != nullptr && popover_->isVisible(); }
    HintPopover* popover() const { return popover_; }
    // Whether the button draws anything at all.
    bool isActive() const;
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void togglePopover();
    void refresh();
    QString key_;
    bool hintsEnabled_;
    QPointer<HintPopover> popover_;
};

// A pane's header row, 28 points high: optional chip number, title, optional hint button, a
// flexible space and the caller's trailing widget.
class PanelHeader : public QWidget {
    Q_OBJECT
public:
    PanelHeader(std::optional<QString> chipNumber, const QString& title, std::optional<QString> hintKey,
                bool hintsEnabled, QWidget* trailing = nullptr, QWidget* parent = nullptr);
    void setHintsEnabled(bool enabled);
    HintButton* hintButton() const { return hint_; }
    QLabel* titleLabel() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* title_;
    HintButton* hint_ = nullptr;
};

// A column heading: title (cond 13, upper case), optional note, optional count at the right end,
// over a lineSoft hairline.
class SectionHead : public QWidget {
    Q_OBJECT
public:
    SectionHead(const QString& title, std::optional<QString> note = std::nullopt,
                std::optional<int> count = std::nullopt, QWidget* parent = nullptr);
    // The same count again changes nothing.
    void setCount(std::optional<int> count);
    QLabel* countLabel() const { return count_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void showCount();
    QLabel* count_;
    std::optional<int> countValue_;
};

}  // namespace velkor::ui
