/*
 * Lays out and paints the kit's small widgets with fonts and colours taken from ForgeTheme.
 * Setters keep the new value and then ask for a repaint, a new layout or a changed child, while
 * the paint handlers work from that kept state. PanelHeader is put together from a RackChip and a
 * HintButton, and the hint button in turn opens a HintPopover that deletes itself when closed.
 * RackLED is the one widget that moves by itself: its show and hide events start and pause an
 * animation that writes the lamp's opacity.
 */
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/kit/paint.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;
using FT::Weight;

// ---- RackPanel ----

RackPanel::RackPanel(double padding, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    // Margins are whole numbers, so the fraction of the padding is dropped: 7.5 becomes 7.
    const int pad = static_cast<int>(padding);
    layout->setContentsMargins(pad, pad, pad, pad);
    layout->setSpacing(0);
    if (content) setContent(content);
}

// Replaces the panel's content; null leaves it empty. The old widget is deleted once control is
// back in the event loop, so a call made from one of its own signals does not destroy it under its
// feet.
void RackPanel::setContent(QWidget* content) {
    if (content_) {
        layout()->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void RackPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    kit::drawFrame(p, rect(), FT::bgPanel(), FT::lineSoft());
}

// ---- RackLabel ----

RackLabel::RackLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    kit::styleLabel(this, FT::tracked(FT::mono(8.5, Weight::semibold), 1.02), FT::txFaint());
    setCaption(text);
}

void RackLabel::setCaption(const QString& text) { setText(text.toUpper()); }

// ---- RackChip ----

RackChip::RackChip(const QString& text, Tone tone, QWidget* leading, QWidget* parent)
    : QWidget(parent), text_(text.toUpper()), tone_(tone), leading_(leading) {
    // Set as the widget's own font because sizeHint(), shownText() and paintEvent() all measure or
    // draw with font(); they must agree or the text would be cut at its natural width.
    setFont(FT::tracked(FT::chipFont(), FT::chipTracking));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (leading_) {
        leading_->setParent(this);
        kit::setTextColor(leading_, FT::color(tone_));
    }
    setAccessibleName(text_);
}

void RackChip::resizeEvent(QResizeEvent*) {
    // Whether the text is cut depends on the width, so the tooltip is settled again on each
    // resize.
    refreshTip();
    if (!leading_) return;
    const QSize l = leading_->sizeHint();
    // No layout is involved: the leading widget is placed by hand, 5 from the left, at its own
    // size hint and centred vertically. textLeft() relies on the same 5.
    leading_->setGeometry(5, (height() - l.height()) / 2, l.width(), l.height());
}

void RackChip::setText(const QString& text) {
    // Compared in upper case, so going from "ready" to "Ready" counts as no change.
    const QString upper = text.toUpper();
    if (upper == text_) return;
    text_ = upper;
    setAccessibleName(text_);
    refreshTip();
    updateGeometry();
    update();
}

// Where the text begins: 5 without a leading widget; after one that is 7 wide, 5 + 7 + 4 = 16.
int RackChip::textLeft() const { return leading_ ? 5 + leading_->sizeHint().width() + 4 : 5; }

QString RackChip::shownText() const {
    return QFontMetrics(font()).elidedText(text_, Qt::ElideRight, std::max(0, width() - textLeft() - 4));
}

void RackChip::refreshTip() {
    const QString tip = shownText() == text_ ? QString() : text_;
    // Touches the tooltip just while it is still the one the chip set. Both start empty, so the
    // first cut text gets its tooltip, but a different one given by a caller is left in place.
    if (toolTip() == autoTip_ && tip != autoTip_) {
        autoTip_ = tip;
        setToolTip(tip);
    }
}

void RackChip::setTone(Tone tone) {
    if (tone == tone_) return;
    tone_ = tone;
    if (leading_) kit::setTextColor(leading_, FT::color(tone_));
    update();
}

