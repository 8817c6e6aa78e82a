/*
 * Ties each admin view slot to a small factory that builds its pane. A factory takes the core and
 * a parent widget and returns a new widget; given a parent, Qt's parent ownership frees it.
 */
#include "ui/panes/admin/register_panes.hpp"

#include "ui/kit/view_registry.hpp"
#include "ui/panes/admin/atlas_view.hpp"
#include "ui/panes/admin/audit_log_view.hpp"
#include "ui/panes/admin/connectors_view.hpp"
#include "ui/panes/admin/pairing_view.hpp"
#include "ui/panes/admin/spec_modal.hpp"
#include "ui/panes/admin/vendor_settings_view.hpp"

namespace velkor::ui::admin {

void registerAdminPanes() {
    // The lambdas capture nothing and run only when called, so registering builds no widget and
    // needs no core yet.
    registerView(ViewSlot::atlas, [](VelkorCore* core, QWidget* parent) { return new AtlasView(core, parent); });
    registerView(ViewSlot::connectors, [](VelkorCore* core, QWidget* parent) { return new ConnectorsView(core, parent); });
    registerView(ViewSlot::vendorSettings,
                 [](VelkorCore* core, QWidget* parent) { return new VendorSettingsView(core, parent); });
    registerView(ViewSlot::specModal, [](VelkorCore* core, QWidget* parent) { return new SpecModal(core, parent); });
    registerView(ViewSlot::auditLog, [](VelkorCore* core, QWidget* parent) { return new AuditLogView(core, parent); });
    registerView(ViewSlot::pairing, [](VelkorCore* core, QWidget* parent) { return new PairingView(core, parent); });
}

}  // namespace velkor::ui::admin
