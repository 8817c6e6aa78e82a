// The pairing gate: the QR code a remote client scans to pair with this machine, the pairing
// status, and ROTATE KEYPAIR for a fresh payload.
#pragma once

#include "ui/model/model.hpp"

#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;
class QStackedWidget;

namespace velkor::ui {
class ForgeButton;
class EmberGlow;
}

namespace velkor::ui::admin {

// Names of the two application-wide requests: open the Operations IDE, show the pairing tab.
inline constexpr const char* kOpenOpsIdeNotification = "VELKOR.openOpsIDE";
inline constexpr const char* kOpenPairingNotification = "VELKOR.openPairing";

// The UTF-8 bytes of `text` as a QR Code symbol of level M, black modules on white with a
// one-module quiet zone, each module `scale` pixels; nothing when the text does not fit.
std::optional<QImage> qrImage(const QString& text, int scale = 10);

class PairingView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double rotateAngle READ rotateAngle WRITE setRotateAngle)
public:
    explicit PairingView(VelkorCore* core, QWidget* parent = nullptr);

    double rotateAngle() const { return rotateAngle_; }
    void setRotateAngle(double angle);
    // The angle the button turns to (the animation's end).
    double targetAngle() const { return targetAngle_; }
    void rotateKeypair();

    bool showsPlaceholder() const;
    // The image on screen (200 by 200), null while none.
    QImage shownImage() const { return shown_; }
    QLabel* statusLabel() const { return status_; }
    ForgeButton* rotateButton() const { return rotate_; }
    EmberGlow* glow() const { return glow_; }

protected:
    void showEvent(QShowEvent*) override;

private:
    void redraw();

    VelkorCore* core_;
    double rotateAngle_ = 0;
    double targetAngle_ = 0;
    QStackedWidget* qrArea_;
    QLabel* qr_;
    QLabel* status_;
    QWidget* dot_;
    ForgeButton* rotate_;
    QWidget* rotateHolder_;
    QImage shown_;
    EmberGlow* glow_ = nullptr;
};

}  // namespace velkor::ui::admin
