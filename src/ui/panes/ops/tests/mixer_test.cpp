/*
 * Drives the mixer pane as an operator would and checks what it shows and which requests reach the
 * recording bridge. Vendor, health, level, flash and track state is put straight into the core,
 * and the view then reflects it on its strips and track rows. Time comes from a clock the fixture
 * holds, so a test moves time by assigning to it. Sends run in the background, so a test calls
 * idle() before it reads the recorded requests. The later tests count paint events to show that
 * one change redraws one row or strip and leaves its neighbours alone.
 */
#include "support/ui/core_state.hpp"
#include "ui/kit/rack.hpp"
#include "ui/panes/ops/mixer_view.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ops_fixture.hpp"
#include "ui/kit/paint.hpp"

#include <QAbstractScrollArea>

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace velkor::ui;
using namespace velkor::ui::ops;
using velkor::ui::testing::OpsTest;

namespace {
// Sets only the id, a display name made from it and the mute flag; the other fields keep their
// defaults, so a strip made from it starts with no usage of its own.
MixerVendorModel vendor(const std::string& id, bool muted = false) {
    MixerVendorModel v;
    v.vendorId = id;
    v.displayName = id + " api";
    v.budget.muted = muted;
    return v;
}

// Position is left at its default, so a test that depends on row order sets it itself. The display
// name is built from the id: "a" becomes "Track a", which the row shows as "TRACK A".
TrackModel track(const std::string& id, bool armed, bool autonomyArmed) {
    TrackModel t;
    t.trackId = id;
    t.name = "Track " + id;
    t.vendorId = "DeepSeek";
    t.armed = armed;
    t.autonomyArmed = autonomyArmed;
    return t;
}

// Puts a mixer view on top of the fixture's core and bridge. The view holds a raw pointer to the
// core, so it has to be destroyed before the base fixture lets the core go.
class MixerTest : public OpsTest {
protected:
    MixerTest() {
        now = QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate);
        // Both flags are set before the view exists, so that showing it may read at once. A test
        // of the waiting state turns the connection off again before it shows the view.
        velkor::ui::testing::stateOf(core).setIsDaemonRunning(true);
        velkor::ui::testing::stateOf(core).setIsBridgeConnected(true);
        // The lambda reads the member at each call and does not copy the time, so a later
        // assignment to now is what the view sees the next time it asks.
        view = std::make_unique<MixerView>(core.get(), nullptr, [this] { return now; });
        view->resize(900, 520);
    }
    // The view goes first, while core and bridge still live; the base destructor then closes the
    // bridge and waits for the sends that remain.
    ~MixerTest() override { view.reset(); }
    // Walks the recorded calls in the order the bridge got them and keeps the params of those
    // whose method matches. An empty result means that no such request was sent, so call idle()
    // first or a send still in flight is missed.
    std::vector<nlohmann::json> requestsNamed(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (std::size_t i = 0; i < rpcCalls().size(); ++i)
            if (request(i)["method"] == method) out.push_back(request(i)["params"]);
        return out;
    }
    QDateTime now;
    std::unique_ptr<MixerView> view;
};
}  // namespace

// The reply is queued before the view is shown, because showing it starts the read. The health
// probe comes after that read, which is why the requests are checked by position.
TEST_F(MixerTest, ShowingReadsTheVendorsThenProbesHealth) {
    bridge->rpcReplies.push_back(R"({"jsonrpc":"2.0","id":"1","result":{"vendors":[{"vendor_id":"fake","display_name":"Fake",
        "cost_profile":{"input_cost_per_mtok":0,"output_cost_per_mtok":0,"latency_floor_ms":0},
        "budget":{"muted":false},"today":{"day_iso":"2026-01-01","usage_in":1000,"usage_out":200,"est_usd":0,
        "sends":1,"rejections":3}}]}})");
    view->show();
    idle();
    // The first idle() ends with one more pass over the events, which may start another send; the
    // second waits for that one too.
    idle();
    ASSERT_GE(rpcCalls().size(), 2u);
    EXPECT_EQ(request(0)["method"], "velkor.mixer.get");
    EXPECT_EQ(request(1)["method"], "velkor.vendor.health");
    ASSERT_EQ(view->strips().size(), 1);
    auto* s = view->strips()[0];
    EXPECT_FALSE(s->sandboxChip()->isHidden());
    // The usage line adds both directions, 1000 in + 200 out = 1200 tokens, and an estimate of 0
    // dollars shows as a dash and not as a price.
    EXPECT_EQ(s->usageLabel()->text(), QStringLiteral("1200 tok \u00B7 \u2014"));
    EXPECT_EQ(s->rejectionLabel()->text(), "3 REJ");
    EXPECT_EQ(s->rejectionLabel()->palette().color(QPalette::WindowText), ForgeTheme::red());
    saveShot(view.get(), "mixer");
}

