#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>

#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/decorations.hpp"
#include "ui/kit/tab_selector_button.hpp"
#include "ui/kit/theme.hpp"

#include <QPalette>
#include <algorithm>

using namespace velkor::ui;
namespace FT = velkor::ui::ForgeTheme;

TEST(RackPrimitives, UpperCaseCaptionsAndCounts) {
    EXPECT_EQ(RackChip("live", Tone::cyan).text(), "LIVE");
    EXPECT_EQ(RackLabel("workspace").text(), "WORKSPACE");
    PanelHeader header(std::nullopt, "console", std::nullopt, true);
    EXPECT_EQ(header.titleLabel()->text(), "CONSOLE");
    EXPECT_EQ(header.hintButton(), nullptr);
    SectionHead zero("tracks", std::nullopt, 0);
    EXPECT_FALSE(zero.countLabel()->isHidden());
    EXPECT_EQ(zero.countLabel()->text(), "0");
    SectionHead none("tracks");
    EXPECT_TRUE(none.countLabel()->isHidden());
    // A long chip keeps its full width.
    RackChip chip("a very long chip text that never truncates", Tone::amber);
    EXPECT_GE(chip.minimumSizeHint().width(), QFontMetrics(chip.font()).horizontalAdvance(chip.text()));
}

TEST(RackPrimitives, HintButtonShowsOnlyWithHintsAndAKnownKey) {
    QWidget host;
    auto* known = new HintButton("mixer", false, &host);
    auto* unknown = new HintButton("mixers", true, &host);
    host.show();
    EXPECT_FALSE(known->isVisible());
    EXPECT_FALSE(unknown->isVisible());
    known->setHintsEnabled(true);
    EXPECT_TRUE(known->isVisible());
    known->click();
    ASSERT_TRUE(known->isShowingPopover());
    EXPECT_EQ(known->popover()->findChild<QLabel*>("hintTitle")->text(), "MIXER");
    known->click();  // toggles it closed
    EXPECT_FALSE(known->isShowingPopover());
    known->click();
    known->setHintsEnabled(false);  // switching hints off closes an open popover
    EXPECT_FALSE(known->isShowingPopover());
    EXPECT_FALSE(known->isVisible());
}

TEST(RackPrimitives, LampsBreatheOnlyWhenPulsingAtFirstShow) {
    QWidget host;
    auto* steady = new RackLED(Tone::green, false, &host);
    auto* breathing = new RackLED(Tone::red, true, &host);
    host.show();
    EXPECT_FALSE(steady->breathing());
    EXPECT_TRUE(breathing->breathing());
    steady->setPulse(true);  // same lamp gains pulse: stays steady until shown anew
    EXPECT_FALSE(steady->breathing());
    breathing->setLampOpacity(0.25);
    EXPECT_EQ(breathing->lampOpacity(), 0.25);
    breathing->setPulse(false);  // full opacity at once
    EXPECT_EQ(breathing->lampOpacity(), 1.0);
    EXPECT_EQ(FT::glow(Tone::idle).alpha(), 0);
    EXPECT_EQ(FT::glow(Tone::ghost).alpha(), 0);
    EXPECT_EQ(FT::glow(Tone::cyan), FT::cyan());
}

TEST(RackButtonStyle, ColourTable) {
    using S = RackButtonStyle::Style;
    using RackButtonStyle::colors;
    const QColor clear(0, 0, 0, 0);
    EXPECT_EQ(colors(S::standard, false, false), (RackButtonStyle::Colors{FT::txSec(), FT::bgRaised(), FT::lineCtrl()}));
    EXPECT_EQ(colors(S::standard, true, false), (RackButtonStyle::Colors{FT::txBright(), FT::bgRaisedH(), FT::lineHover()}));
    EXPECT_EQ(colors(S::standard, true, true), (RackButtonStyle::Colors{FT::amber(), FT::amber14(), FT::amber()}));
    EXPECT_EQ(colors(S::primary, true, false).fill, FT::amberHover());
    EXPECT_EQ(colors(S::primary, false, true), colors(S::primary, false, false));  // lit changes standard only
    EXPECT_EQ(colors(S::cyanPrimary, false, false).text, QColor(8, 9, 11));
    EXPECT_EQ(colors(S::stop, true, false), (RackButtonStyle::Colors{FT::red(), FT::redBg(), FT::red()}));
    const auto ghost = colors(S::ghost, false, false);
    EXPECT_EQ(ghost.borderWidth, 0.0);
    EXPECT_EQ(ghost.fill.alpha(), 0);
    EXPECT_EQ(colors(S::ghost, true, false).text, FT::txBright());
    // Sizes: tiny is 9-point text with 7 x 2 padding, regular 9.5 with 9 x 4.
    RackButton tiny("go", S::standard, true), regular("go", S::standard, false);
    EXPECT_EQ(tiny.font().pointSizeF(), FT::qtPointSize(9));
    EXPECT_EQ(regular.font().pointSizeF(), FT::qtPointSize(9.5));
    EXPECT_EQ(tiny.sizeHint().width(), QFontMetrics(tiny.font()).horizontalAdvance("GO") + 14);
    EXPECT_EQ(regular.sizeHint().height(), QFontMetrics(regular.font()).height() + 8);
    EXPECT_EQ(RackButton("lower case", S::ghost).caption(), "LOWER CASE");
}

