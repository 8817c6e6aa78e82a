/*
 * Registers the panes, has each of the four slots build its widget through the shared registry and
 * checks the class that comes back. Registration must come first, since createView() finds a pane
 * by its slot.
 */
#include "ui/kit/view_registry.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ui/panes/ops/mixer_view.hpp"
#include "ui/panes/ops/register_panes.hpp"
#include "ops_fixture.hpp"

using namespace velkor::ui;
using velkor::ui::testing::OpsTest;

class RegisterTest : public OpsTest {};

TEST_F(RegisterTest, TheShellBuildsThePanesFromTheirSlots) {
    ops::registerOpsPanes();
    std::unique_ptr<QWidget> console(createView(ViewSlot::console, core.get(), nullptr));
    std::unique_ptr<QWidget> mixer(createView(ViewSlot::mixer, core.get(), nullptr));
    std::unique_ptr<QWidget> arrange(createView(ViewSlot::arrange, core.get(), nullptr));
    std::unique_ptr<QWidget> tail(createView(ViewSlot::dispatchTail, core.get(), nullptr));
    // The cast gives null both for a wrong class and for a slot that built nothing, so one check
    // covers both.
    EXPECT_NE(qobject_cast<ops::ConsoleView*>(console.get()), nullptr);
    EXPECT_NE(qobject_cast<ops::MixerView*>(mixer.get()), nullptr);
    EXPECT_NE(qobject_cast<ops::ArrangementView*>(arrange.get()), nullptr);
    EXPECT_NE(qobject_cast<ops::DispatchTailView*>(tail.get()), nullptr);
    // The registry outlives this test, so each slot is given an empty factory again.
    for (auto slot : {ViewSlot::console, ViewSlot::mixer, ViewSlot::arrange, ViewSlot::dispatchTail})
        registerView(slot, {});
}
