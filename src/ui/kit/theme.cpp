/*
 * Supplies the colours, fonts, tone lookups and spring timings of the interface. Fixed colours
 * come from hex values or from another colour at a set opacity, and the tone functions pick among
 * them with a switch. Fonts pass through a mutex-guarded registry: loadFonts() records the family
 * Qt gave each font file, and mono(), serif() and cond() look that family up while building a
 * QFont. The shared fonts keep the family found at their first use, so loadFonts() has to run
 * before them.
 */
#include "ui/kit/theme.hpp"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velkor::ui::ForgeTheme {

namespace {

// Splits a 0xRRGGBB value into its bytes: 0xe9a23b becomes red 233, green 162, blue 59. The
// opacity is passed on as given, without the clamping of withOpacity().
QColor rgb(unsigned value, double opacity = 1.0) {
    QColor c((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Works on a copy, so the shared static colour passed as `base` stays unchanged. Opacities outside
// 0...1 are clamped, and an alpha already in `base` is replaced, not multiplied.
QColor withOpacity(const QColor& base, double opacity) {
    QColor c = base;
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

}  // namespace

#define VELKOR_BASE(name, hex)         \
    const QColor& name() {             \
        static const QColor c = rgb(hex); \
        return c;                      \
    }
// Calls base() while its own static is being initialised, so the base colour is built first
// whatever order the accessors are first used in. The empty parentheses select the overload
// without an opacity.
#define VELKOR_DERIVED(name, base, opacity)                    \
    const QColor& name() {                                     \
        static const QColor c = withOpacity(base(), opacity);  \
        return c;                                              \
    }

VELKOR_BASE(bgPage, 0x0a0b0c)
VELKOR_BASE(bgDot, 0x101318)
VELKOR_BASE(bgChrome, 0x0d0f12)
VELKOR_BASE(bgPanel, 0x0f1114)
VELKOR_BASE(bgConsole, 0x0b0d10)
VELKOR_BASE(bgConn, 0x0c0e11)
VELKOR_BASE(bgRaised, 0x14171b)
VELKOR_BASE(bgRaisedH, 0x1a1e24)
VELKOR_BASE(bgInset, 0x08090b)
const QColor& scrim() {
    // Written out by hand because VELKOR_BASE yields opaque colours and this one carries its own
    // opacity.
    static const QColor c = rgb(0x050608, 0.72);
    return c;
}
VELKOR_BASE(line, 0x21262e)
VELKOR_BASE(lineSoft, 0x191d23)
VELKOR_BASE(lineCtrl, 0x2e3540)
VELKOR_BASE(lineHover, 0x3a4250)
VELKOR_BASE(txBright, 0xe9e5dd)
VELKOR_BASE(txPri, 0xd7d3cb)
VELKOR_BASE(txSec, 0xc9c4bb)
VELKOR_BASE(txBody, 0xa8a399)
VELKOR_BASE(txDim, 0x8e897f)
// The two faintest texts keep their hue but are light enough to read (4.5:1) on every surface
// they are drawn on, the amber wash of a proposal included; what they set apart now rests on size,
// weight and case more than on darkness. A disabled control is drawn faded instead (RackButton's
// disabled opacity, `idle` for the toolkit's own controls), so it never reads like an enabled one.
VELKOR_BASE(txFaint, 0x8d877a)
VELKOR_BASE(txGhost, 0x8b8578)
VELKOR_BASE(txOnAcc, 0x0a0b0c)
VELKOR_BASE(amber, 0xe9a23b)
VELKOR_BASE(amberHover, 0xf0b45c)
VELKOR_BASE(cyan, 0x4ec3d4)
VELKOR_BASE(cyanHover, 0x6bd2e1)
VELKOR_BASE(green, 0x55c17e)
// A shade lighter than #e0574a, so that red text reads (4.5:1) on the red wash of a banner, a chip
// or the stop button.
VELKOR_BASE(red, 0xe3695d)
VELKOR_BASE(idle, 0x3a3f48)

VELKOR_DERIVED(amber05, amber, 0.05)
VELKOR_DERIVED(amber07, amber, 0.07)
VELKOR_DERIVED(amber08, amber, 0.08)
VELKOR_DERIVED(amber10, amber, 0.10)
VELKOR_DERIVED(amber12, amber, 0.12)
VELKOR_DERIVED(amber14, amber, 0.14)
VELKOR_DERIVED(amber20, amber, 0.20)
VELKOR_DERIVED(amberL30, amber, 0.30)
VELKOR_DERIVED(amberL33, amber, 0.33)
VELKOR_DERIVED(amberL45, amber, 0.45)
VELKOR_DERIVED(amberL50, amber, 0.50)
VELKOR_DERIVED(amberSel, amber, 0.28)
VELKOR_DERIVED(cyan04, cyan, 0.04)
VELKOR_DERIVED(cyan08, cyan, 0.08)
VELKOR_DERIVED(cyan10, cyan, 0.10)
VELKOR_DERIVED(cyan16, cyan, 0.16)
VELKOR_DERIVED(cyan18, cyan, 0.18)
VELKOR_DERIVED(cyanL30, cyan, 0.30)
VELKOR_DERIVED(cyanL33, cyan, 0.33)
VELKOR_DERIVED(cyanL35, cyan, 0.35)
VELKOR_DERIVED(cyanL40, cyan, 0.40)
VELKOR_DERIVED(green08, green, 0.08)
VELKOR_DERIVED(greenL33, green, 0.33)
VELKOR_DERIVED(redBg, red, 0.15)
VELKOR_DERIVED(red08, red, 0.08)
VELKOR_DERIVED(redL33, red, 0.33)

#undef VELKOR_BASE
#undef VELKOR_DERIVED

const QColor& iron() { return bgPage(); }
const QColor& bronze() { return amber(); }
const QColor& ember() { return red(); }
const QColor& charcoal() { return bgChrome(); }
const QColor& gold() { return amber(); }

// The order of the arguments doesn't matter, since the lighter luminance is put on top. White on
// black gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1. Alpha is ignored, so a
// translucent colour has to be blended with its background first.
double contrastRatio(const QColor& a, const QColor& b) {
    // Undoes the sRGB gamma: luminance is a weighted sum of linear light, not of the stored
    // channel values.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor& c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a) + 0.05;
    const double y = luminance(b) + 0.05;
    return std::max(x, y) / std::min(x, y);
}

QColor amber(double opacity) { return withOpacity(amber(), opacity); }
QColor cyan(double opacity) { return withOpacity(cyan(), opacity); }
QColor green(double opacity) { return withOpacity(green(), opacity); }
QColor red(double opacity) { return withOpacity(red(), opacity); }

// ---- fonts ----

namespace {

// The mutex guards both the map and the flag; familyFor(), loadFonts() and plexLoaded() hold it
// while they touch them.
struct FontRegistry {
    QMutex mutex;
    QHash<QString, QString> familyOfFace;  // PostScript name -> family Qt registered it under
    bool plexMono = false;
};

FontRegistry& registry() {
    static FontRegistry r;
    return r;
}

// Returns a copy taken under the lock, so the caller needs no lock of its own. A face that was not
// registered yields `fallback`.
QString familyFor(const QString& face, const QString& fallback) {
    auto& r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.familyOfFace.constFind(face);
    return it == r.familyOfFace.constEnd() ? fallback : it.value();
}

QFont makeFont(const QString& face, const QString& plexFamily, const QString& fallbackFamily,
               QFont::Weight weight, bool italic, double size) {
    QFont f;
    // Qt tries the families in order: the one registered for this face, or the plain Plex name if
    // a system-wide install provides it, then the DejaVu family.
    f.setFamilies({familyFor(face, plexFamily), fallbackFamily});
    f.setWeight(weight);
    f.setItalic(italic);
    f.setPointSizeF(qtPointSize(size));
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

}  // namespace

// Qt turns points into pixels at 96 dpi as points * 96 / 72, and this factor cancels that: 12
// becomes 9, which Qt draws 12 pixels high.
double qtPointSize(double points) { return points * 72.0 / 96.0; }

QString monoFace(Weight weight, bool italic) {
    // Italic is decided before the weight, so a bold italic request also gets the one italic face.
    if (italic) return QStringLiteral("IBMPlexMono-Italic");
    switch (weight) {
        case Weight::semibold:
        case Weight::bold:
        case Weight::heavy:
        case Weight::black:
            return QStringLiteral("IBMPlexMono-SemiBold");
        case Weight::medium:
            return QStringLiteral("IBMPlexMono-Medium");
        // Regular and the three lighter weights share this face.
        default:
            return QStringLiteral("IBMPlexMono-Regular");
    }
}

QString serifFace(bool italic) {
    return italic ? QStringLiteral("IBMPlexSerif-SemiBoldItalic") : QStringLiteral("IBMPlexSerif-SemiBold");
}

QString condFace() { return QStringLiteral("IBMPlexSansCond-Bold"); }

QFont mono(double size, Weight weight, bool italic) {
    const QString face = monoFace(weight, italic);
    // The Qt weight follows the chosen face, not the argument, so Qt isn't asked for a weight the
    // face lacks. Weight::black picks the SemiBold face and therefore DemiBold; the italic face
    // matches neither suffix and stays Normal.
    QFont::Weight w = QFont::Normal;
    if (face.endsWith(QLatin1String("SemiBold"))) w = QFont::DemiBold;
    else if (face.endsWith(QLatin1String("Medium"))) w = QFont::Medium;
    return makeFont(face, QStringLiteral("IBM Plex Mono"), QStringLiteral("DejaVu Sans Mono"), w, italic, size);
}

QFont serif(double size, bool italic) {
    return makeFont(serifFace(italic), QStringLiteral("IBM Plex Serif"), QStringLiteral("DejaVu Serif"),
                    QFont::DemiBold, italic, size);
}

QFont cond(double size) {
    return makeFont(condFace(), QStringLiteral("IBM Plex Sans Condensed"), QStringLiteral("DejaVu Sans"),
                    QFont::Bold, false, size);
}

QFont tracked(QFont font, double tracking) {
    // Absolute spacing is in pixels, which equal the points used here, so `tracking` skips the
    // conversion that font sizes go through.
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

const QFont& monoFont() {
    // The family is looked up once, at the first call. Fonts registered afterwards don't change
    // this object, nor the three shared fonts below.
    static const QFont f = mono(12, Weight::regular);
    return f;
}
const QFont& labelFont() {
    static const QFont f = mono(9.5, Weight::semibold);
    return f;
}
const QFont& chipFont() {
    static const QFont f = mono(8.5, Weight::semibold);
    return f;
}
const QFont& buttonFont() {
    static const QFont f = mono(9.5, Weight::semibold);
    return f;
}

QStringList fontSearchPaths() {
    QStringList paths;
    const QByteArray env = qgetenv("VELKOR_FONTS_DIR");
    if (!env.isEmpty()) paths << QString::fromLocal8Bit(env);
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification demands.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg)))
        paths << QString::fromLocal8Bit(xdg) + QStringLiteral("/velkor/fonts");
    paths << QDir::homePath() + QStringLiteral("/.local/share/velkor/fonts");
    for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        paths << dir + QStringLiteral("/velkor/fonts");
    // The standard locations usually repeat the data home added above. The first occurrence is
    // kept, so the order of precedence survives.
    paths.removeDuplicates();
    return paths;
}

// Walks the folders in order and stops after the first one that adds a face; a folder that exists
// but adds none doesn't end the search. The result counts newly recorded faces, so a face already
// in the registry isn't counted again.
int loadFonts() {
    int loaded = 0;
    for (const QString& path : fontSearchPaths()) {
        QDir dir(path);
        if (!dir.exists()) continue;
        // Sorting by name makes the outcome repeatable when one face is present in several
        // formats: the .otf file comes before the .ttf, and the first one recorded wins.
        const QFileInfoList files = dir.entryInfoList(
            {QStringLiteral("IBMPlex*.ttf"), QStringLiteral("IBMPlex*.otf"), QStringLiteral("IBMPlex*.woff")},
            QDir::Files, QDir::Name);
        for (const QFileInfo& file : files) {
            const int id = QFontDatabase::addApplicationFont(file.absoluteFilePath());
            // Qt returns -1 for a file it can't load; that file is skipped and the others are
            // still tried.
            if (id < 0) continue;
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (families.isEmpty()) continue;
            auto& r = registry();
            QMutexLocker lock(&r.mutex);
            // The file name without its last suffix serves as the key, so files must be named
            // after their face: IBMPlexMono-Medium.ttf is found by the name monoFace() returns for
            // Weight::medium.
            const QString face = file.completeBaseName();
            if (!r.familyOfFace.contains(face)) {
                r.familyOfFace.insert(face, families.first());
                ++loaded;
            }
            if (face.startsWith(QLatin1String("IBMPlexMono"))) r.plexMono = true;
        }
        if (loaded > 0) break;
    }
    return loaded;
}

bool plexLoaded() {
    auto& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.plexMono;
}

// ---- tones ----

const QColor& color(Tone tone) {
    // With no default label, compilers can warn when a new tone lacks a case. The return after the
    // switch covers values outside the enumeration.
    switch (tone) {
        case Tone::amber: return amber();
        case Tone::cyan: return cyan();
        case Tone::green: return green();
        case Tone::red: return red();
        // The neutral tones take text colours here, lighter than the idle() fill that ledFill()
        // gives them.
        case Tone::idle: return txFaint();
        case Tone::ghost: return txGhost();
    }
    return txFaint();
}

const QColor& border(Tone tone) {
    switch (tone) {
        case Tone::amber: return amberL33();
        case Tone::cyan: return cyanL33();
        case Tone::green: return greenL33();
        case Tone::red: return redL33();
        case Tone::idle: return lineCtrl();
        case Tone::ghost: return lineSoft();
    }
    return lineCtrl();
}

const QColor& wash(Tone tone) {
    // Fully transparent, so callers can paint the wash for any tone without testing for the
    // neutral ones.
    static const QColor clear(0, 0, 0, 0);
    switch (tone) {
        case Tone::amber: return amber08();
        case Tone::cyan: return cyan08();
        case Tone::green: return green08();
        case Tone::red: return red08();
        case Tone::idle:
        case Tone::ghost: return clear;
    }
    return clear;
}

const QColor& ledFill(Tone tone) {
    switch (tone) {
        case Tone::amber: return amber();
        case Tone::cyan: return cyan();
        case Tone::green: return green();
        case Tone::red: return red();
        case Tone::idle:
        case Tone::ghost: return idle();
    }
    return idle();
}

QColor glow(Tone tone) {
    switch (tone) {
        case Tone::amber: return amber();
        case Tone::cyan: return cyan();
        case Tone::green: return green();
        case Tone::red: return red();
        default: return QColor(0, 0, 0, 0);
    }
}

// ---- springs ----

int durationMs(Spring spring) {
    // Time for a damped spring to settle within about 2 % (four time constants).
    const double omega = 2.0 * std::numbers::pi / spring.response;
    // The floor of 0.05 prevents a division by zero for an undamped spring. For snappySpring,
    // omega is 2 * pi / 0.28 = 22.4, so settle is 4 / (0.78 * 22.4) = 0.229 s, or 229 ms.
    const double settle = 4.0 / (std::max(spring.dampingFraction, 0.05) * omega);
    return std::max(1, static_cast<int>(std::lround(settle * 1000.0)));
}

QEasingCurve easing(Spring spring) {
    // From 0.8 upwards the overshoot is at most about 1.5 %, so a curve without any is used. This
    // also keeps 1 - z * z above zero for the square root below.
    if (spring.dampingFraction >= 0.8) return QEasingCurve(QEasingCurve::OutCubic);
    QEasingCurve curve(QEasingCurve::OutBack);
    // A lightly under-damped spring overshoots by exp(-pi*z/sqrt(1-z^2)); OutBack's amplitude
    // 1.70158 overshoots by about 10 %, scaled to match.
    const double z = spring.dampingFraction;
    const double overshoot = std::exp(-std::numbers::pi * z / std::sqrt(1.0 - z * z));
    // For snappySpring, z = 0.78 gives an overshoot of about 0.02, a fifth of OutBack's usual 10
    // %, so the amplitude becomes about 0.34.
    curve.setOvershoot(1.70158 * overshoot / 0.1);
    return curve;
}

}  // namespace velkor::ui::ForgeTheme
