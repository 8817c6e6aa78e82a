#include "ui/terminal/command_text.hpp"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <utf8proc.h>

#include <mutex>
#include <unordered_map>

namespace velkor::ui::terminal {
namespace {

enum class Kind { plain, control, bidi, rtl, format, space, blank, other };

bool explicitDirection(int bidiClass) {
    switch (bidiClass) {
        case UTF8PROC_BIDI_CLASS_LRE:
        case UTF8PROC_BIDI_CLASS_LRO:
        case UTF8PROC_BIDI_CLASS_RLE:
        case UTF8PROC_BIDI_CLASS_RLO:
        case UTF8PROC_BIDI_CLASS_PDF:
        case UTF8PROC_BIDI_CLASS_LRI:
        case UTF8PROC_BIDI_CLASS_RLI:
        case UTF8PROC_BIDI_CLASS_FSI:
        case UTF8PROC_BIDI_CLASS_PDI: return true;
        default: return false;
    }
}

bool rightToLeft(int bidiClass) {
    return bidiClass == UTF8PROC_BIDI_CLASS_R || bidiClass == UTF8PROC_BIDI_CLASS_AL ||
           bidiClass == UTF8PROC_BIDI_CLASS_AN;
}

// Whether `c`, drawn in the font the screen picks for it, leaves no mark: a blank glyph such as the
// braille blank's, or no glyph at all. It is drawn and its pixels looked at, so that outline,
// bitmap and colour glyphs count alike. Asked once per character, and only with a display to draw
// on.
bool drawsNoInk(char32_t c) {
    if (c < 0x80 || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    static std::mutex lock;
    static std::unordered_map<char32_t, bool> known;
    const std::lock_guard hold(lock);
    if (const auto it = known.find(c); it != known.end()) return it->second;
    const char32_t one[] = {c};
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QTextLayout layout(QString::fromUcs4(one, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Room on every side: a mark may be drawn outside its own advance.
    const int side = 4 * QFontMetrics(font).height();
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setPen(Qt::black);
        layout.draw(&painter, QPointF(side / 3.0, side / 3.0));
    }
    bool blank = true;
    for (int y = 0; blank && y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(row[x]) != 0) {
                blank = false;
                break;
            }
    }
    known.emplace(c, blank);
    return blank;
}

Kind kindOf(char32_t c) {
    if (c == U' ') return Kind::plain;
    const auto cp = static_cast<utf8proc_int32_t>(c);
    const utf8proc_property_t* property = utf8proc_get_property(cp);
    const auto category = static_cast<utf8proc_category_t>(property->category);
    if (category == UTF8PROC_CATEGORY_CC) return Kind::control;
    // The embeddings, overrides and isolates, and the marks that carry a direction and nothing else.
    if (explicitDirection(property->bidi_class) ||
        (category == UTF8PROC_CATEGORY_CF && property->bidi_class != UTF8PROC_BIDI_CLASS_BN &&
         property->bidi_class != UTF8PROC_BIDI_CLASS_ON))
        return Kind::bidi;
    switch (category) {
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: return Kind::format;
        case UTF8PROC_CATEGORY_ZS: return Kind::space;
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CN: return Kind::other;  // unassigned code points and non-characters too
        default: break;
    }
    // Variation selectors, the combining grapheme joiner, Hangul fillers and the like draw nothing.
    if (property->ignorable) return Kind::format;
    // Letters written from right to left pull the neutral characters around them into their own
    // order on screen (`cp A B` would read `cp B A`), while the shell reads them as they come.
    if (rightToLeft(property->bidi_class)) return Kind::rtl;
    // The text engine keeps the object replacement character for an embedded object and draws no
    // glyph for it.
    if (c == 0xFFFC) return Kind::blank;
    if (drawsNoInk(c)) return Kind::blank;
    return Kind::plain;
}

// Walks `text` by code point; `visit(cp, bytes, valid)` for each, an invalid byte alone.
template <typename Visit>
void eachCodePoint(std::string_view text, Visit&& visit) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        const bool valid = n > 0 && cp >= 0;
        if (!valid) n = 1;
        visit(static_cast<char32_t>(valid ? cp : *p), std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)),
              valid);
        p += n;
        left -= n;
    }
}