QSize RackChip::sizeHint() const {
    const QFontMetrics fm(font());
    // The 10 covers 5 before the text, the 4 that shownText() keeps free after it and 1 to spare,
    // so at this width nothing is elided. A leading widget adds its width and a gap of 4, matching
    // textLeft().
    int w = fm.horizontalAdvance(text_) + 10;
    int h = fm.height() + 2;
    if (leading_) {
        const QSize l = leading_->sizeHint();
        w += l.width() + 4;
        h = std::max(h, l.height() + 2);
    }
    return {w, h};
}

void RackChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    kit::drawFrame(p, rect(), FT::wash(tone_), FT::border(tone_));
    const int x = textLeft();
    p.setFont(font());
    p.setPen(FT::color(tone_));
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

// ---- RackLED ----

RackLED::RackLED(Tone tone, bool pulse, QWidget* parent) : QWidget(parent), tone_(tone), pulse_(pulse) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The 7-point lamp with 3 points on each side for the glow.
    setFixedSize(13, 13);
}

void RackLED::setTone(Tone tone) {
    if (tone == tone_) return;
    tone_ = tone;
    update();
}

void RackLED::setPulse(bool pulse) {
    // A lamp that gains `pulse` keeps steady until it is shown anew; one that loses it is drawn
    // at full opacity at once (lampOpacity ignores the phase without `pulse`).
    if (pulse == pulse_) return;
    pulse_ = pulse;
    // Does nothing until a show event has made the animation. A lamp that has breathed before and
    // is visible takes up its held phase at once.
    runBreath(isVisible());
    update();
}

// Written by the animation on each step. Without `pulse` the value is still kept, but no repaint
// is needed, as the lamp is then drawn at full opacity.
void RackLED::setLampOpacity(double v) {
    if (v == opacity_) return;
    opacity_ = v;
    if (pulse_) update();
}

void RackLED::showEvent(QShowEvent*) {
    // breathing_ is never reset, so the animation is built once, at the first show with `pulse`
    // set, and later shows reuse it.
    if (pulse_ && !breathing_) {
        breathing_ = true;
        anim_ = new QPropertyAnimation(this, "lampOpacity", this);
        anim_->setStartValue(1.0);
        // Dimmest halfway through a cycle. Start and end are both 1.0, so the endless loop has no
        // jump where it begins again.
        anim_->setKeyValueAt(0.5, 0.25);
        anim_->setEndValue(1.0);
        anim_->setDuration(2 * FT::durationMs(FT::fluidSpring));
        anim_->setEasingCurve(QEasingCurve::InOutSine);
        anim_->setLoopCount(-1);
    }
    runBreath(true);
}

void RackLED::hideEvent(QHideEvent*) { runBreath(false); }

// The breathing phase moves only while it can be seen: a hidden lamp, or one that has lost its
// pulse, holds the phase where it is and costs nothing.
void RackLED::runBreath(bool shown) {
    // Still null for a lamp that has not yet been shown with `pulse` set.
    if (!anim_) return;
    const bool run = shown && pulse_;
    // A paused animation must be resumed, not started: start() would throw away the held phase and
    // begin again at full opacity.
    if (run && anim_->state() == QAbstractAnimation::Stopped) anim_->start();
    else if (run && anim_->state() == QAbstractAnimation::Paused) anim_->resume();
    else if (!run && anim_->state() == QAbstractAnimation::Running) anim_->pause();
}

void RackLED::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(lampOpacity());
    const QRectF lamp(3, 3, 7, 7);
    const QColor g = FT::glow(tone_);
    // The alpha of the theme's glow decides just whether there is a glow; its strength comes from
    // the 0.55 set below.
    if (g.alpha() > 0) {
        QRadialGradient grad(lamp.center(), 6.5);
        QColor inner = g;
        inner.setAlphaF(0.55f);
        QColor outer = g;
        outer.setAlphaF(0.0f);
        // Full strength reaches to 0.45 of the 6.5 radius, about 2.9 from the centre. That is
        // under the lamp, whose half-width is 3.5, so what shows outside is already fading, down
        // to nothing at the widget's edge.
        grad.setColorAt(0.45, inner);
        grad.setColorAt(1.0, outer);
        p.fillRect(rect(), grad);
    }
    p.fillRect(lamp, FT::ledFill(tone_));
}

// ---- dot grid ----

