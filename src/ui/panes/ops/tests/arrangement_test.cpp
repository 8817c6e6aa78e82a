/*
 * Checks the arrangement pane at two levels: the geometry that turns times into pixels, and the
 * live view with its scrolling, clicks, requests and repaints. Most tests put tracks, turns, wire
 * entries or triggers into the core's state, then build a TimelineGeometry or an ArrangementView
 * at a fixed time and compare exact numbers. Time is passed in, so a test moves the present by
 * changing its own variable and calling tick. Requests are read back from the fixture's record
 * after idle. The expected positions rest on a scale of 8 px per second.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ops_fixture.hpp"
#include "ui/kit/theme.hpp"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QImage>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

using namespace velkor::ui;
using namespace velkor::ui::ops;
using velkor::ui::testing::OpsTest;
namespace FT = velkor::ui::ForgeTheme;

namespace {
// A fixed present keeps the expected pixels independent of the machine's clock.
const QDateTime kNow = QDateTime::fromString("2026-06-01T12:00:00Z", Qt::ISODate);

// Writes UTC in whole seconds; milliseconds are dropped, so the stamps made here are whole seconds
// apart.
std::string iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODate).toStdString(); }

// The vendor set here is the one expected later in the request that continues an aborted turn.
TrackModel track(const std::string& id) {
    TrackModel t;
    t.trackId = id;
    t.name = id;
    t.vendorId = "fake";
    return t;
}

// Fills the turn by position, so a new field in ConversationTurn shifts these values. Passing no
// creation time gives a turn without a stamp.
ConversationTurn assistant(const std::string& id, std::optional<std::string> created, std::string status = "completed") {
    return ConversationTurn{id, "assistant", "x", {}, std::move(status), {}, {}, std::move(created), {}, {}, {}};
}

class ArrangementTest : public OpsTest {};
}  // namespace

// With no turns the timeline starts 360 s back: 360 × 8 = 2880 px, plus 92 px of header puts the
// playhead at 2972, and another 120 px after it gives the width of 3092.
TEST_F(ArrangementTest, OriginAndWidthsWithoutTurns) {
    TimelineGeometry g(*core, kNow);
    EXPECT_EQ(g.elapsed(), 360);
    EXPECT_EQ(g.contentWidth(), 3092);
    EXPECT_EQ(g.playheadX(), 2972);
}

// Covers where the timeline starts, which turns become clips, how long a clip is and when it
// counts as started by a trigger.
TEST_F(ArrangementTest, ClipsFollowTheOriginRules) {
    velkor::ui::testing::stateOf(core).setTracks({track("a")});
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"a", {assistant("t1", iso(kNow.addSecs(-100)))}}});
    TimelineGeometry g(*core, kNow);
    ASSERT_EQ(g.clips("a").size(), 1u);
    // A start of 1600 px is 200 s, so for a turn 100 s old the origin lies 300 s back. That origin
    // moves with the present: one second later the same clip is 8 px further left.
    EXPECT_EQ(g.clips("a")[0].startX, 1600);
    EXPECT_EQ(TimelineGeometry(*core, kNow.addSecs(1)).clips("a")[0].startX, 1592);

    // An old first turn fixes the origin 60 s before itself: the clip starts at 60 × 8 = 480 and
    // the playhead is 660 × 8 = 5280 px past the header. The unreadable stamp and the streaming
    // turn give no clip.
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"a", {assistant("t1", iso(kNow.addSecs(-600))),
                                          assistant("bad", std::string("yesterday")),
                                          assistant("s", iso(kNow.addSecs(-5)), "streaming")}}});
    TimelineGeometry old(*core, kNow);
    ASSERT_EQ(old.clips("a").size(), 1u);
    EXPECT_EQ(old.clips("a")[0].startX, 480);
    EXPECT_EQ(old.playheadX(), 92 + 5280);
    EXPECT_EQ(old.clips("a")[0].width, 4);
    // The wire entry supplies the length: 2.5 s × 8 = 20 px, in place of the 4 px a clip has
    // without one.
    velkor::ui::testing::stateOf(core).setWireLog({{"t1", "velkor.llm.send", {}, {}, "completed", 2500, {}, {}, "ts"}});
    EXPECT_EQ(TimelineGeometry(*core, kNow).clips("a")[0].width, 20);

    auto trig = assistant("t2", iso(kNow.addSecs(-10)));
    trig.origin = "trigger";
    EXPECT_TRUE(TimelineGeometry(*core, kNow).clipFor(trig)->isTriggerOrigin);
    trig.origin = "operator";
    EXPECT_FALSE(TimelineGeometry(*core, kNow).clipFor(trig)->isTriggerOrigin);
    // The turn's origin still says "operator" here; being listed among the fired turns is enough
    // to mark the clip.
    velkor::ui::testing::stateOf(core).setTriggerFiredTurnIds({"t2"});
    EXPECT_TRUE(TimelineGeometry(*core, kNow).clipFor(trig)->isTriggerOrigin);
}

// Covers the drawn parts that are not finished clips: running turns, skip flashes, schedule
// markers and the arrows between tracks.
TEST_F(ArrangementTest, StreamingSpansSkipFlashesMarkersAndConnectors) {
    velkor::ui::testing::stateOf(core).setTracks({track("a"), track("b"), track("c")});
    velkor::ui::testing::stateOf(core).setStreamingTurnByTrack({{"a", "s1"}, {"b", "s2"}, {"c", "s3"}});
    core->streamingStartedAt().insert("s1", kNow.addMSecs(-200));
    core->streamingStartedAt().insert("s2", kNow.addSecs(-30));
    TimelineGeometry g(*core, kNow);
    // 200 ms would be 1.6 px and is raised to the 4 px minimum; 30 s gives 240 px. The third turn
    // has no recorded start, so it has no span.
    EXPECT_EQ(g.streamingSpan("a")->width, 4);
    EXPECT_EQ(g.streamingSpan("b")->width, 240);
    EXPECT_FALSE(g.streamingSpan("c"));

    // The flash lasts 3 s and its end is exclusive: 2.9 s still shows, exactly 3 s does not.
    velkor::ui::testing::stateOf(core).setTriggerSkipFlash({{"a", kNow.addMSecs(-2900)}, {"b", kNow.addSecs(-3)}});
    TimelineGeometry f(*core, kNow);
    EXPECT_TRUE(f.isSkipFlashing("a"));
    EXPECT_FALSE(f.isSkipFlashing("b"));

    auto trigger = [](std::string kind, std::string trackId, std::string when, std::string status) {
        TriggerModel t;
        t.kind = std::move(kind);
        t.trackId = std::move(trackId);
        t.whenSpec = std::move(when);
        t.status = std::move(status);
        return t;
    };
    // The schedule with an unreadable time gives no marker, while the finished one stays as an
    // inactive marker. Follow triggers give an arrow only when active and when the source track
    // exists, so the "zz" and "done" ones drop out.
    velkor::ui::testing::stateOf(core).setTriggers({trigger("schedule", "a", iso(kNow.addSecs(-100)), "active"),
                       trigger("schedule", "a", "not a time", "active"), trigger("schedule", "a", iso(kNow), "done"),
                       trigger("follow", "c", "a", "active"), trigger("follow", "a", "c", "active"),
                       trigger("follow", "a", "zz", "active"), trigger("follow", "b", "a", "done")});
    TimelineGeometry m(*core, kNow);
    auto markers = m.markers("a");
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].x, 2080);  // no turns: the origin is 360 s back
    EXPECT_TRUE(markers[0].active);
    EXPECT_FALSE(markers[1].active);
    auto conns = m.connectors();
    ASSERT_EQ(conns.size(), 2u);
    // Lanes are 51 px apart, so two lanes down turns 25 into 127 and 49 into 151. The arrow's
    // barbs lie 3 px to the side and 4 px back towards the source: above the tip going down, below
    // it going up.
    EXPECT_EQ(conns[0].from, QPointF(84, 25));
    EXPECT_EQ(conns[0].to, QPointF(84, 151));
    EXPECT_EQ(conns[0].arrowLeft, QPointF(81, 147));
    EXPECT_EQ(conns[1].from, QPointF(84, 127));
    EXPECT_EQ(conns[1].to, QPointF(84, 49));
    EXPECT_EQ(conns[1].arrowRight, QPointF(87, 53));
}

TEST_F(ArrangementTest, ScrollingByAnyMeansLeavesFollowMode) {
    velkor::ui::testing::stateOf(core).setTracks({track("a")});
    // The view's clock reads this variable by reference, so changing it and calling tick moves the
    // present.
    QDateTime now = kNow;
    ArrangementView view(core.get(), nullptr, [&] { return now; });
    view.resize(600, 400);
    view.show();
    QApplication::processEvents();
    auto* bar = view.timeline()->horizontalScrollBar();
    // The playhead sits at the trailing edge of the visible area.
    auto atPlayhead = [&] {
        return bar->value() + view.timeline()->viewport()->width() == int(TimelineGeometry(*core, now).playheadX()) + 1;
    };
    EXPECT_TRUE(view.followNow());
    EXPECT_TRUE(view.jumpButton()->isHidden());
    EXPECT_TRUE(atPlayhead());
    // The clock moves the content; follow keeps the playhead in view.
    now = now.addSecs(1);
    view.tick();
    EXPECT_TRUE(view.followNow());
    EXPECT_TRUE(atPlayhead());
    // A scroll bar (or wheel, or touchpad) scroll turns follow off and stays off across ticks.
    bar->setValue(bar->value() - 200);
    EXPECT_FALSE(view.followNow());
    EXPECT_FALSE(view.jumpButton()->isHidden());
    // Holding the scroll position over a tick shows that the moving clock no longer pulls the view
    // along.
    const int held = bar->value();
    now = now.addSecs(1);
    view.tick();
    EXPECT_EQ(bar->value(), held);
    QTest::mouseClick(view.jumpButton(), Qt::LeftButton);
    view.tick();
    EXPECT_TRUE(view.followNow());
    EXPECT_TRUE(atPlayhead());
    // A short drag keeps follow; a long one ends it.
    auto* viewport = view.timeline()->viewport();
    // Five pixels stay below the drag threshold and six pass it.
    const QPoint p0(300, 20);
    QTest::mousePress(viewport, Qt::LeftButton, {}, p0);
    QTest::mouseMove(viewport, p0 + QPoint(5, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, p0 + QPoint(5, 0));
    EXPECT_TRUE(view.followNow());
    saveShot(&view, "arrangement");
    const int before = bar->value();
    QTest::mousePress(viewport, Qt::LeftButton, {}, p0);
    QTest::mouseMove(viewport, p0 + QPoint(6, 0));
    QTest::mouseMove(viewport, p0 + QPoint(40, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, p0 + QPoint(40, 0));
    EXPECT_FALSE(view.followNow());
    EXPECT_FALSE(view.jumpButton()->isHidden());
    // The scroll covers the full 40 px from the press point; the 6 px spent reaching the threshold
    // are not lost.
    EXPECT_EQ(bar->value(), before - 40);
}

// Clips are handed to clipClicked directly, so this checks the decision and the request, not the
// hit test.
TEST_F(ArrangementTest, AbortedClipOffersContinue) {
    velkor::ui::testing::stateOf(core).setTracks({track("a")});
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"a", {assistant("ok", iso(kNow.addSecs(-100))),
                                          assistant("ab", iso(kNow.addSecs(-50)), "aborted")}}});
    ArrangementView view(core.get(), nullptr, [] { return kNow; });
    Clip done{"ok", "completed", 0, 4, false};
    // A completed clip sets no target; only the aborted one offers to go on.
    view.clipClicked("a", done);
    EXPECT_FALSE(view.continueTarget());
    Clip aborted{"ab", "aborted", 0, 4, false};
    view.clipClicked("a", aborted);
    ASSERT_TRUE(view.continueTarget());
    EXPECT_EQ(*view.continueTarget(), "ab");
    ASSERT_NE(view.continueButton(), nullptr);
    QTest::mouseClick(view.continueButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(view.continueTarget());
    idle();
    EXPECT_EQ(lastRequest()["method"], "velkor.llm.send");
    // The whole object is compared, so an added parameter fails too. No prompt is sent, and the
    // vendor comes from the track.
    EXPECT_EQ(lastRequest()["params"], nlohmann::json::parse(R"({"conversation_id":"a","continue_from":"ab","vendor_id":"fake"})"));
}

// Follows one form through both trigger kinds, checking at each step whether it may be sent and
// what it would send.
TEST_F(ArrangementTest, TriggerFormSendsExactParameters) {
    velkor::ui::testing::stateOf(core).setTracks({track("a"), track("b")});
    velkor::ui::testing::stateOf(core).setFocusedTrackId("a");
    TriggerCreateForm form(core.get(), kNow);
    EXPECT_EQ(form.targetTrackId(), "a");
    EXPECT_FALSE(form.createButton()->isEnabled());
    // Blanks and line breaks alone do not count as a prompt.
    form.promptField()->setText(" \n ");
    EXPECT_FALSE(form.createButton()->isEnabled());
    // The prompt must come through unchanged, outer blanks and quotes included, while the vendor
    // is trimmed.
    form.promptField()->setText("  run \"it\"  ");
    form.vendorField()->setText("\t deepseek  ");
    // The field holds local time but when_spec is expected in UTC, so the result is the same in
    // whatever time zone the test runs.
    form.fireAtField()->setDateTime(QDateTime::fromString("2001-02-03T04:05:00Z", Qt::ISODate).toLocalTime());
    EXPECT_TRUE(form.createButton()->isEnabled());
    EXPECT_EQ(form.params(), nlohmann::json::parse(R"({"kind":"schedule","track_id":"a","prompt":"  run \"it\"  ",
        "when_spec":"2001-02-03T04:05:00Z","vendor_id":"deepseek"})"));
    // A blank vendor is left out of the parameters rather than sent as an empty string.
    form.vendorField()->setText("   ");
    EXPECT_FALSE(form.params().contains("vendor_id"));

    // Index 1 is the follow kind. With no source chosen the form cannot be sent, yet it shows no
    // warning, since nothing clashes so far.
    form.kindPicker()->setCurrentIndex(1);
    EXPECT_FALSE(form.createButton()->isEnabled());
    EXPECT_TRUE(form.sameSourceWarning()->isHidden());
    form.setSourceTrackId("a");
    EXPECT_FALSE(form.sameSourceWarning()->isHidden());
    EXPECT_FALSE(form.createButton()->isEnabled());
    form.setSourceTrackId("b");
    EXPECT_TRUE(form.createButton()->isEnabled());
    // The clash has to be noticed when the target changes as well as when the source does.
    form.setTargetTrackId("b");
    EXPECT_FALSE(form.sameSourceWarning()->isHidden());
    form.setTargetTrackId("a");
    // For the follow kind when_spec carries the source track's id in place of a time.
    EXPECT_EQ(form.params(), nlohmann::json::parse(R"({"kind":"follow","track_id":"a","prompt":"  run \"it\"  ","when_spec":"b"})"));
    bool closed = false;
    QObject::connect(&form, &TriggerCreateForm::closeRequested, [&] { closed = true; });
    form.create();
    EXPECT_TRUE(closed);  // before any reply
    idle();
    idle();
    // The create request goes out first, and a request for the trigger list comes last.
    EXPECT_EQ(request(0)["method"], "velkor.trigger.create");
    EXPECT_EQ(request(0)["params"]["when_spec"], "b");
    EXPECT_EQ(lastRequest()["method"], "velkor.trigger.list");
}

// First the rule that ties a rejection to the preset just launched, then the two ways of saving
// the console's text as a preset.
TEST_F(ArrangementTest, PresetRailLaunchSaveAndRejection) {
    const QDateTime click = kNow;
    const std::optional<std::pair<QString, QDateTime>> launched = std::make_pair(QStringLiteral("p1"), click);
    // A rejection stamped 400 ms before the click still counts as belonging to it, and one 600 ms
    // before does not. Another preset, 3 s gone by or no launch at all each give no rejection.
    EXPECT_TRUE(presetRejected(launched, "p1", click.addMSecs(-400), click.addSecs(1)));
    EXPECT_FALSE(presetRejected(launched, "p1", click.addMSecs(-600), click.addSecs(1)));
    EXPECT_FALSE(presetRejected(launched, "p2", click, click));
    EXPECT_FALSE(presetRejected(launched, "p1", click, click.addSecs(3)));
    EXPECT_FALSE(presetRejected(std::nullopt, "p1", click, click));

    velkor::ui::testing::stateOf(core).setTracks({track("a")});
    // No track has this id, so the help text has to fall back to the id itself.
    velkor::ui::testing::stateOf(core).setFocusedTrackId("zz");
    PresetModel p{"p1", "morning", "status?", std::string("fake"), 0};
    velkor::ui::testing::stateOf(core).setPresets({p, PresetModel{"p2", "b", "x", {}, 1}, PresetModel{"p3", "c", "y", {}, 2}});
    ArrangementView view(core.get(), nullptr, [] { return kNow; });
    EXPECT_TRUE(view.railHelp()->text().startsWith("click = launch on zz \u00B7"));
    EXPECT_FALSE(view.saveButton()->isEnabled());
    core->setConsolePromptText("  new text ");
    EXPECT_TRUE(view.saveButton()->isEnabled());
    ASSERT_EQ(view.presetCells().size(), 3);
    // A long press writes the console text into the existing preset and keeps its label and
    // vendor. The save button adds a new one, named "PRESET 4" because three exist, with no
    // vendor.
    view.presetCells()[0]->longPress();
    QTest::mouseClick(view.saveButton(), Qt::LeftButton);
    idle();
    std::vector<nlohmann::json> saves;
    // Picks out the save requests, since others may be recorded between them.
    for (std::size_t i = 0; i < rpcCalls().size(); ++i)
        if (request(i)["method"] == "velkor.preset.save") saves.push_back(request(i)["params"]);
    std::vector<nlohmann::json> want{
        nlohmann::json::parse(R"({"preset_id":"p1","label":"morning","prompt":"  new text ","vendor_id":"fake"})"),
        nlohmann::json::parse(R"({"label":"PRESET 4","prompt":"  new text "})")};
    // The order of the two saves is left open; only their contents must match.
    EXPECT_TRUE(std::is_permutation(saves.begin(), saves.end(), want.begin(), want.end()));
}

namespace {
// Warnings Qt logs while a test runs (a refused widget size, for one).
class WarningLog {
public:
    WarningLog() {
        lines().clear();
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg && type != QtInfoMsg) lines() << text;
        });
    }
    ~WarningLog() { qInstallMessageHandler(previous_); }
    // Static because the handler is a plain function that cannot capture an object. All instances
    // share this list and each new one empties it, so only one should be alive at a time.
    static QStringList& lines() {
        static QStringList all;
        return all;
    }

private:
    QtMessageHandler previous_;
};

// What the timeline's visible area shows at a timeline position, as the operator sees it.
QColor shownAt(QAbstractScrollArea* area, QPointF timelinePoint) {
    QWidget* viewport = area->viewport();
    const QImage image = viewport->grab().toImage();
    const QPoint at(int(timelinePoint.x()) - area->horizontalScrollBar()->value(), int(timelinePoint.y()));
    if (!image.rect().contains(at)) return {};
    return image.pixelColor(at);
}

// A colour drawn over another at an opacity.
QColor over(QColor top, double opacity, QColor under) {
    auto mix = [&](int a, int b) { return int(std::lround(a * opacity + b * (1 - opacity))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// Three steps of leeway per channel absorb rounding in the blending. An invalid colour matches
// nothing, so a point that is off screen fails the check.
bool near(const QColor& a, const QColor& b) {
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
}

// Clicks what the operator sees at a point of the timeline's visible area.
void clickTimeline(QAbstractScrollArea* area, QPoint timelinePoint) {
    QWidget* viewport = area->viewport();
    const QPoint at(timelinePoint.x() - area->horizontalScrollBar()->value(), timelinePoint.y());
    QWidget* target = viewport->childAt(at);
    if (!target) target = viewport;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(viewport, at));
}
}  // namespace

// Thirty days of history make a timeline far wider than any widget may be: the pane still follows
// the present, paints the playhead and the newest clips, finds a clip under a click, and logs
// nothing about sizes.
TEST_F(ArrangementTest, ThirtyDaysOfHistoryStayReachable) {
    WarningLog log;
    velkor::ui::testing::stateOf(core).setTracks({track("a"), track("b")});
    velkor::ui::testing::stateOf(core).setFocusedTrackId("b");
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"a", {assistant("first", iso(kNow.addDays(-30))), assistant("newest", iso(kNow.addSecs(-20)))}},
                                   {"b", {assistant("cut", iso(kNow.addSecs(-60)), "aborted")}}});
    velkor::ui::testing::stateOf(core).setWireLog({{"newest", "velkor.llm.send", {}, {}, "completed", 2500, {}, {}, "ts"}});
    QDateTime now = kNow;
    ArrangementView view(core.get(), nullptr, [&] { return now; });
    view.resize(700, 400);
    view.show();
    QApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
        now = now.addSecs(1);
        view.tick();
        QApplication::processEvents();
    }
    auto* area = view.timeline();
    auto* bar = area->horizontalScrollBar();
    // Built at the moved present, three seconds after kNow, to match what the last tick drew.
    const TimelineGeometry geo(*core, now);
    EXPECT_GT(geo.contentWidth(), 20'000'000);
    EXPECT_EQ(bar->value() + area->viewport()->width(), int(geo.playheadX()) + 1);
    EXPECT_TRUE(near(shownAt(area, {geo.playheadX(), 20}), FT::amber()));

    const auto newest = view.canvas()->clipCentre("newest");
    ASSERT_TRUE(newest);
    // 60 s of lead before the first turn, the newest 20 s before the first tick, 2.5 s long.
    EXPECT_EQ(newest->x(), 92 + (30 * 86400 + 60 - 20) * 8 + 10);
    // A clip is its status colour at 55 % over the lane. Lane "b" below is the focused one, so its
    // background carries a 5 % amber tint as well.
    EXPECT_TRUE(near(shownAt(area, *newest), over(FT::amber(), 0.55, FT::bgInset())));
    const auto cut = view.canvas()->clipCentre("cut");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(near(shownAt(area, *cut), over(FT::red(), 0.55, over(FT::amber(), 0.05, FT::bgPanel()))));
    // The clip has no wire entry and is only 4 px wide, so the click must land on its exact
    // centre.
    clickTimeline(area, *cut);
    EXPECT_EQ(view.continueTarget().value_or("none"), "cut");
    if (view.continuePopover()) view.continuePopover()->close();

    // Qt logs this phrase when a widget is asked to exceed its maximum size.
    const auto refused = log.lines().filter("largest allowed size", Qt::CaseInsensitive);
    EXPECT_TRUE(refused.isEmpty()) << refused.join('\n').toStdString();
    saveShot(&view, "arrangement_30_days");
}

// The clips that meet a span of the clip area, in the order of the track's turns, are exactly those
// a walk over every clip finds, whatever order the turns' times come in.
TEST_F(ArrangementTest, ClipsFoundForASpan) {
    velkor::ui::testing::stateOf(core).setTracks({track("a")});
    TurnList turns;
    std::vector<WireEntryPayload> wire;
    // A fixed seed with wrapping unsigned arithmetic gives the same turns on each run, so a
    // failure can be repeated.
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 400; ++i) {
        const std::string id = "t" + std::to_string(i);
        // Mostly in time order, some out of it, some at the same second, a few very long.
        const int secsAgo = 4000 - i * 9 + int(next() % 5 == 0 ? next() % 600 : 0);
        turns.push_back(assistant(id, iso(kNow.addSecs(-secsAgo)), i % 7 == 0 ? "aborted" : "completed"));
        if (i % 3 == 0) wire.push_back({id, "velkor.llm.send", {}, {}, "completed", std::int64_t(next() % 90'000), {}, {}, "ts"});
    }
    // Neither of these two may become a clip, which is why 400 are expected from 402 turns.
    turns.push_back(assistant("late", std::string("not a time")));
    turns.push_back(assistant("live", iso(kNow.addSecs(-3)), "streaming"));
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"a", turns}});
    velkor::ui::testing::stateOf(core).setWireLog(WireList(wire.begin(), wire.end()));
    const TimelineGeometry geo(*core, kNow);
    const auto all = geo.clips("a");
    ASSERT_EQ(all.size(), 400u);

    struct Span {
        double from, to;
    };
    // The spans include one before the start, empty ones, one that begins exactly at a clip's end,
    // one far past the content and one narrower than a pixel.
    const std::vector<Span> spans{{0, 1e9},          {-100, -1},         {0, 0},        {all[0].startX, all[0].startX},
                                  {1000, 1600},      {all[5].startX + all[5].width, all[5].startX + all[5].width + 1},
                                  {20000, 20400},    {31000, 40000},     {1e8, 2e8},    {15000.5, 15000.75}};
    for (const auto& s : spans) {
        std::vector<QString> want;
        for (const auto& c : all)
            if (c.startX <= s.to && c.startX + c.width >= s.from) want.push_back(c.id);
        std::vector<QString> got;
        for (const auto& c : geo.clipsIn("a", s.from, s.to)) got.push_back(c.id);
        EXPECT_EQ(got, want) << "span " << s.from << ".." << s.to;
    }
    EXPECT_TRUE(geo.clipsIn("nobody", 0, 1e9).empty());
}

// The pane as the operator sees it, scrolled to its start and following the present (screenshots
// for looking at).
TEST_F(ArrangementTest, LanesClipsMarkersAndConnectorsLook) {
    velkor::ui::testing::stateOf(core).setTracks({track("main"), track("research"), track("ops")});
    // The tracks are changed in a copy and set again, so the change goes through the same setter
    // as other state.
    auto tracks = core->tracks();
    tracks[0].armed = true;
    tracks[1].autonomyArmed = true;
    velkor::ui::testing::stateOf(core).setTracks(tracks);
    velkor::ui::testing::stateOf(core).setFocusedTrackId("research");
    auto trig = assistant("t4", iso(kNow.addSecs(-40)));
    trig.origin = "trigger";
    velkor::ui::testing::stateOf(core).setConversationsByTrack({{"main", {assistant("t1", iso(kNow.addSecs(-290))), assistant("t2", iso(kNow.addSecs(-200)), "tool_use")}},
                                   {"research", {assistant("t3", iso(kNow.addSecs(-150)), "aborted"), trig}},
                                   {"ops", {assistant("t5", iso(kNow.addSecs(-320)))}}});
    velkor::ui::testing::stateOf(core).setWireLog({{"t1", "velkor.llm.send", {}, {}, "completed", 6000, {}, {}, "ts"},
                      {"t4", "velkor.llm.send", {}, {}, "completed", 9000, {}, {}, "ts"},
                      {"t5", "velkor.llm.send", {}, {}, "completed", 30000, {}, {}, "ts"}});
    velkor::ui::testing::stateOf(core).setTriggerSkipFlash({{"ops", kNow.addSecs(-1)}});
    TriggerModel sched;
    sched.kind = "schedule";
    sched.trackId = "main";
    sched.whenSpec = iso(kNow.addSecs(-100));
    sched.status = "active";
    TriggerModel follow = sched;
    follow.kind = "follow";
    follow.trackId = "ops";
    follow.whenSpec = "main";
    velkor::ui::testing::stateOf(core).setTriggers({sched, follow});
    QDateTime now = kNow;
    ArrangementView view(core.get(), nullptr, [&] { return now; });
    view.resize(900, 320);
    view.show();
    QApplication::processEvents();
    view.tick();
    saveShot(&view, "arrangement_lanes_following");
    // Follow is switched off first, so that the view is not drawn back to the present while the
    // other parts are pictured.
    view.setFollowNow(false);
    view.timeline()->horizontalScrollBar()->setValue(0);
    saveShot(&view, "arrangement_lanes_start");
    // The first turn is 320 s old, so the origin is 380 s back and the schedule marker lies at 92
    // + 280 × 8 = 2332, inside the part shown from 1900 on.
    view.timeline()->horizontalScrollBar()->setValue(1900);
    saveShot(&view, "arrangement_lanes_middle");
}

// The pane's index, kept up to date change by change, places every clip where an index built
// afresh does: turns arriving, finishing, changing stamp or origin, going away, an older page put in
// front, a track dropped, wire lengths arriving.
TEST_F(ArrangementTest, IndexFollowsEveryKindOfChange) {
    velkor::ui::testing::stateOf(core).setTracks({track("a"), track("b")});
    TurnsByTrack turns{{"a", {assistant("a1", iso(kNow.addSecs(-900))), assistant("a2", iso(kNow.addSecs(-800)))}},
                       {"b", {assistant("b1", iso(kNow.addSecs(-700)))}}};
    TimelineIndex index;
    using Change = std::function<void(TurnsByTrack&)>;
    // The changes add up on the same map, so their order matters: the second and third rely on
    // "a3" being the last turn of "a", which ends once the operator turn is added.
    const std::vector<std::pair<const char*, Change>> changes{
        {"a turn starts", [](TurnsByTrack& m) { m["a"].push_back(assistant("a3", iso(kNow.addSecs(-10)), "streaming")); }},
        {"it finishes", [](TurnsByTrack& m) { m["a"].back().status = "completed"; }},
        {"it aborts instead", [](TurnsByTrack& m) { m["a"].back().status = "aborted"; }},
        {"an operator turn", [](TurnsByTrack& m) { m["a"].push_back(ConversationTurn{"o1", "operator", "hi", {}, "completed", {}, {}, iso(kNow.addSecs(-5)), {}, {}, {}}); }},
        {"a stamp changes", [](TurnsByTrack& m) { m["a"][1].createdTs = iso(kNow.addSecs(-1000)); }},
        {"a stamp goes bad", [](TurnsByTrack& m) { m["a"][0].createdTs = "bad"; }},
        {"an origin changes", [](TurnsByTrack& m) { m["b"][0].origin = "trigger"; }},
        {"an older page in front", [](TurnsByTrack& m) {
             // The two older turns are put in with the newer one first, so the front of the list
             // is not the earliest. The origin has to move back to the one three days old.
             m["b"].insert(m["b"].begin(), {assistant("b0", iso(kNow.addDays(-2))), assistant("b00", iso(kNow.addDays(-3)))});
         }},
        {"a turn goes", [](TurnsByTrack& m) { m["a"].erase(m["a"].begin() + 1); }},
        {"a track goes", [](TurnsByTrack& m) { m.remove("b"); }},
        {"a track comes back", [](TurnsByTrack& m) { m["b"] = {assistant("b9", iso(kNow.addSecs(-30)))}; }},
    };
    // Compares the origin as well as the clips, because clip positions are counted from it. The
    // wide span checks that the search by range finds the same clips in the same order.
    auto same = [&](const char* what) {
        const TimelineGeometry kept(*core, index, kNow);
        const TimelineGeometry fresh(*core, kNow);
        EXPECT_EQ(kept.origin(), fresh.origin()) << what;
        for (const char* id : {"a", "b"}) {
            EXPECT_EQ(kept.clips(id), fresh.clips(id)) << what << " track " << id;
            EXPECT_EQ(kept.clipsIn(id, -1e9, 1e9), fresh.clips(id)) << what << " track " << id;
        }
    };
    velkor::ui::testing::stateOf(core).setConversationsByTrack(turns);
    same("first build");
    for (const auto& [what, change] : changes) {
        change(turns);
        velkor::ui::testing::stateOf(core).setConversationsByTrack(turns);
        // The index has to be told after the state is set and before it is read again.
        index.turnsChanged();
        same(what);
    }
    // Two entries name the same turn and the first in the log decides: 12 s × 8 = 96 px, where the
    // second would give 8.
    velkor::ui::testing::stateOf(core).setWireLog({{"a3", "velkor.llm.send", {}, {}, "completed", 12000, {}, {}, "ts"},
                      {"a3", "velkor.llm.send", {}, {}, "completed", 1000, {}, {}, "ts"}});
    index.wireChanged();
    same("a wire length arrives");
    // a1's stamp went bad and a2 went: a3 is the one clip left, as long as its newest wire entry says.
    const auto left = TimelineGeometry(*core, index, kNow).clipsIn("a", -1e9, 1e9);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "a3");
    EXPECT_EQ(left[0].width, 96);
}

namespace {
// Counts the paint events each watched widget gets, and what they painted.
class PaintCounter : public QObject {
public:
    // Starts the widget's count at 0, so a widget that does not paint can be read as 0 afterwards.
    void watch(QWidget* w) {
        w->installEventFilter(this);
        counts[w] = 0;
    }
    // Keeps the watched widgets and empties only the results; called once the view has settled, so
    // the first drawing is not counted.
    void clear() {
        for (auto& n : counts) n = 0;
        region = {};
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++counts[o];
            // Each event's region is in its own widget's coordinates, so the sum has a meaning
            // only while one widget is watched.
            region += static_cast<QPaintEvent*>(e)->region();
        }
        // Returning false lets the widget go on to paint as usual.
        return false;
    }
    QHash<QObject*, int> counts;
    QRegion region;
};

// The pane shown and drawn, its clock stopped (a tick repaints the timeline).
void showStill(ArrangementView& view) {
    view.resize(900, 420);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Stops only the timers that are direct children of the view; the pane's clock must be among
    // them, or a tick would repaint the timeline during a count.
    for (auto* t : view.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) t->stop();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Several rounds, because handling one event, such as a new layout, can post further ones, such as
// a repaint.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}
}  // namespace

// A changed preset is shown by its own cell, the same widget, repainted (and launching it sends the
// new prompt); the other cells are not drawn again. A new preset gets a cell of its own at its
// place and the others stay.
TEST_F(ArrangementTest, AChangedPresetRedrawsItsOwnCellOnly) {
    velkor::ui::testing::stateOf(core).setPresets({PresetModel{"p1", "a", "x", {}, 0}, PresetModel{"p2", "b", "y", {}, 1},
                      PresetModel{"p3", "c", "z", {}, 2}});
    ArrangementView view(core.get(), nullptr, [] { return kNow; });
    showStill(view);
    const QList<PresetCell*> before = view.presetCells();
    ASSERT_EQ(before.size(), 3);
    // A guarded pointer turns null if the cell is replaced, so the check below fails cleanly
    // instead of touching a deleted widget.
    const QPointer<PresetCell> changedCell = before[1];
    PaintCounter painted;
    for (auto* c : before) painted.watch(c);
    settle();
    painted.clear();

    velkor::ui::testing::stateOf(core).setPresets({PresetModel{"p1", "a", "x", {}, 0}, PresetModel{"p2", "renamed", "y2", {}, 1},
                      PresetModel{"p3", "c", "z", {}, 2}});
    settle();
    ASSERT_TRUE(changedCell);
    EXPECT_EQ(view.presetCells(), before);
    EXPECT_EQ(changedCell->toolTip(), "y2");
    // At least one repaint is asked for, as Qt may split or repeat it; the neighbours must have
    // none at all.
    EXPECT_GE(painted.counts[before[1]], 1);
    EXPECT_EQ(painted.counts[before[0]], 0);
    EXPECT_EQ(painted.counts[before[2]], 0);

    // Launching the changed cell sends its new prompt.
    QTest::mouseClick(changedCell, Qt::LeftButton);
    idle();
    EXPECT_EQ(lastRequest()["params"]["prompt"], "y2");

    // The new preset shares position 0 with "p1" and stands before it in the list, so its cell is
    // expected in front.
    velkor::ui::testing::stateOf(core).setPresets({PresetModel{"p0", "new", "w", {}, 0}, PresetModel{"p1", "a", "x", {}, 0},
                      PresetModel{"p2", "renamed", "y2", {}, 1}, PresetModel{"p3", "c", "z", {}, 2}});
    settle();
    ASSERT_EQ(view.presetCells().size(), 4);
    // Comparing the pointers shows that the older cells were moved along and not made again.
    EXPECT_EQ(view.presetCells().mid(1), before);
    EXPECT_EQ(view.presetCells()[0]->toolTip(), "w");
}

// A trigger whose status changes repaints its own lane's strip, not the whole timeline.
TEST_F(ArrangementTest, AChangedTriggerRepaintsItsLaneOnly) {
    velkor::ui::testing::stateOf(core).setTracks({track("a"), track("b"), track("c")});
    TriggerModel sched;
    sched.triggerId = "s1";
    sched.kind = "schedule";
    sched.trackId = "b";
    sched.whenSpec = iso(kNow.addSecs(-30));
    sched.status = "active";
    velkor::ui::testing::stateOf(core).setTriggers({sched});
    ArrangementView view(core.get(), nullptr, [] { return kNow; });
    showStill(view);
    PaintCounter painted;
    painted.watch(view.timeline()->viewport());
    settle();
    painted.clear();

    sched.status = "fired";
    velkor::ui::testing::stateOf(core).setTriggers({sched});
    settle();
    // The second lane's strip in viewport coordinates: it starts to the right of the header, one
    // pitch below the top margin, and has one extra pixel of height for the shared edge.
    const QRect lane(int(Timeline::kHeader), int(Timeline::kMargin + Timeline::kPitch), view.timeline()->viewport()->width(),
                     int(Timeline::kPitch) + 1);
    // Read before shownAt below, whose grab paints the whole viewport and would add to the region.
    EXPECT_FALSE(painted.region.isEmpty());
    EXPECT_TRUE(lane.contains(painted.region.boundingRect())) << painted.region.boundingRect().y() << " "
                                                              << painted.region.boundingRect().height();
    // What the lane shows is the fired marker's colour.
    const double markerX = Timeline::kHeader + TimelineGeometry(*core, kNow).markers("b").at(0).x;
    EXPECT_TRUE(near(shownAt(view.timeline(), QPointF(markerX, Timeline::kMargin + Timeline::kPitch + Timeline::kClipRow + 4)),
                     FT::txGhost()));
}
