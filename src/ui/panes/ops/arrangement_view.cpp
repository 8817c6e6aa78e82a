/*
 * Draws the arrangement pane: a timeline of turns per track, a rail of preset cells below it, and
 * popups to create a trigger or continue an aborted clip. Painting, scrolling and hit testing each
 * build a TimelineGeometry from the core, the clip index and now_, so they agree on positions
 * between two ticks. Core signals and a one-second timer lead to redraw() and syncRail(), while
 * marks_ and cells_ mirror the trigger and preset rows index by index. Follow mode keeps the
 * playhead in view until the user scrolls; programmaticScroll_ tells the pane's own scrolling from
 * the user's.
 */
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/ops/ops_actions.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;
using namespace Timeline;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Any status other than "aborted" and "tool_use", an unknown one included, gets amber.
QColor clipColor(const QString& status) {
    if (status == QLatin1String("aborted")) return FT::red();
    if (status == QLatin1String("tool_use")) return FT::cyan();
    return FT::amber();
}

QLineEdit* formField(const QString& placeholder, QWidget* parent) {
    auto* f = new QLineEdit(parent);
    kit::setPlaceholderColor(f);
    f->setPlaceholderText(placeholder);
    f->setFont(FT::mono(10));
    f->setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:1px solid %3;border-radius:2px;padding:6px;}")
                         .arg(FT::txPri().name(), FT::bgInset().name(), FT::lineCtrl().name()));
    return f;
}
}  // namespace

// ---- streaming clip -------------------------------------------------------------------------

StreamingClipView::StreamingClipView(QWidget* parent) : QWidget(parent) {
    // Presses on a streaming clip must reach the canvas below, which handles dragging and clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StreamingClipView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The animation is built at the first show and kept; later shows find it and do not add a
    // second one.
    if (pulse_) return;
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(1.0);
    pulse_->setEndValue(0.35);
    pulse_->setDuration(FT::durationMs(FT::fluidSpring));
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        outline_ = v.toDouble();
        update();
    });
    // Swing back and forth: reverse the direction at every loop.
    connect(pulse_, &QVariantAnimation::currentLoopChanged, this, [this] {
        pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                : QAbstractAnimation::Forward);
    });
    pulse_->start();
}

// full is the whole clip and shown the part that becomes the widget, both in the parent's
// coordinates. full_ is kept relative to the widget: a clip starting at x -500 and shown from -2
// gets full_.left() = -498, so its rounded left end falls outside and the cut edge shows no
// corner.
void StreamingClipView::place(const QRect& full, const QRect& shown) {
    setGeometry(shown);
    full_ = full.translated(-shown.topLeft());
    update();
}

void StreamingClipView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // full_ is null until place() has run; the widget's own rectangle stands in for it. The
    // half-pixel inset centres the 1 px outline on pixels.
    path.addRoundedRect(QRectF(full_.isNull() ? rect() : full_).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    p.fillPath(path, FT::amber10());
    QColor c = FT::amber();
    c.setAlphaF(outline_);
    p.setPen(QPen(c, 1));
    p.drawPath(path);
}

// ---- trigger form ---------------------------------------------------------------------------

TriggerCreateForm::TriggerCreateForm(VelkorCore* core, const QDateTime& builtAt, QWidget* parent)
    : QFrame(parent), core_(core) {
    setFixedWidth(280);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, FT::bgPanel());
    setPalette(pal);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    col->addWidget(new RackLabel(QStringLiteral("New trigger"), this));
    kind_ = new QComboBox(this);
    // The item data, not the label, is what the form compares and sends as the trigger's kind.
    kind_->addItem(QStringLiteral("SCHEDULE"), QStringLiteral("schedule"));
    kind_->addItem(QStringLiteral("FOLLOW"), QStringLiteral("follow"));
    col->addWidget(kind_);
    col->addWidget(new RackLabel(QStringLiteral("Target track"), this));
    target_ = new QComboBox(this);
    col->addWidget(target_);
    col->addWidget(new RackLabel(QStringLiteral("Prompt"), this));
    prompt_ = formField(QStringLiteral("prompt to dispatch"), this);
    col->addWidget(prompt_);
    col->addWidget(new RackLabel(QStringLiteral("Vendor (blank = track default)"), this));
    vendor_ = formField(QStringLiteral("vendor_id"), this);
    col->addWidget(vendor_);

    scheduleRows_ = new QWidget(this);
    auto* sc = new QVBoxLayout(scheduleRows_);
    sc->setContentsMargins(0, 0, 0, 0);
    sc->setSpacing(8);
    sc->addWidget(new RackLabel(QStringLiteral("Fire at"), scheduleRows_));
    // The suggestion is one minute after builtAt, shown in local time; params() converts the
    // chosen time back to UTC.
    fireAt_ = new QDateTimeEdit(builtAt.addSecs(60).toLocalTime(), scheduleRows_);
    fireAt_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    fireAt_->setCalendarPopup(false);
    sc->addWidget(fireAt_);
    col->addWidget(scheduleRows_);

    followRows_ = new QWidget(this);
    auto* fc = new QVBoxLayout(followRows_);
    fc->setContentsMargins(0, 0, 0, 0);
    fc->setSpacing(8);
    fc->addWidget(new RackLabel(QStringLiteral("Source track (fires on its operator turns)"), followRows_));
    source_ = new QComboBox(followRows_);
    fc->addWidget(source_);
    warning_ = monoLabel(QStringLiteral("SOURCE MUST DIFFER FROM TARGET"), 8, FT::Weight::regular, FT::red(), followRows_);
    fc->addWidget(warning_);
    col->addWidget(followRows_);

    create_ = makeRackButton(QStringLiteral("CREATE"), ButtonStyle::cyanPrimary, true, false, this);
    col->addWidget(create_, 0, Qt::AlignLeft);

    // Filling the track lists comes after all other widgets are built, because setTargetTrackId()
    // ends in sync(), which touches both row groups, the warning and the CREATE button. The dash
    // entry carries an empty id and stands for "no source chosen".
    source_->addItem(QStringLiteral("\u2014"), QString());
    for (const auto& t : core_->tracks()) {
        target_->addItem(qs(t.name).toUpper(), qs(t.trackId));
        source_->addItem(qs(t.name).toUpper(), qs(t.trackId));
    }
    // A new form aims at the focused track.
    setTargetTrackId(core_->focusedTrackId());

    connect(kind_, &QComboBox::currentIndexChanged, this, &TriggerCreateForm::sync);
    // activated fires only for a choice made by the user, so the setCurrentIndex() call inside the
    // setter does not call the setter again.
    connect(target_, &QComboBox::activated, this, [this](int i) { setTargetTrackId(target_->itemData(i).toString()); });
    connect(source_, &QComboBox::activated, this, [this](int i) { setSourceTrackId(source_->itemData(i).toString()); });
    connect(prompt_, &QLineEdit::textChanged, this, &TriggerCreateForm::sync);
    connect(create_, &QPushButton::clicked, this, &TriggerCreateForm::create);
    sync();
}

