// Every widget of the kit on one pane, with fixed clocks, for screenshots and the idle benchmark.
#pragma once

#include <QDateTime>
#include <QWidget>

namespace velkor::ui::testing {

// The fixed "now" of the gallery's clocks.
QDateTime galleryNow();
QWidget* makeGallery(QWidget* parent);

}  // namespace velkor::ui::testing
