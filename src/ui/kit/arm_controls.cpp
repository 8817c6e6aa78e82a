/*
 * Draws and updates two small controls for time-limited grants, and reads and writes the
 * timestamps they depend on. Each control keeps a stored time, now_, taken from its clock when it
 * is built, shown or ticked; the remaining seconds, the live flag and the texts are worked out
 * from it. Ticks, shows, hides and state changes end in refresh(), which compares the new picture
 * with shown_, updates label and button if they differ, and then decides whether timer and
 * breathing animation run. Handlers that read the clock must do so before refresh(), or it would
 * work from the earlier time.
 */
#include "ui/kit/arm_controls.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRegularExpression>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;
using FT::Weight;

namespace {

// The internet date-time form: fraction required (`withFraction`) or not allowed.
std::optional<QDateTime> readInternetDate(const QString& s, bool withFraction) {
    // Group 7 is the fraction with its dot and 8 its digits; 9 is the whole zone, 10 and 11 the
    // hours and minutes of a numeric offset.
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(\\.(\\d+))?(Z|[+-](\\d{2}):(\\d{2}))$"));
    const auto m = re.match(s);
    if (!m.hasMatch()) return std::nullopt;
    if (m.hasCaptured(7) != withFraction) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks digits, not ranges, so month 13 or hour 25 gets this far and is refused
    // here. Second 60 is refused too, since QTime ends at 59.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    QDateTime dt(date, time, Qt::UTC);
    if (withFraction) {
        // Pads and cuts to three digits, which are then milliseconds: "5" becomes "5000" and then
        // "500", while "123456" becomes "123", cut off and not rounded.
        const QString frac = (m.captured(8) + QStringLiteral("000")).left(3);
        dt = dt.addMSecs(frac.toInt());
    }
    const QString zone = m.captured(9);
    if (zone != QLatin1String("Z")) {
        const int hh = m.captured(10).toInt(), mm = m.captured(11).toInt();
        if (hh > 23 || mm > 59) return std::nullopt;
        // A zone east of UTC is ahead of it, so the offset is subtracted: 10:00:00+02:00 gives
        // 7200 and becomes 08:00:00 UTC, while -02:00 gives -7200 and becomes 12:00:00.
        const int offset = (hh * 3600 + mm * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
        dt = dt.addSecs(-offset);
    }
    return dt;
}

// With 1999 ms left this is 1, with 999 ms left it is 0, so a grant stops counting as live within
// its last second. A past expiry gives 0 or less.
qint64 wholeSecondsUntil(const QDateTime& expiry, const QDateTime& now) {
    return now.msecsTo(expiry) / 1000;  // truncated toward zero
}

// A button without a look of its own: its owner passes a function that draws it, and the class
// adds a size hint and a focus outline. The function runs at each paint, so whatever it captures
// must live as long as the button.
class PlainButton : public QAbstractButton {
public:
    using Paint = std::function<void(QPainter&, const QRect&)>;
    PlainButton(QSize size, Paint paint, QWidget* parent) : QAbstractButton(parent), size_(size), paint_(std::move(paint)) {
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return size_; }
    void setSize(QSize s) {
        size_ = s;
        // Tells the layout that the size hint has changed; without it the row would keep the old
        // width.
        updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_(p, rect());
        if (hasFocus()) {
            // The paint function may leave the painter at a lower opacity, as the disabled ARM
            // button does with 0.35; the outline is drawn at full strength regardless.
            p.setOpacity(1.0);
            p.setPen(QPen(FT::amberL45(), 1, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    QSize size_;
    Paint paint_;
};

// Runs the property from 1 down to 0 and back, so the endless loop joins without a jump. The
// property is found by name and must be declared with Q_PROPERTY and writable. The target owns the
// animation, which is returned stopped for runWhile() to start.
QPropertyAnimation* makeBreathing(QObject* target, const char* property) {
    auto* anim = new QPropertyAnimation(target, property, target);
    anim->setStartValue(1.0);
    anim->setKeyValueAt(0.5, 0.0);
    anim->setEndValue(1.0);
    anim->setDuration(2 * FT::durationMs(FT::fluidSpring));
    anim->setEasingCurve(QEasingCurve::InOutSine);
    anim->setLoopCount(-1);
    return anim;
}

// The breathing phase and the clock move only while they can change what is seen: the phase
// while the control is on screen and live, the clock while a countdown is on screen.
void runWhile(QPropertyAnimation* anim, bool run) {
    // There is no animation before the control's first showEvent(). Pausing instead of stopping
    // keeps the phase, so breathing goes on from where it left off.
    if (!anim) return;
    if (run && anim->state() == QAbstractAnimation::Stopped) anim->start();
    else if (run && anim->state() == QAbstractAnimation::Paused) anim->resume();
    else if (!run && anim->state() == QAbstractAnimation::Running) anim->pause();
}

void runWhile(QTimer& timer, bool run) {
    // Starting an active QTimer begins its interval again, so a running one is left alone.
    if (run && !timer.isActive()) timer.start();
    else if (!run && timer.isActive()) timer.stop();
}

KitClock orSystemClock(KitClock clock) {
    return clock ? std::move(clock) : KitClock([] { return QDateTime::currentDateTimeUtc(); });
}

// The row both grant controls show: the painted button, the countdown label beside it in
// `colour`, and the 1-second timer that runs the control's tick(). Returns the label.
template <typename Control>
QLabel* buildRow(Control* control, QAbstractButton* button, const QColor& colour, QTimer& timer) {
    auto* row = new QHBoxLayout(control);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    auto* countdown = new QLabel(control);
    kit::styleLabel(countdown, FT::mono(9, Weight::semibold), colour);
    row->addWidget(button);
    row->addWidget(countdown);
    // The timer is only set up here; refresh() starts it once a countdown is on screen.
    timer.setInterval(1000);
    QObject::connect(&timer, &QTimer::timeout, control, &Control::tick);
    return countdown;
}

void showCountdown(QLabel* countdown, const QString& text) {
    countdown->setText(text);
    // Hiding the empty label also makes the layout drop the spacing before it.
    countdown->setVisible(!text.isEmpty());
}

}  // namespace

std::optional<QDateTime> parseTimestamp(const QString& s) {
    // The exact forms are tried first, so a readable fraction keeps its milliseconds.
    if (auto t = readInternetDate(s, true)) return t;
    if (auto t = readInternetDate(s, false)) return t;
    const qsizetype dot = s.indexOf(QLatin1Char('.'));
    if (dot < 0) return std::nullopt;
    qsizetype zone = -1;
    // Searching from the dot passes over the hyphens in the date. "2026-12-17T10:00:00.x7Z" finds
    // its zone at the Z and is read as "2026-12-17T10:00:00Z".
    for (qsizetype i = dot + 1; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('Z')) {
            zone = i;
            break;
        }
    }
    if (zone < 0) return std::nullopt;
    return readInternetDate(s.left(dot) + s.mid(zone), false);
}

QString formatInternetDate(const QDateTime& time) {
    // The quoted Z is a plain letter, so the time must be converted to UTC first for it to be
    // true.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString formatCountdown(qint64 n) {
    n = std::max<qint64>(0, n);
    // 3725 gives 1 hour, 125 / 60 = 2 minutes and 3725 % 60 = 5 seconds, "1:02:05"; 75 takes the
    // shorter form, "1:15".
    if (n >= 3600) {
        const qint64 h = n / 3600;
        const qint64 m = (n - 3600 * h) / 60;
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(n % 60, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

// ---- RackArmButton ----

RackArmButton::RackArmButton(bool armed, std::optional<QString> expiresTs, bool disabled,
                             std::function<void()> action, QWidget* parent, KitClock clock)
    : QWidget(parent),
      armed_(armed),
      expiresTs_(std::move(expiresTs)),
      disabled_(disabled),
      action_(std::move(action)),
      clock_(orSystemClock(std::move(clock))) {
    // Must come before isLive() and countdownText() are asked below, since both measure against
    // now_.
    now_ = clock_();
    button_ = new PlainButton(QSize(16, 16), [this](QPainter& p, const QRect& r) {
        const bool live = isLive();
        p.setOpacity(disabled_ ? 0.35 : 1.0);
        const QPointF c = QRectF(r).center();
        if (live) {
            QColor glow = FT::red();
            // As lampOpacity_ goes from 0 to 1, the glow's alpha goes from 0.225 to 0.5 and the
            // lamp's from 0.45 to 1.0, so a live lamp dims without going out.
            glow.setAlphaF(static_cast<float>(0.5 * (0.45 + 0.55 * lampOpacity_)));
            QRadialGradient g(c, 8);
            g.setColorAt(0.5, glow);
            g.setColorAt(1.0, QColor(0, 0, 0, 0));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawEllipse(c, 8, 8);
            QColor lamp = FT::red();
            lamp.setAlphaF(static_cast<float>(0.45 + 0.55 * lampOpacity_));
            p.setBrush(lamp);
            p.drawEllipse(c, 5, 5);
        }
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(live ? FT::red() : FT::red(0.45), 1.5));
        // Radius 7.25 plus half of the 1.5 pen makes 8, so the ring just fills the 16 by 16
        // button.
        p.drawEllipse(c, 7.25, 7.25);
    }, this);
    button_->setToolTip(QStringLiteral("Arm tool execution"));
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (!disabled_ && action_) action_();
    });
    countdown_ = buildRow(this, button_, FT::red(), timer_);
    shown_ = {isLive(), countdownText(), disabled_, armed_};
    showCountdown(countdown_, shown_.countdown);
}

void RackArmButton::setState(bool armed, std::optional<QString> expiresTs, bool disabled) {
    if (armed == armed_ && expiresTs == expiresTs_ && disabled == disabled_) return;
    armed_ = armed;
    expiresTs_ = std::move(expiresTs);
    disabled_ = disabled;
    refresh();
}

// None means there is nothing to count down: not armed, no expiry, or an expiry that cannot be
// read. 0 means less than a second is left or the expiry has passed.
std::optional<qint64> RackArmButton::remainingSeconds() const {
    if (!armed_ || !expiresTs_) return std::nullopt;
    const auto expiry = parseTimestamp(*expiresTs_);
    if (!expiry) return std::nullopt;
    return std::max<qint64>(0, wholeSecondsUntil(*expiry, now_));
}

bool RackArmButton::isLive() const {
    if (!armed_) return false;
    const auto r = remainingSeconds();
    // Armed without a readable expiry counts as live with no end.
    return !r || *r > 0;
}

QString RackArmButton::countdownText() const {
    const auto r = remainingSeconds();
    return armed_ && r && *r > 0 ? formatCountdown(*r) : QString();
}

void RackArmButton::tick() {
    now_ = clock_();
    refresh();
}

void RackArmButton::setLampOpacity(double v) {
    if (v == lampOpacity_) return;
    lampOpacity_ = v;
    // The lamp phase is not used in the picture of a control that is not live, so no repaint is
    // needed then.
    if (shown_.live) button_->update();
}

void RackArmButton::showEvent(QShowEvent*) {
    if (!breath_) breath_ = makeBreathing(this, "lampOpacity");
    // The timer stands still while the control is hidden, so now_ is old by this point and is read
    // again before refresh().
    now_ = clock_();
    refresh();
}

// isVisible() is already false here, so refresh() pauses the animation and stops the timer.
void RackArmButton::hideEvent(QHideEvent*) { refresh(); }

void RackArmButton::refresh() {
    button_->setEnabled(!disabled_);
    const Shown next{isLive(), countdownText(), disabled_, armed_};
    if (!(next == shown_)) {
        shown_ = next;
        showCountdown(countdown_, next.countdown);
        button_->update();
    }
    // Kept outside the comparison, because visibility can change while shown_ stays the same. When
    // the countdown runs out its text becomes empty, and the timer is stopped here from within its
    // own tick.
    runWhile(breath_, isVisible() && next.live);
    runWhile(timer_, isVisible() && !next.countdown.isEmpty());
}

// ---- RackAutoPill ----

RackAutoPill::RackAutoPill(std::optional<GrantModel> autonomy, std::function<void()> action, QWidget* parent,
                           KitClock clock)
    : QWidget(parent),
      autonomy_(std::move(autonomy)),
      action_(std::move(action)),
      clock_(orSystemClock(std::move(clock))) {
    now_ = clock_();
    button_ = new PlainButton(QSize(40, 14), [this](QPainter& p, const QRect& r) {
        const bool live = isLive();
        // The whole live pill breathes between 0.75 and 1.0 opacity; otherwise it is steady and
        // drawn in weaker amber.
        p.setOpacity(live ? 0.75 + 0.25 * pillOpacity_ : 1.0);
        const QColor fg = live ? FT::amber() : FT::amber(0.45);
        kit::drawFrame(p, r, live ? FT::amber08() : QColor(0, 0, 0, 0), fg);
        p.setPen(fg);
        p.setFont(FT::tracked(FT::mono(8.5, Weight::semibold), 0.85));
        p.drawText(r, Qt::AlignCenter, pillText());
    }, this);
    button_->setToolTip(QStringLiteral("Autonomy"));
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
    countdown_ = buildRow(this, button_, FT::amber(), timer_);
    shown_ = {isLive(), pillText(), countdownText()};
    const QFontMetrics fm(FT::tracked(FT::mono(8.5, Weight::semibold), 0.85));
    // Replaces the 40 by 14 given above with the measured text plus a margin. The font must match
    // the one in the paint function, or the text would not fit its pill. The cast holds because
    // button_ is created as a PlainButton above.
    static_cast<PlainButton*>(button_)->setSize(QSize(fm.horizontalAdvance(shown_.text) + 12, fm.height() + 2));
    showCountdown(countdown_, shown_.countdown);
}

void RackAutoPill::setAutonomy(std::optional<GrantModel> autonomy) {
    if (autonomy == autonomy_) return;
    autonomy_ = std::move(autonomy);
    refresh();
}

// Looks at time alone: a grant with its charges used up can still have seconds left, which is why
// countdownText() asks isLive() as well.
std::optional<qint64> RackAutoPill::remainingSeconds() const {
    if (!autonomy_) return std::nullopt;
    const auto expiry = parseTimestamp(QString::fromStdString(autonomy_->expiresTs));
    if (!expiry) return std::nullopt;
    return std::max<qint64>(0, wholeSecondsUntil(*expiry, now_));
}

bool RackAutoPill::isLive() const {
    if (!autonomy_) return false;
    // Used-up charges end the grant whatever its expiry says: 5 of 5 is not live. Without
    // chargeMax there is no charge limit.
    if (autonomy_->chargeMax && autonomy_->chargeUsed >= *autonomy_->chargeMax) return false;
    const auto expiry = parseTimestamp(QString::fromStdString(autonomy_->expiresTs));
    if (!expiry) return true;
    return wholeSecondsUntil(*expiry, now_) >= 1;
}

QString RackAutoPill::pillText() const {
    // isLive() is false without a grant, so asking it first is what makes reading autonomy_ valid
    // here. A used-up grant falls back to plain "AUTO".
    if (isLive() && autonomy_->chargeMax)
        return QStringLiteral("AUTO %1/%2").arg(autonomy_->chargeUsed).arg(*autonomy_->chargeMax);
    return QStringLiteral("AUTO");
}

QString RackAutoPill::countdownText() const {
    const auto r = remainingSeconds();
    return isLive() && r ? formatCountdown(*r) : QString();
}

void RackAutoPill::tick() {
    now_ = clock_();
    refresh();
}

void RackAutoPill::setPillOpacity(double v) {
    if (v == pillOpacity_) return;
    pillOpacity_ = v;
    if (shown_.live) button_->update();
}

void RackAutoPill::showEvent(QShowEvent*) {
    if (!breath_) breath_ = makeBreathing(this, "pillOpacity");
    now_ = clock_();
    refresh();
}

void RackAutoPill::hideEvent(QHideEvent*) { refresh(); }

void RackAutoPill::refresh() {
    const Shown next{isLive(), pillText(), countdownText()};
    // Must run before shown_ is overwritten below, since the old text is what tells whether the
    // pill needs a new width.
    if (next.text != shown_.text) {
        const QFontMetrics fm(FT::tracked(FT::mono(8.5, Weight::semibold), 0.85));
        static_cast<PlainButton*>(button_)->setSize(QSize(fm.horizontalAdvance(next.text) + 12, fm.height() + 2));
    }
    if (!(next == shown_)) {
        shown_ = next;
        showCountdown(countdown_, next.countdown);
        button_->update();
    }
    runWhile(breath_, isVisible() && next.live);
    runWhile(timer_, isVisible() && !next.countdown.isEmpty());
}

}  // namespace velkor::ui
