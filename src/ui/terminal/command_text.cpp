#include "ui/terminal/command_text.hpp"

#include <utf8proc.h>

namespace velkor::ui::terminal {
namespace {

enum class Kind { plain, control, bidi, format, space, other };

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

Kind kindOf(char32_t c) {
    if (c == U' ') return Kind::plain;
    if (isBidiControl(c)) return Kind::bidi;
    const auto cp = static_cast<utf8proc_int32_t>(c);
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC: return Kind::control;
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: return Kind::format;
        case UTF8PROC_CATEGORY_ZS: return Kind::space;
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CN: return Kind::other;
        default: break;
    }
    // Variation selectors, the combining grapheme joiner, Hangul fillers and the like draw nothing.
    if (utf8proc_get_property(cp)->ignorable) return Kind::format;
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

}  // namespace

std::size_t commandLength(std::string_view text) {
    std::size_t n = 0;
    eachCodePoint(text, [&](char32_t, std::string_view, bool) { ++n; });
    return n;
}

std::optional<QString> hiddenTextRefusal(std::string_view text, const QString& what) {
    std::optional<QString> why;
    std::size_t index = 0;
    eachCodePoint(text, [&](char32_t c, std::string_view, bool valid) {
        ++index;
        if (why) return;
        const QString where = QStringLiteral(" at character %1").arg(index);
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
    eachCodePoint(text, [&](char32_t c, std::string_view bytes, bool valid) {
        if (!valid) {
            add(QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0')), true);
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