// Shown while the daemon is still starting, the pane reads nothing (the core could only refuse,
// and the operator would see a failure for nothing); it reads once when the bridge comes up,
// however often it was shown meanwhile.
TEST_F(MixerTest, ShownBeforeTheBridgeIsUpItReadsOnceItIs) {
    // Undoes the connection set by the fixture's constructor, so both showings below happen with
    // no bridge to read from.
    velkor::ui::testing::stateOf(core).setIsBridgeConnected(false);
    view->show();
    view->hide();
    view->show();
    idle();
    EXPECT_TRUE(requestsNamed("velkor.mixer.get").empty());
    velkor::ui::testing::stateOf(core).setIsBridgeConnected(true);
    idle();
    idle();
    // Two showings came before the connection, yet exactly one read and one probe may follow. A
    // read queued for each showing would give 2 here.
    EXPECT_EQ(requestsNamed("velkor.mixer.get").size(), 1u);
    EXPECT_EQ(requestsNamed("velkor.vendor.health").size(), 1u);
}

TEST_F(MixerTest, StripsShowHealthLevelsAndFlashes) {
    // Strips come in the order of this list, so index 0 is deepseek, 1 the muted rookwell and 2
    // openai. Openai gets no health record, which covers the case of a vendor not yet probed.
    velkor::ui::testing::stateOf(core).setMixerVendors({vendor("deepseek"), vendor("rookwell", true), vendor("openai")});
    VendorHealthModel routedDown;
    routedDown.vendorId = "rookwell";
    routedDown.source = "routed";
    routedDown.reachable = false;
    // Authenticated but not reachable: the strip must say DOWN, so being unreachable outweighs a
    // good key.
    routedDown.authenticated = true;
    VendorHealthModel keyless;
    keyless.vendorId = "deepseek";
    // Reachable, with authenticated left at its default, which the strip reports as NO KEY in
    // amber.
    keyless.reachable = true;
    velkor::ui::testing::stateOf(core).setVendorHealth({{"rookwell", routedDown}, {"deepseek", keyless}});
    velkor::ui::testing::stateOf(core).setVuLevels({{"deepseek", 0.5}, {"rookwell", 0.01}});
    // The flash is stamped with the fixture's present time, so its age is 0 at the first tick and
    // 3000 ms at the second.
    velkor::ui::testing::stateOf(core).setRejectionFlash({{"deepseek", now}});
    view->tick();
    auto strips = view->strips();
    ASSERT_EQ(strips.size(), 3);
    EXPECT_EQ(strips[0]->healthLabel()->text(), "NO KEY");
    EXPECT_EQ(strips[0]->healthLamp()->tone(), Tone::amber);
    EXPECT_EQ(strips[1]->healthLabel()->text(), "DOWN");
    EXPECT_EQ(strips[1]->healthLamp()->tone(), Tone::red);
    EXPECT_EQ(strips[2]->healthLabel()->text(), QStringLiteral("\u2014"));
    // Muting turns the name chip idle whatever the health is; the deepseek chip, not muted, stays
    // amber even though its key is missing.
    EXPECT_EQ(strips[1]->nameChip()->tone(), Tone::idle);
    EXPECT_EQ(strips[0]->nameChip()->tone(), Tone::amber);
    EXPECT_TRUE(strips[0]->sandboxChip()->isHidden());
    // One tick decays the levels (0.5 -> 0.36) and the 0.01 entry is gone.
    EXPECT_TRUE(strips[0]->levelLamp()->pulse());
    // One tick multiplies the level by 0.72: 0.5 * 0.72 = 0.36. The same step takes 0.01 to
    // 0.0072, which is low enough for the entry to be dropped from the core's map.
    EXPECT_NEAR(strips[0]->meter()->level(), 0.36, 1e-9);
    EXPECT_FALSE(core->vuLevels().contains("rookwell"));
    EXPECT_EQ(strips[1]->levelLamp()->tone(), Tone::idle);
    EXPECT_EQ(strips[0]->rejectionLamp()->tone(), Tone::red);
    // At an age of exactly 3000 ms the flash is already over, so the limit itself counts as
    // expired.
    now = now.addMSecs(3000);
    view->tick();
    EXPECT_EQ(strips[0]->rejectionLamp()->tone(), Tone::idle);

    EXPECT_EQ(view->healthAge()->text(), "health: not probed");
    // 75 seconds are 1 minute and 15 seconds; the label keeps whole minutes only and so says 1m.
    velkor::ui::testing::stateOf(core).setVendorHealthProbedAt(now.addSecs(-75));
    view->tick();
    EXPECT_EQ(view->healthAge()->text(), "health: 1m ago");
}