void TriggerCreateForm::setTargetTrackId(const QString& id) {
    targetTrackId_ = id;
    // findData() gives -1 for an id that is not listed, which leaves the combo without a
    // selection.
    target_->setCurrentIndex(target_->findData(id));
    sync();
}

void TriggerCreateForm::setSourceTrackId(const QString& id) {
    sourceTrackId_ = id;
    // An id that is not listed gives -1, which is raised to 0 so that the combo shows the dash
    // entry.
    source_->setCurrentIndex(std::max(0, source_->findData(id)));
    sync();
}

// Both kinds need a target and a prompt that is not blank. A schedule needs no more; a follow
// trigger also needs a source, and one that differs from the target, since a track may not follow
// itself.
bool TriggerCreateForm::canSubmit() const {
    if (targetTrackId_.isEmpty() || isBlank(prompt_->text())) return false;
    if (kind_->currentData().toString() != QLatin1String("follow")) return true;
    if (sourceTrackId_.isEmpty()) return false;
    return sourceTrackId_ != targetTrackId_;
}

nlohmann::json TriggerCreateForm::params() const {
    const QString kind = kind_->currentData().toString();
    nlohmann::json p = nlohmann::json::object();
    p["kind"] = kind.toStdString();
    p["track_id"] = targetTrackId_.toStdString();
    p["prompt"] = prompt_->text().toStdString();
    if (kind == QLatin1String("schedule")) {
        QDateTime at = fireAt_->dateTime().toUTC();
        at = at.addMSecs(-at.time().msec());
        // T and Z are quoted literals, so the Z is true only because the time was converted to UTC
        // above: 14:30 at UTC+2 is sent as 12:30.
        p["when_spec"] = at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toStdString();
    } else {
        // For a follow trigger the same key carries the id of the track to follow instead of a
        // time.
        p["when_spec"] = sourceTrackId_.toStdString();
    }
    // Spaces and tabs around the vendor are dropped; a blank vendor means the track's own.
    QString vendor = vendor_->text();
    while (!vendor.isEmpty() && (vendor.front() == u' ' || vendor.front() == u'\t')) vendor.remove(0, 1);
    while (!vendor.isEmpty() && (vendor.back() == u' ' || vendor.back() == u'\t')) vendor.chop(1);
    // The key is left out for a blank vendor rather than sent as an empty string.
    if (!vendor.isEmpty()) p["vendor_id"] = vendor.toStdString();
    return p;
}

// Sends the request and asks to be closed at once, without waiting for the reply. The callback
// therefore holds a guarded pointer to the core and nothing of the form, which may be gone by
// then. It reloads the triggers whatever the reply says.
void TriggerCreateForm::create() {
    if (!core_ || !canSubmit()) return;
    QPointer<VelkorCore> core = core_;
    core_->sendRpc(QStringLiteral("velkor.trigger.create"), QString::fromStdString(paramsText(params())),
                   [core](const QString&) {
                       if (core) core->refreshTriggers();
                   });
    emit closeRequested();
}

// Brings row visibility, warning and CREATE button in line with the current input. The warning
// appears only when a source is chosen and equals the target; with no source the button is
// disabled without a warning.
void TriggerCreateForm::sync() {
    const bool follow = kind_->currentData().toString() == QLatin1String("follow");
    scheduleRows_->setVisible(!follow);
    followRows_->setVisible(follow);
    warning_->setVisible(follow && !sourceTrackId_.isEmpty() && sourceTrackId_ == targetTrackId_);
    create_->setEnabled(canSubmit());
}

// ---- preset rail ----------------------------------------------------------------------------

bool presetRejected(const std::optional<std::pair<QString, QDateTime>>& lastLaunch, const QString& presetId,
                    const std::optional<QDateTime>& stamp, const QDateTime& now) {
    // Only the preset launched last can be marked as rejected, and only if there is a rejection
    // stamp to compare with.
    if (!lastLaunch || lastLaunch->first != presetId || !stamp) return false;
    // A stamp up to 500 ms before the launch still counts as its answer: for a launch at
    // 10:00:10.000, 10:00:09.600 is accepted and 10:00:09.400 belongs to something earlier.
    if (*stamp < lastLaunch->second.addMSecs(-500)) return false;
    // The mark lasts under three seconds: a stamp 2900 ms old counts, one 3000 ms old does not. If
    // now is older than the stamp the difference is negative, which counts too; syncRail() can
    // cause that, as it passes the time of the last tick.
    return stamp->msecsTo(now) < 3000;
}

