#include "ui/kit/settings_gate.hpp"

#include <QFontDatabase>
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
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(FT::qtPointSize(14));
    font.setBold(true);
    kit::styleLabel(title_, font, FT::bronze());
    title_->setAlignment(Qt::AlignCenter);
    col->addWidget(title_, 0, Qt::AlignCenter);
}

void SettingsGateView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::iron());
}

}  // namespace velkor::ui
