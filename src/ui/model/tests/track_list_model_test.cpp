// The tracks item model: what a view of it sees. A view that follows only the model's signals
// (inserts, removes, moves, dataChanged) must end up with the model's list; one changed track is
// one row's dataChanged, and nothing is ever reset.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"
#include "support/ui/row_follower.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <algorithm>
#include <random>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::Follower;
using testing::ModelTest;

TrackModel track(const std::string& id, std::int64_t position, const std::string& name = "t") {
    TrackModel t;
    t.trackId = id;
    t.name = name;
    t.vendorId = "deepseek";
    t.position = position;
    return t;
}

// A list of `count` tracks "t0".. in position order.
TrackList tracksInOrder(int count) {
    TrackList list;
    for (int i = 0; i < count; ++i) list.push_back(track("t" + std::to_string(i), i));
    return list;
}

json trackChanged(const TrackModel& t) {
    return {{"kind", "TrackChanged"},
            {"track",
             {{"track_id", t.trackId}, {"name", t.name}, {"vendor_id", t.vendorId}, {"position", t.position},
              {"armed", t.armed}, {"grant", nullptr}, {"autonomy_armed", false}, {"autonomy", nullptr}}}};
}

class TrackListModelTest : public ModelTest {};

TEST_F(TrackListModelTest, OneTrackChangedAmongManyIsOneRowsDataChanged) {
    velkor::ui::testing::stateOf(core).setTracks(tracksInOrder(2000));
    Follower<TrackListModel> seen(core->trackModel());
    QSignalSpy tracksChanged(core.get(), &VelkorCore::tracksChanged);
    TrackModel renamed = track("t1234", 1234, "renamed");
    renamed.armed = true;
    feedJson(trackChanged(renamed));

    EXPECT_EQ(seen.changedRows, 1);
    EXPECT_EQ(seen.lastChanged, std::make_pair(1234, 1234));
    EXPECT_EQ(seen.inserts + seen.removes + seen.moves + seen.resets, 0);
    EXPECT_EQ(tracksChanged.count(), 1);
    const QModelIndex row = core->trackModel()->index(1234);
    EXPECT_EQ(row.data(TrackListModel::NameRole).toString(), "renamed");
    EXPECT_EQ(row.data(TrackListModel::TrackIdRole).toString(), "t1234");
    EXPECT_TRUE(row.data(TrackListModel::ArmedRole).toBool());
    EXPECT_EQ(seen.rows, core->tracks());

    // The same record again changes nothing and tells nobody.
    feedJson(trackChanged(renamed));
    EXPECT_EQ(seen.changedRows, 1);
    EXPECT_EQ(tracksChanged.count(), 1);
}

// A TrackChanged of a new track, a moved one or one in an unordered or doubled list: the list is
// the old one without the track's rows, the track added, stably ordered by position then id; a
// follower sees that through inserts, moves and dataChanged, never a reset.
TEST_F(TrackListModelTest, TrackChangedKeepsTheOrderThroughInsertsAndMoves) {
    struct Case {
        const char* what;
        TrackList before;
        TrackModel changed;
        std::vector<std::string> order;
        int inserts, mostMoves;
    };
    const std::vector<Case> cases = {
        {"new track in the middle", {track("a", 0), track("c", 2)}, track("b", 1), {"a", "b", "c"}, 1, 0},
        {"new track at the end", {track("a", 0)}, track("z", 9), {"a", "z"}, 1, 0},
        {"moved down", {track("a", 0), track("b", 1), track("c", 2), track("d", 3)}, track("a", 5),
         {"b", "c", "d", "a"}, 0, 1},
        {"moved up", {track("a", 0), track("b", 1), track("c", 2), track("d", 3)}, track("d", 1),
         {"a", "b", "d", "c"}, 0, 1},
        {"same position, id decides", {track("a", 1), track("c", 1)}, track("b", 1), {"a", "b", "c"}, 1, 0},
        {"unordered list is put in order", {track("c", 2), track("a", 0), track("b", 1)}, track("a", 0),
         {"a", "b", "c"}, 0, 2},
        {"doubled id becomes one row", {track("a", 0), track("b", 1), track("a", 2)}, track("a", 3), {"b", "a"}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velkor::ui::testing::stateOf(core).setTracks(c.before);
        QAbstractItemModelTester tester(core->trackModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        Follower<TrackListModel> seen(core->trackModel());
        feedJson(trackChanged(c.changed));
        std::vector<std::string> order;
        for (const auto& t : core->tracks()) order.push_back(t.trackId);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(seen.rows, core->tracks());
        EXPECT_EQ(seen.resets, 0);
        EXPECT_EQ(seen.inserts, c.inserts);
        EXPECT_LE(seen.moves, c.mostMoves);
    }
}

// setTracks with whole lists (a snapshot, the mixer's answer): any mix of kept, changed, dropped,
// added and reordered tracks reaches a follower as row signals, and rows kept unchanged are not
// reported as changed.
TEST_F(TrackListModelTest, WholeListsArriveAsRowChangesNeverAReset) {
    std::mt19937 random(7);
    QAbstractItemModelTester tester(core->trackModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    Follower<TrackListModel> seen(core->trackModel());
    TrackList list;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        TrackList next;
        for (const auto& t : list) {
            switch (random() % 6) {
                case 0: break;  // dropped
                case 1: next.push_back(track(t.trackId, t.position, "changed " + std::to_string(round))); break;
                default: next.push_back(t);
            }
        }
        for (int added = int(random() % 4); added > 0; --added)
            next.insert(next.begin() + std::ptrdiff_t(random() % (next.size() + 1)),
                        track("n" + std::to_string(round) + "-" + std::to_string(added), round));
        if (!next.empty() && random() % 3 == 0) std::swap(next[random() % next.size()], next[random() % next.size()]);
        if (!next.empty() && random() % 7 == 0) next.push_back(next.front());  // one id twice
        const int changedBefore = seen.changedRows;
        velkor::ui::testing::stateOf(core).setTracks(next);
        ASSERT_EQ(core->tracks(), next);
        ASSERT_EQ(seen.rows, next);
        // Only rows whose record differs are reported.
        int differing = 0;
        for (const auto& t : next)
            differing += std::none_of(list.begin(), list.end(), [&](const TrackModel& o) { return o == t; });
        EXPECT_LE(seen.changedRows - changedBefore, differing);
        list = next;
    }
    EXPECT_EQ(seen.resets, 0);
    velkor::ui::testing::stateOf(core).setTracks({});
    EXPECT_TRUE(seen.rows.empty());
}

TEST_F(TrackListModelTest, AutonomyChangedIsThatRowsDataChanged) {
    velkor::ui::testing::stateOf(core).setTracks(tracksInOrder(5));
    Follower<TrackListModel> seen(core->trackModel());
    QSignalSpy tracksChanged(core.get(), &VelkorCore::tracksChanged);
    const char* armed = R"({"kind":"AutonomyChanged","track_id":"t3","autonomy":{"grant_id":"g","charge_max":3,"charge_used":0,"expires_ts":"x"}})";
    feed(armed);
    EXPECT_EQ(seen.lastChanged, std::make_pair(3, 3));
    EXPECT_TRUE(core->trackModel()->index(3).data(TrackListModel::AutonomyArmedRole).toBool());
    feed(armed);  // the same grant again: nothing changes
    EXPECT_EQ(seen.changedRows, 1);
    EXPECT_EQ(tracksChanged.count(), 1);
    EXPECT_EQ(seen.rows, core->tracks());
}

}  // namespace
}  // namespace velkor::ui