// Covers partial updates: a mute click must not carry a token limit and a fader move must not
// carry the mute flag, or one control would overwrite the other's setting.
TEST_F(MixerTest, MuteAndFaderEachSendOnlyTheirField) {
    // The vendor starts muted, so the click on its mute button has to ask for muted false.
    velkor::ui::testing::stateOf(core).setMixerVendors({vendor("deepseek", true)});
    auto* s = view->strips()[0];
    QTest::mouseClick(s->muteButton(), Qt::LeftButton);
    view->show();
    // Drag the fader to its fifth detent (50000), then to its top (unlimited).
    auto* f = s->fader();
    const QRect track = f->trackRect();
    // The detents divide this travel into ten steps counted from the top of the track. With a
    // track 114 high the travel is 100, and the fifth detent lies 50 pixels below the top.
    const double travel = track.height() - 14.0;
    const QPoint fifth(track.center().x(), track.top() + int(std::lround(travel * 5 / 10.0)));
    QTest::mousePress(f, Qt::LeftButton, {}, fifth);
    QTest::mouseRelease(f, Qt::LeftButton, {}, fifth);
    // One pixel inside the track, nearest to the top detent, which stands for no limit and is sent
    // as null.
    const QPoint top(track.center().x(), track.top() + 1);
    QTest::mousePress(f, Qt::LeftButton, {}, top);
    QTest::mouseRelease(f, Qt::LeftButton, {}, top);
    QTest::mouseClick(view->refreshButton(), Qt::LeftButton);
    idle();
    auto sets = requestsNamed("velkor.mixer.set");
    // Each request goes out on its own; their order at the bridge is not fixed.
    std::vector<nlohmann::json> want{nlohmann::json::parse(R"({"vendor_id":"deepseek","muted":false})"),
                                     nlohmann::json::parse(R"({"vendor_id":"deepseek","max_tokens_day":50000})"),
                                     nlohmann::json::parse(R"({"vendor_id":"deepseek","max_tokens_day":null})")};
    // With both ends of each list given, is_permutation also compares the lengths, so a fourth set
    // request would fail the test as surely as a wrong one.
    EXPECT_TRUE(std::is_permutation(sets.begin(), sets.end(), want.begin(), want.end()));
    // One probe follows the showing, one is REFRESH's.
    EXPECT_EQ(requestsNamed("velkor.vendor.health").size(), 2u);
}

