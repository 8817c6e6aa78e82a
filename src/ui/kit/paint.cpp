/*
 * Draws frames, hairlines and elided text, and sets label colours through the palette. drawFrame()
 * restores the painter's state when done, while drawHairline() only fills a rectangle.
 */
#include "ui/kit/paint.hpp"

#include <QPainter>

namespace velkor::ui::kit {

QPainterPath frameShape(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void drawFrame(QPainter& p, const QRectF& rect, const QColor& fill, const QColor& stroke, double strokeWidth,
               double radius) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    // The half-unit inset keeps a stroke of width 1 inside the rectangle: an edge at 0 is drawn
    // along 0.5 and covers 0 to 1.
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    if (fill.alpha() > 0) p.fillPath(frameShape(inner, radius), fill);
    if (strokeWidth > 0 && stroke.alpha() > 0) {
        QPen pen(stroke, strokeWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(frameShape(inner, radius));
    }
    p.restore();
}

void setTextColor(QWidget* widget, const QColor& color) {
    // Starts from the widget's present palette so its other colours are kept.
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::ButtonText, color);
    widget->setPalette(pal);
}

void styleLabel(QLabel* label, const QFont& font, const QColor& color) {
    label->setFont(font);
    setTextColor(label, color);
}

void drawHairline(QPainter& p, const QRect& rect, const QColor& color, bool top) {
    // QRect::bottom() is the last row inside: for top 0 and height 20 the line fills row 19.
    p.fillRect(QRect(rect.left(), top ? rect.top() : rect.bottom(), rect.width(), 1), color);
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect();
    const QString shown = shownText();
    p.drawText(r, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
    const QString tip = shown == text() ? QString() : text();
    // A tooltip that differs from the last one set here belongs to the owner and is left alone.
    // Once the text fits again, the empty tip removes the label's own.
    if (toolTip() == autoTip_ && tip != autoTip_) {
        autoTip_ = tip;
        setToolTip(tip);
    }
}

}  // namespace velkor::ui::kit