PresetCell::PresetCell(const PresetModel& preset, QWidget* parent)
    : QWidget(parent), preset_(preset), hold_(new QTimer(this)) {
    // One shot of 500 ms separates a long press from a click; the press starts it, and a release
    // or enough movement stops it.
    hold_->setSingleShot(true);
    hold_->setInterval(500);
    connect(hold_, &QTimer::timeout, this, &PresetCell::longPress);
    setMinimumWidth(110);
    setCursor(Qt::PointingHandCursor);
    setToolTip(qs(preset.prompt));
}

QSize PresetCell::sizeHint() const {
    QFontMetrics fm(FT::mono(9, FT::Weight::semibold));
    // Measures the label in capitals and in the font paintEvent() uses, adds 16 px of room and
    // never goes below the 110 px that layoutRail() reckons with.
    return {std::max(110, fm.horizontalAdvance(qs(preset_.label).toUpper()) + 16), fm.height() + 16};
}

void PresetCell::setPreset(const PresetModel& preset) {
    if (preset_ == preset) return;
    // sizeHint() reads preset_, so the old size has to be taken before the assignment.
    const QSize hint = sizeHint();
    preset_ = preset;
    setToolTip(qs(preset_.prompt));
    // The rail is laid out again only when the new label asks for another size.
    if (sizeHint() != hint) updateGeometry();
    update();
}

void PresetCell::setRejected(bool rejected) {
    // syncRail() calls this for each cell at every tick; the guard avoids a repaint when nothing
    // changed.
    if (rejected_ == rejected) return;
    rejected_ = rejected;
    update();
}

void PresetCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    p.fillPath(path, rejected_ ? FT::redBg() : FT::bgRaised());
    p.setPen(QPen(rejected_ ? FT::red() : FT::lineCtrl(), 1));
    p.drawPath(path);
    p.setFont(FT::mono(9, FT::Weight::semibold));
    p.setPen(rejected_ ? FT::red() : FT::txSec());
    p.drawText(rect(), Qt::AlignCenter, p.fontMetrics().elidedText(qs(preset_.label).toUpper(), Qt::ElideRight, width() - 4));
}

void PresetCell::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    pressed_ = true;
    longFired_ = false;
    pressAt_ = e->position().toPoint();
    hold_->start();
}

void PresetCell::mouseMoveEvent(QMouseEvent* e) {
    // Moving too far cancels the long press but not the click: 6 px right and 5 px down make 11
    // and stop the timer, yet a release inside the cell still launches.
    if (pressed_ && (e->position().toPoint() - pressAt_).manhattanLength() > 10) hold_->stop();
}

void PresetCell::mouseReleaseEvent(QMouseEvent* e) {
    if (!pressed_) return;
    pressed_ = false;
    hold_->stop();
    // After a long press the release does nothing more, so one press never both overwrites and
    // launches. Releasing outside the cell cancels the click.
    if (!longFired_ && rect().contains(e->position().toPoint())) emit launched();
}

void PresetCell::longPress() {
    // Set before the signal goes out, so that a release handled from then on is no longer taken
    // for a click.
    longFired_ = true;
    emit overwritten();
}

// ---- timeline canvas ------------------------------------------------------------------------

TimelineCanvas::TimelineCanvas(ArrangementView* view) : QAbstractScrollArea(view), view_(view) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An always visible bar keeps the viewport height the same whether or not the content
    // overflows.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    horizontalScrollBar()->setSingleStep(20);
    // The viewport paints its whole area itself.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Streaming clips live in a layer that starts at the right edge of the header column, so it
    // cuts them off there and they cannot cover the pinned headers.
    clipLayer_ = new QWidget(viewport());
    clipLayer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    clipLayer_->setGeometry(int(kHeader), 0, 0, 0);

    // A trigger row that comes, goes or changes repaints what it draws, before and after.
    auto* core = view_->core_.data();
    if (!core) return;
    const TriggerListModel* triggers = core->triggerModel();
    // marks_ holds one entry per trigger row, at the same index, recording which areas that row
    // draws in. The handlers below must keep the two in step, because a removed or changed row can
    // no longer say where it used to be drawn.
    for (const auto& t : triggers->rows()) marks_.push_back(markOf(t));
    followRows(
        triggers, this,
        [this, triggers](int first, int last) {
            for (int i = first; i <= last; ++i) {
                // Going upwards, position i always exists by the time row i is inserted.
                marks_.insert(marks_.begin() + i, markOf(triggers->row(i)));
                updateMark(marks_[std::size_t(i)]);
            }
        },
        [this](int first, int last) {
            // The areas are marked for repainting before the erase, while the entries still name
            // their lanes.
            for (int i = first; i <= last; ++i) updateMark(marks_[std::size_t(i)]);
            marks_.erase(marks_.begin() + first, marks_.begin() + last + 1);
        },
        [this](int from, int to) {
            TriggerMark moving = marks_[std::size_t(from)];
            // The entry is taken out first, so to is an index into the shortened list: moving 0 to
            // 2 in A, B, C leaves B, C and gives B, C, A.
            marks_.erase(marks_.begin() + from);
            marks_.insert(marks_.begin() + to, moving);
        });
    connect(triggers, &QAbstractItemModel::dataChanged, this, [this, triggers](const QModelIndex& a, const QModelIndex& b) {
        for (int i = a.row(); i <= b.row(); ++i) {
            TriggerMark& mark = marks_[std::size_t(i)];
            const TriggerMark next = markOf(triggers->row(i));
            // When a trigger changes track or kind, the old area needs a repaint to erase it and
            // the new one to draw it; if both are the same, one request is enough.
            updateMark(mark);
            if (next != mark) updateMark(next);
            mark = next;
        }
    });
}

// A schedule draws a marker in the lane of its track, a follow trigger a connector in the header
// column. Any other kind yields an empty mark, which repaints nothing.
TimelineCanvas::TriggerMark TimelineCanvas::markOf(const TriggerModel& trigger) {
    TriggerMark mark;
    if (trigger.kind == "schedule") mark.lane = qs(trigger.trackId);
    mark.connector = trigger.kind == "follow";
    return mark;
}

