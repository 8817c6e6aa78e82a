// The rack look for the toolkit's own controls: drop-down lists and their pop-up lists, spin
// boxes, date and time fields, scroll bars and menus. One style sheet, set on the window's root
// (the main container, the popover), reaches every such control inside it and every dialog or
// pop-up it opens; a pane's own style sheet may still refine it.
#pragma once

#include <QPalette>
#include <QString>

class QLineEdit;
class QWidget;

namespace velkor::ui::kit {

QString controlStyleSheet();
// The theme as a palette for what draws with the toolkit's own look (save and open dialogs,
// message boxes, menus without the style sheet): dark surfaces, light text, amber selection.
QPalette windowPalette();
// Draws `edit`'s placeholder in `color` (txDim by default: readable on the kit's field
// backgrounds), also after a style sheet has set the field's colours, which would otherwise make
// the placeholder the text colour at half strength. Once per field.
void setPlaceholderColor(QLineEdit* edit);
void setPlaceholderColor(QLineEdit* edit, const QColor& color);
// Sets controlStyleSheet() on `root`, keeping whatever style sheet `root` already had after it.
void applyControlStyle(QWidget* root);

}  // namespace velkor::ui::kit