// Row a starts with both switches on and row b with both off, so the same clicks give the disarm
// requests from one and the arm requests from the other.
TEST_F(MixerTest, TrackRowsArmAndAutoArm) {
    auto armed = track("a", true, true);
    // The charge label shows the third value over the second, here 1/3. The expiry lies decades
    // ahead so that the grant stays live whenever the test runs.
    armed.grant = GrantModel{"g", 3, 1, "2099-01-01T00:00:00Z"};
    velkor::ui::testing::stateOf(core).setTracks({armed, track("b", false, false)});
    ASSERT_EQ(view->trackRows().size(), 2);
    EXPECT_EQ(view->tracksHead()->countLabel()->text(), "2");
    auto* ra = view->trackRows()[0];
    auto* rb = view->trackRows()[1];
    EXPECT_EQ(ra->nameLabel()->text(), "TRACK A");
    EXPECT_EQ(ra->vendorLabel()->text(), "DeepSeek");
    EXPECT_EQ(ra->chargeLabel()->text(), "1/3");
    // Without a grant there is nothing to count, so the label is hidden and not shown as zero.
    EXPECT_TRUE(rb->chargeLabel()->isHidden());

    ra->clickArm();
    rb->clickArm();
    ra->clickAuto();  // already armed for autonomy: disarms, no pop-over
    EXPECT_EQ(ra->popover(), nullptr);
    // Row b has no autonomy yet, so the click opens the pop-over to ask for the number of runs;
    // nothing is sent until its arm button is pressed.
    rb->clickAuto();
    ASSERT_NE(rb->popover(), nullptr);
    EXPECT_EQ(rb->runsLabel()->text(), "2 RUNS");
    rb->runsStepper()->setValue(1);
    EXPECT_EQ(rb->runsLabel()->text(), "1 RUN");
    // The stepper's lowest value is 1, so asking for 0 leaves 1 and a grant with no runs cannot be
    // requested.
    rb->runsStepper()->setValue(0);
    EXPECT_EQ(rb->autoMaxRuns(), 1);
    rb->runsStepper()->setValue(7);
    QTest::mouseClick(rb->popoverArm(), Qt::LeftButton);
    // Lets the closing of the pop-over run before its state is read.
    QApplication::processEvents();
    EXPECT_FALSE(rb->showAutoArm());
    idle();
    // Comparing whole lists checks the count as well as the content: one disarm for a, and nothing
    // for b.
    EXPECT_EQ(requestsNamed("velkor.track.disarm"), std::vector<nlohmann::json>{nlohmann::json::parse(R"({"track_id":"a"})")});
    EXPECT_EQ(requestsNamed("velkor.track.arm"), std::vector<nlohmann::json>{nlohmann::json::parse(R"({"track_id":"b"})")});
    EXPECT_EQ(requestsNamed("velkor.autonomy.disarm"),
              std::vector<nlohmann::json>{nlohmann::json::parse(R"({"track_id":"a"})")});
    EXPECT_EQ(requestsNamed("velkor.autonomy.arm"),
              std::vector<nlohmann::json>{nlohmann::json::parse(R"({"track_id":"b","max_runs":7})")});
    // The chosen number of runs is kept for the next opening.
    rb->clickAuto();
    // The pop-over is looked up again after the click, since the earlier one has been closed.
    ASSERT_NE(rb->popover(), nullptr);
    EXPECT_EQ(rb->runsStepper()->value(), 7);
}