void TimelineCanvas::updateMark(const TriggerMark& mark) {
    auto* core = view_->core_.data();
    if (!core) return;
    QWidget* port = viewport();
    // Only the last 16 px of the header column are repainted for a connector, so its lines must
    // stay within them.
    if (mark.connector) port->update(QRect(int(kHeader) - 16, 0, 16, port->height()));
    if (mark.lane.isEmpty()) return;
    const auto& tracks = core->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (qs(tracks[i].trackId) != mark.lane) continue;
        // Rounding the top down and the height up, plus one pixel, covers lanes that start at a
        // fractional position.
        const int y = int(std::floor(kMargin + kPitch * double(i)));
        port->update(QRect(int(kHeader), y, std::max(0, port->width() - int(kHeader)), int(std::ceil(kPitch)) + 1));
    }
}

void TimelineCanvas::updateRange(const TimelineGeometry& geo) {
    const int width = int(std::ceil(geo.contentWidth()));
    const int shown = viewport()->width();
    // Setting a smaller range can move the scroll value. The flag stops the valueChanged handler
    // from taking that for a scroll by the user and leaving follow mode. With 3000 px of content
    // in an 800 px viewport the range is 0 to 2200.
    view_->programmaticScroll_ = true;
    horizontalScrollBar()->setPageStep(shown);
    horizontalScrollBar()->setRange(0, std::max(0, width - shown));
    view_->programmaticScroll_ = false;
}

void TimelineCanvas::refresh() {
    auto* core = view_->core_.data();
    if (!core) return;
    TimelineGeometry geo(*core, view_->index_, view_->now_);
    // The range comes first: it may clamp the scroll value that placeStreaming() and the repaint
    // read.
    updateRange(geo);
    placeStreaming(geo);
    viewport()->update();
}

// Keeps one child widget per track with a streaming turn. Existing widgets are taken over from
// streaming_ into next, so their animation runs on; whatever is left in streaming_ has no span any
// more and is deleted.
void TimelineCanvas::placeStreaming(const TimelineGeometry& geo) {
    auto* core = view_->core_.data();
    if (!core) return;
    clipLayer_->setGeometry(int(kHeader), 0, std::max(0, viewport()->width() - int(kHeader)), viewport()->height());
    const int scrollX = horizontalScrollBar()->value();
    // What the clip layer shows, a little wider so that a clip's outline never ends at its edge.
    const QRect shown = clipLayer_->rect().adjusted(-2, -2, 2, 2);
    const auto& tracks = core->tracks();
    QHash<QString, StreamingClipView*> next;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const QString id = qs(tracks[i].trackId);
        if (auto span = geo.streamingSpan(id)) {
            StreamingClipView* v = streaming_.take(id);
            if (!v) v = new StreamingClipView(clipLayer_);
            // Clip position in the coordinates of the layer: with startX 900 and a scroll of 700
            // it begins 200 px into the layer, and it turns negative once scrolled past.
            const QRect full(int(kHeader + span->startX) - int(kHeader) - scrollX, int(kMargin + kPitch * double(i) + kClipTop),
                             int(std::ceil(span->width)), int(kClipHeight));
            // The widget covers only the visible part, so a long stream does not grow a huge
            // widget; out of view it is hidden with size zero but kept for reuse.
            const QRect part = full.intersected(shown);
            v->place(full, part.isEmpty() ? QRect(full.topLeft(), QSize(0, 0)) : part);
            v->setVisible(!part.isEmpty());
            next.insert(id, v);
        }
    }
    for (auto* gone : streaming_) delete gone;
    streaming_ = next;
}

std::optional<QPoint> TimelineCanvas::clipCentre(const QString& clipId) const {
    auto* core = view_->core_.data();
    if (!core) return std::nullopt;
    TimelineGeometry geo(*core, view_->index_, view_->now_);
    const auto& tracks = core->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        for (const auto& c : geo.clips(qs(tracks[i].trackId)))
            if (c.id == clipId)
                return QPoint(int(kHeader + c.startX + c.width / 2), int(kMargin + kPitch * double(i) + kClipTop + 12));
    return std::nullopt;
}

void TimelineCanvas::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    // Page step, scroll range and the clip layer all depend on the viewport size.
    refresh();
}

void TimelineCanvas::scrollContentsBy(int, int) {
    auto* core = view_->core_.data();
    if (!core) return;
    // The headers stay where they are, so the whole viewport is painted again (it paints only
    // what it shows).
    placeStreaming(TimelineGeometry(*core, view_->index_, view_->now_));
    viewport()->update();
}

