/*
 * Shows the mixer as a scrolling row of vendor strips beside a column of track rows, both matched
 * to the core's models by row number. Inserts, removals and moves edit the two lists in place,
 * resets and layout changes rebuild them, and changed data redraws the rows concerned. A strip
 * reads its record from the model at each redraw, while a track row keeps a copy and compares new
 * data with it. Clicks send requests to the core, and the widgets change once the model reports
 * back. What changes with time alone, the age of the health probe and the end of a rejection
 * flash, is driven by a single-shot timer that catchUp() sets again each time.
 */
#include "ui/panes/ops/mixer_view.hpp"

#include "ui/kit/paint.hpp"

#include "ui/kit/arm_controls.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/ops/ops_actions.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// ---- vendor strip ---------------------------------------------------------------------------

VendorStrip::VendorStrip(VelkorCore* core, int row, QWidget* parent)
    : QWidget(parent), core_(core), index_(core->mixerModel()->index(row)) {
    // This reference and the row number serve only the construction. Later reads go through index_
    // and the vendor() method, because the strip's row can change when others are inserted,
    // removed or moved.
    const MixerVendorModel& vendor = core->mixerModel()->vendor(row);
    auto* content = new QWidget();
    content->setFixedWidth(110);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    auto* identity = new QVBoxLayout();
    identity->setSpacing(3);
    name_ = new RackChip(qs(vendor.displayName), Tone::amber, nullptr, content);
    sandbox_ = new RackChip(QStringLiteral("SANDBOX"), Tone::ghost, nullptr, content);
    identity->addWidget(name_, 0, Qt::AlignHCenter);
    identity->addWidget(sandbox_, 0, Qt::AlignHCenter);
    col->addLayout(identity);

    auto* level = new QHBoxLayout();
    level->setSpacing(6);
    levelLamp_ = new RackLED(Tone::idle, false, content);
    meter_ = new RackMeter(0.0, content);
    meter_->setFixedWidth(70);
    level->addStretch(1);
    level->addWidget(levelLamp_);
    level->addWidget(meter_);
    level->addStretch(1);
    col->addLayout(level);

    // The callback reads the record when it runs; this-> is needed because the local vendor hides
    // the method of that name. A cap of 50000 is sent as set(50000) and an empty value as clear().
    // The nullopt before it says nothing about mute, just as the mute button below passes nullopt
    // for the cap.
    fader_ = new RackFader(vendor.budget.maxTokensDay, [this](RackFader::Value cap) {
        if (!core_) return;
        core_->mixerSet(qs(this->vendor().vendorId), std::nullopt, cap ? CapUpdate::set(*cap) : CapUpdate::clear());
    }, content);
    fader_->setFixedHeight(150);
    col->addWidget(fader_, 0, Qt::AlignHCenter);

    mute_ = makeRackButton(QStringLiteral("MUTE"), ButtonStyle::danger, true, false, content);
    col->addWidget(mute_, 0, Qt::AlignHCenter);
    // Sends the opposite of the recorded mute state and leaves the button's look alone;
    // showRecord() changes that when the record does.
    connect(mute_, &QPushButton::clicked, this, [this] {
        if (core_) core_->mixerSet(qs(this->vendor().vendorId), !this->vendor().budget.muted, std::nullopt);
    });

    usage_ = monoLabel(QString(), 9, FT::Weight::medium, FT::txSec(), content);
    usage_->setAlignment(Qt::AlignCenter);
    col->addWidget(usage_, 0, Qt::AlignHCenter);

    auto* rejRow = new QHBoxLayout();
    rejRow->setSpacing(5);
    rejLamp_ = new RackLED(Tone::idle, false, content);
    rej_ = monoLabel(QString(), 8.5, FT::Weight::semibold, FT::txGhost(), content);
    rejRow->addStretch(1);
    rejRow->addWidget(rejLamp_);
    rejRow->addWidget(rej_);
    rejRow->addStretch(1);
    col->addLayout(rejRow);

    auto* healthRow = new QHBoxLayout();
    healthRow->setSpacing(5);
    healthLamp_ = new RackLED(Tone::idle, false, content);
    health_ = monoLabel(QString(), 8.5, FT::Weight::semibold, FT::txGhost(), content);
    healthRow->addStretch(1);
    healthRow->addWidget(healthLamp_);
    healthRow->addWidget(health_);
    healthRow->addStretch(1);
    col->addLayout(healthRow);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new RackPanel(10, content, this));
    // The rejection lamp is not set here because it needs the pane's clock; stripsInserted() does
    // it right after construction.
    showRecord();
    showLevel();
    showHealth();
}

