/*
 * Paints a level meter and a budget fader, and turns pointer and key input on the fader into
 * commits. The meter keeps a level and a time-stamped peak; the peak's age is worked out from the
 * clock whenever a segment's colour is asked for. The fader works in detent indices: a drag sets a
 * temporary index, release or an arrow key hands the detent's value to the callback, and the shown
 * position otherwise comes from the confirmed value. A commit does not alter that value, so the
 * cap stays at a new detent only once setConfirmed() brings it back.
 */
#include "ui/kit/meter_fader.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <limits>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

// ---- RackMeter ----

double RackMeter::clampLevel(double level) {
    // Tested first because std::clamp would hand a NaN straight back, and lround has no defined
    // result for it.
    if (std::isnan(level)) return 1.0;
    return std::clamp(level, 0.0, 1.0);
}

// The starting level is stored without recording a peak, so no peak is held until setLevel() first
// changes the level. Passing a clock lets the caller control how the hold ages.
RackMeter::RackMeter(double level, QWidget* parent, Clock clock)
    : QWidget(parent),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      level_(clampLevel(level)) {
    setMinimumHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RackMeter::setLevel(double level) {
    const double l = clampLevel(level);
    // An unchanged level returns before the clock is read, so repeating the same level does not
    // renew the hold.
    if (l == level_) return;
    level_ = l;
    const auto now = clock_();
    // A lower level replaces the peak only after the hold has run out. With 0.9 set at 0 s, 0.5 at
    // 0.5 s leaves the peak at 0.9, while 0.4 at 1.3 s makes it 0.4.
    const bool stale = !peakSet_ || std::chrono::duration<double>(now - peakAt_).count() > 1.2;
    if (l >= peak_ || stale) {
        peak_ = l;
        peakAt_ = now;
        peakSet_ = true;
    }
    update();
}

int RackMeter::litSegments() const { return static_cast<int>(std::lround(level_ * 12.0)); }

std::optional<int> RackMeter::peakIndex() const {
    if (!peakSet_) return std::nullopt;
    const double age = std::chrono::duration<double>(clock_() - peakAt_).count();
    if (age >= 1.2) return std::nullopt;
    if (!(peak_ > 0.01)) return std::nullopt;
    // Turns a count of segments into the index of the last one: a peak of 0.9 gives 10.8, rounded
    // to 11, so index 10. A peak of 0.02 rounds to 0 segments, and max() keeps its mark on index 0
    // instead of -1.
    return std::max(0, static_cast<int>(std::lround(peak_ * 12.0)) - 1);
}

QColor RackMeter::segmentColor(int i) const {
    // Lit segments win over the peak mark, so the mark shows only once the level has dropped below
    // it. The amber argument rises from 0.45 at index 0 to 1.0 at index 9; indices 10 and 11 are
    // red.
    if (i < litSegments()) return i < 10 ? FT::amber(i / 9.0 * 0.55 + 0.45) : FT::red();
    if (auto p = peakIndex(); p && *p == i) return i < 10 ? FT::amberL45() : FT::redL33();
    return FT::bgRaised();
}

void RackMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double gap = 2.0;
    // Twelve segments have eleven gaps between them: a width of 120 leaves 98, about 8.17 for each
    // segment.
    const double w = (width() - gap * 11) / 12.0;
    const double y = (height() - 8) / 2.0;
    for (int i = 0; i < 12; ++i) p.fillRect(QRectF(i * (w + gap), y, w, 8), segmentColor(i));
}

// ---- RackFader ----

const std::array<RackFader::Value, 11>& RackFader::detents() {
    // Ordered from unlimited at the top of the track down to zero at index 10. The search, the
    // arrow keys and the drag all rely on this order and on index 0 being the only entry without a
    // value.
    static const std::array<Value, 11> d{std::nullopt, 1'000'000, 500'000, 200'000, 100'000, 50'000,
                                         20'000,       10'000,    5'000,   1'000,   0};
    return d;
}

int RackFader::nearestDetentIndex(Value value) {
    if (!value) return 0;
    // Starts at 1 because index 0 has no number to compare. For 75,000 both 100,000 and 50,000 are
    // 25,000 away, and the result is index 4, the 100,000 detent.
    int best = 1;
    // Distances in unsigned 64-bit so no value can overflow them.
    std::uint64_t bestDistance = std::numeric_limits<std::uint64_t>::max();
    const auto& d = detents();
    for (int i = 1; i < static_cast<int>(d.size()); ++i) {
        const std::int64_t a = *d[static_cast<std::size_t>(i)];
        const std::int64_t b = *value;
        const std::uint64_t dist = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                          : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
        if (dist < bestDistance) {  // a tie keeps the earlier (larger) detent
            bestDistance = dist;
            best = i;
        }
    }
    return best;
}

QString RackFader::detentLabel(Value value) {
    if (!value) return QStringLiteral("∞");
    const std::int64_t d = *value;
    // The division drops any remainder, which loses nothing for the detents: 500,000 gives "500k".
    if (d >= 1'000'000) return QString::number(d / 1'000'000) + QLatin1Char('M');
    if (d >= 1'000) return QString::number(d / 1'000) + QLatin1Char('k');
    return QString::number(d);
}