void TimelineCanvas::paintEvent(QPaintEvent*) {
    auto* core = view_->core_.data();
    if (!core) return;
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const QRect area = viewport()->rect();
    p.fillRect(area, FT::bgPanel());
    TimelineGeometry geo(*core, view_->index_, view_->now_);
    const auto& tracks = core->tracks();
    const double bar = geo.laneBarWidth();
    const int scrollX = horizontalScrollBar()->value();
    // The visible span in clip-area x, with room for outlines and marker glyphs.
    const double fromX = scrollX - 2;
    const double toX = scrollX + area.width() - kHeader + 2;
    // The lanes that reach into the viewport (it does not scroll vertically).
    const std::size_t lanes = std::min(tracks.size(), std::size_t(std::max(0.0, std::ceil((area.height() - kMargin) / kPitch))) + 1);
    // A lane bar cut to the visible span; the cut edges lie outside the viewport.
    auto barRect = [&](double y, double h) {
        const double left = std::max(kHeader, kHeader + std::floor(fromX) - 2);
        const double right = std::min(kHeader + bar, kHeader + std::ceil(toX) + 2);
        return QRectF(left, y, std::max(0.0, right - left), h);
    };

    // The clip area, scrolled.
    p.save();
    // The clip is set before the translation, so it stays fixed on the viewport while everything
    // drawn afterwards shifts with the scroll position.
    p.setClipRect(QRect(int(kHeader), 0, std::max(0, area.width() - int(kHeader)), area.height()));
    p.translate(-scrollX, 0);
    for (std::size_t i = 0; i < lanes; ++i) {
        const auto& t = tracks[i];
        const QString id = qs(t.trackId);
        const double y = kMargin + kPitch * double(i);
        const bool focused = id == core->focusedTrackId();
        p.fillRect(barRect(y, kClipRow), focused ? FT::amber05() : FT::bgInset());
        for (const auto& c : geo.clipsIn(id, fromX, toX)) {
            const QColor col = clipColor(c.status);
            QRectF r(kHeader + c.startX, y + kClipTop, c.width, kClipHeight);
            // A clip far longer than the view is drawn as the part that shows, its cut ends outside.
            if (r.left() < kHeader + fromX - 4) r.setLeft(kHeader + std::floor(fromX) - 4);
            if (r.right() > kHeader + toX + 4) r.setRight(kHeader + std::ceil(toX) + 4);
            QPainterPath path;
            path.addRoundedRect(r, 2, 2);
            QColor fill = col;
            fill.setAlphaF(0.55);
            p.fillPath(path, fill);
            if (c.isTriggerOrigin) {
                p.save();
                // IntersectClip narrows the clip of the whole area to this clip's shape; restore()
                // lifts that again before the outline is drawn, which would otherwise lose its
                // outer half.
                p.setClipPath(path, Qt::IntersectClip);
                QColor hatch = col;
                hatch.setAlphaF(0.3);
                p.setPen(QPen(hatch, 1));
                // Hatch lines keep their phase from the clip's real left edge.
                const double left = kHeader + c.startX;
                // Each line rises to the right by the clip's height, so the first one starts that
                // far to the left of the clip.
                double hx = left - r.height();
                // Skips the lines out of view in whole steps of 5. With left 0, height 20 and
                // r.left() 1003, hx goes from -20 by 200 steps to 980, just below 983, so the
                // pattern does not shift while scrolling.
                if (hx < r.left() - r.height()) hx += std::floor((r.left() - r.height() - hx) / 5) * 5;
                for (; hx < r.right(); hx += 5) p.drawLine(QPointF(hx, r.bottom()), QPointF(hx + r.height(), r.top()));
                p.restore();
            }
            p.setPen(QPen(col, 1));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        }
        const double sy = y + kClipRow + 1;
        const bool flashing = geo.isSkipFlashing(id);
        QColor stripFill = FT::bgInset();
        if (!flashing) stripFill.setAlphaF(stripFill.alphaF() * 0.6);
        p.fillRect(barRect(sy, kStrip), flashing ? FT::redBg() : stripFill);
        for (const auto& m : geo.markers(id)) {
            // markers() is not limited to the view, so this is done here. A glyph reaches 10 px to
            // the right of m.x (3 + 7), hence the extra 12 on the left side.
            if (m.x < fromX - 12 || m.x > toX) continue;
            const QColor mc = m.active ? FT::amber() : FT::txGhost();
            p.fillRect(QRectF(kHeader + m.x, sy, 1, kStrip), mc);
            p.setPen(QPen(mc, 1));
            p.setBrush(Qt::NoBrush);
            // A small clock face: the circle of 7 px has its centre at 3 + 3.5 = 6.5 and 2.5 + 3.5
            // = 6, where both hands start.
            p.drawEllipse(QRectF(kHeader + m.x + 3, sy + 2.5, 7, 7));
            p.drawLine(QPointF(kHeader + m.x + 6.5, sy + 6), QPointF(kHeader + m.x + 6.5, sy + 4));
            p.drawLine(QPointF(kHeader + m.x + 6.5, sy + 6), QPointF(kHeader + m.x + 8, sy + 6));
        }
    }
    // playhead
    p.fillRect(QRectF(geo.playheadX(), 0, 1, std::ceil(geo.contentHeight(tracks.size()))), FT::amber());
    // Drops both the scroll translation and the clip, so what follows is drawn at fixed viewport
    // positions.
    p.restore();

    // The lane headers, pinned.
    for (std::size_t i = 0; i < lanes; ++i) {
        const auto& t = tracks[i];
        const QString id = qs(t.trackId);
        const double y = kMargin + kPitch * double(i);
        const bool focused = id == core->focusedTrackId();
        p.fillRect(QRectF(0, y, kHeader, kClipRow), FT::bgChrome());
        double tx = 6;
        if (t.armed) {
            p.setPen(Qt::NoPen);
            p.setBrush(FT::red());
            p.drawEllipse(QRectF(tx, y + kClipRow / 2 - 2.5, 5, 5));
            // The dot takes 5 px plus a gap of 4, so the name of an armed track starts at 15
            // instead of 6 and gets that much less width.
            tx += 9;
        }
        p.setFont(FT::mono(8.5, FT::Weight::semibold));
        p.setPen(focused ? FT::amber() : FT::txDim());
        p.drawText(QRectF(tx, y, kHeader - tx - 6, kClipRow), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(qs(t.name).toUpper(), Qt::ElideRight, int(kHeader - tx - 6)));
        const double sy = y + kClipRow + 1;
        p.fillRect(QRectF(0, sy, kHeader, kStrip), FT::bgChrome());
        p.setFont(FT::mono(7, FT::Weight::semibold));
        p.setPen(t.autonomyArmed ? FT::amber() : FT::txGhost());
        p.drawText(QRectF(6, sy, 30, kStrip), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("AUTO"));
        if (geo.isSkipFlashing(id)) {
            p.setFont(FT::mono(7));
            p.setPen(FT::red());
            // A flashing track without a recorded reason shows the word "skipped".
            const QString reason = core->triggerSkipReason().value(id, QStringLiteral("skipped")).toUpper();
            // The text starts at 32, and the 38 taken from the width is that offset plus a right
            // margin of 6 px.
            p.drawText(QRectF(32, sy, kHeader - 38, kStrip), Qt::AlignLeft | Qt::AlignVCenter,
                       p.fontMetrics().elidedText(reason, Qt::ElideRight, int(kHeader - 38)));
        }
    }
    // follow connectors (in the header column)
    QColor conn = FT::amber();
    conn.setAlphaF(0.7);
    p.setPen(QPen(conn, 1));
    // These points are used without the scroll offset, so the connectors stay pinned along with
    // the headers.
    for (const auto& c : geo.connectors()) {
        p.drawLine(c.from, c.to);
        p.drawLine(c.arrowLeft, c.to);
        p.drawLine(c.to, c.arrowRight);
    }
}