// Needs a live core and a valid index, which the show functions test before they call it. The
// result refers to the model's own record, so use it at once and do not keep it.
const MixerVendorModel& VendorStrip::vendor() const { return core_->mixerModel()->vendor(index_.row()); }

// Draws what comes from the vendor's record. The meter, the health line and the rejection lamp
// have functions of their own, so that a change in one of them need not redraw the rest; the
// rejection count is part of the record and is drawn here.
void VendorStrip::showRecord() {
    if (!core_ || !index_.isValid()) return;
    const MixerVendorModel& vendor = this->vendor();
    name_->setText(qs(vendor.displayName));
    name_->setTone(vendor.budget.muted ? Tone::idle : Tone::amber);
    sandbox_->setVisible(vendor.vendorId == "fake");
    // A change of usage alone must not disturb the fader, so it hears of a cap only when that
    // differs from the one it has confirmed.
    if (fader_->confirmed() != vendor.budget.maxTokensDay) fader_->setConfirmed(vendor.budget.maxTokensDay);
    // The button carries the last state shown as a dynamic property. Before the first call the
    // property is invalid and reads as false, which would pass for "not muted, nothing to do"; the
    // isValid() test makes the first call set the button in either state.
    if (mute_->property("shownOn").toBool() != vendor.budget.muted || !mute_->property("shownOn").isValid()) {
        mute_->setProperty("shownOn", vendor.budget.muted);
        if (auto* rb = qobject_cast<RackButton*>(mute_)) rb->setOn(vendor.budget.muted);
    }
    usage_->setText(usageLine(vendor));
    rej_->setText(QString::number(vendor.today.rejections) + QStringLiteral(" REJ"));
    setLabelColor(rej_, vendor.today.rejections > 0 ? FT::red() : FT::txGhost());
}

void VendorStrip::showLevel() {
    if (!core_ || !index_.isValid()) return;
    const MixerModel* model = core_->mixerModel();
    const bool live = model->levelLive(index_.row());
    levelLamp_->setTone(live ? Tone::green : Tone::idle);
    levelLamp_->setPulse(live);
    // The level is shown whether or not it is live, so the meter can still be falling after the
    // lamp has gone idle.
    meter_->setLevel(model->level(index_.row()));
}

// The pane passes the time in, so that all strips are judged against the same moment.
void VendorStrip::showRejection(const QDateTime& now) {
    if (!core_ || !index_.isValid()) return;
    const QDateTime at = core_->mixerModel()->rejectedAt(index_.row());
    // An invalid time means there is no rejection to show. The lamp is red while the age is below
    // kRejectionFlashMs and idle from exactly that age on.
    rejLamp_->setTone(at.isValid() && at.msecsTo(now) < kRejectionFlashMs ? Tone::red : Tone::idle);
}

void VendorStrip::showHealth() {
    if (!core_ || !index_.isValid()) return;
    const auto look = healthLook(core_->mixerModel()->health(index_.row()));
    healthLamp_->setTone(look.tone);
    health_->setText(look.label);
    setLabelColor(health_, look.tone == Tone::idle ? FT::txGhost() : FT::color(look.tone));
}

// ---- track row ------------------------------------------------------------------------------

TrackRow::TrackRow(VelkorCore* core, const TrackModel& track, bool showAutoArm, int autoMaxRuns, QWidget* parent)
    : QWidget(parent), core_(core), track_(track), autoMaxRuns_(std::clamp(autoMaxRuns, 1, 99)) {
    // Three lines, so that both grant controls with their countdowns fit the tracks column: the
    // name and the charge counter, the vendor, then the AUTO and ARM controls. Name and vendor
    // give way with an ellipsis.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 5, 8, 5);
    column->setSpacing(3);
    auto elided = [this](double size, FT::Weight weight, const QColor& color) {
        auto* l = new kit::ElidedLabel(this);
        l->setFont(FT::mono(size, weight));
        setLabelColor(l, color);
        // Ignored drops the label's size hint from the layout, so a long name is cut with an
        // ellipsis instead of widening the fixed tracks column.
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        return l;
    };
    auto* top = new QHBoxLayout();
    top->setSpacing(6);
    name_ = elided(9.5, FT::Weight::semibold, FT::txSec());
    name_->setMinimumWidth(20);
    top->addWidget(name_, 1);
    charge_ = monoLabel(QString(), 8.5, FT::Weight::semibold, FT::txDim(), this);
    top->addWidget(charge_);
    column->addLayout(top);
    vendor_ = elided(8, FT::Weight::regular, FT::txFaint());
    column->addWidget(vendor_);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(6);
    bottom->addStretch(1);
    auto_ = new RackAutoPill(track.autonomy, [this] { clickAuto(); }, this);
    bottom->addWidget(auto_);
    // Starts without an expiry; apply() below passes the one from the grant, if there is one.
    arm_ = new RackArmButton(track.armed, std::nullopt, false, [this] { clickArm(); }, this);
    bottom->addWidget(arm_);
    column->addLayout(bottom);
    apply();
    if (showAutoArm) openPopover();
}