void paintDotGrid(QPainter& p, const QWidget& widget, QPixmap& cache) {
    if (widget.width() <= 0 || widget.height() <= 0) return;
    const double dpr = widget.devicePixelRatioF();
    // Compared in device pixels, so the picture is redrawn after a resize and also after a move to
    // a screen with another scale. On other paints the kept pixmap is simply copied.
    if (cache.size() != widget.size() * dpr) {
        cache = QPixmap(widget.size() * dpr);
        // Must come before the painter is opened: it lets the loop below work in the widget's own
        // coordinates while the dots come out at full device resolution.
        cache.setDevicePixelRatio(dpr);
        cache.fill(FT::bgPage());
        QPainter c(&cache);
        c.setRenderHint(QPainter::Antialiasing);
        c.setPen(Qt::NoPen);
        c.setBrush(FT::bgDot());
        // Each dot is centred on its grid point, so those on the left and top edges are half cut
        // off. A width of 60 gives three columns, at 0, 26 and 52.
        for (int x = 0; x < widget.width(); x += 26)
            for (int y = 0; y < widget.height(); y += 26) c.drawEllipse(QRectF(x - 0.5, y - 0.5, 1, 1));
    }
    p.drawPixmap(0, 0, cache);
}

// ---- HatchOverlay ----

HatchOverlay::HatchOverlay(const QColor& color, double spacing, QWidget* parent)
    : QWidget(parent), color_(color), spacing_(spacing) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HatchOverlay::paintEvent(QPaintEvent*) {
    // A spacing of zero or less would keep the loop below from ever reaching the right edge.
    if (width() <= 0 || height() <= 0 || spacing_ <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const double h = height();
    // Each stripe climbs from (x, h) to (x + h, 0). Starting at -h is what fills the upper left
    // corner. With height 20, width 30 and spacing 10, x runs over -20, -10, 0, 10 and 20.
    for (double x = -h; x < width(); x += spacing_) {
        path.moveTo(x, h);
        path.lineTo(x + h, 0);
    }
    p.strokePath(path, QPen(color_, 1.0));
}

// ---- HintPopover / HintButton ----

HintPopover::HintPopover(const Hint& hint, QWidget* parent) : QFrame(parent, Qt::Popup) {
    // The popover owns its own end: closing it deletes it, and the QPointer in HintButton then
    // turns null by itself.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);
    auto* title = new QLabel(hint.title, this);
    kit::styleLabel(title, FT::tracked(FT::mono(10, Weight::semibold), 1.2), FT::amber());
    title->setObjectName(QStringLiteral("hintTitle"));
    auto* text = new QLabel(hint.text, this);
    kit::styleLabel(text, FT::mono(11), FT::txPri());
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("hintText"));
    layout->addWidget(title);
    layout->addWidget(text);
    // As tall as the wrapped text needs at this width (a plain adjustSize guesses the wrapping
    // at another width and cuts lines off).
    setFixedHeight(layout->totalHeightForWidth(width()));
}

void HintPopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgPanel());
    p.setPen(FT::line());
    // An outline one pixel wide extends one past the rectangle at the right and bottom, so it is
    // drawn one smaller to stay inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void HintPopover::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    // Sent on hiding, so a click outside the popup reports it just as a call to close() does.
    emit closed();
}

HintButton::HintButton(const QString& key, bool hintsEnabled, QWidget* parent)
    : QAbstractButton(parent), key_(key), hintsEnabled_(hintsEnabled) {
    setFixedSize(14, 14);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The key never changes after this, so the tooltip is looked up once; the popover's text is
    // looked up anew at each opening.
    if (auto hint = Hints::lookup(key_)) setToolTip(hint->title);
    connect(this, &QAbstractButton::clicked, this, &HintButton::togglePopover);
    refresh();
}

bool HintButton::isActive() const { return hintsEnabled_ && Hints::lookup(key_).has_value(); }

void HintButton::setHintsEnabled(bool enabled) {
    hintsEnabled_ = enabled;
    refresh();
}

void HintButton::refresh() {
    setVisible(isActive());
    // Turning hints off also takes down a popover that is still open, which would otherwise
    // outlast its hidden button.
    if (!isActive() && popover_) popover_->close();
}