// Remembers the pointer and the scroll value at the press; each move is worked out from these two
// and not from the previous move, so rounding or clamping cannot add up.
void TimelineCanvas::mousePressEvent(QMouseEvent* e) {
    dragFrom_ = e->globalPosition().toPoint();
    dragStartScroll_ = horizontalScrollBar()->value();
    dragging_ = false;
}

void TimelineCanvas::mouseMoveEvent(QMouseEvent* e) {
    if (!dragFrom_) return;
    const int dx = e->globalPosition().toPoint().x() - dragFrom_->x();
    const int dy = e->globalPosition().toPoint().y() - dragFrom_->y();
    // Less than 10 px of travel still counts as a click; 6 across and 8 down is exactly 10 and
    // starts a drag. Once started, it stays a drag even if the pointer returns.
    if (!dragging_ && std::hypot(dx, dy) >= 10) dragging_ = true;
    if (dragging_) {
        // Called explicitly because at either end of the range setValue() may change nothing, and
        // then no valueChanged signal would end follow mode.
        view_->setFollowNow(false);
        // Content moves with the pointer: dragging 50 px to the right lowers the scroll value by
        // 50, and the bar keeps it within its range.
        horizontalScrollBar()->setValue(dragStartScroll_ - dx);
    }
}

void TimelineCanvas::mouseReleaseEvent(QMouseEvent* e) {
    // Saved first, since the drag state must be reset on every way out, including the early
    // returns.
    const bool wasDrag = dragging_;
    dragFrom_.reset();
    dragging_ = false;
    if (wasDrag) return;
    auto* core = view_->core_.data();
    if (!core) return;
    const QPointF at = e->position();
    if (at.x() < kHeader) return;  // the pinned headers
    TimelineGeometry geo(*core, view_->index_, view_->now_);
    // The reverse of the painting: viewport x plus scroll minus the header column gives x in the
    // clip area, as clipsIn() expects it.
    const double x = at.x() + horizontalScrollBar()->value() - kHeader;
    const auto& tracks = core->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const double y = kMargin + kPitch * double(i) + kClipTop;
        if (at.y() < y || at.y() > y + kClipHeight) continue;
        // A range of zero width asks for the clips under the pointer; if several match, the first
        // one wins.
        const auto hits = geo.clipsIn(qs(tracks[i].trackId), x, x);
        if (!hits.empty()) {
            view_->clipClicked(qs(tracks[i].trackId), hits.front());
            return;
        }
    }
}

// ---- the pane -------------------------------------------------------------------------------