// The pane calls this for each row in a changed range, so an equal track returns early without
// touching the widgets.
void TrackRow::setTrack(const TrackModel& track) {
    if (track == track_) return;
    track_ = track;
    apply();
}

void TrackRow::apply() {
    const TrackModel& track = track_;
    name_->setText(qs(track.name).toUpper());
    setLabelColor(name_, track.armed ? FT::txBright() : FT::txSec());
    vendor_->setText(qs(track.vendorId));
    const auto counter = chargeCounter(track);
    charge_->setVisible(counter.has_value());
    charge_->setText(counter.value_or(QString()));
    auto_->setAutonomy(track.autonomy);
    // The expiry goes along only when the track has a grant; without one the button gets nullopt
    // and so no time to count down to.
    arm_->setState(track.armed, track.grant ? std::optional<QString>(qs(track.grant->expiresTs)) : std::nullopt, false);
    // The row's own background and border depend on the armed state and are painted in
    // paintEvent(), which changes to the child labels do not bring about for the whole row.
    update();
}

// The direction comes from the row's copy of the track. That copy is not changed here: the row
// looks different only after the model sends the new track to setTrack().
void TrackRow::clickArm() {
    if (!core_) return;
    const QString id = qs(track_.trackId);
    if (track_.armed)
        core_->disarmTrack(id);
    else
        core_->armTrack(id, std::nullopt, std::nullopt);
}

// Disarming needs no further input and is sent at once; arming needs a number of runs, so it goes
// through the popover.
void TrackRow::clickAuto() {
    if (!core_) return;
    if (track_.autonomyArmed) {
        core_->autonomyDisarm(qs(track_.trackId));
        return;
    }
    openPopover();
}

// Shows the popover, building it if there is none. Closing destroys it together with its label,
// stepper and button, so those three members may be used only while it is open, and popover_ must
// be null afterwards for the next click to build a new one.
void TrackRow::openPopover() {
    if (popover_) {
        popover_->show();
        return;
    }
    auto* pop = new QFrame(this, Qt::Popup);
    pop->setAttribute(Qt::WA_DeleteOnClose);
    pop->setFixedWidth(180);
    pop->setAutoFillBackground(true);
    QPalette pal = pop->palette();
    pal.setColor(QPalette::Window, FT::bgPanel());
    pop->setPalette(pal);
    auto* col = new QVBoxLayout(pop);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    col->addWidget(new RackLabel(QStringLiteral("Arm autonomy"), pop));
    auto* stepRow = new QHBoxLayout();
    runsLabel_ = monoLabel(ops::runsLabel(autoMaxRuns_), 10, FT::Weight::semibold, FT::txPri(), pop);
    stepper_ = new QSpinBox(pop);
    // The same range as the clamp in the constructor, where 0 becomes 1 and 150 becomes 99, so
    // setValue() never has to alter the number.
    stepper_->setRange(1, 99);
    stepper_->setValue(autoMaxRuns_);
    stepper_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Wide enough for the arrows alone; the number is shown by the label beside it.
    stepper_->setFixedWidth(18);
    stepRow->addWidget(runsLabel_, 1);
    stepRow->addWidget(stepper_);
    col->addLayout(stepRow);
    // Connected after setValue(), so filling in the start value does not run it. The choice is
    // stored at each step, and a popover closed without arming offers it again the next time.
    connect(stepper_, &QSpinBox::valueChanged, this, [this](int v) {
        autoMaxRuns_ = v;
        runsLabel_->setText(ops::runsLabel(v));
    });
    col->addWidget(monoLabel(QStringLiteral("TTL 1h (daemon default)"), 8.5, FT::Weight::regular, FT::txGhost(), pop));
    popArm_ = makeRackButton(QStringLiteral("ARM"), ButtonStyle::primary, true, false, pop);
    col->addWidget(popArm_);
    connect(popArm_, &QPushButton::clicked, this, [this] {
        // The nullopt leaves the lifetime to the daemon, as the line above the button tells the
        // user.
        if (core_) core_->autonomyArm(qs(track_.trackId), autoMaxRuns_, std::nullopt);
        if (popover_) popover_->close();
    });
    popover_ = pop;
    pop->adjustSize();
    // Centres the popover under the pill: 90 is half its fixed width of 180. For a pill 40 wide, x
    // is 20 - 90 = -70, so the popover reaches from -70 to 110 around the pill's middle at 20. A
    // popup is a window of its own and needs global coordinates.
    pop->move(auto_->mapToGlobal(QPoint(auto_->width() / 2 - 90, auto_->height() + 4)));
    pop->show();
}

void TrackRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel of inset puts the one-pixel pen on whole pixels; on the bare rectangle the
    // border would straddle the edge and be cut and blurred.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    p.fillPath(path, track_.armed ? FT::red08() : FT::bgRaised());
    p.setPen(QPen(track_.armed ? FT::redL33() : FT::lineSoft(), 1));
    p.drawPath(path);
}

// ---- pane -----------------------------------------------------------------------------------

MixerView::MixerView(VelkorCore* core, QWidget* parent, Clock clock)
    : QWidget(parent), core_(core), clock_(std::move(clock)), ageTick_(new QTimer(this)) {
    // A caller can pass its own clock to control the time; without one the current UTC time is
    // used.
    if (!clock_) clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    // Must be set before syncStrips() at the end, because new strips judge their rejection lamps
    // against now_.
    now_ = clock_();
    setObjectName(QStringLiteral("mixerView"));
    auto* outer = setUpPane(this, FT::bgPanel());
    auto [trailing, tr] = makeTrailingRow(this, 8);
    healthAge_ = monoLabel(QString(), 8.5, FT::Weight::regular, FT::txGhost(), trailing);
    refresh_ = makeRackButton(QStringLiteral("REFRESH"), ButtonStyle::cyan, true, false, trailing);
    tr->addWidget(healthAge_);
    tr->addWidget(refresh_);
    tr->addWidget(monoLabel(QStringLiteral("resets 00:00 UTC"), 8.5, FT::Weight::regular, FT::txGhost(), trailing));
    auto* header = new PanelHeader(QStringLiteral("06"), QStringLiteral("Mixer"), QStringLiteral("mixer"),
                                   core_->hintsEnabled(), trailing, this);
    outer->addWidget(header);

    auto* body = new QHBoxLayout();
    body->setSpacing(0);
    auto* stripScroll = new QScrollArea(this);
    stripScroll->setFrameShape(QFrame::NoFrame);
    stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll->setWidgetResizable(true);
    auto* stripHost = new QWidget(stripScroll);
    auto* stripRow = new QHBoxLayout(stripHost);
    stripRow->setContentsMargins(10, 10, 10, 10);
    stripRow->setSpacing(8);
    stripRow->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    stripRow->addStretch(1);
    strips_.attach(stripRow, Qt::AlignTop);
    stripScroll->setWidget(stripHost);
    // Has to follow setWidget(), which turns the host's background fill on. With both fills off
    // the pane's own colour shows through.
    stripScroll->viewport()->setAutoFillBackground(false);
    stripHost->setAutoFillBackground(false);
    body->addWidget(stripScroll, 1);
    auto* rule = new QFrame(this);
    rule->setFixedWidth(1);
    rule->setAutoFillBackground(true);
    QPalette rp = rule->palette();
    rp.setColor(QPalette::Window, FT::lineSoft());
    rule->setPalette(rp);
    body->addWidget(rule);

    auto* trackCol = new QWidget(this);
    trackCol->setFixedWidth(210);
    auto* tc = new QVBoxLayout(trackCol);
    tc->setContentsMargins(10, 10, 10, 10);
    tc->setSpacing(6);
    tracksHead_ = new SectionHead(QStringLiteral("Tracks"), std::nullopt, 0, trackCol);
    tc->addWidget(tracksHead_);
    auto* trackScroll = new QScrollArea(trackCol);
    trackScroll->setFrameShape(QFrame::NoFrame);
    trackScroll->setWidgetResizable(true);
    // A bar that is always there keeps the rows at one width, whether or not the tracks fit the
    // height.
    trackScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    trackScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* trackHost = new QWidget(trackScroll);
    auto* trackColumn = new QVBoxLayout(trackHost);
    trackColumn->setContentsMargins(0, 0, 0, 0);
    trackColumn->setSpacing(4);
    trackColumn->addStretch(1);
    rows_.attach(trackColumn);
    trackScroll->setWidget(trackHost);
    trackScroll->viewport()->setAutoFillBackground(false);
    trackHost->setAutoFillBackground(false);
    tc->addWidget(trackScroll, 1);
    body->addWidget(trackCol);
    outer->addLayout(body, 1);

    connect(refresh_, &QPushButton::clicked, this, [this] { if (core_) core_->refreshVendorHealth(); });
    // Each firing runs catchUp(), which works out the next wait. The precise type matters because
    // a coarse timer may be about 5% off and could fire before the text or lamp is due to change.
    ageTick_->setSingleShot(true);
    ageTick_->setTimerType(Qt::PreciseTimer);
    connect(ageTick_, &QTimer::timeout, this, &MixerView::catchUp);
    auto* mixer = core_->mixerModel();
    followRows(
        mixer, this, [this](int first, int last) { stripsInserted(first, last); },
        [this](int first, int last) { strips_.remove(first, last); }, [this](int from, int to) { strips_.move(from, to); });
    connect(mixer, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                stripsChanged(from.row(), to.row(), roles);
            });
    connect(mixer, &QAbstractItemModel::modelReset, this, &MixerView::syncStrips);
    connect(mixer, &QAbstractItemModel::layoutChanged, this, &MixerView::syncStrips);
    auto* tracks = core_->trackModel();
    followRows(
        tracks, this, [this](int first, int last) { tracksInserted(first, last); },
        [this](int first, int last) { tracksRemoved(first, last); }, [this](int from, int to) { rows_.move(from, to); });
    // The roles are ignored because setTrack() finds out by itself whether anything differs. The
    // row number indexes both rows_ and core_->tracks(), so the two must keep the same order.
    connect(tracks, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        if (!core_) return;
        for (int row = from.row(); row <= to.row() && row < rows_.size(); ++row)
            rows_[row]->setTrack(core_->tracks()[std::size_t(row)]);
    });
    connect(tracks, &QAbstractItemModel::modelReset, this, &MixerView::syncTracks);
    connect(tracks, &QAbstractItemModel::layoutChanged, this, &MixerView::syncTracks);
    connect(&core_->mixerStore(), &MixerStore::vendorHealthProbedAtChanged, this, &MixerView::catchUp);
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this, header] { header->setHintsEnabled(core_->hintsEnabled()); });
    // The models may hold rows from before the connections were made, and no signal will announce
    // those.
    syncStrips();
    syncTracks();
}