QString codePoint(char32_t c) { return QStringLiteral("U+%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper(); }

// The plain spaces at either end of `text`, by byte offset: those before `lead` and those from
// `trail` on. Nothing is drawn next to them on one side, so the eye drops them, while the shell
// reads them: `cd -- '/srv/sp '` goes to another folder than `/srv/sp`, and a command that
// ends in `\ ` passes a space as the last character of its last word.
struct EndSpaces {
    std::size_t lead = 0;
    std::size_t trail = 0;
    explicit EndSpaces(std::string_view text) {
        const std::size_t first = text.find_first_not_of(' ');
        lead = first == std::string_view::npos ? text.size() : first;
        const std::size_t last = text.find_last_not_of(' ');
        trail = last == std::string_view::npos ? text.size() : last + 1;
    }
    bool atStart(std::size_t offset) const { return offset < lead; }
    bool atEnd(std::size_t offset) const { return offset >= trail; }
};

}  // namespace

std::size_t commandLength(std::string_view text) {
    std::size_t n = 0;
    eachCodePoint(text, [&](char32_t, std::string_view, bool) { ++n; });
    return n;
}

std::optional<QString> hiddenTextRefusal(std::string_view text, const QString& what) {
    std::optional<QString> why;
    std::size_t index = 0;
    const EndSpaces ends(text);
    eachCodePoint(text, [&](char32_t c, std::string_view bytes, bool valid) {
        ++index;
        if (why) return;
        const QString where = QStringLiteral(" at character %1").arg(index);
        const auto offset = static_cast<std::size_t>(bytes.data() - text.data());
        if (valid && c == U' ' && (ends.atStart(offset) || ends.atEnd(offset))) {
            why = QStringLiteral("Refused: the %1 %2 with a space (U+0020%3); a space at either end cannot be seen, "
                                 "but the shell reads it.")
                      .arg(what, ends.atStart(offset) ? QStringLiteral("starts") : QStringLiteral("ends"), where);
            return;
        }
        if (!valid) {
            why = QStringLiteral("Refused: the %1 is not valid UTF-8 (byte 0x%2%3); it would not run as shown.")
                      .arg(what)
                      .arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'))
                      .arg(where);
            return;
        }
        switch (kindOf(c)) {
            case Kind::plain: return;
            case Kind::control:
                why = QStringLiteral("Refused: the %1 holds control characters (%2%3: line breaks, tabs, escapes); "
                                     "it would not run as shown.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::bidi:
                why = QStringLiteral("Refused: the %1 holds a bidirectional control (%2%3); it reorders the text on "
                                     "screen, so what is shown would not be what runs.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::rtl:
                why = QStringLiteral("Refused: the %1 holds right-to-left text (%2%3); the screen would draw the "
                                     "characters around it in another order than the shell reads them.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::format:
                why = QStringLiteral("Refused: the %1 holds an invisible format character (%2%3); what is shown "
                                     "would not be what runs.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::space:
                why = QStringLiteral("Refused: the %1 holds a space that is not a plain space (%2%3); the shell "
                                     "would not read it as the space it looks like.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::blank:
                why = QStringLiteral("Refused: the %1 holds a character that is drawn as nothing or as a blank "
                                     "(%2%3); what is shown would not be what runs.")
                          .arg(what, codePoint(c), where);
                return;
            case Kind::other:
                why = QStringLiteral("Refused: the %1 holds a character that cannot be shown (%2%3).")
                          .arg(what, codePoint(c), where);
                return;
        }
    });
    if (why) return why;
    if (index > kMaxCommandChars)
        return QStringLiteral("Refused: the %1 is %2 characters long; RUN takes at most %3 characters.")
            .arg(what, QString::number(index), QString::number(kMaxCommandChars));
    return std::nullopt;
}

std::vector<VisibleRun> visibleRuns(std::string_view text) {
    std::vector<VisibleRun> runs;
    const auto add = [&](const QString& piece, bool escape) {
        if (runs.empty() || runs.back().escape != escape) runs.push_back({QString(), escape});
        runs.back().text += piece;
    };
    const EndSpaces ends(text);
    eachCodePoint(text, [&](char32_t c, std::string_view bytes, bool valid) {
        const auto offset = static_cast<std::size_t>(bytes.data() - text.data());
        if (!valid) {
            add(QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0')), true);
        } else if (c == U' ' && (ends.atStart(offset) || ends.atEnd(offset))) {
            add(QChar(0x27E8) + codePoint(c) + QChar(0x27E9), true);
        } else if (c == U'\n') {
            add(QString(QChar(0x240A)), true);  // symbol for line feed
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            add(QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0')), true);
        } else if (kindOf(c) != Kind::plain) {
            add(QChar(0x27E8) + codePoint(c) + QChar(0x27E9), true);
        } else {
            add(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())), false);
        }
    });
    return runs;
}

QString visibleText(std::string_view text) {
    QString out;
    for (const auto& run : visibleRuns(text)) out += run.text;
    return out;
}

}  // namespace velkor::ui::terminal
