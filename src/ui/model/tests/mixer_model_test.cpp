// The mixer's item model: what a view of it sees. One vendor's change (its record, level, health
// or a rejection) is that row's dataChanged, a value that did not change emits nothing, a new
// list is applied row by row, never as a reset; the meters fall only while a view is attached
// and a level is above rest.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

MixerVendorModel vendor(const std::string& id) {
    MixerVendorModel v;
    v.vendorId = id;
    v.displayName = id + " api";
    return v;
}

MixerList vendors(std::initializer_list<const char*> ids) {
    MixerList list;
    for (const char* id : ids) list.push_back(vendor(id));
    return list;
}

// Every signal the model emits, in order, as text: "changed 1 [roles]", "inserted 0-2", ...
struct Recorder {
    explicit Recorder(MixerModel* m) {
        QObject::connect(m, &QAbstractItemModel::dataChanged, &context,
                         [this](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
                             QString r;
                             for (int role : roles) r += QString::number(role - MixerModel::VendorIdRole) + ",";
                             seen << QStringLiteral("changed %1-%2 [%3]").arg(a.row()).arg(b.row()).arg(r);
                         });
        QObject::connect(m, &QAbstractItemModel::rowsInserted, &context, [this](const QModelIndex&, int f, int l) {
            seen << QStringLiteral("inserted %1-%2").arg(f).arg(l);
        });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, &context, [this](const QModelIndex&, int f, int l) {
            seen << QStringLiteral("removed %1-%2").arg(f).arg(l);
        });
        QObject::connect(m, &QAbstractItemModel::rowsMoved, &context,
                         [this](const QModelIndex&, int f, int, const QModelIndex&, int d) {
                             seen << QStringLiteral("moved %1 to %2").arg(f).arg(d);
                         });
        QObject::connect(m, &QAbstractItemModel::modelReset, &context, [this] { seen << "reset"; });
    }
    QStringList take() { return std::exchange(seen, {}); }
    QObject context;
    QStringList seen;
};

QString levelRoles() {
    return QStringLiteral("%1,%2,").arg(MixerModel::LevelRole - MixerModel::VendorIdRole)
        .arg(MixerModel::LevelLiveRole - MixerModel::VendorIdRole);
}

class MixerModelTest : public ModelTest {
protected:
    MixerModel* model() { return core->mixerModel(); }
    QVariant at(int row, int role) { return model()->data(model()->index(row), role); }
};