TEST(RackButtonStyle, DisabledButtonsLookDisabledInEveryStyle) {
    using S = RackButtonStyle::Style;
    // Drawn on black without the window background: the fill just inside the left edge.
    const auto fillAt = [](RackButton& b) {
        b.resize(b.sizeHint());
        QImage img(b.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        return img;
    };
    for (S style : {S::standard, S::primary, S::cyan, S::cyanPrimary, S::danger, S::stop, S::ghost}) {
        RackButton enabled("run", style, true), disabled("run", style, true);
        disabled.setEnabled(false);
        const QImage on = fillAt(enabled), off = fillAt(disabled);
        EXPECT_NE(on, off) << static_cast<int>(style);
        // Every pixel of the disabled button is at most as bright as the enabled one's.
        qint64 sumOn = 0, sumOff = 0;
        for (int y = 0; y < on.height(); ++y)
            for (int x = 0; x < on.width(); ++x) {
                const QColor a = on.pixelColor(x, y), b = off.pixelColor(x, y);
                sumOn += a.red() + a.green() + a.blue();
                sumOff += b.red() + b.green() + b.blue();
            }
        EXPECT_LT(sumOff * 2, sumOn) << static_cast<int>(style);
    }
    // Hovering a disabled button changes nothing.
    RackButton ghost("x", S::ghost, true);
    ghost.setEnabled(false);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&ghost, &enter);
    EXPECT_EQ(ghost.currentColors(), RackButtonStyle::colors(S::ghost, false, false));
}

// Every hint's pop-over is as tall as its text needs at the pop-over's width: no line is lost at
// the top or the bottom (the console's and the mixer's long texts included).
TEST(HintPopover, HoldsItsWholeText) {
    for (const char* key : {"editmode", "atlas", "console", "model", "temperature", "max_tokens", "transmit",
                            "conversation", "wire", "connector", "bind", "vault", "workspace", "terminal", "arrange",
                            "mixer"}) {
        SCOPED_TRACE(key);
        const auto hint = Hints::lookup(QString::fromUtf8(key));
        ASSERT_TRUE(hint);
        HintPopover pop(*hint);
        pop.setAttribute(Qt::WA_DeleteOnClose, false);
        pop.show();
        QCoreApplication::processEvents();
        auto* text = pop.findChild<QLabel*>(QStringLiteral("hintText"));
        auto* title = pop.findChild<QLabel*>(QStringLiteral("hintTitle"));
        ASSERT_TRUE(text && title);
        EXPECT_EQ(pop.width(), 280);
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        EXPECT_TRUE(pop.rect().contains(text->geometry()));
        EXPECT_TRUE(pop.rect().contains(title->geometry()));
        EXPECT_GE(title->height(), title->sizeHint().height());
        pop.close();
    }
}

namespace {

// The brightest pixel of the button as drawn (0..255).
int brightest(QWidget& w) {
    const QImage img = w.grab().toImage();
    int most = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) most = std::max(most, img.pixelColor(x, y).lightness());
    return most;
}

}  // namespace

// Every kind of button in the kit draws dimmer while disabled (a SAVE with an empty field, a tab
// or hint that cannot be used), so it does not look as if it would act.
TEST(DisabledLook, EveryKitButtonShowsWhenItCannotAct) {
    QWidget host;
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, FT::bgPage());
    host.setPalette(pal);
    auto* tab = new TabSelectorButton(QStringLiteral("VAULT"), 0, &host);
    tab->setActiveIndex(0);
    const std::pair<const char*, QAbstractButton*> buttons[] = {
        {"RackButton", new RackButton(QStringLiteral("TRANSMIT"), RackButton::Style::primary, false, false, &host)},
        {"ForgeButton", new ForgeButton(QStringLiteral("SAVE"), &host)},
        {"TabSelectorButton", tab},
        {"HintButton", new HintButton(QStringLiteral("console"), true, &host)},
    };
    host.show();
    for (const auto& [name, button] : buttons) {
        SCOPED_TRACE(name);
        button->resize(button->sizeHint().expandedTo(QSize(14, 14)));
        const int enabled = brightest(*button);
        button->setEnabled(false);
        const int disabled = brightest(*button);
        EXPECT_LT(disabled * 4, enabled * 3) << enabled << " enabled, " << disabled << " disabled";
    }
}

// A chip squeezed below its text's width (a vendor's name in its 110-point strip) cuts the text
// with an ellipsis and carries the whole name in its tooltip; given room, it shows it all.
TEST(RackChip, ANarrowChipCutsItsTextWithAnEllipsis) {
    RackChip chip(QStringLiteral("Google Antigravity"), Tone::amber);
    chip.show();
    chip.resize(chip.sizeHint());
    EXPECT_EQ(chip.shownText(), "GOOGLE ANTIGRAVITY");
    EXPECT_TRUE(chip.toolTip().isEmpty());
    chip.resize(chip.sizeHint().width() / 2, chip.sizeHint().height());
    EXPECT_TRUE(chip.shownText().endsWith(QChar(0x2026))) << chip.shownText().toStdString();
    EXPECT_TRUE(chip.shownText().startsWith(QStringLiteral("GOOG")));
    EXPECT_EQ(chip.toolTip(), "GOOGLE ANTIGRAVITY");
    chip.resize(chip.sizeHint());
    EXPECT_TRUE(chip.toolTip().isEmpty());
    // A tooltip the owner set stays.
    chip.setToolTip(QStringLiteral("vendor"));
    chip.resize(40, chip.height());
    EXPECT_EQ(chip.toolTip(), "vendor");
}