namespace velkor::ui::testing {
namespace {

// Counts the paint events each watched widget gets.
class PaintCounter : public QObject {
public:
    // Watching a widget again sets its count back to zero.
    void watch(QWidget* w) {
        w->installEventFilter(this);
        counts[w] = 0;
    }
    // Counts and then returns false, so the event still reaches the widget and it paints as usual.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++counts[o];
        return false;
    }
    // Keyed by widget address, for lookup only; nothing here owns the widgets.
    QHash<QObject*, int> counts;
};

// Builds the event as the JSON the core decodes. Both grants are sent as null, so a track passed
// through here has no live grant whatever its model says.
nlohmann::json trackChangedEvent(const TrackModel& t) {
    return {{"kind", "TrackChanged"},
            {"track",
             {{"track_id", t.trackId}, {"name", t.name}, {"vendor_id", t.vendorId}, {"position", t.position},
              {"armed", t.armed}, {"grant", nullptr}, {"autonomy_armed", t.autonomyArmed}, {"autonomy", nullptr}}}};
}

// One TrackChanged among many tracks: the other rows stay the same widgets and are not drawn
// again; the changed one shows its new record. A new track gets its row at its place, a moved
// one keeps its widget.
TEST_F(MixerTest, ATrackChangeRedrawsThatTrackRowOnly) {
    TrackList tracks;
    for (int i = 0; i < 6; ++i) {
        auto t = track(std::to_string(i), false, false);
        t.position = i;
        tracks.push_back(t);
    }
    velkor::ui::testing::stateOf(core).setTracks(tracks);
    view->resize(900, 700);
    view->show();
    // A window that is not exposed gets no paint events, and the zero counts expected below would
    // then prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    idle();
    // Keeps the row pointers themselves, so comparing against this list later tells a reused
    // widget from a rebuilt one.
    const auto before = view->trackRows();
    ASSERT_EQ(before.size(), 6);
    PaintCounter painted;
    for (auto* row : before) painted.watch(row);
    // The first drawing has to be finished before the counts are cleared, or a late paint would be
    // blamed on the change under test.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    for (auto& n : painted.counts) n = 0;

    auto changed = tracks[2];
    changed.name = "Renamed";
    changed.armed = true;
    // Sends the track through encoding, decoding and the core's event handler, the path a real
    // event takes, and then gives the paints it causes time to run.
    auto apply = [&](const TrackModel& t) {
        const std::string raw = trackChangedEvent(t).dump();
        core->handleHarnessEvent(*decodeHarnessEvent(raw), raw);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    };
    apply(changed);
    EXPECT_EQ(view->trackRows(), before);
    EXPECT_EQ(before[2]->nameLabel()->text(), "RENAMED");
    EXPECT_TRUE(before[2]->track().armed);
    EXPECT_GT(painted.counts[before[2]], 0);
    // Only the rows themselves are watched here, not their labels, so the counts are of each row's
    // own painting.
    for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(painted.counts[before[i]], 0) << "row " << i << " was drawn again";

    // A new track between the first two, then the last one moved to the front.
    auto added = track("new", false, false);
    // Shares position 0 with track 0 and is expected after it, so a tie does not push the existing
    // row down.
    added.position = 0;
    apply(added);
    auto moved = tracks[5];
    // Smaller than every other position, so the last row has to go to the front.
    moved.position = -1;
    apply(moved);
    QStringList names;
    for (auto* row : view->trackRows()) names << row->nameLabel()->text();
    EXPECT_EQ(names, (QStringList{"TRACK 5", "TRACK 0", "TRACK NEW", "TRACK 1", "RENAMED", "TRACK 3", "TRACK 4"}));
    // Rows 5 and 0 are still the first widgets made for them: the move and the insertion changed
    // their places only.
    EXPECT_EQ(view->trackRows()[0], before[5]);
    EXPECT_EQ(view->trackRows()[1], before[0]);
    EXPECT_EQ(view->tracksHead()->countLabel()->text(), "7");
}

// A vendor's new level shows on its strip at once, without waiting for a clock tick, and draws
// that strip alone: the other strips are not drawn again.
TEST_F(MixerTest, ALevelChangeRedrawsThatStripOnly) {
    velkor::ui::testing::stateOf(core).setMixerVendors({vendor("deepseek"), vendor("fake"), vendor("openai")});
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    idle();
    const auto strips = view->strips();
    ASSERT_EQ(strips.size(), 3);
    PaintCounter painted;
    for (auto* strip : strips) {
        painted.watch(strip);
        // A lamp or meter can repaint without an event on its strip, so the parts are watched as
        // well.
        for (auto* part : strip->findChildren<QWidget*>()) painted.watch(part);
    }
    // Sums the strip and all its descendants; value() gives 0 for a widget that was not watched.
    auto paintsOf = [&](VendorStrip* strip) {
        int n = painted.counts.value(strip);
        for (auto* part : strip->findChildren<QWidget*>()) n += painted.counts.value(part);
        return n;
    };
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    for (auto& n : painted.counts) n = 0;

    // This bump puts the level at 0.5. The checks right after it run before any event is
    // processed, so the strip must be updated within the call.
    core->bumpVu("fake", 90);
    EXPECT_DOUBLE_EQ(strips[1]->meter()->level(), 0.5);
    EXPECT_TRUE(strips[1]->levelLamp()->pulse());
    EXPECT_TRUE(view->isTicking());
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_GT(paintsOf(strips[1]), 0);
    EXPECT_EQ(paintsOf(strips[0]), 0);
    EXPECT_EQ(paintsOf(strips[2]), 0);
    view->hide();
    // Hiding stops the clock even though the level has not yet decayed to nothing.
    EXPECT_FALSE(view->isTicking());
}

// A refused send lights the vendor's rejection lamp for three seconds; the pane wakes once, when
// the flash ends, with no meter clock running meanwhile.
TEST_F(MixerTest, ARejectionFlashEndsOnTime) {
    velkor::ui::testing::stateOf(core).setMixerVendors({vendor("deepseek"), vendor("openai")});
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    idle();
    auto* lamp = view->strips()[0]->rejectionLamp();
    // Stamped 1000 ms in the past, so 2000 ms of the three seconds are left.
    velkor::ui::testing::stateOf(core).setRejectionFlash({{"deepseek", now.addMSecs(-1000)}});
    EXPECT_EQ(lamp->tone(), Tone::red);
    EXPECT_EQ(view->strips()[1]->rejectionLamp()->tone(), Tone::idle);
    EXPECT_FALSE(view->isTicking());
    // Brings the flash to an age of exactly 3000 ms. Nothing calls tick() here, so the lamp can go
    // out only if the view wakes by itself; the 30 seconds below are just a cap on the wait.
    now = now.addMSecs(2000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lamp->tone() == Tone::idle; }, 30000));
}

