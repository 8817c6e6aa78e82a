/*
 * Gives the view registry one factory for each operations slot, which makes that slot's pane from
 * the core and parent it is called with.
 */
#include "ui/panes/ops/register_panes.hpp"

#include "ui/kit/view_registry.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ui/panes/ops/mixer_view.hpp"

namespace velkor::ui::ops {

void registerOpsPanes() {
    // The lambdas capture nothing, so they stay valid after this function returns; the new pane
    // belongs to the parent passed in.
    registerView(ViewSlot::console, [](VelkorCore* core, QWidget* parent) { return new ConsoleView(core, parent); });
    registerView(ViewSlot::arrange,
                 [](VelkorCore* core, QWidget* parent) { return new ArrangementView(core, parent); });
    registerView(ViewSlot::dispatchTail,
                 [](VelkorCore* core, QWidget* parent) { return new DispatchTailView(core, parent); });
    registerView(ViewSlot::mixer, [](VelkorCore* core, QWidget* parent) { return new MixerView(core, parent); });
}

}  // namespace velkor::ui::ops
