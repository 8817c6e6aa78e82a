// The mixer: one channel strip per vendor (level, daily budget fader, MUTE, usage, rejections,
// health) and the track column with each track's ARM and AUTO controls.
#pragma once

#include "ui/model/model.hpp"

#include <QDateTime>
#include <QLabel>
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


class VendorStrip : public QWidget {
    Q_OBJECT
public:
    VendorStrip(VelkorCore* core, const MixerVendorModel& vendor, QWidget* parent = nullptr);
    // Redraws from the model for a newer vendor record and the pane's clock.
    void refresh(const MixerVendorModel& vendor, const QDateTime& now);
    const MixerVendorModel& vendor() const { return vendor_; }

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
    MixerVendorModel vendor_;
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

    QLabel* healthAge() const { return healthAge_; }
    QPushButton* refreshButton() const { return refresh_; }
    QList<VendorStrip*> strips() const { return strips_; }
    QList<TrackRow*> trackRows() const { return rows_; }
    SectionHead* tracksHead() const { return tracksHead_; }
    QDateTime now() const { return now_; }
    // What one tick of the pane's clock does.
    void tick();
    // Whether the 0.125 s clock runs: only while the pane is shown and a meter is above rest or a
    // rejection flash is showing. Otherwise the clock moves only when the health age text would
    // read differently.
    bool isTicking() const;

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void syncStrips();
    // The track column follows the model's track rows: a new row gets a row widget at its place,
    // a changed one is redrawn, a moved one keeps its widget.
    void syncTracks();
    void tracksInserted(int first, int last);
    void tracksRemoved(int first, int last);
    void trackMoved(int from, int to);
    void redraw();
    // The clock moves on a model change as it would have on the next tick.
    void catchUp();
    void scheduleTick();
    // Reads the vendor list and, once that answer is in (whatever it says), probes health.
    void readVendors();

    QPointer<VelkorCore> core_;
    QMetaObject::Connection pendingRead_;  // a read waiting for the bridge
    Clock clock_;
    QDateTime now_;
    QTimer* renderTick_;
    QTimer* ageTick_;
    QLabel* healthAge_;
    QPushButton* refresh_;
    QHBoxLayout* stripRow_;
    QList<VendorStrip*> strips_;
    SectionHead* tracksHead_;
    QVBoxLayout* trackColumn_;
    QList<TrackRow*> rows_;
};

}  // namespace velkor::ui::ops