TEST_F(MixerModelTest, EachChangeIsItsOwnRowsDataChanged) {
    QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    Recorder rec(model());
    velkor::ui::testing::stateOf(core).setMixerVendors(vendors({"deepseek", "fake", "openai"}));
    EXPECT_EQ(rec.take(), QStringList{"inserted 0-2"});
    EXPECT_EQ(at(1, MixerModel::DisplayNameRole).toString(), "fake api");

    // The same list again, and the same levels: nothing.
    velkor::ui::testing::stateOf(core).setMixerVendors(vendors({"deepseek", "fake", "openai"}));
    velkor::ui::testing::stateOf(core).setVuLevels({});
    EXPECT_EQ(rec.take(), QStringList{});

    // A newer record of one vendor, a budget event, a refused send.
    auto list = vendors({"deepseek", "fake", "openai"});
    list[1].today.usageIn = 1200;
    velkor::ui::testing::stateOf(core).setMixerVendors(list);
    EXPECT_EQ(rec.take(), QStringList{"changed 1-1 []"});
    EXPECT_EQ(at(1, MixerModel::UsageInRole).toLongLong(), 1200);
    feedJson({{"kind", "BudgetChanged"}, {"vendor_id", "openai"}, {"budget", {{"muted", true}, {"max_tokens_day", 5000}}}});
    EXPECT_EQ(rec.take(), QStringList{"changed 2-2 []"});
    EXPECT_TRUE(at(2, MixerModel::MutedRole).toBool());
    EXPECT_EQ(at(2, MixerModel::MaxTokensDayRole).toLongLong(), 5000);
    EXPECT_FALSE(at(0, MixerModel::MaxTokensDayRole).isValid());
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"},"id":"1"})");
    feedJson({{"kind", "SendRejected"}, {"vendor_id", "deepseek"}});
    const QString rejected = QString::number(MixerModel::RejectedAtRole - MixerModel::VendorIdRole) + ",";
    EXPECT_EQ(rec.take(), (QStringList{"changed 0-0 [" + rejected + "]", "changed 0-0 []"}));
    EXPECT_EQ(at(0, MixerModel::RejectionsRole).toLongLong(), 1);
    EXPECT_TRUE(at(0, MixerModel::RejectedAtRole).toDateTime().isValid());

    // A level: its row's level roles only; one of a vendor without a row changes no row.
    core->bumpVu("fake", 90);
    EXPECT_EQ(rec.take(), QStringList{"changed 1-1 [" + levelRoles() + "]"});
    EXPECT_DOUBLE_EQ(at(1, MixerModel::LevelRole).toDouble(), 0.5);
    EXPECT_TRUE(at(1, MixerModel::LevelLiveRole).toBool());
    EXPECT_DOUBLE_EQ(at(0, MixerModel::LevelRole).toDouble(), 0.0);
    core->bumpVu("elsewhere", 90);
    EXPECT_EQ(rec.take(), QStringList{});
    core->decayVu();
    EXPECT_EQ(rec.take(), QStringList{"changed 1-1 [" + levelRoles() + "]"});
    EXPECT_DOUBLE_EQ(at(1, MixerModel::LevelRole).toDouble(), 0.36);

    // A health probe that changed one vendor's answer.
    VendorHealthModel up;
    up.vendorId = "openai";
    up.reachable = true;
    velkor::ui::testing::stateOf(core).setVendorHealth({{"openai", up}});
    const QString health = QString::number(MixerModel::HealthRole - MixerModel::VendorIdRole) + ",";
    EXPECT_EQ(rec.take(), QStringList{"changed 2-2 [" + health + "]"});
    EXPECT_TRUE(at(2, MixerModel::HealthRole).value<VendorHealthModel>().reachable);
    EXPECT_FALSE(at(1, MixerModel::HealthRole).isValid());

    // A new list: rows go, move and come, each row keeping what it shows.
    velkor::ui::testing::stateOf(core).setMixerVendors(vendors({"openai", "rookwell", "fake"}));
    EXPECT_FALSE(rec.take().contains("reset"));
    ASSERT_EQ(model()->rowCount(), 3);
    EXPECT_EQ(at(0, MixerModel::VendorIdRole).toString(), "openai");
    EXPECT_EQ(at(1, MixerModel::VendorIdRole).toString(), "rookwell");
    EXPECT_EQ(at(2, MixerModel::VendorIdRole).toString(), "fake");
    EXPECT_TRUE(at(0, MixerModel::HealthRole).isValid());
    EXPECT_DOUBLE_EQ(at(2, MixerModel::LevelRole).toDouble(), 0.36);
    idle();
}

// The meter tick runs while some level is above rest and a view is attached, and stops by
// itself once the levels are back at rest.
TEST_F(MixerModelTest, TheMeterTickRunsOnlyWhileAttachedAndAboveRest) {
    velkor::ui::testing::stateOf(core).setMixerVendors(vendors({"deepseek"}));
    MixerModel* m = model();
    struct Step {
        const char* what;
        std::function<void()> act;
        bool ticking;
    };
    const std::vector<Step> steps{
        {"a level, no view", [&] { core->bumpVu("deepseek", 400); }, false},
        {"a view attached", [&] { m->attachView(); }, true},
        {"a second view", [&] { m->attachView(); }, true},
        {"one of two detached", [&] { m->detachView(); }, true},
        {"the last detached", [&] { m->detachView(); }, false},
        {"a detach too many", [&] { m->detachView(); }, false},
        {"attached again", [&] { m->attachView(); }, true},
        {"the levels at rest", [&] { velkor::ui::testing::stateOf(core).setVuLevels({}); }, false},
        {"a new level", [&] { core->bumpVu("deepseek", 400); }, true},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(m->isMeterTicking(), step.ticking) << step.what;
    }
    // Left running, it decays the level a step at a time to rest, then stops.
    QSignalSpy ticks(m, &MixerModel::meterTick);
    QList<double> seen;
    QObject context;
    QObject::connect(m, &QAbstractItemModel::dataChanged, &context,
                     [&] { seen << m->levels().value("deepseek", 0.0); });
    until([&] { return !m->isMeterTicking(); });
    EXPECT_TRUE(core->vuLevels().isEmpty());
    ASSERT_EQ(seen.size(), ticks.count());
    ASSERT_EQ(seen.size(), 15);
    double level = 1.0;
    for (int i = 0; i < seen.size() - 1; ++i) EXPECT_DOUBLE_EQ(seen[i], level *= 0.72) << "step " << i;
    m->detachView();
}

}  // namespace
}  // namespace velkor::ui
