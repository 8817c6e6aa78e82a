/*
 * Pins down what the meter, the fader, the arm button, the autonomy pill and the time helpers show
 * and report for given inputs. Widgets that depend on time get a lambda that reads a local `now`
 * by reference, so a test moves time by changing that variable and never waits. The fader and the
 * arm button report through callbacks, which the tests collect in a vector or a counter and
 * compare with what the widget displays.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <cmath>
#include <limits>

#include "ui/kit/arm_controls.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ui/kit/theme.hpp"

using namespace velkor::ui;
namespace FT = velkor::ui::ForgeTheme;
using namespace std::chrono_literals;

TEST(RackMeter, LitSegmentsAndColours) {
    struct Case {
        double level;
        int lit;
    };
    // The level times 12 segments is rounded to the nearest: 0.95 gives 11.4 and lights 11, 0.04
    // gives 0.48 and lights none, 0.0417 gives 0.5004 and lights one. Levels outside 0..1 are
    // clamped, and NaN lights the full meter.
    for (const Case c : {Case{-0.5, 0}, Case{0.0, 0}, Case{0.5, 6}, Case{0.95, 11}, Case{1.0, 12}, Case{7.0, 12},
                         Case{std::nan(""), 12}, Case{0.04, 0}, Case{0.0417, 1}}) {
        RackMeter m(c.level);
        EXPECT_EQ(m.litSegments(), c.lit) << c.level;
    }
    // Eleven lit segments are 0 to 10, so 11 has the unlit colour. The change from amber to red
    // lies between 9 and 10, and the amber starts at 0.45 opacity at the bottom.
    RackMeter m(0.95);
    EXPECT_EQ(m.segmentColor(10), FT::red());
    EXPECT_EQ(m.segmentColor(11), FT::bgRaised());
    EXPECT_EQ(m.segmentColor(9), FT::amber(1.0));
    EXPECT_NEAR(m.segmentColor(0).alphaF(), 0.45, 0.005);
}

TEST(RackMeter, PeakHoldWithAnInjectedClock) {
    auto now = std::chrono::steady_clock::time_point{} + 100s;
    RackMeter m(0.0, nullptr, [&] { return now; });
    EXPECT_FALSE(m.peakIndex());  // initial peak 0, held since the distant past
    m.setLevel(1.0);
    now += 100ms;
    m.setLevel(0.5);
    // The marker sits on the highest segment the peak had lit: 1.0 lights 12, hence index 11. The
    // level 0.5 lights 0 to 5, so segment 6 between the bar and the marker has to stay unlit.
    ASSERT_EQ(m.peakIndex(), 11);
    EXPECT_EQ(m.segmentColor(11), FT::redL33());
    EXPECT_EQ(m.segmentColor(6), FT::bgRaised());
    now += 1000ms;  // 1.1 s after the peak
    // Only the clock has moved since the last setLevel, so the hold is judged when the marker is
    // asked for, not when a level arrives.
    EXPECT_EQ(m.peakIndex(), 11);
    now += 100ms;  // exactly 1.2 s: gone
    EXPECT_FALSE(m.peakIndex());
    EXPECT_EQ(m.segmentColor(11), FT::bgRaised());
    // A lower level after the hold replaces the stale peak.
    now += 100ms;
    m.setLevel(0.25);
    EXPECT_DOUBLE_EQ(m.peak(), 0.25);
    now += 10ms;
    m.setLevel(0.0);
    // The held 0.25 is 3 segments, so the marker is at index 2 although the level itself is now 0
    // and lights nothing.
    EXPECT_EQ(m.peakIndex(), 2);
    EXPECT_EQ(m.segmentColor(2), FT::amberL45());
    // A tiny peak never shows a marker.
    RackMeter t(0.0, nullptr, [&] { return now; });
    t.setLevel(0.01);
    t.setLevel(0.0);
    EXPECT_FALSE(t.peakIndex());
}

TEST(RackFader, DetentsLabelsAndNearest) {
    const char* labels[] = {"∞", "1M", "500k", "200k", "100k", "50k", "20k", "10k", "5k", "1k", "0"};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(RackFader::detentLabel(RackFader::detents()[static_cast<std::size_t>(i)]), QString::fromUtf8(labels[i]));
    struct Case {
        RackFader::Value value;
        int index;
    };
    // Distance is linear and a tie goes to the larger detent: 750'000 is 250'000 from both 1M and
    // 500k and gives 1M, 3'000 is 2'000 from both 5k and 1k and gives 5k. Unlimited comes only
    // from an empty value, so even the largest integer ends at 1M. The two integer limits also
    // guard the distance calculation against overflow.
    const Case cases[] = {{std::nullopt, 0}, {0, 10},       {300'000, 3},   {750'000, 1},
                          {5'000'000, 1},    {-50, 10},     {3'000, 8},     {1'000, 9},
                          {std::numeric_limits<std::int64_t>::max(), 1}, {std::numeric_limits<std::int64_t>::min(), 10}};
    for (const auto& c : cases) EXPECT_EQ(RackFader::nearestDetentIndex(c.value), c.index) << c.value.value_or(-1);
    // The label drops the remainder instead of rounding: 2'500'000 reads 2M.
    EXPECT_EQ(RackFader::detentLabel(2'500'000), "2M");
    EXPECT_EQ(RackFader::detentLabel(999), "999");
}

TEST(RackFader, DragCommitsTheDetentUnderThePointer) {
    std::vector<RackFader::Value> commits;
    RackFader f(std::nullopt, [&](RackFader::Value v) { commits.push_back(v); });
    f.resize(34, 200);
    const QRect track = f.trackRect();
    // The eleven detents divide this travel into ten equal steps, so 0.2 of it is index 2 (500k)
    // and 0.7 is index 7 (10k).
    const double T = track.height() - 14.0;
    EXPECT_EQ(f.shownLabel(), QString::fromUtf8("∞"));
    // Press at the 500k detent, drag to 10k, release there.
    QTest::mousePress(&f, Qt::LeftButton, {}, QPoint(17, track.top() + static_cast<int>(T * 0.2)));
    EXPECT_EQ(f.dragIndex(), 2);
    // In a move during a drag no button changes, so the first button argument is NoButton, while
    // the second says that the left one is still held.
    QMouseEvent move(QEvent::MouseMove, QPointF(17, track.top() + T * 0.7), QPointF(), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&f, &move);
    EXPECT_EQ(f.dragIndex(), 7);
    EXPECT_EQ(f.shownLabel(), "10k");
    QTest::mouseRelease(&f, Qt::LeftButton, {}, QPoint(17, track.top() + static_cast<int>(T * 0.7)));
    // Press and move only change the shown detent; the single commit comes from the release.
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0], 10'000);
    EXPECT_FALSE(f.dragIndex());
    EXPECT_EQ(f.shownLabel(), QString::fromUtf8("∞"));  // back to `confirmed` until the caller passes the new one
    // A click without movement below the track's end commits 0; at its top, unlimited.
    QTest::mouseClick(&f, Qt::LeftButton, {}, QPoint(17, track.top() + static_cast<int>(T) + 5));
    QTest::mouseClick(&f, Qt::LeftButton, {}, QPoint(17, track.top()));
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[1], 0);
    EXPECT_EQ(commits[2], std::nullopt);
}

TEST(Timestamps, ParseAndFormat) {
    const QDateTime base = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0), Qt::UTC);
    struct Case {
        const char* text;
        std::optional<QDateTime> expected;
    };
    const Case cases[] = {
        {"2026-12-17T10:00:00Z", base},
        {"2026-12-17T10:00:00.250Z", base.addMSecs(250)},
        {"2026-12-17T10:00:00+00:00", base},
        {"2026-12-17T12:00:00+02:00", base},
        {"2026-12-17T10:00:00.abcZ", base},       // unreadable fraction: read to the whole second
        {"2026-12-17T10:00:00.x+00:00", base},
        {"2026-12-17 10:00:00Z", std::nullopt},    // no "." to drop
        {"2026-12-17T10:00:00.123", std::nullopt}, // no zone after the point
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTimestamp(QString::fromUtf8(c.text)), c.expected) << c.text;
    // The fraction is cut off, not rounded: 999 ms past the second still prints that second.
    EXPECT_EQ(formatInternetDate(base.addMSecs(999)), "2026-12-17T10:00:00Z");
    EXPECT_EQ(formatCountdown(0), "0:00");
    EXPECT_EQ(formatCountdown(59), "0:59");
    // Minutes are padded only when hours precede them: 600 s is 10:00, while 3725 = 3600 + 2 * 60
    // + 5 is 1:02:05.
    EXPECT_EQ(formatCountdown(600), "10:00");
    EXPECT_EQ(formatCountdown(3599), "59:59");
    EXPECT_EQ(formatCountdown(3600), "1:00:00");
    EXPECT_EQ(formatCountdown(3725), "1:02:05");
}

TEST(RackArmButton, LiveStatesAndCountdown) {
    QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0), Qt::UTC);
    int clicks = 0;
    RackArmButton b(true, QStringLiteral("2026-12-17T10:01:05Z"), false, [&] { ++clicks; }, nullptr,
                    [&] { return now; });
    EXPECT_TRUE(b.isLive());
    EXPECT_EQ(b.countdownText(), "1:05");
    b.button()->click();
    EXPECT_EQ(clicks, 1);
    now = now.addMSecs(64'400);  // 0.6 s left: no whole second
    b.tick();
    EXPECT_FALSE(b.isLive());
    EXPECT_EQ(b.countdownText(), "");
    // An expiry that cannot be read does not end the armed state; it only leaves the countdown
    // empty.
    b.setState(true, QStringLiteral("not a time"), true);
    EXPECT_TRUE(b.isLive());
    EXPECT_EQ(b.countdownText(), "");
    b.button()->click();  // disabled: ignored
    EXPECT_EQ(clicks, 1);
    // Not armed wins over an expiry that is still an hour away, and no remaining time is reported
    // either.
    b.setState(false, QStringLiteral("2026-12-17T11:00:00Z"), false);
    EXPECT_FALSE(b.isLive());
    EXPECT_FALSE(b.remainingSeconds());
}

TEST(RackAutoPill, ChargesExpiryAndSpentGrants) {
    QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0), Qt::UTC);
    GrantModel g{"g1", 5, 2, "2026-12-17T10:10:00Z"};
    RackAutoPill p(g, {}, nullptr, [&] { return now; });
    EXPECT_TRUE(p.isLive());
    EXPECT_EQ(p.pillText(), "AUTO 2/5");
    EXPECT_EQ(p.countdownText(), "10:00");
    g.chargeUsed = 5;  // spent, although not expired
    p.setAutonomy(g);
    EXPECT_FALSE(p.isLive());
    EXPECT_EQ(p.pillText(), "AUTO");
    EXPECT_EQ(p.countdownText(), "");
    // The used count is still 5, but without a maximum it cannot exhaust the grant, and the pill
    // has no ratio to show.
    g.chargeMax.reset();  // unlimited charges
    p.setAutonomy(g);
    EXPECT_EQ(p.pillText(), "AUTO");
    EXPECT_TRUE(p.isLive());
    g.expiresTs = "garbage";
    p.setAutonomy(g);
    EXPECT_TRUE(p.isLive());
    EXPECT_EQ(p.countdownText(), "");
    p.setAutonomy(std::nullopt);
    EXPECT_FALSE(p.isLive());
    g.expiresTs = "2026-12-17T10:00:01Z";
    p.setAutonomy(g);
    EXPECT_TRUE(p.isLive());
    // Half a second is left, which is zero whole seconds, so the grant already counts as expired.
    // Charges are unlimited here, so time alone ends it.
    now = now.addMSecs(500);
    p.tick();
    EXPECT_FALSE(p.isLive());
}

TEST(RackFader, ArrowKeysCommitTheNeighbouringDetent) {
    std::vector<RackFader::Value> commits;
    RackFader f(200'000, [&](RackFader::Value v) { commits.push_back(v); });
    // Both keys start from the confirmed 200'000, because a commit does not move the fader by
    // itself. That is why Down yields 100'000, not a return from 500'000 to 200'000.
    QTest::keyClick(&f, Qt::Key_Up);
    QTest::keyClick(&f, Qt::Key_Down);
    f.setConfirmed(std::nullopt);
    QTest::keyClick(&f, Qt::Key_Up);  // already at the top: nothing
    f.setConfirmed(0);
    QTest::keyClick(&f, Qt::Key_Down);  // already at the bottom: nothing
    EXPECT_EQ(commits, (std::vector<RackFader::Value>{500'000, 100'000}));
}
