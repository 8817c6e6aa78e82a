// Small style helpers shared by the admin panes.
#pragma once

#include "ui/kit/theme.hpp"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QScrollBar>
#include <QString>

namespace velkor::ui::admin {

// The system's fixed-width font at `size` points, a point being one device-independent pixel as
// everywhere else in the window.
inline QFont systemMono(double size, bool bold) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(ForgeTheme::qtPointSize(size));
    f.setBold(bold);
    return f;
}

// A colour as style sheets take it (#AARRGGBB).
inline QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// A thin scroll bar in the theme's line colours instead of the platform's light one.
inline void styleScrollBar(QAbstractScrollArea* area) {
    const QString handle = css(ForgeTheme::lineCtrl());
    const QString track = css(ForgeTheme::bgInset());
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: %1; width: 6px; margin: 0; border: none; }"
                       "QScrollBar::handle:vertical { background: %2; min-height: 20px; border-radius: 3px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(track, handle));
}

}  // namespace velkor::ui::admin