// A track row with both grants live (AUTO with its charges and countdown, ARM with its countdown)
// keeps every part of itself inside the tracks column, at the mixer's narrowest.
TEST_F(MixerTest, ALiveTrackRowKeepsItsCountdownsInView) {
    auto t = track("a", true, true);
    t.name = "Nightly release train";
    t.vendorId = "google-antigravity";
    // Counted from the system clock and not from the fixture's now. 3500 seconds are 58 minutes
    // and 20 seconds, so the countdown has both minutes and seconds to fit.
    const std::string soon = QDateTime::currentDateTimeUtc().addSecs(3500).toString(Qt::ISODate).toStdString();
    t.grant = GrantModel{"g", 3, 1, soon};
    t.autonomy = GrantModel{"h", 12, 10, soon};
    velkor::ui::testing::stateOf(core).setTracks({t});
    view->resize(420, 520);
    view->show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(view->trackRows().size(), 1);
    QWidget* row = view->trackRows()[0];
    saveShot(view.get(), QStringLiteral("mixer-live-track"));
    // What the tracks column shows: its scroll area's viewport.
    QWidget* viewport = nullptr;
    // Climbs from the row until it meets a widget that its parent scroll area names as its
    // viewport, so the nearest enclosing area is the one measured.
    for (QWidget* p = row->parentWidget(); p && !viewport; p = p->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p) viewport = p;
    ASSERT_NE(viewport, nullptr);
    for (QWidget* w : row->findChildren<QWidget*>()) {
        // Hidden parts take no room, and a part that is a window of its own is not laid out in the
        // column.
        if (!w->isVisible() || w->isWindow()) continue;
        // Maps the part into viewport coordinates, so that the check covers the offsets of all the
        // widgets between them.
        const QRect shown(w->mapTo(viewport, QPoint(0, 0)), w->size());
        EXPECT_TRUE(viewport->rect().contains(shown)) << w->metaObject()->className() << " at " << shown.x() << "+"
                                                      << shown.width() << " in " << viewport->width();
    }
    auto* name = dynamic_cast<kit::ElidedLabel*>(view->trackRows()[0]->nameLabel());
    ASSERT_NE(name, nullptr);
    // The label may draw the name shortened in the narrow row, but text() must still return all of
    // it.
    EXPECT_EQ(name->text(), "NIGHTLY RELEASE TRAIN");
}

}  // namespace
}  // namespace velkor::ui::testing
