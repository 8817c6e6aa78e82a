// How the views of other folders reach the window shell. The kit builds before the panes, so the
// main container and the popover do not name the panes' classes: the application registers one
// factory per slot at start, and the container asks for a fresh view whenever a slot is shown.
// A slot without a factory shows a placeholder naming the slot.
//
//   velkor::ui::registerView(velkor::ui::ViewSlot::console,
//       [](velkor::ui::VelkorCore* core, QWidget* parent) { return new ConsoleView(core, parent); });
//
// Registration and creation happen on the main thread.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace velkor::ui {

class VelkorCore;

enum class ViewSlot {
    // panes of the main container, in their fixed left-to-right order
    atlas,
    console,
    connectors,
    terminal,
    mixer,
    arrange,
    // views of the popover's tabs
    dispatchTail,
    vendorSettings,
    pairing,
    // the command bar's AUDIT sheet: the audit ledger's newest rows and their export
    auditLog,
    // the command bar's protocol document sheet; its view closes the sheet by closing its window
    // (QWidget::window()->close()) or by emitting a `closeRequested()` signal
    specModal,
};

using ViewFactory = std::function<QWidget*(VelkorCore* core, QWidget* parent)>;

// Replaces the factory of `slot` (an empty function removes it).
void registerView(ViewSlot slot, ViewFactory factory);
bool hasView(ViewSlot slot);
// A new view from the slot's factory, or a placeholder when none is registered (never null).
QWidget* createView(ViewSlot slot, VelkorCore* core, QWidget* parent);
// The title used by the placeholder: "01 ATLAS", "02 CONSOLE", ...
QString slotTitle(ViewSlot slot);

}  // namespace velkor::ui
