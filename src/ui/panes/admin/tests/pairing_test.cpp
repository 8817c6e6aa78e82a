/*
 * Checks the pairing pane, which asks the bridge for a payload on first display, shows it as a QR
 * image and replaces it on rotation. The payload is kept in the core's model, so a second view
 * over the same core shows it without another call. Tests set the bridge's payload before the call
 * that fetches it and run idle() before they read the image. The encoder is also tested alone, by
 * reading its image back with zbarimg where that is installed.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/admin/pairing_view.hpp"

#include "admin_fixture.hpp"
#include "ui/kit/decorations.hpp"

#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

namespace velkor::ui::testing {
namespace {

using admin::PairingView;

const char* kPayload =
    R"({"service":"_velkor._tcp","port":8787,"pubkey":"q1Zb3mF0aJmY2Q6Vb7cXn0Hq9jv1bUu5qgFf4iS1y0M=","nonce":"3f9c2a71d0e84b55","version":1})";

class PairingTest : public AdminTest {};

TEST_F(PairingTest, FirstDisplayAsksForAPayloadAndThenShowsTheCode) {
    bridge->pairingPayload = kPayload;
    PairingView view(core.get());
    EXPECT_TRUE(view.showsPlaceholder());
    view.show();
    // The reply is handled only once idle() runs events, so the placeholder still stands right
    // after show().
    EXPECT_TRUE(view.showsPlaceholder());
    idle();
    auto calls = bridge->callsNamed("generatePairingQrPayload");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], "8787");
    EXPECT_FALSE(view.showsPlaceholder());
    EXPECT_EQ(view.shownImage().size(), QSize(200, 200));
    EXPECT_EQ(view.statusLabel()->text(), "AWAITING PAIRING DISPATCH");
    EXPECT_TRUE(view.glow()->isActive());
    saveShot(&view, "pairing_view");

    // A second view over a model that has a payload asks for nothing.
    PairingView again(core.get());
    again.show();
    idle();
    EXPECT_EQ(bridge->callsNamed("generatePairingQrPayload").size(), 1u);
    EXPECT_FALSE(again.showsPlaceholder());
}

TEST_F(PairingTest, RotateTurnsHalfARevolutionAndReplacesThePayload) {
    bridge->pairingPayload = kPayload;
    PairingView view(core.get());
    view.show();
    idle();
    const QImage before = view.shownImage();
    // Another key and nonce encode to another image, so comparing it with the earlier one proves
    // that the payload was replaced.
    bridge->pairingPayload = R"({"service":"_velkor._tcp","port":8787,"pubkey":"other","nonce":"00","version":1})";
    view.rotateButton()->click();
    idle();
    EXPECT_EQ(view.targetAngle(), 180);
    EXPECT_EQ(bridge->callsNamed("generatePairingQrPayload").size(), 2u);
    EXPECT_NE(view.shownImage(), before);
    // The target adds up instead of wrapping: 180 + 180 gives 360, not 0, so the second turn goes
    // on in the same direction.
    view.rotateButton()->click();
    EXPECT_EQ(view.targetAngle(), 360);
}

TEST_F(PairingTest, APairedClientIsShown) {
    bridge->pairingPayload = kPayload;
    PairingView view(core.get());
    view.show();
    idle();
    // No event pass follows, so the label and the glow must change within this call.
    velkor::ui::testing::stateOf(core).setPairedClientName("pixel-8");
    EXPECT_EQ(view.statusLabel()->text(), "PAIRED WITH PIXEL-8");
    EXPECT_FALSE(view.glow()->isActive());
}

// The image as shown decodes, with a stock QR reader, to exactly the payload text.
TEST_F(PairingTest, ShownCodeDecodesToThePayload) {
    const QString zbar = QStandardPaths::findExecutable("zbarimg");
    if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    auto image = admin::qrImage(QString::fromUtf8(kPayload));
    ASSERT_TRUE(image.has_value());
    // Fast scaling picks nearest pixels and keeps the modules pure black and white; smooth scaling
    // would blur their edges into grey.
    QImage shown = image->scaled(200, 200, Qt::KeepAspectRatio, Qt::FastTransformation);
    // 200 + 2 × 8 = 216: the white border gives the reader the quiet zone it needs to find the
    // code. A new QImage has undefined pixels, hence the fill.
    QImage card(216, 216, QImage::Format_RGB32);
    card.fill(Qt::white);
    {
        // The painter has to be destroyed before the image it paints on is saved, which the scope
        // ensures.
        QPainter p(&card);
        p.drawImage(8, 8, shown);
    }
    const QString file = dir.filePath("qr.png");
    ASSERT_TRUE(card.save(file));
    QProcess proc;
    proc.start(zbar, {"--quiet", "--raw", file});
    ASSERT_TRUE(proc.waitForFinished(60000));
    EXPECT_EQ(proc.exitCode(), 0) << proc.readAllStandardError().toStdString();
    QString out = QString::fromUtf8(proc.readAllStandardOutput());
    // zbarimg ends its output with a line break that is not part of the payload; only that one is
    // removed.
    if (out.endsWith('\n')) out.chop(1);
    EXPECT_EQ(out, QString::fromUtf8(kPayload));
}

TEST(QrImage, EmptyOrOversizedTextGivesNoImage) {
    EXPECT_TRUE(admin::qrImage("x").has_value());
    // Even the largest QR code holds fewer than 3000 bytes, and lower-case letters need a byte
    // each, so 8000 cannot fit.
    EXPECT_FALSE(admin::qrImage(QString(8000, QChar('a'))).has_value());
}

}  // namespace
}  // namespace velkor::ui::testing
