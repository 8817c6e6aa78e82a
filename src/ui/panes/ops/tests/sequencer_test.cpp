/*
 * Checks the day's task list against canned planner replies and the requests its buttons send.
 * Each reply is queued on the bridge before the action that reads it, and idle() then waits until
 * it has been applied.
 */
#include "support/ui/core_state.hpp"
#include "ui/kit/rack.hpp"
#include "ui/panes/ops/sequencer_view.hpp"
#include "ops_fixture.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velkor::ui;
using namespace velkor::ui::ops;
using velkor::ui::testing::OpsTest;

namespace {
class SequencerTest : public OpsTest {
protected:
    // The day is fixed by the injected function, so the day_iso in the requests does not depend on
    // when the test runs.
    SequencerTest() { view = std::make_unique<SequencerView>(core.get(), nullptr, [] { return QStringLiteral("2026-06-01"); }); }
    ~SequencerTest() override { view.reset(); }
    std::unique_ptr<SequencerView> view;
};
}  // namespace

TEST_F(SequencerTest, RowsFromTheDayAndEmptyReplies) {
    // The two tasks share a title and must still give two rows; the third has neither title nor
    // priority.
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","id":"1","result":{"day_iso":"2026-06-01","tasks":[
        {"title":"write","status":"Done","priority":"High"},{"title":"write","status":"completed","priority":"p1"},
        {"status":"todo"}]}})");
    view->show();
    idle();
    EXPECT_EQ(lastRequest()["method"], "velkor.schedule.getDay");
    EXPECT_EQ(lastRequest()["params"], nlohmann::json::parse(R"({"user_id":"default","day_iso":"2026-06-01"})"));
    ASSERT_EQ(view->rows().size(), 3);
    EXPECT_TRUE(view->rows()[0]->done());
    EXPECT_TRUE(view->rows()[0]->titleLabel()->font().strikeOut());
    EXPECT_EQ(view->rows()[0]->priorityChip()->tone(), Tone::red);
    // Only the first status counts as done: "Done" matches, "completed" does not. Likewise "High"
    // is a known priority, while "p1" gets the ghost tone.
    EXPECT_FALSE(view->rows()[1]->done());
    EXPECT_EQ(view->rows()[1]->priorityChip()->tone(), Tone::ghost);
    EXPECT_EQ(view->rows()[2]->titleLabel()->text(), "untitled");
    EXPECT_EQ(view->rows()[2]->priorityChip(), nullptr);
    EXPECT_TRUE(view->emptyState()->isHidden());
    saveShot(view.get(), "sequencer");

    // Tasks as an object, no tasks at all, tasks that are not objects, and an error: each must
    // clear the rows and show the empty state.
    for (const char* reply : {R"({"jsonrpc":"2.0","id":"1","result":{"tasks":{}}})",
                              R"({"jsonrpc":"2.0","id":"1","result":{"day_iso":"x"}})",
                              R"({"jsonrpc":"2.0","id":"1","result":{"tasks":[1,2]}})",
                              R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"planner down"}})"}) {
        bridge->rpcReplies.push_back(reply);
        // A raised tick makes the visible pane read the day again, which takes the reply just
        // queued.
        velkor::ui::testing::stateOf(core).setTaskMutationTick(core->taskMutationTick() + 1);
        idle();
        EXPECT_TRUE(view->rows().isEmpty()) << reply;
        EXPECT_FALSE(view->emptyState()->isHidden()) << reply;
    }
    EXPECT_FALSE(view->isLoading());
}

TEST_F(SequencerTest, AddTaskSendsTheTitleAsTyped) {
    // Spaces and a newline alone do not make a title, so the button stays off.
    view->titleField()->setText(" \n ");
    EXPECT_FALSE(view->addButton()->isEnabled());
    // The outer spaces and the quotes must arrive unchanged; blanks matter only for enabling the
    // button.
    view->titleField()->setText("  plan \"it\" ");
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    EXPECT_TRUE(view->titleField()->text().isEmpty());
    idle();
    EXPECT_EQ(lastRequest()["method"], "velkor.schedule.createTask");
    EXPECT_EQ(lastRequest()["params"],
              nlohmann::json::parse(R"({"user_id":"default","title":"  plan \"it\" ","priority":"medium"})"));
    QTest::mouseClick(view->generateButton(), Qt::LeftButton);
    idle();
    // Searches all the calls, so the test does not depend on the plan request being the last.
    bool generated = false;
    for (std::size_t i = 0; i < rpcCalls().size(); ++i)
        generated |= request(i)["method"] == "velkor.schedule.generateDayPlan" &&
                     request(i)["params"] == nlohmann::json::parse(R"({"user_id":"default","day_iso":"2026-06-01"})");
    EXPECT_TRUE(generated);
    EXPECT_EQ(priorityTone("URGENT"), Tone::red);
    EXPECT_EQ(priorityTone("Medium"), Tone::amber);
    EXPECT_EQ(priorityTone("low"), Tone::idle);
}