ArrangementView::ArrangementView(VelkorCore* core, QWidget* parent, Clock clock)
    : QWidget(parent), core_(core), clock_(std::move(clock)), tick_(new QTimer(this)) {
    // A caller may supply its own clock; without one the current UTC time is used. This has to be
    // settled before the first now_ is read on the next line.
    if (!clock_) clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    now_ = clock_();
    setObjectName(QStringLiteral("arrangementView"));
    auto* outer = setUpPane(this, FT::bgPanel());
    auto [trailing, tr] = makeTrailingRow(this, 6);
    trigger_ = makeRackButton(QStringLiteral("+ TRIGGER"), ButtonStyle::cyan, true, false, trailing);
    jump_ = makeRackButton(QStringLiteral("JUMP TO NOW"), ButtonStyle::cyan, true, false, trailing);
    tr->addWidget(trigger_);
    tr->addWidget(jump_);
    auto* header = new PanelHeader(QStringLiteral("07"), QStringLiteral("Arrange"), QStringLiteral("arrange"),
                                   core_->hintsEnabled(), trailing, this);
    outer->addWidget(header);

    // The canvas reads core_ in its constructor to follow the trigger rows, so core_ must be set
    // by now; the initializer list does that.
    canvas_ = new TimelineCanvas(this);
    outer->addWidget(canvas_, 1);
    auto* rule = new QFrame(this);
    rule->setFixedHeight(1);
    rule->setAutoFillBackground(true);
    QPalette rp = rule->palette();
    rp.setColor(QPalette::Window, FT::lineSoft());
    rule->setPalette(rp);
    outer->addWidget(rule);

    auto* rail = new QWidget(this);
    auto* rc = new QVBoxLayout(rail);
    rc->setContentsMargins(10, 10, 10, 10);
    rc->setSpacing(6);
    auto* railHead = new QHBoxLayout();
    railHead->setSpacing(6);
    railHead->addWidget(new RackLabel(QStringLiteral("SESSION"), rail));
    railHelp_ = monoLabel(QString(), 8, FT::Weight::regular, FT::txGhost(), rail);
    railHead->addWidget(railHelp_, 1);
    rc->addLayout(railHead);
    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(6);
    grid_->setVerticalSpacing(6);
    rc->addLayout(grid_);
    // The button is not added to a layout here; layoutRail() places it in the grid behind the last
    // preset.
    save_ = makeRackButton(QStringLiteral("+ SAVE"), ButtonStyle::ghost, true, false, rail);
    outer->addWidget(rail);

    // Any scroll the pane did not make itself (wheel, scroll bar, touchpad, drag) leaves follow mode.
    connect(canvas_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (!programmaticScroll_) setFollowNow(false);
    });
    connect(canvas_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        // Content that grows or a changed viewport width moves the place where the playhead meets
        // the right edge.
        if (followNow_) scrollToPlayhead();
    });
    connect(jump_, &QPushButton::clicked, this, [this] { setFollowNow(true); });
    connect(trigger_, &QPushButton::clicked, this, &ArrangementView::openTriggerForm);
    connect(save_, &QPushButton::clicked, this, [this] {
        if (!core_ || isBlank(core_->consolePromptText())) return;
        // Without an id, unlike the long-press overwrite, which passes the cell's own. The label
        // counts on from the current number: with three presets it reads PRESET 4.
        core_->savePreset(std::nullopt, QStringLiteral("PRESET %1").arg(core_->presets().size() + 1),
                          core_->consolePromptText(), std::nullopt);
    });
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &ArrangementView::tick);
    tick_->start();
    // The clip index learns of changes first, so that every redraw below reads it up to date.
    connect(&core_->conversationStore(), &ConversationStore::conversationsByTrackChanged, this, [this] { index_.turnsChanged(); });
    connect(&core_->turnStreamStore(), &TurnStreamStore::wireLogChanged, this, [this] { index_.wireChanged(); });
    for (auto sig : {&VelkorCore::tracksChanged, &VelkorCore::conversationsByTrackChanged, &VelkorCore::wireLogChanged,
                     &VelkorCore::streamingTurnByTrackChanged,
                     &VelkorCore::triggerSkipFlashChanged, &VelkorCore::focusedTrackIdChanged,
                     &VelkorCore::triggerFiredTurnIdsChanged})
        connect(core_, sig, this, &ArrangementView::redraw);
    for (auto sig : {&VelkorCore::presetsChanged, &VelkorCore::consolePromptTextChanged,
                     &VelkorCore::focusedTrackIdChanged, &VelkorCore::rejectionFlashByTrackChanged})
        connect(core_, sig, this, &ArrangementView::syncRail);
    // Of the tracks the rail shows only the focused one's name.
    connect(&core_->trackStore(), &TrackStore::tracksChanged, this, &ArrangementView::syncRailHelp);
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this, header] { header->setHintsEnabled(core_->hintsEnabled()); });
    // The rail's cells follow the preset rows: a changed preset repaints its own cell only.
    const PresetListModel* presets = core_->presetModel();
    followRows(
        presets, this, [this](int first, int last) { presetsInserted(first, last); },
        [this](int first, int last) {
            // Going from last to first keeps the indexes of the cells still to be removed valid.
            for (int i = last; i >= first; --i) delete cells_.takeAt(i);
            gridColumns_ = 0;
            layoutRail();
        },
        [this](int from, int to) {
            cells_.move(from, to);
            // A move changes neither the column count nor the number of cells, so layoutRail()
            // would return early. It never computes 0 columns, so this value forces a new layout.
            gridColumns_ = 0;
            layoutRail();
        });
    connect(presets, &QAbstractItemModel::dataChanged, this, [this, presets](const QModelIndex& a, const QModelIndex& b) {
        for (int i = a.row(); i <= b.row(); ++i) cells_[i]->setPreset(presets->row(i));
    });
    // The rows already present go through the same path as later insertions. With no presets the
    // call is (0, -1) and returns at once.
    presetsInserted(0, presets->rowCount() - 1);
    setFollowNow(true);
    redraw();
    syncRail();
}

// The cell is made without a parent; adding it to the grid in layoutRail() gives it one.
PresetCell* ArrangementView::makeCell(const PresetModel& preset) {
    auto* c = new PresetCell(preset);
    // The cell's record is read at the click: it may have changed since the cell was made.
    connect(c, &PresetCell::launched, this, [this, c] {
        const PresetModel& p = c->preset();
        // Recorded before transmit(), so that a rejection arriving during the call already finds
        // the launch it belongs to. The time is read afresh because now_ can be a whole tick old.
        lastLaunch_ = std::make_pair(qs(p.presetId), QDateTime::currentDateTimeUtc());
        if (!core_) return;
        core_->transmit(qs(p.prompt), p.vendorId ? OptionalText(qs(*p.vendorId)) : OptionalText());
    });
    connect(c, &PresetCell::overwritten, this, [this, c] {
        // With a blank console prompt the long press is ignored, as it would otherwise erase the
        // preset's prompt.
        if (!core_ || isBlank(core_->consolePromptText())) return;
        const PresetModel& p = c->preset();
        // Only the prompt is replaced; id, label and vendor are passed on from the cell.
        core_->savePreset(qs(p.presetId), qs(p.label), core_->consolePromptText(),
                          p.vendorId ? OptionalText(qs(*p.vendorId)) : OptionalText());
    });
    return c;
}

void ArrangementView::presetsInserted(int first, int last) {
    if (last < first) return;
    // Cells go in at the index of their row, which setPreset() updates, removals and moves rely
    // on.
    for (int i = first; i <= last; ++i) cells_.insert(i, makeCell(core_->presetModel()->row(i)));
    gridColumns_ = 0;
    layoutRail();
}

void ArrangementView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (core_) whenOnline(core_, this, pendingPresets_, [this] { core_->refreshPresets(); });
    if (followNow_) scrollToPlayhead();
}

void ArrangementView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    layoutRail();
    if (followNow_) scrollToPlayhead();
}

