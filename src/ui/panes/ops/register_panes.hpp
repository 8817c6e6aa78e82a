// Hands the operations panes to the window shell: the console, mixer and arrangement slots of the
// main container and the dispatch tail of the popover. Call once on the main thread at start.
#pragma once

namespace velkor::ui::ops {

void registerOpsPanes();

}  // namespace velkor::ui::ops
