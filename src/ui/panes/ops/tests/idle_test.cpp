// A window at rest costs nothing: once the meters have fallen back and no grant is live, the MIX
// workspace paints nothing at all, and while the health age counts seconds it repaints that text
// alone, once a second.
#include "support/ui/core_state.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/view_registry.hpp"
#include "ui/panes/ops/mixer_view.hpp"
#include "ui/panes/ops/register_panes.hpp"
#include "ops_fixture.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMap>
#include <QPaintEvent>

#include <algorithm>

using namespace velkor::ui;
using velkor::ui::testing::OpsTest;

namespace {

// Counts the paint events delivered to any widget, by class, and keeps each painted rectangle in
// the coordinates of its window.
class PaintCounter : public QObject {
public:
    PaintCounter() { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    QMap<QString, int> byClass;
    QList<QRect> painted;
    int total() const {
        int n = 0;
        for (int c : byClass) n += c;
        return n;
    }
    std::string list() const {
        QString all;
        for (auto it = byClass.cbegin(); it != byClass.cend(); ++it)
            all += it.key() + "=" + QString::number(it.value()) + " ";
        return all.toStdString();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        ++byClass[QString::fromLatin1(watched->metaObject()->className())];
        if (auto* w = qobject_cast<QWidget*>(watched)) {
            const QRect r = static_cast<QPaintEvent*>(event)->rect();
            painted << QRect(w->mapTo(w->window(), r.topLeft()), r.size());
        }
        return false;
    }
};

void runEventLoopFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

template <typename Pred>
bool waitFor(Pred done) {
    QDeadlineTimer cap(30000);
    while (!done() && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

MixerVendorModel vendor(const std::string& id) {
    MixerVendorModel v;
    v.vendorId = id;
    v.displayName = id;
    return v;
}

class IdleTest : public OpsTest {
protected:
    IdleTest() { ops::registerOpsPanes(); }
    // Three vendors and two tracks, one of them with both grants over (neither control is live).
    void setUpMixer() {
        velkor::ui::testing::stateOf(core).setMixerVendors({vendor("deepseek"), vendor("fake"), vendor("openai")});
        TrackModel quiet;
        quiet.trackId = "main";
        quiet.name = "Main";
        TrackModel spent = quiet;
        spent.trackId = "t2";
        spent.armed = true;
        spent.grant = GrantModel{"g1", 3, 1, "2020-01-01T00:00:00Z"};
        spent.autonomyArmed = true;
        spent.autonomy = GrantModel{"g2", 2, 2, "2099-01-01T00:00:00Z"};
        velkor::ui::testing::stateOf(core).setTracks({quiet, spent});
    }
    // The window in the MIX workspace, shown and settled; its mixer pane.
    ops::MixerView* showMix(MainContainerView& window) {
        window.applyWorkspace(Workspace::mix);
        window.resize(1600, 900);
        window.show();
        idle();
        return window.findChild<ops::MixerView*>();
    }
    ~IdleTest() override {
        for (auto slot : {ViewSlot::console, ViewSlot::mixer, ViewSlot::arrange, ViewSlot::dispatchTail})
            registerView(slot, {});
    }
};

}  // namespace

TEST_F(IdleTest, TheMixWorkspaceAtRestPaintsNothing) {
    setUpMixer();
    MainContainerView window(core.get());
    ops::MixerView* mixer = showMix(window);
    ASSERT_NE(mixer, nullptr);
    // A vendor streams, then stops: its meter falls back to rest and the pane's clock stops.
    core->bumpVu("deepseek", 400);
    EXPECT_TRUE(waitFor([&] { return mixer->isTicking(); }));
    EXPECT_TRUE(waitFor([&] { return core->vuLevels().isEmpty() && !mixer->isTicking(); }));
    runEventLoopFor(300);  // let the last repaints of the fall land

    PaintCounter paints;
    runEventLoopFor(2000);
    EXPECT_EQ(paints.total(), 0) << paints.list();
}

// The health age reads in seconds for the first minute after a probe: each new text repaints the
// text's own place, and nothing else of the window.
TEST_F(IdleTest, TheHealthAgeCountingSecondsRepaintsOnlyItsText) {
    setUpMixer();
    MainContainerView window(core.get());
    ops::MixerView* mixer = showMix(window);
    ASSERT_NE(mixer, nullptr);
    HealthMap health;
    health.insert(QStringLiteral("deepseek"), VendorHealthModel{});
    velkor::ui::testing::stateOf(core).setVendorHealth(health);
    velkor::ui::testing::stateOf(core).setVendorHealthProbedAt(QDateTime::currentDateTimeUtc().addSecs(-10));
    runEventLoopFor(300);
    ASSERT_FALSE(mixer->isTicking());

    QLabel* age = mixer->healthAge();
    const QString before = age->text();
    PaintCounter paints;
    runEventLoopFor(2000);
    EXPECT_NE(age->text(), before);
    // Room for the age's text to grow by a digit.
    const QRect text = QRect(age->mapTo(&window, QPoint(0, 0)), age->size()).adjusted(-20, 0, 20, 0);
    EXPECT_GE(paints.byClass.value(QStringLiteral("QLabel")), 1) << paints.list();
    const auto elsewhere = std::count_if(paints.painted.cbegin(), paints.painted.cend(),
                                         [&](const QRect& r) { return !text.contains(r); });
    EXPECT_EQ(elsewhere, 0) << paints.list();
}
