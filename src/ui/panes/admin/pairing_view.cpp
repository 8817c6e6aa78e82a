/*
 * Shows the core's pairing payload as a QR code together with the pairing state, and lets the
 * operator ask for a new code. The first show without a payload, or the rotate button, makes the
 * request; the store's change signals then lead to redraw(), which picks one of three stacked
 * pages and restyles the status line. qrImage() turns the text into pixels and QrCard frames them.
 */
#include "ui/panes/admin/pairing_view.hpp"

#include "ui/panes/admin/admin_style.hpp"
#include "ui/kit/decorations.hpp"
#include "ui/kit/theme.hpp"

#include <qrencode.h>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

namespace velkor::ui::admin {

namespace {

const QColor kSystemGreen(0x34, 0xC7, 0x59);
constexpr int kQrSide = 200;
constexpr int kQrPad = 8;

// The framed QR: white card, 8 points of margin, bronze 1.5-point outline, radius 8.
class QrCard : public QLabel {
public:
    using QLabel::QLabel;
    // The card keeps its own image and paints it itself; the paint handler does not call QLabel's,
    // so text or a pixmap set on the label would not appear.
    void setCode(const QImage& image) {
        code_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath path;
        path.addRoundedRect(r, 8, 8);
        p.fillPath(path, Qt::white);
        if (!code_.isNull()) {
            // Smoothing would blur the edges between black and white modules, which a scanner
            // needs sharp.
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            // The offset is 8 + 1 = 9, and 9 + 200 + 9 gives the 218 pixels of the area, so the
            // code sits centred.
            p.drawImage(QRect(kQrPad + 1, kQrPad + 1, kQrSide, kQrSide), code_);
        }
        p.setPen(QPen(ForgeTheme::bronze(), 1.5));
        p.drawPath(path);
    }

private:
    QImage code_;
};

}  // namespace

// Gives no image when the encoder fails, for instance on text too long for a QR code. Version 0
// lets the library choose the smallest size that fits.
std::optional<QImage> qrImage(const QString& text, int scale) {
    const QByteArray bytes = text.toUtf8();
    // libqrencode allocates the code, so its own free function is the deleter and runs on every
    // way out.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    // One white module is added on each side. A code 21 modules wide at scale 4 gives (21 + 2) * 4
    // = 92 pixels, and its first module starts at pixel 4.
    const int modules = code->width + 2;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The data is one byte per module, row by row. The lowest bit alone means black; the
            // others carry the module's role and have to be masked off.
            if (code->data[y * code->width + x] & 1) p.fillRect((x + 1) * scale, (y + 1) * scale, scale, scale, Qt::black);
        }
    }
    return image;
}

