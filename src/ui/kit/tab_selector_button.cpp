/*
 * Draws one tab of a row. The tab is given the row's active index, compares it with its own and
 * keeps the answer in a flag, which the next paint reads to choose the text colour and whether to
 * draw the underline.
 */
#include "ui/kit/tab_selector_button.hpp"

#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"

#include <QPainter>

namespace velkor::ui {

namespace FT = ForgeTheme;

TabSelectorButton::TabSelectorButton(const QString& title, int index, QWidget* parent)
    : QAbstractButton(parent), index_(index) {
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(FT::qtPointSize(11));
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

void TabSelectorButton::setActiveIndex(int active) {
    selected_ = active == index_;
    update();
}

// The 20 is vertical room around the title and the 2 is the underline, which paintEvent keeps out
// of the text's rectangle.
QSize TabSelectorButton::sizeHint() const { return {100, QFontMetrics(font()).height() + 20 + 2}; }

void TabSelectorButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!isEnabled()) p.setOpacity(RackButton::kDisabledOpacity);
    QColor fg = selected_ ? FT::bronze() : QColor(255, 255, 255);
    if (!selected_) fg.setAlphaF(0.6f);
    p.setFont(font());
    p.setPen(fg);
    p.drawText(QRect(0, 0, width(), height() - 2), Qt::AlignCenter, text());
    if (selected_) p.fillRect(QRect(0, height() - 2, width(), 2), FT::bronze());
    if (hasFocus()) {
        p.setPen(QPen(FT::amberL45(), 1, Qt::DotLine));
        // A 1-pixel outline reaches one pixel beyond the rectangle's size, so its bottom edge
        // falls on row height - 4, clear of the underline that starts at height - 2.
        p.drawRect(rect().adjusted(1, 1, -2, -4));
    }
}

}  // namespace velkor::ui
