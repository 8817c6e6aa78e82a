/*
 * Paints the kit's decorative pieces: a framed panel, a push button that shrinks and changes
 * colour when pressed, a divider with a dot between two fading rules, and a glow attached to
 * another widget. Button and glow are driven by property animations: each step calls a setter,
 * which stores the value and asks for a repaint. Sizes worked out for layout and positions used in
 * painting share the same constants, so they have to be changed together.
 */
#include "ui/kit/decorations.hpp"
#include "ui/kit/rack_button.hpp"

#include <QEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

// ---- ForgePanel ----

ForgePanel::ForgePanel(QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 12, 12, 12);
    // The layout makes the panel the content's parent, so the panel then owns it. Without content
    // the panel is an empty frame.
    if (content) l->addWidget(content);
}

void ForgePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    kit::drawFrame(p, rect(), FT::bgPanel(), FT::lineSoft());
}

// ---- ForgeButton ----

ForgeButton::ForgeButton(const QString& title, QWidget* parent, std::optional<QFont> font, QString trailingSymbol,
                         std::optional<QFont> symbolFont)
    : QPushButton(title, parent), symbol_(std::move(trailingSymbol)) {
    setFont(font ? *font : FT::mono(13, FT::Weight::semibold));
    // Falls back to the button's own font, so it has to come after setFont() above.
    symbolFont_ = symbolFont ? *symbolFont : this->font();
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    scaleAnim_ = new QPropertyAnimation(this, "pressScale", this);
    mixAnim_ = new QPropertyAnimation(this, "pressMix", this);
    for (auto* a : {scaleAnim_, mixAnim_}) {
        a->setDuration(FT::durationMs(FT::responsiveSpring));
        a->setEasingCurve(FT::easing(FT::responsiveSpring));
    }
    connect(this, &QAbstractButton::pressed, this, [this] { animateTo(1.0); });
    connect(this, &QAbstractButton::released, this, [this] { animateTo(0.0); });
}

// Takes 1 for pressed and 0 for released; pressed ends at scale 0.96 and mix 1. No start value is
// set, so each animation starts from the property's present value, and a release halfway through a
// press turns back from there. Stopping first matters, because that value is picked up when a
// stopped animation starts.
void ForgeButton::animateTo(double pressed) {
    scaleAnim_->stop();
    scaleAnim_->setEndValue(1.0 - 0.04 * pressed);
    scaleAnim_->start();
    mixAnim_->stop();
    mixAnim_->setEndValue(pressed);
    mixAnim_->start();
}

void ForgeButton::setPressScale(double s) {
    scale_ = s;
    update();
}

void ForgeButton::setPressMix(double m) {
    mix_ = m;
    update();
}

QColor ForgeButton::currentFill() const {
    // bgRaised released, amber at 0.3 pressed; in between while the spring runs.
    const QColor a = FT::bgRaised();
    const QColor b = FT::amber(0.3);
    // Alpha is mixed along with the colour channels: at mix_ 0.25 each has gone a quarter of the
    // way from released to pressed.
    auto lerp = [&](float x, float y) { return x + (y - x) * static_cast<float>(mix_); };
    QColor out;
    out.setRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                lerp(a.alphaF(), b.alphaF()));
    return out;
}

QSize ForgeButton::sizeHint() const {
    const QFontMetrics fm(font());
    // 32 leaves 16 on each side and 8 is the gap before the symbol. With text 60 and symbol 10
    // wide the hint is 110; paintEvent() then starts at (110 - 60 - 18) / 2 = 16 and the symbol
    // ends at 94, 16 from the right edge.
    int w = fm.horizontalAdvance(text()) + 32;
    if (!symbol_.isEmpty()) w += 8 + QFontMetrics(symbolFont_).horizontalAdvance(symbol_);
    return {w, fm.height() + 16};
}

void ForgeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A disabled button shows as such, as a rack button does.
    if (!isEnabled()) p.setOpacity(RackButton::kDisabledOpacity);
    const QPointF c = QRectF(rect()).center();
    // Moving the centre to the origin and back makes the button shrink around its middle instead
    // of towards its top left corner. Frame, text and focus outline all scale together.
    p.translate(c);
    p.scale(scale_, scale_);
    p.translate(-c);
    kit::drawFrame(p, rect(), currentFill(), FT::lineCtrl());
    p.setPen(FT::amber());
    const QFontMetrics fm(font());
    const int textW = fm.horizontalAdvance(text());
    const int symW = symbol_.isEmpty() ? 0 : 8 + QFontMetrics(symbolFont_).horizontalAdvance(symbol_);
    const int x = (width() - textW - symW) / 2;
    p.setFont(font());
    p.drawText(QRect(x, 0, textW, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (!symbol_.isEmpty()) {
        p.setFont(symbolFont_);
        p.drawText(QRect(x + textW + 8, 0, symW, height()), Qt::AlignVCenter | Qt::AlignLeft, symbol_);
    }
    if (hasFocus()) {
        p.setPen(QPen(FT::amberL45(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5));
    }
}

// ---- HammerStrikeDivider ----

HammerStrikeDivider::HammerStrikeDivider(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The odd height puts the middle at 12.5, so the 1-pixel rules cover exactly the row from 12
    // to 13.
    setFixedHeight(25);
}

void HammerStrikeDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double spacing = 8, dot = 5;
    // At width 221 each rule is (221 - 5 - 16) / 2 = 100 long, the dot spans 108 to 113 and the
    // right rule runs from 121 to 221. Below width 21 the rules shrink to nothing instead of going
    // negative.
    const double ruleW = std::max(0.0, (width() - dot - 2 * spacing) / 2.0);
    const double y = height() / 2.0;
    QLinearGradient left(0, 0, ruleW, 0);
    left.setColorAt(0, QColor(0, 0, 0, 0));
    left.setColorAt(1, FT::amber(0.5));
    p.fillRect(QRectF(0, y - 0.5, ruleW, 1), left);
    const double rx = ruleW + spacing + dot + spacing;
    QLinearGradient right(rx, 0, rx + ruleW, 0);
    right.setColorAt(0, FT::amber(0.5));
    right.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(rx, y - 0.5, ruleW, 1), right);
    p.setPen(QPen(FT::bgPage(), 1));
    p.setBrush(FT::amber());
    p.drawEllipse(QRectF(ruleW + spacing, y - dot / 2, dot, dot));
}

// ---- EmberGlow ----

EmberGlow::EmberGlow(QWidget* target, bool isActive) : QObject(target), target_(target), active_(isActive) {
    effect_ = new QGraphicsDropShadowEffect(target);
    effect_->setBlurRadius(12);
    effect_->setOffset(0, 0);
    // The target takes ownership of the effect and holds one at a time, so an effect it already
    // had is deleted.
    target->setGraphicsEffect(effect_);
    target->installEventFilter(this);
    apply();
}

void EmberGlow::setActive(bool active) {
    active_ = active;
    apply();
}

void EmberGlow::setPulse(double p) {
    pulse_ = p;
    apply();
}

void EmberGlow::apply() {
    if (!effect_) return;
    effect_->setColor(FT::amber(shadowOpacity()));
    if (target_) target_->update();
}

bool EmberGlow::eventFilter(QObject* watched, QEvent* event) {
    // shown_ limits this to the first Show, so hiding and showing the target again does not create
    // a second animation.
    if (watched == target_ && event->type() == QEvent::Show && !shown_) {
        shown_ = true;
        if (active_) {
            anim_ = new QPropertyAnimation(this, "pulse", this);
            // Swings from 0.8 up to 1.2 and back; start and end are equal, so the endless loop has
            // no jump.
            anim_->setStartValue(0.8);
            anim_->setKeyValueAt(0.5, 1.2);
            anim_->setEndValue(0.8);
            anim_->setDuration(2 * FT::durationMs(FT::snappySpring));
            anim_->setEasingCurve(QEasingCurve::InOutSine);
            anim_->setLoopCount(-1);
            anim_->start();
        }
    }
    return QObject::eventFilter(watched, event);
}

// The target is the parent of the returned object and deletes it, so callers must not keep the
// pointer beyond the target's life.
EmberGlow* emberGlow(QWidget* target, bool isActive) { return new EmberGlow(target, isActive); }

}  // namespace velkor::ui
