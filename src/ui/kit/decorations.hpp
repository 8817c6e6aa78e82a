// Drawing pieces that come with the theme: the framed panel, the primary "forge" button, the
// hammer-strike divider and the pulsing amber ember glow.
#pragma once

#include <QGraphicsDropShadowEffect>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <optional>

class QPropertyAnimation;

namespace velkor::ui {

// Content in standard padding over bgPanel, framed by a lineSoft outline of radius 2.
class ForgePanel : public QWidget {
    Q_OBJECT
public:
    explicit ForgePanel(QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The primary button: amber text on bgRaised (amber at 0.3 while pressed), lineCtrl outline,
// shrinking to 96 % while pressed. Its font is mono 13 semibold unless the caller gives one.
// A trailing symbol ("→") is drawn after the title in `symbolFont`.
class ForgeButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(double pressScale READ pressScale WRITE setPressScale)
    Q_PROPERTY(double pressMix READ pressMix WRITE setPressMix)
public:
    explicit ForgeButton(const QString& title, QWidget* parent = nullptr, std::optional<QFont> font = std::nullopt,
                         QString trailingSymbol = {}, std::optional<QFont> symbolFont = std::nullopt);
    double pressScale() const { return scale_; }
    void setPressScale(double s);
    double pressMix() const { return mix_; }  // 0: released look, 1: pressed look
    void setPressMix(double m);
    QColor currentFill() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void animateTo(double target);
    QString symbol_;
    QFont symbolFont_;
    double scale_ = 1.0;
    double mix_ = 0.0;
    QPropertyAnimation* scaleAnim_;
    QPropertyAnimation* mixAnim_;
};

// Two gradient rules with an amber dot between them, 10 points of padding above and below.
class HammerStrikeDivider : public QWidget {
    Q_OBJECT
public:
    explicit HammerStrikeDivider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {120, 25}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// The amber glow that marks something live. Attached to a widget, it draws a blurred amber shadow
// (opacity pulse x 0.35) while active; a glow active when its widget is first shown pulses between
// 0.8 and 1.2 for as long as the widget lives. `scale()` is the matching 1 + pulse x 0.015 for
// widgets that paint themselves.
class EmberGlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(double pulse READ pulse WRITE setPulse)
public:
    EmberGlow(QWidget* target, bool isActive);
    void setActive(bool active);
    bool isActive() const { return active_; }
    double pulse() const { return pulse_; }
    void setPulse(double p);
    bool isPulsing() const { return anim_ != nullptr; }
    double shadowOpacity() const { return active_ ? pulse_ * 0.35 : 0.0; }
    double scale() const { return active_ ? 1.0 + pulse_ * 0.015 : 1.0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();
    QPointer<QWidget> target_;
    QPointer<QGraphicsDropShadowEffect> effect_;
    bool active_;
    bool shown_ = false;
    double pulse_ = 0.8;
    QPropertyAnimation* anim_ = nullptr;
};

// Applies an ember glow to `target` (owned by it).
EmberGlow* emberGlow(QWidget* target, bool isActive);

}  // namespace velkor::ui