// Balances attachView() for a pane destroyed while shown: once the base destructor runs, this
// class's hideEvent() can no longer be called.
MixerView::~MixerView() {
    if (attached_ && core_) core_->mixerModel()->detachView();
}

void MixerView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Show events can repeat without a hide between them reaching the flag, so attached_ keeps
    // attachView() and detachView() in pairs.
    if (!attached_ && core_) {
        attached_ = true;
        core_->mixerModel()->attachView();
    }
    // The timer is stopped while the pane is hidden, so the age and the lamps are brought up to
    // date before anything is requested.
    catchUp();
    // Each showing reads the vendor list (once the core can answer) and then probes health.
    if (!core_) return;
    whenOnline(core_, this, pendingRead_, [this] { readVendors(); });
}

// The health probe starts in the callback of the list refresh, so it comes after the list. The
// callback holds the core and not the view, so it works even if the pane is gone by then.
void MixerView::readVendors() {
    if (!core_) return;
    QPointer<VelkorCore> core = core_;
    core_->refreshMixer([core] {
        if (core) core->refreshVendorHealth();
    });
}

void MixerView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (attached_ && core_) {
        attached_ = false;
        core_->mixerModel()->detachView();
    }
    // With the pane hidden, scheduleTick() finds nothing to wait for and stops the timer.
    scheduleTick();
}

// Performs one step on demand, including the decay of the meters. The timer calls catchUp()
// directly, so its firing does not decay them.
void MixerView::tick() {
    if (core_) core_->decayVu();
    catchUp();
}

