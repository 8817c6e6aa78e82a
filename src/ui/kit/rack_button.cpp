/*
 * Chooses a push button's colours from its style and state and paints the whole button itself.
 * Hover events and setters change the kept state and ask for a repaint; currentColors() then turns
 * that state into the colours paintEvent() uses. Pressing and releasing animate pressScale, which
 * shrinks the drawing about its centre while the widget's geometry and click area stay as they
 * are.
 */
#include "ui/kit/rack_button.hpp"

#include <QEnterEvent>
#include <QPainter>
#include <QPropertyAnimation>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

RackButtonStyle::Colors RackButtonStyle::colors(Style style, bool hover, bool on) {
    const QColor clear(0, 0, 0, 0);
    switch (style) {
        case Style::standard:
            // Tested before hover, so a lit button looks the same with the pointer over it. The
            // other styles ignore `on`.
            if (on) return {FT::amber(), FT::amber14(), FT::amber()};
            if (hover) return {FT::txBright(), FT::bgRaisedH(), FT::lineHover()};
            return {FT::txSec(), FT::bgRaised(), FT::lineCtrl()};
        case Style::primary:
            return {FT::txOnAcc(), hover ? FT::amberHover() : FT::amber(), FT::amber()};
        case Style::cyan:
            return {hover ? FT::cyanHover() : FT::cyan(), FT::cyan10(), FT::cyanL40()};
        case Style::cyanPrimary:
            return {QColor(8, 9, 11), hover ? FT::cyanHover() : FT::cyan(), FT::cyan()};
        case Style::danger:
            return {FT::red(), hover ? FT::bgRaisedH() : FT::bgRaised(), hover ? FT::red() : FT::lineCtrl()};
        case Style::stop:
            return {FT::red(), FT::redBg(), FT::red()};
        case Style::ghost:
            // Clear fill, clear border and zero border width leave the caption as all that is
            // drawn.
            return {hover ? FT::txBright() : FT::txFaint(), clear, clear, 0.0};
    }
    return {};
}

RackButton::RackButton(const QString& title, Style style, bool tiny, bool isOn, QWidget* parent)
    : QPushButton(title, parent), style_(style), tiny_(tiny), on_(isOn) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setFont(tiny_ ? FT::tracked(FT::mono(9, FT::Weight::semibold), 0.9)
                  : FT::tracked(FT::mono(9.5, FT::Weight::semibold), FT::buttonTracking));
    // At 0.96 a button 100 wide is drawn 96 wide, drawn in by 2 on each side.
    connect(this, &QAbstractButton::pressed, this, [this] { animateScale(0.96); });
    connect(this, &QAbstractButton::released, this, [this] { animateScale(1.0); });
}

void RackButton::setStyle(Style style) {
    style_ = style;
    // Style affects colours alone, so the size hint stands and a repaint is enough.
    update();
}

void RackButton::setTiny(bool tiny) {
    tiny_ = tiny;
    setFont(tiny_ ? FT::tracked(FT::mono(9, FT::Weight::semibold), 0.9)
                  : FT::tracked(FT::mono(9.5, FT::Weight::semibold), FT::buttonTracking));
    // Both the font and the padding in sizeHint() depend on tiny_, so the layout has to ask for
    // the size again.
    updateGeometry();
    update();
}

void RackButton::setOn(bool on) {
    if (on_ == on) return;
    on_ = on;
    update();
}

RackButtonStyle::Colors RackButton::currentColors() const {
    // A disabled button has no hover look.
    return RackButtonStyle::colors(style_, hovering_ && isEnabled(), on_);
}

void RackButton::setPressScale(double s) {
    scale_ = s;
    update();
}

void RackButton::animateScale(double target) {
    // No start value is given, so the animation sets out from the present scale: a release halfway
    // through the press grows back from there without a jump. Each animation frees itself when it
    // stops.
    auto* anim = new QPropertyAnimation(this, "pressScale", this);
    anim->setDuration(FT::durationMs(FT::responsiveSpring));
    anim->setEasingCurve(FT::easing(FT::responsiveSpring));
    anim->setEndValue(target);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void RackButton::enterEvent(QEnterEvent* e) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(e);
}

void RackButton::leaveEvent(QEvent* e) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(e);
}

QSize RackButton::sizeHint() const {
    const QFontMetrics fm(font());
    const int padX = tiny_ ? 7 : 9;
    const int padY = tiny_ ? 2 : 4;
    // Measures the upper-case caption, since that is what gets drawn. A caption 40 wide gives 40 +
    // 18 = 58, or 40 + 14 = 54 when tiny.
    return {fm.horizontalAdvance(caption()) + 2 * padX, fm.height() + 2 * padY};
}

void RackButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto c = currentColors();
    const QPointF centre = QRectF(rect()).center();
    // Moving the origin to the centre and back makes the scaling work about the middle; otherwise
    // the button would shrink towards its top left corner.
    p.translate(centre);
    p.scale(scale_, scale_);
    p.translate(-centre);
    // A disabled button is drawn faded, whatever its style, so it never reads as pressable.
    if (!isEnabled()) p.setOpacity(kDisabledOpacity);
    kit::drawFrame(p, rect(), c.fill, c.border, c.borderWidth);
    p.setFont(font());
    p.setPen(c.text);
    p.drawText(rect(), Qt::AlignCenter, caption());
    if (hasFocus()) {
        p.setPen(QPen(FT::amberL45(), 1, Qt::DotLine));
        // Without a brush the focus ring stays an outline and cannot cover the caption drawn
        // before it.
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
}

}  // namespace velkor::ui