void HintButton::togglePopover() {
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    auto hint = Hints::lookup(key_);
    if (!hint) return;
    popover_ = new HintPopover(*hint, this);
    // Centred under the button with a gap of 4. With a 14-wide button and a 280-wide popover the
    // left edge lies 7 - 140 = -133 from the button's own.
    QPoint pos = mapToGlobal(QPoint(width() / 2 - popover_->width() / 2, height() + 4));
    if (const QScreen* s = screen()) {
        const QRect avail = s->availableGeometry();
        // Shifts the popover sideways to stay on the screen. The inner max keeps the upper bound
        // from falling below the lower one on a screen narrower than the popover, which std::clamp
        // does not allow.
        pos.setX(std::clamp(pos.x(), avail.left(), std::max(avail.left(), avail.right() - popover_->width())));
    }
    popover_->move(pos);
    popover_->show();
}

void HintButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!isEnabled()) p.setOpacity(RackButton::kDisabledOpacity);
    kit::drawFrame(p, rect(), Qt::transparent, FT::lineCtrl());
    p.setFont(FT::mono(9, Weight::semibold));
    p.setPen(FT::txFaint());
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("?"));
    if (hasFocus()) {
        p.setPen(QPen(FT::amberL45(), 1));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// ---- PanelHeader ----

PanelHeader::PanelHeader(std::optional<QString> chipNumber, const QString& title, std::optional<QString> hintKey,
                         bool hintsEnabled, QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(28);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 1);
    row->setSpacing(8);
    if (chipNumber) row->addWidget(new RackChip(*chipNumber, Tone::idle, nullptr, this));
    title_ = new QLabel(title.toUpper(), this);
    kit::styleLabel(title_, FT::tracked(FT::mono(9.5, Weight::semibold), FT::labelTracking), FT::txDim());
    row->addWidget(title_);
    if (hintKey) {
        hint_ = new HintButton(*hintKey, hintsEnabled, this);
        row->addWidget(hint_);
    }
    row->addStretch(1);
    // Adding it to the layout makes the header its parent, so it is deleted with the header. The
    // stretch before it pushes it to the right end.
    if (trailing) row->addWidget(trailing);
}

void PanelHeader::setHintsEnabled(bool enabled) {
    // A header built without a hint key has no button to tell.
    if (hint_) hint_->setHintsEnabled(enabled);
}

void PanelHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgChrome());
    kit::drawHairline(p, rect(), FT::lineSoft());
}

// ---- SectionHead ----

SectionHead::SectionHead(const QString& title, std::optional<QString> note, std::optional<int> count,
                         QWidget* parent)
    : QWidget(parent), countValue_(count) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 5);
    row->setSpacing(8);
    auto* t = new QLabel(title.toUpper(), this);
    kit::styleLabel(t, FT::tracked(FT::cond(13), 1.82), FT::txBright());
    // The title, note and count have different font sizes; aligning on the baseline makes them
    // read as one line.
    row->addWidget(t, 0, Qt::AlignBaseline);
    if (note) {
        auto* n = new QLabel(*note, this);
        kit::styleLabel(n, FT::mono(10), FT::txFaint());
        row->addWidget(n, 0, Qt::AlignBaseline);
    }
    row->addStretch(1);
    // Made even when there is no count, so that setCount() can bring one in later without
    // rebuilding the row.
    count_ = new QLabel(this);
    kit::styleLabel(count_, FT::mono(9), FT::txGhost());
    row->addWidget(count_, 0, Qt::AlignBaseline);
    showCount();
}

void SectionHead::setCount(std::optional<int> count) {
    if (count == countValue_) return;
    countValue_ = count;
    showCount();
}

void SectionHead::showCount() {
    // No count hides the label, whereas a count of zero is a value and shows as "0".
    count_->setVisible(countValue_.has_value());
    count_->setText(countValue_ ? QString::number(*countValue_) : QString());
}

void SectionHead::paintEvent(QPaintEvent*) {
    QPainter p(this);
    kit::drawHairline(p, rect(), FT::lineSoft());
}

}  // namespace velkor::ui
