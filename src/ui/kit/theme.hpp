// The one palette of the desktop application: named colours, the IBM Plex fonts, tones and springs.
// Every constant is created once, on first use (thread-safe function-local statics), and never
// changes. Sizes are in points; one point is one device-independent pixel.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QString>

namespace velkor::ui::ForgeTheme {

// Base colours.
const QColor& bgPage();
const QColor& bgDot();
const QColor& bgChrome();
const QColor& bgPanel();
const QColor& bgConsole();
const QColor& bgConn();
const QColor& bgRaised();
const QColor& bgRaisedH();
const QColor& bgInset();
const QColor& scrim();
const QColor& line();
const QColor& lineSoft();
const QColor& lineCtrl();
const QColor& lineHover();
const QColor& txBright();
const QColor& txPri();
const QColor& txSec();
const QColor& txBody();
const QColor& txDim();
const QColor& txFaint();
const QColor& txGhost();
const QColor& txOnAcc();
const QColor& amber();
const QColor& amberHover();
const QColor& cyan();
const QColor& cyanHover();
const QColor& green();
const QColor& red();
const QColor& idle();

// Derived colours: a base colour at a fixed opacity.
const QColor& amber05();
const QColor& amber07();
const QColor& amber08();
const QColor& amber10();
const QColor& amber12();
const QColor& amber14();
const QColor& amber20();
const QColor& amberL30();
const QColor& amberL33();
const QColor& amberL45();
const QColor& amberL50();
const QColor& amberSel();
const QColor& cyan04();
const QColor& cyan08();
const QColor& cyan10();
const QColor& cyan16();
const QColor& cyan18();
const QColor& cyanL30();
const QColor& cyanL33();
const QColor& cyanL35();
const QColor& cyanL40();
const QColor& green08();
const QColor& greenL33();
const QColor& redBg();
const QColor& red08();
const QColor& redL33();

// Aliases: the very same colour object as the one named.
const QColor& iron();      // bgPage
const QColor& bronze();    // amber
const QColor& ember();     // red
const QColor& charcoal();  // bgChrome
const QColor& gold();      // amber

// The contrast ratio of two opaque colours as WCAG defines it (1 to 21; text wants 4.5).
double contrastRatio(const QColor& a, const QColor& b);

// The four signal colours at any opacity (0...1).
QColor amber(double opacity);
QColor cyan(double opacity);
QColor green(double opacity);
QColor red(double opacity);

// Fonts. The weight only selects a face; there is no synthetic emboldening beyond the face.
enum class Weight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

// PostScript name of the face each constructor asks for.
QString monoFace(Weight weight, bool italic);
QString serifFace(bool italic);
QString condFace();

QFont mono(double size, Weight weight = Weight::regular, bool italic = false);
QFont serif(double size, bool italic = false);
QFont cond(double size);

// A copy of `font` with `tracking` points added between characters.
QFont tracked(QFont font, double tracking);
// A font size in points as Qt's point size (one point here is one device-independent pixel).
double qtPointSize(double points);

const QFont& monoFont();    // mono 12 regular
const QFont& labelFont();   // mono 9.5 semibold
const QFont& chipFont();    // mono 8.5 semibold
const QFont& buttonFont();  // mono 9.5 semibold
inline constexpr double labelTracking = 1.52;
inline constexpr double chipTracking = 0.68;
inline constexpr double buttonTracking = 0.95;

// Registers the IBM Plex font files found in the first existing folder of fontSearchPaths().
// Returns how many font files were registered; 0 means the DejaVu fallback draws everything.
int loadFonts();
// VELKOR_FONTS_DIR when set, then <XDG data home>/velkor/fonts, then every XDG data dir's
// velkor/fonts.
QStringList fontSearchPaths();
// True when loadFonts() registered the IBM Plex Mono family.
bool plexLoaded();

// Tones.
enum class Tone { amber, cyan, green, red, idle, ghost };
const QColor& color(Tone tone);
const QColor& border(Tone tone);
const QColor& wash(Tone tone);
const QColor& ledFill(Tone tone);
// The glow colour of a lamp: the tone's own colour, transparent for the neutral tones.
QColor glow(Tone tone);

// Springs: response (the undamped period, seconds) and damping fraction.
struct Spring {
    double response;
    double dampingFraction;
    bool operator==(const Spring&) const = default;
};
inline constexpr Spring snappySpring{0.28, 0.78};
inline constexpr Spring responsiveSpring{0.22, 0.86};
inline constexpr Spring fluidSpring{0.45, 0.82};

// How a spring runs as a Qt property animation: its settling time and an easing curve.
int durationMs(Spring spring);
QEasingCurve easing(Spring spring);

}  // namespace velkor::ui::ForgeTheme

namespace velkor::ui {
using Tone = ForgeTheme::Tone;
}
