// The preset and trigger item models: a view that follows only their row signals ends up with
// the model's list, each change of a list arrives as the few row changes it is, an unchanged list
// emits nothing, and nothing is ever reset.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"
#include "support/ui/row_follower.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <string>
#include <vector>

namespace velkor::ui {
namespace {

using testing::Follower;
using testing::ModelTest;


// A list is written as ids, a changed record as the id with a quote ("b'" is b with another text).
struct ListChange {
    const char* name;
    std::vector<std::string> before, after;
    // The first three count signals and the last counts rows. Replacing three rows by two is one
    // remove and one insert because each covers a neighbouring range, while two changed neighbours
    // count as 2.
    int inserts, removes, moves, changedRows;
};

// In the last case "a" and "c" go as two separate removes because "b" stands between them, "b"
// changes in place and "n" is one insert. The case with one id twice checks that a duplicate id is
// kept as a row of its own.
const std::vector<ListChange> kChanges{
    {"unchanged", {"a", "b", "c"}, {"a", "b", "c"}, 0, 0, 0, 0},
    {"one changed in the middle", {"a", "b", "c"}, {"a", "b'", "c"}, 0, 0, 0, 1},
    {"two neighbours changed", {"a", "b", "c"}, {"a'", "b'", "c"}, 0, 0, 0, 2},
    {"one added in front", {"a", "b", "c"}, {"n", "a", "b", "c"}, 1, 0, 0, 0},
    {"one added at the end", {"a", "b"}, {"a", "b", "n"}, 1, 0, 0, 0},
    {"one removed", {"a", "b", "c"}, {"a", "c"}, 0, 1, 0, 0},
    {"the last moved to the front", {"a", "b", "c"}, {"c", "a", "b"}, 0, 0, 1, 0},
    {"moved and changed", {"a", "b", "c"}, {"c'", "a", "b"}, 0, 0, 1, 1},
    {"all replaced", {"a", "b", "c"}, {"x", "y"}, 1, 1, 0, 0},
    {"emptied", {"a", "b"}, {}, 0, 1, 0, 0},
    {"from empty", {}, {"a", "b"}, 1, 0, 0, 0},
    {"one id twice", {"a", "b"}, {"a", "b", "a"}, 1, 0, 0, 0},
    {"removed, changed and added at once", {"a", "b", "c", "d"}, {"b'", "d", "n"}, 1, 2, 0, 1},
};

// Without a quote, find returns npos and substr gives the whole word, so "b" and "b'" both yield
// the id "b".
std::string idOf(const std::string& word) { return word.substr(0, word.find('\'')); }

PresetModel preset(const std::string& word) {
    // Label and prompt take the whole word, quote included, so "b'" has the same id as "b" but
    // compares unequal.
    return PresetModel{idOf(word), "label " + word, "prompt " + word, std::nullopt, 0};
}

TriggerModel trigger(const std::string& word) {
    TriggerModel t;
    t.triggerId = idOf(word);
    t.kind = "schedule";
    t.trackId = "main";
    t.whenSpec = "2026-06-01T12:00:00Z";
    // The status is the only field that the quote changes, so a changed trigger differs from the
    // plain one in a single place.
    t.status = word.ends_with('\'') ? "fired" : "active";
    return t;
}

template <typename Record>
std::vector<Record> listOf(const std::vector<std::string>& words, Record (*make)(const std::string&)) {
    std::vector<Record> list;
    for (const auto& w : words) list.push_back(make(w));
    return list;
}

// Applies every change of the table through `set` and checks what a follower of `model` saw.
template <typename Model, typename Record, typename Set>
void checkChanges(VelkorCore& core, Model* model, Record (*make)(const std::string&), Set set,
                  void (VelkorCore::*changed)()) {
    // Qt's tester checks the model's signals and indexes on every change and ends the run at the
    // first inconsistency.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (const auto& c : kChanges) {
        SCOPED_TRACE(c.name);
        set(listOf(c.before, make));
        // The follower and the spy are created after the starting list is set, so they see only
        // the step from before to after.
        Follower<Model> seen(model);
        QSignalSpy notified(&core, changed);
        const auto after = listOf(c.after, make);
        set(after);
        EXPECT_EQ(model->rows(), after);
        // The follower builds its rows from the signals alone, so this fails when a signal is
        // missing or gives a wrong position, even if the model's own list is right.
        EXPECT_EQ(seen.rows, after);
        EXPECT_EQ(seen.inserts, c.inserts);
        EXPECT_EQ(seen.removes, c.removes);
        EXPECT_EQ(seen.moves, c.moves);
        EXPECT_EQ(seen.changedRows, c.changedRows);
        EXPECT_EQ(seen.resets, 0);
        // The core notifies once per changed list, however many row signals that takes, and not at
        // all when the list is equal.
        EXPECT_EQ(notified.count(), c.before == c.after ? 0 : 1);
    }
}

class PresetTriggerModelsTest : public ModelTest {};

}  // namespace

TEST_F(PresetTriggerModelsTest, PresetListsArriveAsRowChanges) {
    checkChanges(*core, core->presetModel(), &preset, [this](const PresetList& l) { velkor::ui::testing::stateOf(core).setPresets(l); },
                 &VelkorCore::presetsChanged);
    velkor::ui::testing::stateOf(core).setPresets({preset("a"), PresetModel{"b", "morning", "status?", std::string("fake"), 4}});
    const QModelIndex row = core->presetModel()->index(1);
    EXPECT_EQ(row.data(PresetListModel::PresetIdRole).toString(), "b");
    EXPECT_EQ(row.data(PresetListModel::LabelRole).toString(), "morning");
    EXPECT_EQ(row.data(PresetListModel::PromptRole).toString(), "status?");
    EXPECT_EQ(row.data(PresetListModel::VendorIdRole).toString(), "fake");
    EXPECT_EQ(row.data(PresetListModel::PositionRole).toLongLong(), 4);
    // A preset without a vendor gives a null value, not an empty string, so a view can tell the
    // two apart.
    EXPECT_TRUE(core->presetModel()->index(0).data(PresetListModel::VendorIdRole).isNull());
}

TEST_F(PresetTriggerModelsTest, TriggerListsArriveAsRowChanges) {
    checkChanges(*core, core->triggerModel(), &trigger, [this](const TriggerList& l) { velkor::ui::testing::stateOf(core).setTriggers(l); },
                 &VelkorCore::triggersChanged);
    // The quote makes the second trigger "fired", the status read back through its role below.
    velkor::ui::testing::stateOf(core).setTriggers({trigger("a"), trigger("b'")});
    const QModelIndex row = core->triggerModel()->index(1);
    EXPECT_EQ(row.data(TriggerListModel::TriggerIdRole).toString(), "b");
    EXPECT_EQ(row.data(TriggerListModel::KindRole).toString(), "schedule");
    EXPECT_EQ(row.data(TriggerListModel::TrackIdRole).toString(), "main");
    EXPECT_EQ(row.data(TriggerListModel::StatusRole).toString(), "fired");
    EXPECT_TRUE(row.data(TriggerListModel::LastFiredTsRole).isNull());
}

}  // namespace velkor::ui