// Takes the time once and uses it for the age text, the lamps and the next wait, so that these
// agree with each other.
void MixerView::catchUp() {
    now_ = clock_();
    if (!core_) return;
    healthAge_->setText(healthAgeText(core_->vendorHealthProbedAt(), now_));
    for (auto* s : strips_) s->showRejection(now_);
    scheduleTick();
}

// Tells whether the model's meter is ticking for this pane; the state of ageTick_ plays no part.
bool MixerView::isTicking() const { return attached_ && core_ && core_->mixerModel()->isMeterTicking(); }

// Waits for whichever change comes first. If the age text changes in 42000 ms and a flash ends in
// 1500 ms, the timer is set to 1500, and catchUp() then computes the rest anew. Waits are counted
// from now_, which has to be fresh.
void MixerView::scheduleTick() {
    std::optional<qint64> wait;
    if (isVisible() && core_) {
        wait = healthAgeChangesIn(core_->vendorHealthProbedAt(), now_);
        if (const auto flashEnds = rejectionFlashEndsIn(core_->rejectionFlash(), now_))
            wait = wait ? std::min(*wait, *flashEnds) : *flashEnds;
    }
    // The wait is capped at one hour, which also keeps the cast to int in range. A wait of 5400000
    // ms fires after 3600000, changes nothing visible and is set again for the remaining 1800000.
    if (wait)
        ageTick_->start(static_cast<int>(std::min<qint64>(*wait, 3'600'000)));
    else
        ageTick_->stop();
}

// An empty model gives a last row of -1, so the loop in stripsInserted() does not run and the list
// stays empty.
void MixerView::syncStrips() {
    strips_.clear();
    if (core_) stripsInserted(0, core_->mixerModel()->rowCount() - 1);
}

void MixerView::stripsInserted(int first, int last) {
    if (!core_) return;
    // Ascending order puts each strip at its final place: for rows 2 to 3, the one inserted at 2
    // is already there when 3 goes in.
    for (int row = first; row <= last; ++row) {
        auto* s = new VendorStrip(core_, row);
        s->showRejection(now_);
        strips_.insert(row, s);
    }
}

void MixerView::stripsChanged(int first, int last, const QList<int>& roles) {
    auto touches = [&roles](std::initializer_list<int> some) {
        // Qt sends an empty role list when everything may have changed, so it counts as touching
        // each part.
        if (roles.isEmpty()) return true;
        for (int r : some)
            if (roles.contains(r)) return true;
        return false;
    };
    using R = MixerModel::Role;
    // The range is also held to the strips that exist, in case the model reports more rows than
    // the pane has.
    for (int row = std::max(first, 0); row <= last && row < strips_.size(); ++row) {
        VendorStrip* s = strips_[row];
        if (touches({R::LevelRole, R::LevelLiveRole})) s->showLevel();
        if (touches({R::HealthRole})) s->showHealth();
        if (touches({R::RejectedAtRole})) {
            // A new rejection lights the lamp now and ends its flash on time.
            catchUp();
        }
        // Anything outside the four roles handled above redraws the record, so a role added to the
        // model later is covered without a change here. A LevelRole alone moves just the meter and
        // its lamp.
        const bool other = roles.isEmpty() || std::any_of(roles.begin(), roles.end(), [](int r) {
            return r != R::LevelRole && r != R::LevelLiveRole && r != R::HealthRole && r != R::RejectedAtRole;
        });
        if (other) s->showRecord();
    }
}

void MixerView::syncTracks() {
    if (!core_) return;
    rows_.clear();
    // The size is converted to int before the subtraction, so no tracks gives -1 and not a huge
    // unsigned number. The call is made even then, because it also sets the heading's count to 0.
    tracksInserted(0, int(core_->tracks().size()) - 1);
}

void MixerView::tracksInserted(int first, int last) {
    if (!core_) return;
    // Each row starts with its popover closed and offers 2 runs.
    for (int row = first; row <= last; ++row)
        rows_.insert(row, new TrackRow(core_, core_->tracks()[std::size_t(row)], false, 2));
    tracksHead_->setCount(rows_.size());
}

// The heading counts the rows left after the removal. A move leaves the number as it is, so it
// goes straight to rows_.
void MixerView::tracksRemoved(int first, int last) {
    rows_.remove(first, last);
    tracksHead_->setCount(rows_.size());
}

}  // namespace velkor::ui::ops
