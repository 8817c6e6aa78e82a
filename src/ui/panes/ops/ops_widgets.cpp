#include "ui/panes/ops/ops_widgets.hpp"

#include "ui/kit/rack_button.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}
}  // namespace

void styleRackButton(QPushButton* b, ButtonStyle style, bool tiny, bool isOn) {
    QColor fg = FT::txPri(), bg = FT::bgRaised(), bd = FT::lineCtrl();
    switch (style) {
        case ButtonStyle::standard: break;
        case ButtonStyle::primary: fg = FT::txOnAcc(); bg = FT::amber(); bd = FT::amber(); break;
        case ButtonStyle::cyan: fg = FT::cyan(); bd = FT::cyanL33(); break;
        case ButtonStyle::cyanPrimary: fg = FT::txOnAcc(); bg = FT::cyan(); bd = FT::cyan(); break;
        case ButtonStyle::danger: fg = FT::red(); bd = FT::redL33(); break;
        case ButtonStyle::stop: fg = QColor(Qt::white); bg = FT::red(); bd = FT::red(); break;
        case ButtonStyle::ghost: fg = FT::txSec(); bg = QColor(0, 0, 0, 0); bd = FT::lineSoft(); break;
    }
    if (isOn) {
        if (style == ButtonStyle::danger) { bg = FT::red(); fg = QColor(Qt::white); }
        else { bg = FT::amber20(); bd = FT::amber(); fg = FT::amber(); }
    }
    QFont f = FT::tracked(FT::buttonFont(), FT::buttonTracking);
    if (tiny) f.setPointSizeF(FT::qtPointSize(8.5));
    b->setFont(f);
    b->setText(b->text().toUpper());
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("rackOn", isOn);
    b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:2px;"
                                    "padding:%4px %5px;}"
                                    "QPushButton:disabled{color:%6;background:%7;border-color:%8;}")
                         .arg(rgba(fg), rgba(bg), rgba(bd))
                         .arg(tiny ? 2 : 5)
                         .arg(tiny ? 6 : 12)
                         .arg(rgba(FT::txGhost()), rgba(FT::bgInset()), rgba(FT::lineSoft())));
}

QPushButton* makeRackButton(const QString& title, ButtonStyle style, bool tiny, bool isOn, QWidget* parent) {
    return new RackButton(title, static_cast<RackButtonStyle::Style>(style), tiny, isOn, parent);
}

QLabel* monoLabel(const QString& text, double size, FT::Weight weight, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(FT::mono(size, weight));
    setLabelColor(l, color);
    return l;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
}

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent) { setFixedSize(10, 60); }

void LevelMeter::setLevel(double level) {
    const double v = level > 1 ? 1 : (level > 0 ? level : 0);
    if (v == level_) return;
    level_ = v;
    peak_ = std::max(peak_ * 0.97, v);
    update();
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgInset());
    const int segments = 12;
    const double segH = height() / double(segments);
    const int lit = int(level_ * segments + 0.5);
    for (int i = 0; i < segments; ++i) {
        QRectF r(1, height() - (i + 1) * segH + 1, width() - 2, segH - 2);
        QColor c = i >= 10 ? FT::red() : (i >= 8 ? FT::amber() : FT::green());
        if (i >= lit) c.setAlphaF(0.12);
        p.fillRect(r, c);
    }
    if (peak_ > 0.02) {
        const double y = height() - peak_ * height();
        p.fillRect(QRectF(1, y, width() - 2, 1), FT::txBright());
    }
}

const std::array<std::optional<std::int64_t>, 11>& BudgetFader::detents() {
    static const std::array<std::optional<std::int64_t>, 11> d{
        std::nullopt, 1000000, 500000, 200000, 100000, 50000, 20000, 10000, 5000, 1000, 0};
    return d;
}

BudgetFader::BudgetFader(QWidget* parent) : QWidget(parent) {
    setFixedHeight(150);
    setMinimumWidth(80);
    setCursor(Qt::SizeVerCursor);
}

void BudgetFader::setConfirmed(std::optional<std::int64_t> cap) {
    confirmed_ = cap;
    update();
}

int BudgetFader::detentIndex(std::optional<std::int64_t> cap) {
    if (!cap) return 0;
    const auto& d = detents();
    for (int i = 1; i < int(d.size()); ++i)
        if (*d[i] <= *cap) return i;
    return int(d.size()) - 1;
}

QString BudgetFader::capText(std::optional<std::int64_t> cap) {
    if (!cap) return QStringLiteral("\u221E");
    if (*cap >= 1000000 && *cap % 1000000 == 0) return QString::number(*cap / 1000000) + QStringLiteral("M");
    if (*cap >= 1000 && *cap % 1000 == 0) return QString::number(*cap / 1000) + QStringLiteral("K");
    return QString::number(*cap);
}

int BudgetFader::indexAt(double y) const {
    const int n = int(detents().size());
    const double top = 8, bottom = height() - 8;
    const double t = (y - top) / (bottom - top);
    const int i = int(t * (n - 1) + 0.5);
    return std::clamp(i, 0, n - 1);
}

