// The kit's push button: an upper-case monospaced caption on a flat fill inside a thin rounded
// outline, in one of seven styles, regular or tiny, optionally lit, with hover and press looks.
#pragma once

#include <QColor>
#include <QPushButton>

namespace velkor::ui {

namespace RackButtonStyle {
enum class Style { standard, primary, cyan, cyanPrimary, danger, stop, ghost };

struct Colors {
    QColor text;
    QColor fill;
    QColor border;
    double borderWidth = 1.0;
    bool operator==(const Colors&) const = default;
};

// The colours of a style; `isOn` changes `standard` only, pressing changes no colour.
Colors colors(Style style, bool hovering, bool isOn);
}  // namespace RackButtonStyle

class RackButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(double pressScale READ pressScale WRITE setPressScale)
public:
    using Style = RackButtonStyle::Style;
    // The opacity a disabled button is drawn at (the arm button's disabled look).
    static constexpr double kDisabledOpacity = 0.35;
    RackButton(const QString& title, Style style = Style::standard, bool tiny = false, bool isOn = false,
               QWidget* parent = nullptr);

    void setStyle(Style style);
    void setTiny(bool tiny);
    void setOn(bool on);
    Style rackStyle() const { return style_; }
    bool tiny() const { return tiny_; }
    bool isOn() const { return on_; }
    bool hovering() const { return hovering_; }
    // The colours the button is drawn with now.
    RackButtonStyle::Colors currentColors() const;
    // The caption as drawn (upper case).
    QString caption() const { return text().toUpper(); }

    double pressScale() const { return scale_; }
    void setPressScale(double s);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void animateScale(double target);
    Style style_;
    bool tiny_;
    bool on_;
    bool hovering_ = false;
    double scale_ = 1.0;
};

}  // namespace velkor::ui
