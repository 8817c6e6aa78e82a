/*
 * Builds one pane that shows the kit's widgets in fixed states, so that repeated grabs of it can
 * be compared pixel by pixel. A header sits on top and a panel takes the rest, its body stacking
 * rows of chips, lamps, buttons and instruments. The grant widgets get a clock that returns
 * galleryNow() instead of the real time, so what they derive from their expiry stamps stays the
 * same from run to run.
 */
#include "gallery.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/kit/arm_controls.hpp"
#include "ui/kit/decorations.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"

namespace velkor::ui::testing {

// Given in UTC, like the "Z" stamps in makeGallery, so the time zone of the machine does not shift
// the distance between them.
QDateTime galleryNow() { return QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0), Qt::UTC); }

// The pane belongs to `parent`; with a null parent the caller has to delete it. Everything inside
// ends up under the pane through parent arguments or layouts.
QWidget* makeGallery(QWidget* parent) {
    auto* pane = new QWidget(parent);
    auto* col = new QVBoxLayout(pane);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new PanelHeader(QStringLiteral("01"), QStringLiteral("atlas"), QStringLiteral("atlas"), true,
                                   new RackButton(QStringLiteral("add"), RackButton::Style::ghost, true), pane));
    auto* body = new QWidget(pane);
    auto* b = new QVBoxLayout(body);
    b->setContentsMargins(12, 10, 12, 10);
    b->setSpacing(8);
    b->addWidget(new SectionHead(QStringLiteral("rack kit"), QStringLiteral("every widget"), 0, body));

    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    const Tone tones[] = {Tone::amber, Tone::cyan, Tone::green, Tone::red, Tone::idle, Tone::ghost};
    const char* names[] = {"amber", "cyan", "green", "red", "idle", "ghost"};
    // Colour and caption are paired by index, so `tones`, `names` and the bound 6 have to change
    // together.
    for (int i = 0; i < 6; ++i) chips->addWidget(new RackChip(QString::fromLatin1(names[i]), tones[i], nullptr, body));
    chips->addStretch(1);
    b->addLayout(chips);

    auto* leds = new QHBoxLayout;
    leds->setSpacing(6);
    leds->addWidget(new RackLabel(QStringLiteral("lamps"), body));
    for (Tone t : tones) leds->addWidget(new RackLED(t, false, body));
    leds->addSpacing(12);
    leds->addWidget(new RackLabel(QStringLiteral("hint"), body));
    leds->addWidget(new HintButton(QStringLiteral("mixer"), true, body));
    leds->addStretch(1);
    b->addLayout(leds);

    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(6);
    buttons->setVerticalSpacing(6);
    using S = RackButton::Style;
    const std::pair<S, const char*> styles[] = {{S::standard, "standard"}, {S::primary, "primary"},
                                                {S::cyan, "cyan"},         {S::cyanPrimary, "cyanPrimary"},
                                                {S::danger, "danger"},     {S::stop, "stop"},
                                                {S::ghost, "ghost"}};
    int c = 0;
    // `c` counts up from 0, so the seven styles fill columns 0 to 6 of the first row.
    for (const auto& [style, name] : styles) buttons->addWidget(new RackButton(QString::fromLatin1(name), style, false, false, body), 0, c++);
    buttons->addWidget(new RackButton(QStringLiteral("lit"), S::standard, true, true, body), 1, 0);
    buttons->addWidget(new RackButton(QStringLiteral("tiny"), S::standard, true, false, body), 1, 1);
    // Column 7 lies just past the last button and takes the spare width, which keeps the buttons
    // packed to the left.
    buttons->setColumnStretch(7, 1);
    b->addLayout(buttons);

    auto* instruments = new QHBoxLayout;
    instruments->setSpacing(12);
    auto* fader = new RackFader(200'000, {}, body);
    fader->setFixedHeight(120);
    instruments->addWidget(fader);
    auto* right = new QVBoxLayout;
    right->setSpacing(8);
    auto* meter = new RackMeter(0.0, body);
    meter->setLevel(0.6);
    right->addWidget(meter);
    auto* grants = new QHBoxLayout;
    grants->setSpacing(10);
    // Against 10:00:00 the armed button's stamp of 10:04:05 lies 4 min 5 s ahead and the pill's
    // 10:10:00 lies ten minutes ahead. The std::nullopt variants beside them show the state
    // without a grant.
    const auto clock = [] { return galleryNow(); };
    grants->addWidget(new RackArmButton(true, QStringLiteral("2026-12-17T10:04:05Z"), false, {}, body, clock));
    grants->addWidget(new RackArmButton(false, std::nullopt, false, {}, body, clock));
    grants->addWidget(new RackAutoPill(GrantModel{"g", 5, 2, "2026-12-17T10:10:00Z"}, {}, body, clock));
    grants->addWidget(new RackAutoPill(std::nullopt, {}, body, clock));
    grants->addStretch(1);
    right->addLayout(grants);
    auto* hatch = new HatchOverlay(velkor::ui::ForgeTheme::amber(0.25), 6, body);
    hatch->setFixedHeight(18);
    right->addWidget(hatch);
    right->addWidget(new HammerStrikeDivider(body));
    right->addWidget(new ForgePanel(new ForgeButton(QStringLiteral("FORGE")), body));
    right->addStretch(1);
    instruments->addLayout(right, 1);
    b->addLayout(instruments);
    b->addStretch(1);
    // Stretch 1 hands the panel all the height the header leaves.
    col->addWidget(new RackPanel(0, body, pane), 1);
    return pane;
}

}  // namespace velkor::ui::testing
