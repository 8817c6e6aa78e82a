/*
 * Checks the window's frame: the command bar, the row of panes, the status bar, the tray popover,
 * the glow and the colours of native controls. Most tests build a widget without a model, drive it
 * through setters and clicks, and read back its labels, signals and geometry. Pure functions such
 * as summarizeConnectors and paneWidths are checked with tables. View builders live in a registry
 * shared by the whole process, so each test that registers one clears it at its end. Geometry and
 * pixels are read only after the widget is shown and events are processed.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <QSplitter>

#include "ui/shell/command_bar.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/pane_set.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/status_bar.hpp"
#include "ui/kit/view_registry.hpp"

using namespace velkor::ui;

TEST(Workspaces, PresetsAndRecognition) {
    // A pane set counts as a workspace only if it equals a preset exactly; the set the window
    // opens with equals none.
    EXPECT_FALSE(Workspaces::current(PaneSet::initial()));
    for (Workspace w : Workspaces::allCases) {
        // This round trip also proves that no two presets are equal, since current() could not
        // tell them apart.
        EXPECT_EQ(Workspaces::current(Workspaces::preset(w)), w);
        EXPECT_EQ(Workspaces::fromRawValue(Workspaces::rawValue(w)), w);
        EXPECT_TRUE(Workspaces::preset(w).terminal);
    }
    PaneSet p = Workspaces::preset(Workspace::ops);
    p.atlas = false;
    EXPECT_FALSE(Workspaces::current(p));
    p = Workspaces::preset(Workspace::mix);
    // Mix plus the arrange pane is exactly daw, so one toggle can move the window from one
    // workspace to another.
    p.arrange = true;
    EXPECT_EQ(Workspaces::current(p), Workspace::daw);
    p = Workspaces::preset(Workspace::daw);
    p.terminal = false;
    EXPECT_FALSE(Workspaces::current(p));
    EXPECT_FALSE(Workspaces::current(PaneSet{}));
    // Names match exactly: other case, a trailing space or an empty name gives no workspace.
    for (const char* raw : {"OPS", "Ops", "", "daw "}) EXPECT_FALSE(Workspaces::fromRawValue(raw)) << raw;
}

TEST(CommandBar, ConnectorLampTable) {
    struct Case {
        const char* json;
        QMap<QString, QString> updates;
        std::vector<Tone> lamps;
        int healthy;
    };
    // Seven healthy connectors, c0 to c6, one more than the six lamps the summary shows. The
    // string must outlive the table below, which keeps only its c_str() pointer.
    const std::string seven = [] {
        std::string s = "[";
        for (int i = 0; i < 7; ++i) s += (i ? "," : "") + std::string("{\"connector_id\":\"c") + char('0' + i) + "\",\"health\":\"healthy\"}";
        return s + "]";
    }();
    // Text that is not an array of objects yields no lamps, and one bad element such as the 3
    // discards the good entry beside it. Lamps stop at six while the healthy count goes on to 7.
    // An update wins over the listed health, and an entry without an id is looked up under the
    // empty id. Health is compared exactly: "unhealthy" is red, while "Healthy", "unchecked" or no
    // health at all is idle.
    const Case cases[] = {
        {"[]", {}, {}, 0},
        {"", {}, {}, 0},
        {"{\"connector_id\":\"a\",\"health\":\"healthy\"}", {}, {}, 0},
        {"[{\"connector_id\":\"a\",\"health\":\"healthy\"}, 3]", {}, {}, 0},
        {seven.c_str(), {}, std::vector<Tone>(6, Tone::green), 7},
        {"[{\"connector_id\":\"a\",\"health\":\"unhealthy\"}]", {{"a", "healthy"}}, {Tone::green}, 1},
        {"[{\"health\":\"unhealthy\"}]", {{"", "healthy"}}, {Tone::green}, 1},
        {"[{\"health\":\"unhealthy\"}]", {}, {Tone::red}, 0},
        {"[{\"connector_id\":\"a\",\"health\":\"Healthy\"},{\"connector_id\":\"b\"},{\"connector_id\":7,\"health\":\"unchecked\"}]",
         {}, {Tone::idle, Tone::idle, Tone::idle}, 0},
    };
    for (const auto& c : cases) {
        const auto s = summarizeConnectors(decodeConnectorList(c.json), c.updates);
        EXPECT_EQ(s.lamps, c.lamps) << c.json;
        EXPECT_EQ(s.healthy, c.healthy) << c.json;
    }
}

TEST(CommandBar, WorkspaceButtonsFollowToggles) {
    MainContainerView view(nullptr);
    CommandBar* bar = view.commandBar();
    // The opening pane set matches no preset, so no workspace button is lit yet.
    for (Workspace w : Workspaces::allCases) EXPECT_FALSE(bar->workspaceButton(w)->isOn());
    bar->workspaceButton(Workspace::mix)->click();
    EXPECT_EQ(view.paneSet(), Workspaces::preset(Workspace::mix));
    EXPECT_TRUE(bar->workspaceButton(Workspace::mix)->isOn());
    // Module buttons are indexed from 0 and their captions skip 04, so index 5 carries the number
    // 07.
    bar->moduleButton(5)->click();  // 07 ARRANGE on: exactly daw
    EXPECT_TRUE(bar->workspaceButton(Workspace::daw)->isOn());
    EXPECT_FALSE(bar->workspaceButton(Workspace::mix)->isOn());
    EXPECT_TRUE(bar->moduleButton(5)->isOn());
    EXPECT_EQ(bar->moduleButton(5)->caption(), "07 ARRANGE");
    EXPECT_EQ(bar->workspaceButton(Workspace::harness)->caption(), "HARNESS");
    // EDIT is the only normal-size button.
    EXPECT_FALSE(bar->editButton()->tiny());
    EXPECT_TRUE(bar->hintsButton()->tiny() && bar->specButton()->tiny() && bar->freezeButton()->tiny());
}

TEST(CommandBar, SwitchesAndChip) {
    CommandBar bar;
    std::vector<bool> hints, edits;
    int freezes = 0;
    QObject::connect(&bar, &CommandBar::hintsEnabledRequested, [&](bool on) { hints.push_back(on); });
    QObject::connect(&bar, &CommandBar::atlasEditModeRequested, [&](bool on) { edits.push_back(on); });
    QObject::connect(&bar, &CommandBar::freezeRequested, [&] { ++freezes; });
    bar.hintsButton()->click();
    // Plays the owner's part: a click asks for a change and the setter confirms it. With hints now
    // on, the next click asks for the opposite, which gives {true, false}.
    bar.setHintsEnabled(true);
    bar.hintsButton()->click();
    EXPECT_EQ(hints, (std::vector<bool>{true, false}));
    bar.editButton()->click();
    EXPECT_EQ(edits, (std::vector<bool>{true}));
    EXPECT_EQ(bar.bridgeChip()->text(), "BRIDGE DOWN");
    EXPECT_EQ(bar.bridgeChip()->tone(), Tone::red);
    bar.setBridgeConnected(true);
    EXPECT_EQ(bar.bridgeChip()->text(), "BRIDGE UP");
    EXPECT_EQ(bar.bridgeChip()->tone(), Tone::green);
    // FREEZE opens the confirmation; only its own FREEZE sends.
    bar.show();
    bar.freezeButton()->click();
    ASSERT_TRUE(bar.freezePopover());
    // Opening the popover must not emit anything yet; the count moves to 1 only with the confirm
    // button.
    EXPECT_EQ(freezes, 0);
    bar.freezePopover()->confirmButton()->click();
    EXPECT_EQ(freezes, 1);
    bar.setConnectors(decodeConnectorList("[{\"connector_id\":\"a\",\"health\":\"healthy\"},{\"connector_id\":\"b\"}]"), {});
    EXPECT_EQ(bar.lampCount(), 2);
    EXPECT_EQ(bar.linkedLabel()->text(), "1 LINKED");
    // Undecodable text counts as an empty list, so the two lamps and "1 LINKED" from before are
    // cleared rather than kept.
    bar.setConnectors(decodeConnectorList("not json"), {});
    EXPECT_EQ(bar.lampCount(), 0);
    EXPECT_EQ(bar.linkedLabel()->text(), "0 LINKED");
}

TEST(MainContainer, PaneOrderPlaceholderAndBanner) {
    MainContainerView view(nullptr);
    using S = ViewSlot;
    EXPECT_EQ(view.shownSlots(), (std::vector<S>{S::atlas, S::console, S::connectors, S::terminal}));
    PaneSet p = view.paneSet();
    p.console = false;
    view.setPaneSet(p);
    EXPECT_EQ(view.shownSlots(), (std::vector<S>{S::atlas, S::connectors, S::terminal}));
    p.console = true;
    view.setPaneSet(p);
    // A pane shown again returns to its fixed place between atlas and connectors instead of being
    // appended at the end.
    EXPECT_EQ(view.shownSlots(), (std::vector<S>{S::atlas, S::console, S::connectors, S::terminal}));
    view.setPaneSet(PaneSet{});
    EXPECT_TRUE(view.shownSlots().empty());
    ASSERT_TRUE(view.allHiddenPlaceholder());
    // With all panes hidden, the placeholder is the splitter's one child, and it must go as soon
    // as a pane is shown again.
    EXPECT_EQ(view.splitter()->count(), 1);
    view.applyWorkspace(Workspace::daw);
    EXPECT_EQ(view.shownSlots(), (std::vector<S>{S::console, S::terminal, S::mixer, S::arrange}));
    EXPECT_FALSE(view.allHiddenPlaceholder());
    // No pane is squeezed below its minimum: the splitter needs 380 + 340 + 360 + 380 points.
    EXPECT_GE(view.splitter()->minimumSizeHint().width(), 1460);

    EXPECT_TRUE(view.banner()->isHidden());
    // An empty reason still means the bridge is down: the banner shows with no text. Only nullopt
    // hides it.
    view.setBridgeDownReason(QString());
    EXPECT_FALSE(view.banner()->isHidden());
    EXPECT_EQ(view.banner()->reason(), "");
    view.setBridgeDownReason(std::nullopt);
    EXPECT_TRUE(view.banner()->isHidden());
}

// The panes share the row: minimums first, then the rest by priority, the terminal included.
TEST(MainContainer, PanesShareTheRowsWidth) {
    using S = ViewSlot;
    auto limits = [](std::initializer_list<S> shown) {
        std::vector<PaneLimits> out;
        for (S s : shown) out.push_back(paneLimits(s));
        return out;
    };
    auto sum = [](const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); };
    // Their minimums are 320 + 380 + 300 + 340 = 1340, which fits the 1361 points left. Asking
    // paneWidths for width 0 returns exactly these minimums.
    const auto initial = limits({S::atlas, S::console, S::connectors, S::terminal});
    // The four panes the window opens with fit a 1366-point screen's window (a one-point border
    // each side, three one-point dividers); the console, terminal and mixer fit 1100 points.
    EXPECT_LE(sum(paneWidths(initial, 0)), 1366 - 2 - 3);
    // Here the minimums are 380 + 340 + 360 = 1080 against 1096 available.
    EXPECT_LE(sum(paneWidths(limits({S::console, S::terminal, S::mixer}), 0)), 1100 - 2 - 2);
    struct Case {
        std::vector<PaneLimits> panes;
        int width;
        std::vector<int> expected;
    };
    // In the hand-written limits, the first number is the minimum, the third the maximum with 0
    // for none, and the last the priority. Width 1740 leaves 400 to spare, split 2:1:1 into 200,
    // 100 and 100. Width 1917 leaves 577: rounded down, the shares are 288, 144 and 144, and the
    // odd point goes to atlas. In the 400 case each pane is due 100, but the first stops after 50
    // and the second takes 150.
    const Case cases[] = {
        // Too narrow: everyone at the minimum (the row scrolls).
        {initial, 1000, {320, 380, 300, 340}},
        // The rest goes by priority (console 2, atlas and terminal 1, connectors none).
        {initial, 1340 + 400, {420, 580, 300, 440}},
        {initial, 1917, {465, 668, 300, 484}},
        // A pane at its maximum stops; what it cannot take goes to the others.
        {{{100, 0, 150, 1}, {100, 0, 0, 1}}, 400, {150, 250}},
        // Priority 0 grows only once every other pane is full.
        {{{100, 0, 150, 1}, {100, 0, 120, 0}}, 300, {150, 120}},
    };
    for (const auto& c : cases) {
        const auto widths = paneWidths(c.panes, c.width);
        EXPECT_EQ(widths, c.expected) << "width " << c.width;
        // Goes on only when the panes cannot fill the row. That is the last case: both reach their
        // maximum, 150 + 120 = 270, and 30 of the 300 points stay unused.
        if (sum(c.expected) >= c.width) continue;
        EXPECT_EQ(sum(widths), std::min(c.width, sum(c.expected))) << "width " << c.width;
    }
    // In the window: the shown panes fill the row and the terminal grows with it.
    MainContainerView view(nullptr);
    view.resize(1920, 1000);
    view.show();
    QCoreApplication::processEvents();
    const QList<int> sizes = view.splitter()->sizes();
    ASSERT_EQ(sizes.size(), 4);
    // Four panes have three dividers of one point each, which sizes() leaves out.
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0) + 3, view.splitter()->width());
    EXPECT_GT(sizes[3], paneLimits(S::terminal).ideal);
}

TEST(MainContainer, ShowingAPaneBuildsItAfresh) {
    int built = 0;
    // Counts how often the mixer pane is built. The builder captures a local by reference, so it
    // must be unregistered before the test returns.
    registerView(ViewSlot::mixer, [&](VelkorCore*, QWidget* parent) {
        ++built;
        return new QWidget(parent);
    });
    MainContainerView view(nullptr);
    view.applyWorkspace(Workspace::mix);
    // A QPointer turns null when the widget is destroyed, which lets the test see the deletion
    // without touching a dead object.
    QPointer<QWidget> first = view.paneWidget(ViewSlot::mixer);
    view.applyWorkspace(Workspace::mix);  // already current: nothing changes
    EXPECT_EQ(view.paneWidget(ViewSlot::mixer), first.data());
    view.applyWorkspace(Workspace::ops);
    EXPECT_EQ(view.paneWidget(ViewSlot::mixer), nullptr);
    // The pane is gone from the view at once, but the widget itself is deleted later. No event
    // loop is running here, so the pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    view.applyWorkspace(Workspace::daw);
    // One build for mix and one for daw; applying mix twice added none.
    EXPECT_EQ(built, 2);
    registerView(ViewSlot::mixer, {});
}

TEST(StatusBar, Texts) {
    EXPECT_EQ(StatusText::sequence(4182), "seq 4182");
    EXPECT_EQ(StatusText::autosave(std::nullopt), QString::fromUtf8("—"));
    WireEntryPayload e;
    e.method = "M";
    e.status = "completed";
    e.ms = 1840;
    e.usageIn = 112;
    e.usageOut = 356;
    e.vendorId = "deepseek";
    EXPECT_EQ(StatusText::exchange(e), QString::fromUtf8("M → completed · 1840ms · 112→356 tok · deepseek"));
    // One known token count is enough to show the "tok" part, and the missing one reads as 0. The
    // part disappears only when both are unset.
    e.usageIn = 0;
    e.usageOut.reset();
    e.vendorId.reset();
    EXPECT_EQ(StatusText::exchange(e), QString::fromUtf8("M → completed · 1840ms · 0→0 tok"));
    e.usageIn.reset();
    EXPECT_EQ(StatusText::exchange(e), QString::fromUtf8("M → completed · 1840ms"));
    EXPECT_EQ(StatusText::exchange(std::nullopt), "no exchanges yet");
    EXPECT_EQ(StatusText::exchangeColor(e), velkor::ui::ForgeTheme::txSec());
    // The colour depends on the exact status text, so a capital letter drops it to the faint
    // colour.
    e.status = "Completed";
    EXPECT_EQ(StatusText::exchangeColor(e), velkor::ui::ForgeTheme::txFaint());
    e.status = "error";
    EXPECT_EQ(StatusText::exchangeColor(e), velkor::ui::ForgeTheme::red());
}

TEST(StatusBar, AutosaveIndicatorAtTheTwoSecondBoundary) {
    // The status bar reads the time through a lambda that refers to this variable, so it is
    // declared before the bar and the test can move time by assigning to it.
    QDateTime clock = QDateTime::fromString("2026-12-17T10:00:10Z", Qt::ISODate);
    StatusBar bar(nullptr, [&] { return clock; });
    EXPECT_EQ(bar.autosaveLabel()->text(), QString::fromUtf8("—"));
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::txGhost());
    // An age of 1900 ms is still recent and 2000 ms no longer is: the limit itself is excluded.
    bar.setLastAutosaveAt(clock.addMSecs(-1900));
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::green());
    bar.setLastAutosaveAt(clock.addMSecs(-2000));
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::txGhost());
    EXPECT_EQ(bar.autosaveLabel()->text(), "AUTOSAVED");
    // The save lies 500 ms ahead of the bar's clock, a negative age, and must count as recent.
    bar.setLastAutosaveAt(clock.addMSecs(500));  // set between two ticks
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::green());
    // The clock only moves on a tick.
    bar.setLastAutosaveAt(clock);
    // Moving the time alone leaves the colour as it was; tick() makes the bar look at the clock
    // again and find an age of two seconds.
    clock = clock.addSecs(2);
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::green());
    bar.tick();
    EXPECT_EQ(bar.autosaveColor(), velkor::ui::ForgeTheme::txGhost());
    EXPECT_EQ(bar.height() <= 24 || !bar.isVisible(), true);
}

#include "ui/kit/decorations.hpp"
#include "ui/shell/popover.hpp"

TEST(Popover, TabsNotificationsAndDaemonPill) {
    int builtPairing = 0;
    registerView(ViewSlot::pairing, [&](VelkorCore*, QWidget* parent) {
        ++builtPairing;
        auto* w = new QWidget(parent);
        w->setObjectName("pairingView");
        return w;
    });
    PopoverView view(nullptr);
    EXPECT_EQ(view.activeTab(), 0);
    EXPECT_TRUE(view.tabButton(0)->isSelected());
    // A slot with no registered view gets a placeholder named after its tab, so the test can tell
    // which slot was chosen.
    EXPECT_EQ(view.tabContent()->objectName(), "placeholder:TELEMETRY");
    EXPECT_EQ(view.statusWord(), "SHUT");
    EXPECT_FALSE(view.shield()->glow()->isActive());
    view.setDaemonRunning(true);
    EXPECT_EQ(view.statusWord(), "ACTIVE");
    EXPECT_TRUE(view.shield()->glow()->isActive());
    EXPECT_NEAR(view.shield()->glow()->shadowOpacity(), 0.28, 1e-9);  // steady: not shown while inactive
    EXPECT_FALSE(view.shield()->glow()->isPulsing());

    QStringList opened;
    QObject::connect(&view, &PopoverView::openWindowRequested, [&](const QString& id) { opened << id; });
    // Notifications go through one shared center, so the view reacts without being called
    // directly: this one switches to the pairing tab and builds its view.
    NotificationCenter::instance().post(NotificationCenter::openPairing);
    EXPECT_EQ(view.activeTab(), 2);
    EXPECT_EQ(view.tabContent()->objectName(), "pairingView");
    NotificationCenter::instance().post(NotificationCenter::openPairing);  // already there: nothing rebuilt
    EXPECT_EQ(builtPairing, 1);
    // This notification asks for a window by its id and leaves the active tab alone.
    NotificationCenter::instance().post(NotificationCenter::openOpsIDE);
    EXPECT_EQ(opened, QStringList{"ops-ide"});
    EXPECT_EQ(view.activeTab(), 2);
    view.openButton()->click();
    // The open button emits the same signal, so the list grows to two.
    EXPECT_EQ(opened.size(), 2);
    view.tabButton(1)->click();
    EXPECT_EQ(view.tabContent()->objectName(), "placeholder:VAULT");
    view.setActiveTab(7);  // out of range: the dispatch tail, no tab selected
    EXPECT_EQ(view.tabContent()->objectName(), "placeholder:TELEMETRY");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(view.tabButton(i)->isSelected());
    registerView(ViewSlot::pairing, {});
}

TEST(Popover, PlacedNextToTheTrayIconOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(480, 680);
    // Top-right tray: below the icon, pulled inside the right edge.
    EXPECT_EQ(PopoverWindow::placement(QRect(1890, 0, 24, 24), screen, size), QPoint(1440, 27));
    // Bottom tray: above the icon.
    EXPECT_EQ(PopoverWindow::placement(QRect(600, 1056, 24, 24), screen, size), QPoint(371, 1056 - 680 - 4));
}

TEST(Decorations, EmberGlowPulsesOnlyWhenActiveAtFirstShow) {
    QWidget a, b;
    EmberGlow* ga = emberGlow(&a, true);
    EmberGlow* gb = emberGlow(&b, false);
    a.show();
    b.show();
    EXPECT_TRUE(ga->isPulsing());
    EXPECT_FALSE(gb->isPulsing());
    // Whether the glow pulses is settled when the widget is first shown. Activated later, it gets
    // a steady shadow and a slightly larger scale instead; switched off, it returns to exactly 0
    // and 1.
    gb->setActive(true);
    EXPECT_FALSE(gb->isPulsing());
    EXPECT_NEAR(gb->shadowOpacity(), 0.28, 1e-9);
    EXPECT_NEAR(gb->scale(), 1.012, 1e-9);
    ga->setActive(false);
    EXPECT_EQ(ga->shadowOpacity(), 0.0);
    EXPECT_EQ(ga->scale(), 1.0);
}

// Narrower than its content, the bar folds whole groups into MORE, lamps first and pane toggles
// last; whatever stays shown lies inside the bar, and MORE offers what was folded.
TEST(CommandBar, FoldsWhatDoesNotFitIntoTheMoreMenu) {
    CommandBar bar;
    bar.setHintsEnabled(true);
    bar.setConnectors(decodeConnectorList(R"([{"connector_id":"a","health":"healthy"},{"connector_id":"b"}])"), {});
    bar.show();
    // The order in which groups must give way; the test compares against a prefix of this list.
    const QStringList foldOrder{"lamps", "reach", "spec", "hints", "edit", "workspaces", "freeze", "modules"};
    const int full = bar.sizeHint().width();
    const int least = bar.minimumSizeHint().width();
    EXPECT_LE(least, 700);
    struct Case {
        int width;
        int foldedAtLeast;
        int foldedAtMost;
    };
    // Text widths depend on the fonts in use, so the middle widths only get bounds. The ends are
    // exact: nothing folds at the full width and all eight groups fold at the minimum.
    const Case cases[] = {{full + 200, 0, 0}, {full, 0, 0}, {1366, 1, 8}, {1100, 2, 8}, {least, 8, 8}};
    for (const Case& c : cases) {
        bar.resize(c.width, bar.sizeHint().height());
        QApplication::processEvents();
        const QStringList folded = bar.foldedGroups();
        EXPECT_GE(folded.size(), c.foldedAtLeast) << c.width;
        EXPECT_LE(folded.size(), c.foldedAtMost) << c.width;
        // Both lists are sorted before comparing, because what matters is which groups are folded
        // and not the order they are reported in.
        QStringList expected = foldOrder.mid(0, folded.size());
        QStringList got = folded;
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.width;  // always a prefix of the fold order
        EXPECT_EQ(bar.moreButton()->isVisibleTo(&bar), !folded.isEmpty()) << c.width;
        for (QWidget* child : bar.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Hidden children keep stale geometry, and child windows such as popups are placed in
            // screen coordinates, so neither can be compared with the bar's rectangle.
            if (!child->isVisibleTo(&bar) || child->isWindow()) continue;
            EXPECT_TRUE(bar.rect().contains(child->geometry()))
                << c.width << ": a group at " << child->geometry().x() << "+" << child->geometry().width();
        }
        // The chip sits inside a group, so its geometry is relative to that group and is shifted
        // by the group's position to get bar coordinates.
        EXPECT_TRUE(bar.rect().contains(bar.bridgeChip()->geometry().translated(
            bar.bridgeChip()->parentWidget()->pos())))
            << c.width;
    }
}

TEST(CommandBar, TheMoreMenuDoesWhatTheFoldedButtonsDo) {
    CommandBar bar;
    bar.show();
    // At the minimum width all eight groups are folded, so each button's action has to be in the
    // menu.
    bar.resize(bar.minimumSizeHint().width(), bar.sizeHint().height());
    QApplication::processEvents();
    ASSERT_EQ(bar.foldedGroups().size(), 8);
    // Finds an entry by its exact text, which keeps the workspace "ATLAS" apart from the pane "01
    // ATLAS". A missing entry records a failure and returns a dummy action, so the caller never
    // dereferences null.
    auto action = [&](const QString& text) -> QAction* {
        for (QAction* a : bar.overflowMenu()->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        static QAction none;
        return &none;
    };
    for (const char* text : {"ATLAS", "OPS", "HARNESS", "MIX", "DAW", "01 ATLAS", "02 CONSOLE", "03 CONN", "05 TERM",
                             "06 MIXER", "07 ARRANGE", "FREEZE…", "0 LINKED", "EDIT", "HINTS", "SPEC", "STATUS", "AUDIT"})
        action(QString::fromUtf8(text));
    // Lit toggles show as checked entries, and follow the bar's state.
    EXPECT_TRUE(action("01 ATLAS")->isChecked());
    EXPECT_FALSE(action("06 MIXER")->isChecked());
    EXPECT_FALSE(action("HINTS")->isChecked());
    bar.setHintsEnabled(true);
    EXPECT_TRUE(action("HINTS")->isChecked());

    std::vector<PaneSet> panes;
    std::vector<bool> hints, edits;
    int freezes = 0;
    QObject::connect(&bar, &CommandBar::paneSetRequested, [&](const PaneSet& p) { panes.push_back(p); });
    QObject::connect(&bar, &CommandBar::hintsEnabledRequested, [&](bool on) { hints.push_back(on); });
    QObject::connect(&bar, &CommandBar::atlasEditModeRequested, [&](bool on) { edits.push_back(on); });
    QObject::connect(&bar, &CommandBar::freezeRequested, [&] { ++freezes; });
    // A pane entry asks for a whole pane set with that pane switched, and a workspace entry for
    // its preset, just as the buttons do.
    action("06 MIXER")->trigger();
    ASSERT_EQ(panes.size(), 1u);
    EXPECT_TRUE(panes[0].mixer);
    action("DAW")->trigger();
    ASSERT_EQ(panes.size(), 2u);
    EXPECT_EQ(panes[1], Workspaces::preset(Workspace::daw));
    action("HINTS")->trigger();
    // Hints were turned on above, so the entry asks for false, while edit mode is still off and
    // asks for true.
    EXPECT_EQ(hints, (std::vector<bool>{false}));
    action("EDIT")->trigger();
    EXPECT_EQ(edits, (std::vector<bool>{true}));
    // FREEZE still asks first, hung below MORE.
    action("FREEZE…")->trigger();
    ASSERT_TRUE(bar.freezePopover());
    EXPECT_EQ(freezes, 0);
    bar.freezePopover()->confirmButton()->click();
    EXPECT_EQ(freezes, 1);
}

TEST(MainContainer, FitsTheSmallestWindow) {
    MainContainerView view(nullptr);
    view.commandBar()->setHintsEnabled(true);
    // Hints are on, yet the content must not raise the minimum size: the bar folds groups instead
    // of widening the window.
    EXPECT_EQ(view.minimumSizeHint(), QSize(1100, 600));
    view.resize(1100, 600);
    view.show();
    QApplication::processEvents();
    // Showing the window lays it out; a child with a larger minimum would have pushed the size
    // past what was asked for.
    EXPECT_EQ(view.size(), QSize(1100, 600));
    EXPECT_EQ(view.commandBar()->width(), 1100);
    EXPECT_FALSE(view.commandBar()->foldedGroups().isEmpty());
}

// The protocol document sheet is as large as the view it shows, however large the window: no blank area.
TEST(CommandBar, TheSpecSheetFitsItsView) {
    // Stands in for the document with a fixed size, so the sheet's expected size is known whatever
    // the window measures.
    registerView(ViewSlot::specModal, [](VelkorCore*, QWidget* parent) {
        auto* w = new QWidget(parent);
        w->setFixedSize(720, 640);
        return w;
    });
    {
        MainContainerView view(nullptr);
        view.resize(1600, 1000);
        view.show();
        QApplication::processEvents();
        view.commandBar()->openSpec();
        QApplication::processEvents();
        ASSERT_TRUE(view.commandBar()->specSheet());
        EXPECT_EQ(view.commandBar()->specSheet()->size(), QSize(720, 640));
        // The sheet is closed and events are processed while the window still exists; the builder
        // is cleared after both are gone.
        view.commandBar()->specSheet()->close();
        QApplication::processEvents();
    }
    registerView(ViewSlot::specModal, {});
}

namespace {

// Lightness (0..255) of the pixel at `p` of the widget as drawn.
int lightnessAt(QWidget* w, QPoint p) { return w->grab().toImage().pixelColor(p * w->devicePixelRatioF()).lightness(); }

}  // namespace

// Drop-down lists with their pop-up lists, spin boxes, date and time fields and scroll bars in a
// pane of the window draw dark, with light text, in every platform style.
TEST(ControlStyle, NativeControlsInTheWindowWearTheRackColours) {
    // Filled in by the builder when the window creates its atlas pane. They point into that
    // window, so they may be used only while it lives.
    QComboBox* combo = nullptr;
    QSpinBox* spin = nullptr;
    QDateTimeEdit* when = nullptr;
    QTimeEdit* time = nullptr;
    QScrollArea* scroll = nullptr;
    registerView(ViewSlot::atlas, [&](VelkorCore*, QWidget* parent) {
        auto* pane = new QWidget(parent);
        auto* col = new QVBoxLayout(pane);
        combo = new QComboBox(pane);
        combo->addItems({"GOOGLE ANTIGRAVITY", "DEEPSEEK", "ROOKWELL"});
        spin = new QSpinBox(pane);
        when = new QDateTimeEdit(pane);
        time = new QTimeEdit(pane);
        scroll = new QScrollArea(pane);
        auto* tall = new QWidget;
        // Far larger than the pane, so the scroll bar's handle is shorter than its track and
        // leaves bare track below it to sample.
        tall->setMinimumSize(2000, 2000);
        scroll->setWidget(tall);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, when, time, scroll}) col->addWidget(w);
        return pane;
    });
    {
        MainContainerView view(nullptr);
        view.applyWorkspace(Workspace::atlas);
        view.resize(1100, 600);
        view.show();
        QApplication::processEvents();
        // The builder must have run before the pointers are used; otherwise the test stops here
        // instead of crashing.
        ASSERT_TRUE(combo && spin && when && time && scroll);
        for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, when, time}) {
            SCOPED_TRACE(w->metaObject()->className());
            EXPECT_LT(lightnessAt(w, QPoint(w->width() / 2, 3)), 60);  // the field, above the text
            EXPECT_GT(w->palette().color(QPalette::Text).lightness(), 150);
        }
        QScrollBar* bar = scroll->verticalScrollBar();
        // The area is scrolled to the top, so a point 3 pixels above the bar's lower end lies on
        // the track.
        EXPECT_LT(lightnessAt(bar, QPoint(bar->width() / 2, bar->height() - 3)), 80);  // track, below the handle
        EXPECT_LE(bar->width(), 8);
        combo->showPopup();
        QApplication::processEvents();
        QAbstractItemView* list = combo->view();
        ASSERT_TRUE(list->isVisible());
        // Sampled near the right edge of the first row, away from the start of the item's text.
        EXPECT_LT(lightnessAt(list->viewport(), QPoint(list->viewport()->width() - 3, 3)), 60);
        EXPECT_GT(list->palette().color(QPalette::Text).lightness(), 150);
        combo->hidePopup();
        // The command bar's MORE menu too.
        QMenu* menu = view.commandBar()->overflowMenu();
        menu->popup(QPoint(10, 10));
        QApplication::processEvents();
        EXPECT_LT(lightnessAt(menu, QPoint(menu->width() - 3, menu->height() / 2)), 60);
        menu->hide();
    }
    // The builder holds references to this test's local pointers, so it is dropped before they go
    // out of scope.
    registerView(ViewSlot::atlas, {});
}
