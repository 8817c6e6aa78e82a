// The wire-log item model: what a view of it sees. A new dispatch is one insert at the top (and,
// with the ring full, one remove at the bottom), never a reset; a disclosure is one row's
// dataChanged and stays with its dispatch as rows come in above it.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

class WireLogModelTest : public ModelTest {
protected:
    void dispatch(int i) {
        feedJson(json{{"kind", "WireAppended"},
                      {"event_seq", i + 1},
                      {"entry",
                       {{"method", "velkor.llm.send"}, {"vendor_id", "fake"}, {"status", "completed"}, {"ms", i},
                        {"turn_id", "turn-" + std::to_string(i)}, {"ts", std::to_string(i)}}}});
    }
    WireLogModel* model() { return core->wireModel(); }
};

TEST_F(WireLogModelTest, ADispatchIsOneInsertAtTheTopAndTheFullRingDropsItsOldestRow) {
    QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(model(), &QAbstractItemModel::modelReset);
    const int capacity = int(VelkorCore::kWireLogCapacity);
    for (int i = 0; i < capacity + 25; ++i) dispatch(i);

    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(inserted.count(), capacity + 25);
    for (const auto& args : inserted) {
        ASSERT_EQ(args[1].toInt(), 0);
        ASSERT_EQ(args[2].toInt(), 0);
    }
    ASSERT_EQ(removed.count(), 25);
    for (const auto& args : removed) {
        ASSERT_EQ(args[1].toInt(), capacity);
        ASSERT_EQ(args[2].toInt(), capacity);
    }
    ASSERT_EQ(model()->rowCount(), capacity);
    EXPECT_EQ(&model()->rows(), &core->wireLog());  // one list: the model's rows are the wire log
    EXPECT_EQ(model()->index(0).data(WireLogModel::MethodRole).toString(), "velkor.llm.send");
    EXPECT_EQ(model()->index(0).data(WireLogModel::LatencyMsRole).toLongLong(), capacity + 24);
    EXPECT_EQ(model()->index(capacity - 1).data(WireLogModel::TurnIdRole).toString(), "turn-25");
    EXPECT_EQ(model()->index(0).data(WireLogModel::EntryRole).value<WireEntryPayload>(), core->wireLog().front());
}

TEST_F(WireLogModelTest, OpeningARowIsThatRowsDataChangedAndStaysWithItsDispatch) {
    for (int i = 0; i < 3; ++i) dispatch(i);
    QSignalSpy changed(model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model(), &QAbstractItemModel::modelReset);
    ASSERT_TRUE(model()->setData(model()->index(1), true, WireLogModel::ExpandedRole));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{WireLogModel::ExpandedRole});
    // The same value again changes nothing.
    model()->setData(model()->index(1), true, WireLogModel::ExpandedRole);
    EXPECT_EQ(changed.count(), 1);

    dispatch(3);  // above it: the open row is now the third
    EXPECT_FALSE(model()->index(1).data(WireLogModel::ExpandedRole).toBool());
    EXPECT_TRUE(model()->index(2).data(WireLogModel::ExpandedRole).toBool());
    EXPECT_EQ(model()->index(2).data(WireLogModel::TurnIdRole).toString(), "turn-1");
    // A whole list that keeps the dispatch keeps its disclosure.
    WireList list = core->wireLog();
    list.pop_front();
    velkor::ui::testing::stateOf(core).setWireLog(list);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_TRUE(model()->index(1).data(WireLogModel::ExpandedRole).toBool());
    EXPECT_EQ(model()->index(1).data(WireLogModel::TurnIdRole).toString(), "turn-1");
}

}  // namespace
}  // namespace velkor::ui
