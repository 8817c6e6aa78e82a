// The characters of a laid-out text in the order the screen shows them: line after line from the
// top, each line from left to right by where the glyphs of its characters are drawn. Characters
// that draw no glyph (the isolates a view wraps lines in) are left out. `text` is what the layout
// lays out (a block's layout in a document does not hold its text itself).
#pragma once

#include <QGlyphRun>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace velkor::ui::testing {

inline QString drawnOrder(const QTextLayout& layout, const QString& text) {
    QString out;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        std::vector<std::pair<qreal, int>> drawn;  // x of the glyph, position in the text
        for (int at = line.textStart(); at < line.textStart() + line.textLength(); ++at) {
            if (text[at].isLowSurrogate()) continue;
            const char16_t u = text[at].unicode();
            if (u >= 0x2066 && u <= 0x2069) continue;
            const auto runs = layout.glyphRuns(at, text[at].isHighSurrogate() ? 2 : 1);
            if (runs.isEmpty() || runs.first().positions().isEmpty()) continue;
            drawn.emplace_back(runs.first().positions().first().x(), at);
        }
        std::stable_sort(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [x, at] : drawn) out += text.mid(at, text[at].isHighSurrogate() ? 2 : 1);
    }
    return out;
}

inline QString drawnOrder(const QTextLayout& layout) { return drawnOrder(layout, layout.text()); }

}  // namespace velkor::ui::testing