RackFader::RackFader(Value confirmed, std::function<void(Value)> onCommit, QWidget* parent)
    : QWidget(parent), confirmed_(confirmed), onCommit_(std::move(onCommit)) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setMinimumWidth(34);
    setCursor(Qt::SizeVerCursor);
    setToolTip(QStringLiteral("Daily token budget"));
    capAnim_ = new QVariantAnimation(this);
    capAnim_->setDuration(FT::durationMs(FT::snappySpring));
    capAnim_->setEasingCurve(FT::easing(FT::snappySpring));
    connect(capAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        capY_ = v.toDouble();
        update();
    });
}

void RackFader::setConfirmed(Value confirmed) {
    confirmed_ = confirmed;
    update();
}

// A drag takes precedence, so a value confirmed while the user is dragging does not move the cap
// under the pointer.
int RackFader::shownIndex() const { return dragIndex_ ? *dragIndex_ : nearestDetentIndex(confirmed_); }

int RackFader::labelHeight() const { return QFontMetrics(FT::mono(8.5, FT::Weight::semibold)).height(); }

QRect RackFader::trackRect() const {
    const int h = std::max(0, height() - labelHeight() - 4);
    return QRect((width() - 34) / 2, 0, 34, h);
}

void RackFader::dragTo(double y) {
    // The cap is 14 high, so its top edge can travel the track height less 14. With a track of
    // 124, y = 55 gives 55 / 110 = 0.5 and index 5. Below one unit of travel y is used undivided,
    // which avoids dividing by zero or a negative number.
    const double T = trackRect().height() - 14.0;
    double f = T >= 1.0 ? y / T : y;
    f = std::clamp(f, 0.0, 1.0);
    dragIndex_ = static_cast<int>(std::lround(f * 10.0));
    update();
}

void RackFader::commit(int index) {
    if (onCommit_) onCommit_(detents()[static_cast<std::size_t>(index)]);
}

void RackFader::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    if (!trackRect().contains(e->position().toPoint())) return;
    setFocus(Qt::MouseFocusReason);
    dragTo(e->position().y() - trackRect().top());
}

void RackFader::mouseMoveEvent(QMouseEvent* e) {
    // Only a press inside the track sets the drag index, so a move that began elsewhere is
    // ignored.
    if (!(e->buttons() & Qt::LeftButton) || !dragIndex_) return;
    dragTo(e->position().y() - trackRect().top());
}

void RackFader::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const auto index = dragIndex_;
    // Cleared before the commit so that a callback which calls setConfirmed() at once already
    // finds the drag over.
    dragIndex_.reset();
    if (index) commit(*index);
    update();
}

void RackFader::keyPressEvent(QKeyEvent* e) {
    const int idx = shownIndex();
    // Up moves towards unlimited. At either end the key goes to the base class, as other keys do.
    if (e->key() == Qt::Key_Up && idx > 0) commit(idx - 1);
    else if (e->key() == Qt::Key_Down && idx < 10) commit(idx + 1);
    else QWidget::keyPressEvent(e);
}

void RackFader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect track = trackRect();
    const double H = track.height();
    // The half unit puts the ticks on whole coordinates: in a widget 34 wide, cx is 16.5 and a
    // tick starts at 12.
    const double cx = track.center().x() + 0.5;
    // slot
    p.setPen(Qt::NoPen);
    p.setBrush(FT::bgInset());
    p.drawRoundedRect(QRectF(cx - 1.5, track.top(), 3, H), 1.5, 1.5);
    // ticks
    const double top = track.top() + 6, bottom = track.top() + H - 6 - 1;
    for (int i = 0; i <= 10; ++i) {
        const double y = top + (bottom - top) * i / 10.0;
        p.fillRect(QRectF(cx - 4.5, std::round(y), 9, 1), FT::lineCtrl());
    }
    // cap
    const int idx = shownIndex();
    const double target = track.top() + (H - 14) * idx / 10.0;
    // The first paint and a drag place the cap directly, with no animation, so it keeps up with
    // the pointer.
    if (capY_ < 0 || dragIndex_) {
        capAnim_->stop();
        capY_ = target;
        capTargetIndex_ = idx;
    } else if (idx != capTargetIndex_) {
        capTargetIndex_ = idx;
        capAnim_->stop();
        // Starts from where the cap is drawn now, so a change of target in mid-flight does not
        // make it jump.
        capAnim_->setStartValue(capY_);
        capAnim_->setEndValue(target);
        capAnim_->start();
    } else if (capAnim_->state() != QAbstractAnimation::Running) {
        // At rest the position is recomputed on each paint, which keeps the cap on its detent
        // after a resize.
        capY_ = target;
    }
    const bool dragging = dragIndex_.has_value();
    const QRectF cap(cx - 13, capY_, 26, 14);
    kit::drawFrame(p, cap, dragging ? FT::bgRaisedH() : FT::bgRaised(), dragging ? FT::amber() : FT::lineCtrl());
    p.fillRect(QRectF(cap.left() + 1, cap.center().y() - 1, cap.width() - 2, 2), FT::amber());
    if (hasFocus()) {
        p.setPen(QPen(FT::amberL45(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(cap.adjusted(-2, -2, 2, 2));
    }
    // label
    p.setFont(FT::mono(8.5, FT::Weight::semibold));
    p.setPen(idx == 10 ? FT::red() : FT::txDim());
    p.drawText(QRect(0, track.bottom() + 4, width(), labelHeight()), Qt::AlignHCenter | Qt::AlignTop,
               detentLabel(detents()[static_cast<std::size_t>(idx)]));
}

}  // namespace velkor::ui