void ArrangementView::tick() {
    // The new time must be in place first, as all the steps below read now_. They run even when no
    // signal came: the playhead moves on, and a rejection mark runs out.
    now_ = clock_();
    redraw();
    syncRail();
    if (followNow_) scrollToPlayhead();
}

// Changes only the mode and the button. The scrolling itself is done by scrollToPlayhead(), which
// runs on a tick, show, resize or range change while the mode is on.
void ArrangementView::setFollowNow(bool follow) {
    followNow_ = follow;
    jump_->setVisible(!follow);
}

void ArrangementView::scrollToPlayhead() {
    if (!core_) return;
    TimelineGeometry geo(*core_, index_, now_);
    programmaticScroll_ = true;
    // Puts the playhead in the last visible column: at x 1500 in an 800 px viewport the target is
    // 701, which shows it at 799. Before the content fills the viewport the target is negative and
    // becomes 0.
    const int target = int(geo.playheadX()) + 1 - canvas_->viewport()->width();
    canvas_->horizontalScrollBar()->setValue(std::max(0, target));
    programmaticScroll_ = false;
}

void ArrangementView::redraw() { canvas_->refresh(); }

QAbstractScrollArea* ArrangementView::timeline() const { return canvas_; }

void ArrangementView::openTriggerForm() {
    if (!core_) return;
    // A form that still exists is shown again with its input instead of being replaced.
    if (form_) {
        form_->show();
        return;
    }
    auto* pop = new TriggerCreateForm(core_, QDateTime::currentDateTimeUtc(), this);
    pop->setWindowFlags(Qt::Popup);
    pop->setAttribute(Qt::WA_DeleteOnClose);
    connect(pop, &TriggerCreateForm::closeRequested, pop, &QWidget::close);
    form_ = pop;
    // The size must be settled before the move, which uses the width to line up the right edges:
    // for a button 80 px wide and the form's 280 px the offset is -200.
    pop->adjustSize();
    pop->move(trigger_->mapToGlobal(QPoint(trigger_->width() - pop->width(), trigger_->height() + 4)));
    pop->show();
}

void ArrangementView::clipClicked(const QString& trackId, const Clip& clip) {
    // Only aborted clips offer something to continue; a click on any other clip does nothing.
    if (clip.status != QLatin1String("aborted")) return;
    if (continuePop_) continuePop_->close();
    continueTarget_ = clip.id;
    auto* pop = new QFrame(this, Qt::Popup);
    pop->setAttribute(Qt::WA_DeleteOnClose);
    pop->setAutoFillBackground(true);
    QPalette pal = pop->palette();
    pal.setColor(QPalette::Window, FT::bgPanel());
    pop->setPalette(pal);
    auto* col = new QVBoxLayout(pop);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    col->addWidget(monoLabel(QStringLiteral("ABORTED CLIP"), 9, FT::Weight::semibold, FT::red(), pop), 0, Qt::AlignHCenter);
    continueButton_ = makeRackButton(QStringLiteral("CONTINUE \u25B8"), ButtonStyle::primary, true, false, pop);
    col->addWidget(continueButton_, 0, Qt::AlignHCenter);
    // Copied because clip refers to a hit list that no longer exists when the button is pressed.
    const QString turnId = clip.id;
    connect(continueButton_, &QPushButton::clicked, this, [this, pop, trackId, turnId] {
        pop->close();
        if (core_) core_->continueFrom(trackId, turnId);
    });
    continuePop_ = pop;
    pop->adjustSize();
    if (auto centre = canvas_->clipCentre(turnId)) pop->move(canvas_->mapToGlobal(*centre + QPoint(-pop->width() / 2, 14)));
    pop->show();
}

void ArrangementView::syncRailHelp() {
    if (!core_) return;
    // The id serves as a fallback when the focused track is not in the list.
    QString focus = core_->focusedTrackId();
    for (const auto& t : core_->tracks())
        if (qs(t.trackId) == core_->focusedTrackId()) {
            focus = qs(t.name);
            break;
        }
    railHelp_->setText(QStringLiteral("click = launch on ") + focus +
                       QStringLiteral(" \u00B7 long-press = overwrite with prompt text"));
}

void ArrangementView::syncRail() {
    if (!core_) return;
    syncRailHelp();
    save_->setEnabled(!isBlank(core_->consolePromptText()));

    const auto stampIt = core_->rejectionFlashByTrack().find(core_->focusedTrackId());
    const std::optional<QDateTime> stamp =
        stampIt == core_->rejectionFlashByTrack().end() ? std::nullopt : std::optional<QDateTime>(stampIt.value());
    // The stamp is that of the focused track, so switching focus can change which cell is red.
    for (auto* c : cells_) c->setRejected(presetRejected(lastLaunch_, qs(c->preset().presetId), stamp, now_));
}

void ArrangementView::layoutRail() {
    const int available = std::max(110, width() - 20);
    // Each column needs 110 px and a gap of 6, with one gap fewer than columns, hence the added 6.
    // A pane 600 px wide leaves 580 inside the margins, and 586 / 116 gives 5 columns, which take
    // 574 px.
    const int columns = std::max(1, (available + 6) / (110 + 6));
    // The extra one is the SAVE button; if columns and count both match, the grid is already
    // right.
    if (columns == gridColumns_ && grid_->count() == cells_.size() + 1) return;
    gridColumns_ = columns;
    while (grid_->count() > 0) delete grid_->takeAt(0);
    // Only the layout items were deleted above; the widgets still exist and are added again row by
    // row. With 5 columns, cell 7 lands in row 1, column 2.
    int i = 0;
    for (auto* c : cells_) {
        grid_->addWidget(c, i / columns, i % columns);
        ++i;
    }
    grid_->addWidget(save_, i / columns, i % columns, Qt::AlignHCenter);
    for (int col = 0; col < columns; ++col) grid_->setColumnStretch(col, 1);
}

}  // namespace velkor::ui::ops
