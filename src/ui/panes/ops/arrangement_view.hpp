// The arrangement pane: every track is a lane of a horizontally scrolling timeline with its
// assistant turns as clips, the streaming turn growing at the present, schedule markers, follow
// connectors and the playhead; "+ TRIGGER" opens the trigger form, an aborted clip offers
// "CONTINUE ▸", and the preset rail sits underneath.
#pragma once

#include "ui/panes/ops/timeline_geometry.hpp"

#include <QAbstractScrollArea>
#include <QDateTime>
#include <QFrame>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace velkor::ui::ops {

// The amber block of a turn still streaming, its outline pulsing.
class StreamingClipView : public QWidget {
    Q_OBJECT
public:
    explicit StreamingClipView(QWidget* parent = nullptr);
    double outlineOpacity() const { return outline_; }
    // Shows the part `shown` (in the parent's coordinates) of the clip whose whole extent is `full`,
    // so that a clip far longer than the visible span is still one small widget.
    void place(const QRect& full, const QRect& shown);
    int fullWidth() const { return full_.width(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    double outline_ = 1.0;
    QVariantAnimation* pulse_ = nullptr;
    QRect full_;  // the whole clip, in this widget's coordinates
};

// The form that creates a schedule or follow trigger.
class TriggerCreateForm : public QFrame {
    Q_OBJECT
public:
    TriggerCreateForm(VelkorCore* core, const QDateTime& builtAt, QWidget* parent = nullptr);

    QComboBox* kindPicker() const { return kind_; }
    QComboBox* targetPicker() const { return target_; }
    QComboBox* sourcePicker() const { return source_; }
    QLineEdit* promptField() const { return prompt_; }
    QLineEdit* vendorField() const { return vendor_; }
    QDateTimeEdit* fireAtField() const { return fireAt_; }
    QLabel* sameSourceWarning() const { return warning_; }
    QPushButton* createButton() const { return create_; }
    QString targetTrackId() const { return targetTrackId_; }
    void setTargetTrackId(const QString& id);
    void setSourceTrackId(const QString& id);
    bool canSubmit() const;
    // The "velkor.trigger.create" parameters as they stand.
    nlohmann::json params() const;
    void create();

signals:
    void closeRequested();

private:
    void sync();
    QPointer<VelkorCore> core_;
    QString targetTrackId_;
    QString sourceTrackId_;
    QComboBox* kind_;
    QComboBox* target_;
    QComboBox* source_;
    QLineEdit* prompt_;
    QLineEdit* vendor_;
    QDateTimeEdit* fireAt_;
    QWidget* scheduleRows_;
    QWidget* followRows_;
    QLabel* warning_;
    QPushButton* create_;
};

// One cell of the preset rail: a click launches, a 0.5 s press overwrites.
class PresetCell : public QWidget {
    Q_OBJECT
public:
    PresetCell(const PresetModel& preset, QWidget* parent = nullptr);
    void setRejected(bool rejected);
    bool rejected() const { return rejected_; }
    const PresetModel& preset() const { return preset_; }
    // A newer record of the cell's preset: the cell repaints (and resizes for a new label).
    void setPreset(const PresetModel& preset);
    QSize sizeHint() const override;
    // The press held long enough (what the long-press timer does).
    void longPress();

signals:
    void launched();
    void overwritten();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    PresetModel preset_;
    bool rejected_ = false;
    bool pressed_ = false;
    bool longFired_ = false;
    QPoint pressAt_;
    QTimer* hold_;
};

// Whether the launched preset's cell shows a refusal (times in ms since the epoch).
bool presetRejected(const std::optional<std::pair<QString, QDateTime>>& lastLaunch, const QString& presetId,
                    const std::optional<QDateTime>& stamp, const QDateTime& now);

class TimelineCanvas;

class ArrangementView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    explicit ArrangementView(VelkorCore* core, QWidget* parent = nullptr, Clock clock = {});

    bool followNow() const { return followNow_; }
    QPushButton* jumpButton() const { return jump_; }
    QPushButton* triggerButton() const { return trigger_; }
    QAbstractScrollArea* timeline() const;
    TimelineCanvas* canvas() const { return canvas_; }
    TriggerCreateForm* triggerForm() const { return form_; }
    QWidget* continuePopover() const { return continuePop_; }
    QPushButton* continueButton() const { return continueButton_; }
    // The aborted clip whose pop-over is open.
    std::optional<QString> continueTarget() const { return continuePop_ ? continueTarget_ : std::nullopt; }
    QDateTime now() const { return now_; }
    QLabel* railHelp() const { return railHelp_; }
    QPushButton* saveButton() const { return save_; }
    QList<PresetCell*> presetCells() const { return cells_; }

    // What one tick of the pane's clock does.
    void tick();
    void setFollowNow(bool follow);
    void openTriggerForm();
    // A click on a clip of a lane.
    void clipClicked(const QString& trackId, const Clip& clip);

protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    friend class TimelineCanvas;
    void redraw();
    void scrollToPlayhead();
    void syncRail();
    void syncRailHelp();
    void layoutRail();
    PresetCell* makeCell(const PresetModel& preset);
    void presetsInserted(int first, int last);

    QPointer<VelkorCore> core_;
    Clock clock_;
    QDateTime now_;
    bool followNow_ = true;
    bool programmaticScroll_ = false;
    std::optional<QString> continueTarget_;
    std::optional<std::pair<QString, QDateTime>> lastLaunch_;
    QTimer* tick_;
    QMetaObject::Connection pendingPresets_;  // a preset read waiting for the bridge
    QPushButton* trigger_;
    QPushButton* jump_;
    TimelineIndex index_;
    TimelineCanvas* canvas_;
    QPointer<TriggerCreateForm> form_;
    QPointer<QWidget> continuePop_;
    QPointer<QPushButton> continueButton_;
    QLabel* railHelp_;
    QGridLayout* grid_;
    QList<PresetCell*> cells_;
    QPushButton* save_;
    int gridColumns_ = 0;
};

// The timeline: a scroll area whose viewport paints only the span it shows. The lane headers (and
// the follow connectors drawn in their column) stay pinned at the left while the clip area scrolls;
// positions are the timeline's own (x = 92 + elapsed x 8), the scroll bar's value being the
// timeline x at the viewport's left edge. Streaming clips are small widgets on a clip-area layer.
class TimelineCanvas : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TimelineCanvas(ArrangementView* view);
    // Catches up with the model and the pane's clock: scroll range, streaming clips, a repaint.
    void refresh();
    QHash<QString, StreamingClipView*> streamingClips() const { return streaming_; }
    // Timeline position of a clip's centre (for clicking in tests).
    std::optional<QPoint> clipCentre(const QString& clipId) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void updateRange(const TimelineGeometry& geo);
    void placeStreaming(const TimelineGeometry& geo);
    // What a trigger row draws: a schedule marker on a lane, or a follow connector.
    struct TriggerMark {
        QString lane;  // the lane of its schedule marker, or empty
        bool connector = false;
        bool operator==(const TriggerMark&) const = default;
    };
    static TriggerMark markOf(const TriggerModel& trigger);
    // Repaints what `mark` draws (the lane's strip, the connector column).
    void updateMark(const TriggerMark& mark);

    ArrangementView* view_;
    QWidget* clipLayer_;  // the clip area's part of the viewport; parent of the streaming clips
    QHash<QString, StreamingClipView*> streaming_;
    std::vector<TriggerMark> marks_;  // one per trigger row, as the rows stand
    std::optional<QPoint> dragFrom_;
    int dragStartScroll_ = 0;
    bool dragging_ = false;
};

}  // namespace velkor::ui::ops
