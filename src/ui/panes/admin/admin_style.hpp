// Small style helpers shared by the admin panes.
#pragma once

#include "ui/kit/theme.hpp"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QString>

namespace velkor::ui::admin {

// A thin scroll bar in the theme's line colours instead of the platform's light one.
inline void styleScrollBar(QAbstractScrollArea* area) {
    const QString handle = ForgeTheme::lineCtrl().name(QColor::HexArgb);
    const QString track = ForgeTheme::bgInset().name(QColor::HexArgb);
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: %1; width: 6px; margin: 0; border: none; }"
                       "QScrollBar::handle:vertical { background: %2; min-height: 20px; border-radius: 3px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(track, handle));
}

}  // namespace velkor::ui::admin
