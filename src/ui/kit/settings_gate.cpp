#include "ui/kit/settings_gate.hpp"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;

SettingsGateView::SettingsGateView(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    setFixedSize(300, 200);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(QStringLiteral("VELKOR Settings Gate"), this);
    title_->setObjectName(QStringLiteral("settingsGateTitle"));
    // The kit's own monospaced face: the desktop's "monospace" differs from machine to machine
    // (some resolve it to a face Qt does not report as fixed-pitch).
    kit::styleLabel(title_, FT::mono(14, FT::Weight::bold), FT::bronze());
    title_->setAlignment(Qt::AlignCenter);
    col->addWidget(title_, 0, Qt::AlignCenter);
}

void SettingsGateView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::iron());
}

}  // namespace velkor::ui
