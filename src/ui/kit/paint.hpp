// Small drawing helpers shared by the kit's widgets.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace velkor::ui::kit {

// A rounded rectangle of radius 2 (the kit's frame shape).
QPainterPath frameShape(const QRectF& rect, double radius = 2.0);
// Fills `rect` with `fill` and strokes its 1-point outline in `stroke` (no outline when width is 0).
void drawFrame(QPainter& p, const QRectF& rect, const QColor& fill, const QColor& stroke,
               double strokeWidth = 1.0, double radius = 2.0);
// A QLabel's font and text colour.
void styleLabel(QLabel* label, const QFont& font, const QColor& color);
void setTextColor(QWidget* widget, const QColor& color);
// A full-width 1-point line along the bottom (or top) edge of a widget's rect.
void drawHairline(QPainter& p, const QRect& rect, const QColor& color, bool top = false);

// A one-line label cut at its end (with an ellipsis) when it does not fit its width; while it is
// cut, its tooltip carries the whole text (a tooltip the owner set stays as it is).
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    // Where the text is cut: at its end (the default) or in its middle (addresses, paths).
    void setElideMode(Qt::TextElideMode mode) {
        mode_ = mode;
        update();
    }
    // The text as drawn at the label's present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::TextElideMode mode_ = Qt::ElideRight;
    QString autoTip_;  // the tooltip this label set itself
};

}  // namespace velkor::ui::kit
