// The rack look for the toolkit's own controls: drop-down lists and their pop-up lists, spin
// boxes, date and time fields, scroll bars and menus. One style sheet, set on the window's root
// (the main container, the popover), reaches every such control inside it and every dialog or
// pop-up it opens; a pane's own style sheet may still refine it.
#pragma once

#include <QString>

class QWidget;

namespace velkor::ui::kit {

QString controlStyleSheet();
// Sets controlStyleSheet() on `root`, keeping whatever style sheet `root` already had after it.
void applyControlStyle(QWidget* root);

}  // namespace velkor::ui::kit
