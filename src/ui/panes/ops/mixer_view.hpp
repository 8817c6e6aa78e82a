// The mixer: one channel strip per vendor (level, daily budget fader, MUTE, usage, rejections,
// health) and the track column with each track's ARM and AUTO controls.
#pragma once

#include "ui/kit/row_widgets.hpp"
#include "ui/model/model.hpp"

#include <QDateTime>
#include <QLabel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace velkor::ui {
class RackArmButton;
class RackAutoPill;
class RackChip;
class RackFader;
class RackLED;
class RackMeter;
class SectionHead;
}  // namespace velkor::ui

namespace velkor::ui::ops {


// One row of the core's mixer model.
class VendorStrip : public QWidget {
    Q_OBJECT
public:
    VendorStrip(VelkorCore* core, int row, QWidget* parent = nullptr);
    // Redraws the parts that show the row's record, its level, its health, or its rejection
    // flash at `now`.
    void showRecord();
    void showLevel();
    void showHealth();
    void showRejection(const QDateTime& now);
    const MixerVendorModel& vendor() const;
    int row() const { return index_.row(); }

    RackChip* nameChip() const { return name_; }
    RackChip* sandboxChip() const { return sandbox_; }
    RackLED* levelLamp() const { return levelLamp_; }
    RackMeter* meter() const { return meter_; }
    RackFader* fader() const { return fader_; }
    QPushButton* muteButton() const { return mute_; }
    QLabel* usageLabel() const { return usage_; }
    RackLED* rejectionLamp() const { return rejLamp_; }
    QLabel* rejectionLabel() const { return rej_; }
    RackLED* healthLamp() const { return healthLamp_; }
    QLabel* healthLabel() const { return health_; }

private:
    QPointer<VelkorCore> core_;
    QPersistentModelIndex index_;  // the strip's row, wherever it moves
    RackChip* name_;
    RackChip* sandbox_;
    RackLED* levelLamp_;
    RackMeter* meter_;
    RackFader* fader_;
    QPushButton* mute_;
    QLabel* usage_;
    RackLED* rejLamp_;
    QLabel* rej_;
    RackLED* healthLamp_;
    QLabel* health_;
};

class TrackRow : public QWidget {
    Q_OBJECT
public:
    TrackRow(VelkorCore* core, const TrackModel& track, bool showAutoArm = false, int autoMaxRuns = 2,
             QWidget* parent = nullptr);
    // Shows a newer record of the track; the same record changes nothing.
    void setTrack(const TrackModel& track);
    const TrackModel& track() const { return track_; }

    QLabel* nameLabel() const { return name_; }
    QLabel* vendorLabel() const { return vendor_; }
    QLabel* chargeLabel() const { return charge_; }
    RackArmButton* armButton() const { return arm_; }
    RackAutoPill* autoPill() const { return auto_; }
    bool showAutoArm() const { return popover_ != nullptr && popover_->isVisible(); }
    int autoMaxRuns() const { return autoMaxRuns_; }
    // The autonomy pop-over's parts (present while it is open).
    QWidget* popover() const { return popover_; }
    QSpinBox* runsStepper() const { return stepper_; }
    QLabel* runsLabel() const { return runsLabel_; }
    QPushButton* popoverArm() const { return popArm_; }

    void clickArm();
    void clickAuto();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void apply();
    void openPopover();
    QPointer<VelkorCore> core_;
    TrackModel track_;
    int autoMaxRuns_;
    QLabel* name_;
    QLabel* vendor_;
    QLabel* charge_;
    RackAutoPill* auto_;
    RackArmButton* arm_;
    QPointer<QWidget> popover_;
    QPointer<QSpinBox> stepper_;
    QPointer<QLabel> runsLabel_;
    QPointer<QPushButton> popArm_;
};

class MixerView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    explicit MixerView(VelkorCore* core, QWidget* parent = nullptr, Clock clock = {});
    ~MixerView() override;

    QLabel* healthAge() const { return healthAge_; }
    QPushButton* refreshButton() const { return refresh_; }
    QList<VendorStrip*> strips() const { return strips_.widgets(); }
    QList<TrackRow*> trackRows() const { return rows_.widgets(); }
    SectionHead* tracksHead() const { return tracksHead_; }
    QDateTime now() const { return now_; }
    // What one tick of the meters and the pane's clock does.
    void tick();
    // Whether the meters fall, a step each 0.125 s: only while the pane is shown and a meter is
    // above rest (the core's mixer model runs that tick for the views attached to it). The pane's
    // own clock moves only when the health age text would read differently or a rejection flash
    // ends.
    bool isTicking() const;

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    // The strips follow the mixer model's rows: a new row gets a strip at its place, a changed
    // one redraws the parts its roles show, a moved one keeps its strip.
    void syncStrips();
    void stripsInserted(int first, int last);
    void stripsChanged(int first, int last, const QList<int>& roles);
    // The track column follows the model's track rows: a new row gets a row widget at its place,
    // a changed one is redrawn, a moved one keeps its widget.
    void syncTracks();
    void tracksInserted(int first, int last);
    void tracksRemoved(int first, int last);
    // The clock moves on a model change as it would have on the next tick.
    void catchUp();
    void scheduleTick();
    // Reads the vendor list and, once that answer is in (whatever it says), probes health.
    void readVendors();

    QPointer<VelkorCore> core_;
    QMetaObject::Connection pendingRead_;  // a read waiting for the bridge
    Clock clock_;
    QDateTime now_;
    bool attached_ = false;  // to the mixer model, while shown
    QTimer* ageTick_;
    QLabel* healthAge_;
    QPushButton* refresh_;
    RowWidgets<VendorStrip> strips_;
    SectionHead* tracksHead_;
    RowWidgets<TrackRow> rows_;
};

}  // namespace velkor::ui::ops