PairingView::PairingView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("TRUST-MESH PARING GATE"), content);
    title->setFont(systemMono(14, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::bronze())));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(new HammerStrikeDivider(content));

    // The page order is fixed: 0 is the placeholder, 1 the card, 2 the blank page. redraw() and
    // showsPlaceholder() use these numbers, so pages must be added in this order.
    qrArea_ = new QStackedWidget(content);
    // 200 + 2 * 8 + 2 = 218 pixels a side; the last 2 leave one pixel at each edge for the card's
    // outline.
    qrArea_->setFixedSize(kQrSide + 2 * kQrPad + 2, kQrSide + 2 * kQrPad + 2);
    auto* placeholder = new QWidget;
    auto* ph = new QVBoxLayout(placeholder);
    ph->setAlignment(Qt::AlignCenter);
    auto* spinner = new QProgressBar(placeholder);
    // An equal minimum and maximum of 0 puts the bar in its busy mode, without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 4);
    spinner->setStyleSheet(QStringLiteral("QProgressBar { background: transparent; border: none; } QProgressBar::chunk { background: %1; }")
                               .arg(css(ForgeTheme::ember())));
    auto* forging = new QLabel(QStringLiteral("Forging Cryptographic QR payload..."), placeholder);
    forging->setFont(systemMono(12, false));
    QColor bronze = ForgeTheme::bronze();
    bronze.setAlphaF(0.7);
    forging->setStyleSheet(QStringLiteral("color: %1; padding-top: 8px;").arg(css(bronze)));
    ph->addWidget(spinner, 0, Qt::AlignHCenter);
    ph->addWidget(forging, 0, Qt::AlignHCenter);
    qrArea_->addWidget(placeholder);
    // redraw() casts qr_ to QrCard without a check, so it must stay one.
    qr_ = new QrCard;
    qrArea_->addWidget(qr_);
    qrArea_->addWidget(new QWidget);  // no image could be made: the area stays empty
    column->addWidget(qrArea_, 0, Qt::AlignHCenter);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusRow->setAlignment(Qt::AlignHCenter);
    dot_ = new QWidget(content);
    dot_->setFixedSize(8, 8);
    status_ = new QLabel(content);
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(systemMono(11, true));
    statusRow->addWidget(dot_);
    statusRow->addWidget(status_);
    column->addLayout(statusRow);

    rotate_ = new ForgeButton(QStringLiteral("ROTATE KEYPAIR"), content);
    column->addWidget(rotate_, 0, Qt::AlignHCenter);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ForgePanel(content, this));

    glow_ = emberGlow(qrArea_, core_->pairedClientName().isEmpty());
    connect(rotate_, &QPushButton::clicked, this, [this] { rotateKeypair(); });
    connect(&core_->sessionStore(), &SessionStore::pairingQrCodeJsonChanged, this, [this] { redraw(); });
    connect(&core_->sessionStore(), &SessionStore::pairedClientNameChanged, this, [this] { redraw(); });
    // Comes last because redraw() uses the stack, the labels and glow_, which all have to exist by
    // then.
    redraw();
}

void PairingView::setRotateAngle(double angle) {
    rotateAngle_ = angle;
}

void PairingView::rotateKeypair() {
    // The target grows with each press, 180 and then 360, so the turn goes on in the same
    // direction instead of swinging back.
    targetAngle_ += 180;
    auto* anim = new QPropertyAnimation(this, "rotateAngle", this);
    anim->setDuration(500);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(rotateAngle_);
    anim->setEndValue(targetAngle_);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    // Only asks for a code; the view changes when the store signals a new payload.
    core_->generatePairingQr();
}

bool PairingView::showsPlaceholder() const { return qrArea_->currentIndex() == 0; }

void PairingView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Asks for a code only when none is held, so hiding and showing the pane keeps the present
    // one.
    if (!e->spontaneous() && core_->pairingQrCodeJson().isEmpty()) core_->generatePairingQr();
}

void PairingView::redraw() {
    const QString payload = core_->pairingQrCodeJson();
    // Cleared first, so shown_ holds an image only while the card page is up.
    shown_ = {};
    if (payload.isEmpty()) {
        qrArea_->setCurrentIndex(0);
    } else if (auto image = qrImage(payload)) {
        // Fast scaling copies pixels without blending, so the result stays pure black and white.
        // The source is square, so it fills the full 200 by 200.
        shown_ = image->scaled(kQrSide, kQrSide, Qt::KeepAspectRatio, Qt::FastTransformation);
        static_cast<QrCard*>(qr_)->setCode(shown_);
        qrArea_->setCurrentIndex(1);
    } else {
        qrArea_->setCurrentIndex(2);
    }
    // Pairing does not affect the page chosen above: the code stays visible after a client has
    // paired, and only the text, the colours and the glow change.
    const QString name = core_->pairedClientName();
    const bool paired = !name.isEmpty();
    const QColor tone = paired ? kSystemGreen : ForgeTheme::ember();
    status_->setText(paired ? QStringLiteral("PAIRED WITH ") + name.toUpper() : QStringLiteral("AWAITING PAIRING DISPATCH"));
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(css(paired ? kSystemGreen : ForgeTheme::bronze())));
    dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(css(tone)));
    glow_->setActive(!paired);
}

}  // namespace velkor::ui::admin
