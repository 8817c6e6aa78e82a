/*
 * Shows the last event number, the autosave state and the newest exchange in one row of labels.
 * StatusText turns values into text and colours and keeps nothing, while StatusBar holds the
 * autosave time and the exchange and redraws both through refresh(). A timer renews now_ every
 * second and refreshes too, so the autosave mark loses its green without any new input.
 */
#include "ui/kit/status_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

QString StatusText::sequence(std::int64_t lastEventSeq) {
    return QStringLiteral("seq ") + QString::number(static_cast<qlonglong>(lastEventSeq));
}

QString StatusText::autosave(const std::optional<QDateTime>& at) {
    return at ? QStringLiteral("AUTOSAVED") : QStringLiteral("—");
}

bool StatusText::autosaveRecent(const std::optional<QDateTime>& at, const QDateTime& now) {
    if (!at) return false;
    // 1999 ms counts as recent, 2000 does not. A time later than `now` gives a negative difference
    // and is recent as well; this is normal, because an autosave can arrive after the last tick
    // set now_.
    return at->msecsTo(now) < 2000;
}

QString StatusText::exchange(const std::optional<WireEntryPayload>& e) {
    if (!e) return QStringLiteral("no exchanges yet");
    QString s = QString::fromStdString(e->method) + QStringLiteral(" → ") + QString::fromStdString(e->status) +
                QStringLiteral(" · ") + QString::number(static_cast<qlonglong>(e->ms)) + QStringLiteral("ms");
    // One known side is enough to show the tokens, with the other given as 0: POST, completed, 840
    // ms and 1200 in alone give "POST → completed · 840ms · 1200→0 tok".
    if (e->usageIn || e->usageOut)
        s += QStringLiteral(" · ") + QString::number(static_cast<qlonglong>(e->usageIn.value_or(0))) +
             QStringLiteral("→") + QString::number(static_cast<qlonglong>(e->usageOut.value_or(0))) +
             QStringLiteral(" tok");
    if (e->vendorId) s += QStringLiteral(" · ") + QString::fromStdString(*e->vendorId);
    return s;
}

QColor StatusText::exchangeColor(const std::optional<WireEntryPayload>& e) {
    if (!e) return FT::txGhost();
    if (e->status == "completed") return FT::txSec();
    if (e->status == "error") return FT::red();
    // Any status other than the two above, matched exactly, gets the faint colour.
    return FT::txFaint();
}

StatusBar::StatusBar(QWidget* parent, Clock clock)
    : QWidget(parent), clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {
    // An empty clock has been replaced by the system's UTC time, so the call is valid. It must
    // come before refresh(), which compares against now_.
    now_ = clock_();
    setFixedHeight(24);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 1, 12, 0);
    row->setSpacing(10);
    const QFont font = FT::mono(9.5);
    auto* mark = new QLabel(QStringLiteral("◆ VELKOR-CORE"), this);
    kit::styleLabel(mark, font, FT::amber());
    seq_ = new QLabel(this);
    kit::styleLabel(seq_, font, FT::txFaint());
    autosave_ = new QLabel(this);
    autosave_->setFont(font);
    exchange_ = new kit::ElidedLabel(this);
    exchange_->setFont(font);
    exchange_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    exchange_->setMaximumWidth(420);
    // The label's own width is ignored, so a long exchange cannot widen the bar; it takes its
    // share of the row, up to 420.
    exchange_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(mark);
    row->addWidget(seq_);
    row->addWidget(autosave_);
    row->addStretch(1);
    row->addWidget(exchange_, 1);
    autosaveFade_.setDuration(ForgeTheme::durationMs(ForgeTheme::fluidSpring));
    autosaveFade_.setEasingCurve(ForgeTheme::easing(ForgeTheme::fluidSpring));
    connect(&autosaveFade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { kit::setTextColor(autosave_, v.value<QColor>()); });
    setLastEventSeq(0);
    refresh();
    timer_.setInterval(1000);
    // The mark turns off at the first tick 2 seconds or more after the autosave, so with even
    // ticks it stays green for 2 to 3 seconds.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &StatusBar::tick);
    timer_.start();
}

void StatusBar::tick() {
    now_ = clock_();
    refresh();
}

// Depends on neither the clock nor the other values, so it writes its label directly.
void StatusBar::setLastEventSeq(std::int64_t seq) { seq_->setText(StatusText::sequence(seq)); }

void StatusBar::setLastAutosaveAt(std::optional<QDateTime> at) {
    autosaveAt_ = std::move(at);
    refresh();
}

void StatusBar::setNewestExchange(std::optional<WireEntryPayload> entry) {
    newest_ = std::move(entry);
    refresh();
}

QColor StatusBar::autosaveColor() const {
    return StatusText::autosaveRecent(autosaveAt_, now_) ? FT::green() : FT::txGhost();
}

void StatusBar::refresh() {
    autosave_->setText(StatusText::autosave(autosaveAt_));
    // A change between recent and not recent fades with the fluid spring.
    const bool recent = StatusText::autosaveRecent(autosaveAt_, now_);
    // On the first call there is no earlier state to fade from, and a hidden bar has nobody to
    // show a fade to, so the colour is set at once.
    if (!recentShown_ || !isVisible()) {
        kit::setTextColor(autosave_, autosaveColor());
    } else if (*recentShown_ != recent) {
        // Starts from the colour on the label now, so a change in the middle of a fade turns round
        // smoothly. When the state is unchanged, a running fade is left to finish.
        autosaveFade_.stop();
        autosaveFade_.setStartValue(autosave_->palette().color(QPalette::WindowText));
        autosaveFade_.setEndValue(autosaveColor());
        autosaveFade_.start();
    }
    recentShown_ = recent;
    kit::setTextColor(exchange_, StatusText::exchangeColor(newest_));
    const QString full = StatusText::exchange(newest_);
    // The tooltip carries the whole line, as the label may have to cut it; the text for no
    // exchange gets none.
    exchange_->setToolTip(newest_ ? full : QString());
    exchange_->setText(full);
}

void StatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgChrome());
    kit::drawHairline(p, rect(), FT::line(), true);
}

}  // namespace velkor::ui
