// Hands the board and admin panes to the window shell: the Atlas and connectors slots of the main
// container, the vault and pairing tabs of the popover and the protocol sheet behind SPEC. Call once on the main
// thread at start. The audit log view is placed by whoever wants it; no slot names it.
#pragma once

namespace velkor::ui::admin {

void registerAdminPanes();

}  // namespace velkor::ui::admin