void BudgetFader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int n = int(detents().size());
    const double top = 8, bottom = height() - 8, x = 18;
    p.fillRect(QRectF(x - 1.5, top, 3, bottom - top), FT::bgInset());
    p.setFont(FT::mono(7.5));
    for (int i = 0; i < n; ++i) {
        const double y = top + (bottom - top) * i / (n - 1);
        p.setPen(FT::lineCtrl());
        p.drawLine(QPointF(x + 6, y), QPointF(x + 10, y));
        p.setPen(FT::txGhost());
        p.drawText(QRectF(x + 13, y - 6, width() - x - 13, 12), Qt::AlignLeft | Qt::AlignVCenter,
                   capText(detents()[i]));
    }
    const int idx = dragIndex_ ? *dragIndex_ : detentIndex(confirmed_);
    const double y = top + (bottom - top) * idx / (n - 1);
    p.setPen(QPen(dragIndex_ ? FT::amber() : FT::lineHover(), 1));
    p.setBrush(FT::bgRaisedH());
    p.drawRoundedRect(QRectF(x - 9, y - 5, 18, 10), 2, 2);
    p.fillRect(QRectF(x - 6, y - 0.5, 12, 1), FT::amber());
}

void BudgetFader::mousePressEvent(QMouseEvent* e) {
    dragIndex_ = indexAt(e->position().y());
    update();
}

void BudgetFader::mouseMoveEvent(QMouseEvent* e) {
    if (!dragIndex_) return;
    dragIndex_ = indexAt(e->position().y());
    update();
}

void BudgetFader::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragIndex_) return;
    const int idx = indexAt(e->position().y());
    dragIndex_.reset();
    update();
    emit committed(detents()[idx]);
}

std::optional<QString> remainingText(const std::string& expiresTs, const QDateTime& now) {
    QDateTime exp = QDateTime::fromString(QString::fromStdString(expiresTs), Qt::ISODateWithMs);
    if (!exp.isValid()) exp = QDateTime::fromString(QString::fromStdString(expiresTs), Qt::ISODate);
    if (!exp.isValid()) return std::nullopt;
    const qint64 secs = now.secsTo(exp);
    if (secs <= 0) return std::nullopt;
    if (secs >= 3600) return QString::number(secs / 3600) + QStringLiteral("h");
    if (secs >= 60) return QString::number(secs / 60) + QStringLiteral("m");
    return QString::number(secs) + QStringLiteral("s");
}

ArmButton::ArmButton(QWidget* parent) : QPushButton(parent), clock_(new QTimer(this)) {
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &ArmButton::refresh);
    clock_->start();
    refresh();
}

void ArmButton::setState(bool armed, std::optional<std::string> expiresTs) {
    armed_ = armed;
    expiresTs_ = std::move(expiresTs);
    refresh();
}

void ArmButton::refresh() {
    QString text = QStringLiteral("ARM");
    if (armed_ && expiresTs_)
        if (auto left = remainingText(*expiresTs_, QDateTime::currentDateTimeUtc())) text += QStringLiteral(" ") + *left;
    if (text != this->text()) setText(text);
    if (property("rackArmed").toBool() != armed_ || styleSheet().isEmpty()) {
        setProperty("rackArmed", armed_);
        styleRackButton(this, ButtonStyle::danger, true, armed_);
    }
}

AutoPill::AutoPill(QWidget* parent) : QPushButton(parent), clock_(new QTimer(this)) {
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &AutoPill::refresh);
    clock_->start();
    refresh();
}

void AutoPill::setGrant(const std::optional<GrantModel>& grant) {
    grant_ = grant;
    setProperty("autoLit", QVariant());
    refresh();
}

void AutoPill::refresh() {
    bool live = false;
    QString text = QStringLiteral("AUTO");
    if (grant_) {
        live = remainingText(grant_->expiresTs, QDateTime::currentDateTimeUtc()).has_value();
        text += QStringLiteral(" ") + QString::number(grant_->chargeUsed);
        if (grant_->chargeMax) text += QStringLiteral("/") + QString::number(*grant_->chargeMax);
    }
    if (text != this->text()) setText(text);
    const QVariant lit = property("autoLit");
    if (!lit.isValid() || lit.toBool() != live) {
        setProperty("autoLit", live);
        styleRackButton(this, ButtonStyle::cyan, true, live);
    }
}

QString darkScrollBarStyle() {
    return QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;margin:0;}"
                          "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:20px;}"
                          "QScrollBar:horizontal{background:transparent;height:8px;margin:0;}"
                          "QScrollBar::handle:horizontal{background:%1;border-radius:3px;min-width:20px;}"
                          "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
                          "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}"
                          "QScrollArea{background:transparent;}"
                          "QScrollArea > QWidget > QWidget{background:transparent;}")
        .arg(FT::lineCtrl().name());
}

QWidget* metaLineWidget(const QString& label, const QString& value, int labelWidth, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* l = monoLabel(label, 8.5, FT::Weight::semibold, FT::txFaint(), w);
    l->setFixedWidth(labelWidth);
    auto* v = monoLabel(value, 9.5, FT::Weight::regular, FT::txSec(), w);
    v->setToolTip(value);
    v->setObjectName(QStringLiteral("metaValue"));
    v->setProperty("fullText", value);
    v->setMinimumWidth(40);
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Elided in the middle so both ends of an identifier stay visible.
    QFontMetrics fm(v->font());
    v->setText(fm.elidedText(value, Qt::ElideMiddle, 420));
    row->addWidget(l);
    row->addWidget(v, 1);
    return w;
}

}  // namespace velkor::ui::ops
