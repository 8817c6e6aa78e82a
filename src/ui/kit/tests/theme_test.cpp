/*
 * Holds the theme's constants and the hint texts to their expected values, then checks rules that
 * have to survive a change of those values. The first tests compare colours, font faces, tone
 * colours, springs and hints with literal tables. The contrast tests instead compute what is
 * really seen, by laying translucent colours over the surfaces beneath them, and require a minimum
 * ratio for readable text and a maximum for disabled buttons. A new colour or surface is covered
 * only once it is added to the tables here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/kit/hints.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"

namespace FT = velkor::ui::ForgeTheme;
using velkor::ui::Tone;
using FT::Weight;
using namespace velkor::ui;

TEST(Theme, ColoursHaveTheirValuesAndOpacities) {
    EXPECT_EQ(FT::bgPage().name(), "#0a0b0c");
    EXPECT_EQ(FT::amber().name(), "#e9a23b");
    EXPECT_EQ(FT::idle().name(), "#3a3f48");
    // name() gives only the red, green and blue parts, so the opacity needs a check of its own.
    EXPECT_NEAR(FT::scrim().alphaF(), 0.72, 0.005);
    EXPECT_EQ(FT::scrim().name(), "#050608");
    // Holds references, so a row names the theme's own colour objects and copies nothing.
    struct Derived {
        const QColor& colour;
        const QColor& base;
        double opacity;
    };
    const Derived table[] = {
        {FT::amberSel(), FT::amber(), 0.28}, {FT::redBg(), FT::red(), 0.15},   {FT::amber05(), FT::amber(), 0.05},
        {FT::cyanL40(), FT::cyan(), 0.40},   {FT::greenL33(), FT::green(), 0.33}, {FT::red08(), FT::red(), 0.08},
    };
    for (const auto& d : table) {
        // rgb() ignores the opacity, so this says that a derived colour is its base with nothing
        // but the opacity changed.
        EXPECT_EQ(d.colour.rgb(), d.base.rgb());
        // Wide enough for an opacity rounded to 8 bits, which is off by at most half of 1/255,
        // about 0.002: 0.28 becomes 71/255 = 0.2784.
        EXPECT_NEAR(d.colour.alphaF(), d.opacity, 0.003);
    }
    // Aliases are the very same colour; txOnAcc has bgPage's value but is a constant of its own.
    EXPECT_EQ(&FT::iron(), &FT::bgPage());
    // Comparing addresses is stricter than comparing values: a separate constant that happens to
    // hold the same colour would fail here.
    EXPECT_EQ(&FT::charcoal(), &FT::bgChrome());
    EXPECT_EQ(&FT::bronze(), &FT::amber());
    EXPECT_EQ(&FT::gold(), &FT::amber());
    EXPECT_EQ(&FT::ember(), &FT::red());
    EXPECT_EQ(FT::txOnAcc(), FT::bgPage());
    EXPECT_NE(&FT::txOnAcc(), &FT::bgPage());
    EXPECT_EQ(FT::amber(0.5), FT::amberL50());
}

TEST(Theme, MonoFaceRule) {
    // Italic overrides the weight, as there is one italic face. Upright weights collapse onto
    // three faces: the lighter ones use Regular, medium has its own, and bold, heavy and black
    // share SemiBold where they are tested.
    EXPECT_EQ(FT::monoFace(Weight::bold, true), "IBMPlexMono-Italic");
    EXPECT_EQ(FT::monoFace(Weight::light, false), "IBMPlexMono-Regular");
    EXPECT_EQ(FT::monoFace(Weight::black, false), "IBMPlexMono-SemiBold");
    EXPECT_EQ(FT::monoFace(Weight::heavy, false), "IBMPlexMono-SemiBold");
    EXPECT_EQ(FT::monoFace(Weight::medium, false), "IBMPlexMono-Medium");
    EXPECT_EQ(FT::monoFace(Weight::ultraLight, false), "IBMPlexMono-Regular");
    EXPECT_EQ(FT::serifFace(false), "IBMPlexSerif-SemiBold");
    EXPECT_EQ(FT::serifFace(true), "IBMPlexSerif-SemiBoldItalic");
    EXPECT_EQ(FT::condFace(), "IBMPlexSansCond-Bold");
    EXPECT_EQ(FT::chipFont().pointSizeF(), FT::qtPointSize(8.5));
    EXPECT_EQ(FT::chipFont().weight(), QFont::DemiBold);
    EXPECT_EQ(FT::monoFont().weight(), QFont::Normal);
    EXPECT_TRUE(FT::mono(9, Weight::bold, true).italic());
    EXPECT_EQ(FT::mono(9, Weight::bold, true).weight(), QFont::Normal);  // the italic face, not emboldened
}

TEST(Theme, Tones) {
    // One tone's expected text colour, border, wash and lamp fill. Idle and ghost differ in text
    // and border but share the lamp fill, and neither has a visible wash.
    struct Row {
        Tone tone;
        QColor color, border, wash, led;
    };
    const QColor clear(0, 0, 0, 0);
    const Row rows[] = {
        {Tone::amber, FT::amber(), FT::amberL33(), FT::amber08(), FT::amber()},
        {Tone::cyan, FT::cyan(), FT::cyanL33(), FT::cyan08(), FT::cyan()},
        {Tone::green, FT::green(), FT::greenL33(), FT::green08(), FT::green()},
        {Tone::red, FT::red(), FT::redL33(), FT::red08(), FT::red()},
        {Tone::idle, FT::txFaint(), FT::lineCtrl(), clear, FT::idle()},
        {Tone::ghost, FT::txGhost(), FT::lineSoft(), clear, FT::idle()},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(FT::color(r.tone), r.color);
        EXPECT_EQ(FT::border(r.tone), r.border);
        EXPECT_EQ(FT::wash(r.tone).alpha(), r.wash.alpha());
        // A fully transparent wash may carry any red, green and blue, but QColor's equality
        // compares those too. So the whole colour is compared only where the wash is visible.
        if (r.wash.alpha() > 0) {
            EXPECT_EQ(FT::wash(r.tone), r.wash);
        }
        EXPECT_EQ(FT::ledFill(r.tone), r.led);
    }
}

TEST(Theme, SpringsSettleInOrder) {
    EXPECT_EQ(FT::snappySpring, (FT::Spring{0.28, 0.78}));
    EXPECT_EQ(FT::responsiveSpring, (FT::Spring{0.22, 0.86}));
    EXPECT_EQ(FT::fluidSpring, (FT::Spring{0.45, 0.82}));
    // Only the order is fixed, responsive before snappy before fluid, so the way a duration is
    // worked out from a spring may change as long as the order holds.
    EXPECT_LT(FT::durationMs(FT::responsiveSpring), FT::durationMs(FT::snappySpring));
    EXPECT_LT(FT::durationMs(FT::snappySpring), FT::durationMs(FT::fluidSpring));
}

TEST(Hints, EveryEntryAndNothingElse) {
    using velkor::ui::Hints::lookup;
    // This count and the table below work together: the 16 distinct keys are each found, so a 17th
    // entry fails the count and a renamed one fails the lookup. Adding a hint means changing both.
    EXPECT_EQ(velkor::ui::Hints::count(), 16);
    const std::pair<const char*, const char*> titles[] = {
        {"editmode", "EDIT MODE"}, {"atlas", "ATLAS"},       {"console", "CONSOLE"},
        {"model", "MODEL"},        {"temperature", "TEMP"},  {"max_tokens", "MAX TOK"},
        {"transmit", "TRANSMIT"},  {"conversation", "CONVERSATION"}, {"wire", "WIRE LOG"},
        {"connector", "CONNECTOR"}, {"bind", "LIVE BIND"},   {"vault", "SECURE VENDOR VAULT"},
        {"workspace", "WORKSPACE"}, {"terminal", "TERMINAL"}, {"arrange", "ARRANGE"},
        {"mixer", "MIXER"},
    };
    for (const auto& [key, title] : titles) {
        auto hint = lookup(QString::fromUtf8(key));
        ASSERT_TRUE(hint) << key;
        EXPECT_EQ(hint->title, QString::fromUtf8(title));
    }
    // Keys match exactly: case matters, and neither an empty string, a plural nor a title finds an
    // entry.
    for (const char* missing : {"", "Atlas", "ATLAS", "hints", "modes", "editmodes"})
        EXPECT_FALSE(lookup(QString::fromUtf8(missing))) << missing;
}

TEST(Hints, TextsKeepTheirSymbols) {
    using velkor::ui::Hints::lookup;
    // These four check only the part of the text around a symbol outside ASCII, which a wrong
    // encoding would garble; the rest of the wording is free to change.
    EXPECT_TRUE(lookup("transmit")->text.endsWith(QString::fromUtf8("■ STOP aborts the active turn.")));
    EXPECT_TRUE(lookup("bind")->text.contains(QString::fromUtf8("hit ↻ LIVE to poll")));
    EXPECT_TRUE(lookup("arrange")->text.contains(QString::fromUtf8("CONTINUE ▸ — a punch-in")));
    EXPECT_TRUE(lookup("model")->text.contains(QString::fromUtf8("provider — e.g. llama3.1:8b")));
    // This text and the next are compared whole, so any rewording has to be made here as well.
    EXPECT_EQ(lookup("vault")->text,
              QString::fromUtf8("Write-only. Tokens are stored via Secret Service and never read back into this "
                                "UI once saved — only the daemon's dispatch code reads them at send-time."));
    EXPECT_EQ(lookup("temperature")->text,
              QString::fromUtf8("Sampling randomness. 0 = deterministic, ~1 = creative. Leave blank to use the "
                                "provider's own default."));
}

#include <QDir>
#include <QFontInfo>

TEST(Theme, LoadsTheInstalledPlexFaces) {
    bool present = false;
    // One matching file in any of the search directories is enough to run the test. Without any,
    // it is skipped instead of failed, since the fonts are installed separately from the program.
    for (const QString& dir : FT::fontSearchPaths())
        present = present || !QDir(dir).entryList({"IBMPlexMono-*.woff", "IBMPlexMono-*.ttf"}, QDir::Files).isEmpty();
    if (!present) GTEST_SKIP() << "IBM Plex not installed (scripts/install-fonts); DejaVu draws instead";
    EXPECT_GT(FT::loadFonts(), 0);
    EXPECT_TRUE(FT::plexLoaded());
    // QFontInfo reports the font that Qt actually matched, while QFont would just repeat the
    // family asked for, even when another font is drawn in its place.
    EXPECT_TRUE(QFontInfo(FT::mono(12)).family().contains("Plex")) << QFontInfo(FT::mono(12)).family().toStdString();
    EXPECT_TRUE(QFontInfo(FT::mono(12, Weight::semibold)).family().contains("Plex"));
    EXPECT_TRUE(QFontInfo(FT::serif(12)).family().contains("Plex"));
    EXPECT_TRUE(QFontInfo(FT::cond(13)).family().contains("Plex")) << QFontInfo(FT::cond(13)).family().toStdString();
}

namespace {

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) { return FT::contrastRatio(a, b); }

// `top` laid over the opaque `under` at `opacity` times its own.
QColor over(const QColor& top, const QColor& under, double opacity = 1.0) {
    // The two opacities multiply, as they do when a painter with its own opacity draws a
    // translucent colour. A channel of 1.0 at alpha 0.5 and opacity 0.5 over 0.2 gives 1.0 * 0.25
    // + 0.2 * 0.75 = 0.4. The result is opaque, which the contrast ratio needs.
    const double a = top.alphaF() * opacity;
    auto mix = [a](double t, double u) { return static_cast<float>(t * a + u * (1 - a)); };
    return QColor::fromRgbF(mix(top.redF(), under.redF()), mix(top.greenF(), under.greenF()),
                            mix(top.blueF(), under.blueF()));
}

// The backgrounds that both loops of the first contrast test run over. A surface added here is
// checked under each listed text colour and under each tone's wash. The table is filled before
// main runs, so the colour functions must work without a QApplication.
const std::pair<const char*, QColor> kSurfaces[] = {
    {"bgPage", FT::bgPage()},       {"bgDot", FT::bgDot()},         {"bgChrome", FT::bgChrome()},
    {"bgPanel", FT::bgPanel()},     {"bgConsole", FT::bgConsole()}, {"bgConn", FT::bgConn()},
    {"bgRaised", FT::bgRaised()},   {"bgRaisedH", FT::bgRaisedH()}, {"bgInset", FT::bgInset()},
};

}  // namespace

// Every text colour of the theme reads (4.5:1) on every surface of the theme, and on the washes
// the panes lay under text: a tone's chip on its own wash, the proposal bar's amber (its DISMISS
// and its faint lines), the banners' red.
TEST(ThemeContrast, EveryTextReadsOnEverySurfaceItIsDrawnOn) {
    // With 13 texts on 9 surfaces, 117 pairs must pass. The faintest text and the lightest surface
    // set the limit, so darkening the one or lightening the other is what is likely to fail first.
    const std::pair<const char*, QColor> texts[] = {
        {"txBright", FT::txBright()}, {"txPri", FT::txPri()},       {"txSec", FT::txSec()},
        {"txBody", FT::txBody()},     {"txDim", FT::txDim()},       {"txFaint", FT::txFaint()},
        {"txGhost", FT::txGhost()},   {"amber", FT::amber()},       {"amberHover", FT::amberHover()},
        {"cyan", FT::cyan()},         {"cyanHover", FT::cyanHover()}, {"green", FT::green()},
        {"red", FT::red()},
    };
    for (const auto& [text, colour] : texts)
        for (const auto& [surface, under] : kSurfaces)
            EXPECT_GE(contrast(colour, under), 4.5) << text << " on " << surface;
    // A chip's text lies on its wash and the wash on the pane, so the wash is blended into the
    // surface first and the text is measured against the result. Idle and ghost have a transparent
    // wash and are in effect measured on the bare surface.
    for (Tone tone : {Tone::amber, Tone::cyan, Tone::green, Tone::red, Tone::idle, Tone::ghost})
        for (const auto& [surface, under] : kSurfaces)
            EXPECT_GE(contrast(FT::color(tone), over(FT::wash(tone), under)), 4.5)
                << "tone " << static_cast<int>(tone) << " on its wash over " << surface;
    // Combinations the loops above do not produce: a text colour on a wash that is not its own, or
    // on a stronger one. Each names the one surface its wash lies on.
    const struct {
        const char* name;
        QColor text, under;
    } washes[] = {
        {"txFaint on the proposal bar", FT::txFaint(), over(FT::amber10(), FT::bgPanel())},
        {"txSec on the proposal bar", FT::txSec(), over(FT::amber10(), FT::bgPanel())},
        {"txBright on a banner", FT::txBright(), over(FT::redBg(), FT::bgPage())},
        {"red on a banner", FT::red(), over(FT::redBg(), FT::bgPage())},
        {"red on the stop style", FT::red(), over(FT::redBg(), FT::bgRaised())},
        {"amber on a lit button", FT::amber(), over(FT::amber14(), FT::bgRaised())},
        {"txOnAcc on amber", FT::txOnAcc(), FT::amber()},
    };
    for (const auto& w : washes) EXPECT_GE(contrast(w.text, w.under), 4.5) << w.name;
}

// A button that can be pressed reads (4.5:1) in every style, and one that cannot is drawn faded
// well below that (under 3:1), so the two never look alike: an enabled DISMISS beside a disabled
// RUN on the proposal bar read 2.14:1, as faint as the disabled RUN.
TEST(ThemeContrast, AnEnabledButtonNeverLooksLikeADisabledOne) {
    using S = RackButtonStyle::Style;
    // The proposal bar's wash blended into its panel, as the surface under its buttons.
    const QColor bar = over(FT::amber10(), FT::bgPanel());
    for (S style : {S::standard, S::primary, S::cyan, S::cyanPrimary, S::danger, S::stop, S::ghost}) {
        std::vector<QColor> surfaces{FT::bgPanel(), FT::bgPage(), FT::bgRaised()};
        // The proposal bar holds a ghost DISMISS and a primary RUN.
        if (style == S::ghost || style == S::primary) surfaces.push_back(bar);
        for (const QColor& under : surfaces) {
            // Neither hovered nor lit: the resting look is the one that must be told apart from a
            // disabled button.
            const auto c = RackButtonStyle::colors(style, false, false);
            // The fill may be translucent, and for ghost it is fully transparent, so it is blended
            // first; for ghost the text is then measured against the surface itself.
            const QColor fill = over(c.fill, under);
            const double enabled = contrast(over(c.text, fill), fill);
            // The disabled opacity applies to the fill and again to the text drawn on it, so both
            // move towards the surface and the contrast between them shrinks. Raising
            // kDisabledOpacity towards 1 brings this ratio up to the enabled one and breaks the
            // limit of 3.
            const QColor fadedFill = over(c.fill, under, RackButton::kDisabledOpacity);
            const double disabled = contrast(over(c.text, fadedFill, RackButton::kDisabledOpacity), fadedFill);
            EXPECT_GE(enabled, 4.5) << "style " << static_cast<int>(style) << " on " << under.name().toStdString();
            EXPECT_LT(disabled, 3.0) << "style " << static_cast<int>(style) << " on " << under.name().toStdString();
        }
    }
}
