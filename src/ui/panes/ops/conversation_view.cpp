/*
 * Paints finished conversation turns in a single widget and turns mouse input into text selection
 * or fold toggles. The cache `laid_` runs parallel to the model's rows; a null slot is a row not
 * laid out since it arrived or last changed. Model signals edit that cache and end in `changed()`,
 * which marks the row tops stale and asks for new geometry and a repaint. Heights then flow from
 * `heightAt` into `tops_`, which painting and hit testing use to find rows by y. Fold state stays
 * in the model: a click writes it there, and the row is laid out anew once the model reports the
 * change.
 */
#include "ui/panes/ops/conversation_view.hpp"

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/ui_trace.hpp"
#include "ui/model/conversation_model.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/terminal/command_text.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <cmath>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {

// Inside a box: its 1-point outline, then the margin.
constexpr int kRowMargin = 1 + 8;
constexpr int kRowGap = 10;     // between rows
constexpr int kPartGap = 4;     // between a row's parts
constexpr int kHeaderGap = 7;   // between the header's parts
constexpr int kBoxMargin = 1 + 7;  // inside the reasoning box and the META block
constexpr int kToggleGap = 5;   // REASONING line to the reasoning
constexpr int kMetaGap = 3;     // between META lines
constexpr int kMetaLabel = 80;
// With the label column this puts a META value 80 + 6 = 86 points from its line's left edge.
// Painting and `shownMetaValue` both subtract this sum, so they cut a value at the same place.
constexpr int kMetaLabelGap = 6;

// Built on first use, because a QFont needs the application object to exist. Measuring and
// painting take the same font from here, so a measured width holds when the text is drawn.
const QFont& chipFont() {
    static const QFont f = FT::tracked(FT::chipFont(), FT::chipTracking);
    return f;
}
const QFont& buttonFont() {
    static const QFont f = FT::tracked(FT::mono(9, FT::Weight::semibold), 0.9);
    return f;
}
const QFont& headerFont() {
    static const QFont f = FT::mono(9, FT::Weight::regular);
    return f;
}
const QFont& reasoningFont() {
    static const QFont f = FT::mono(11, FT::Weight::regular, true);
    return f;
}
const QFont& labelFont() {
    static const QFont f = FT::mono(8.5, FT::Weight::semibold);
    return f;
}
const QFont& valueFont() {
    static const QFont f = FT::mono(9.5, FT::Weight::regular);
    return f;
}

// The height of a one-line label in `font`.
int labelHeight(const QFont& font) {
    // "Xg" reaches above and below the baseline, so the height suits other captions too. The large
    // rectangle is just room enough not to constrain the measure.
    return QFontMetrics(font).boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft | Qt::TextSingleLine, QStringLiteral("Xg")).height();
}

// Both the button's measured width and its painted text come from this caption, so they agree in
// either state.
QString metaCaption(bool open) { return open ? QStringLiteral("META \u25BE") : QStringLiteral("META \u25B8"); }
QString reasoningCaption(bool open) {
    return (open ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8")) + QStringLiteral("  REASONING");
}

// Lays `text` out in lines of `width` (broken at word boundaries, inside a word that is wider than
// the line); its height, at least one line's.
int layText(QTextLayout& layout, const QString& text, const QFont& font, int width) {
    QString shown = text;
    // QTextLayout breaks lines at the line separator, not at '\n'. The swap is one character for
    // one, so format ranges and selection positions counted on the original text stay right.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Keeps the shaped glyphs between draws, so a repaint does not shape the text again.
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width can arrive as 0 when the widget is narrower than its margins; a line gets at
        // least 1.
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Rounded up so that the last line is not clipped: three lines of 14.4 make 43.2, which
    // becomes 44. The floor keeps an empty text one line high.
    return std::max(int(std::ceil(y)), QFontMetrics(font).lineSpacing());
}

void drawText(QPainter& p, const QRect& r, const QFont& font, const QColor& color, const QString& text,
              Qt::TextElideMode elide = Qt::ElideRight, int align = Qt::AlignLeft) {
    // Parts a row lacks have empty rectangles, so callers can pass them without testing first.
    if (r.isEmpty()) return;
    p.setFont(font);
    p.setPen(color);
    const QFontMetrics fm(font);
    // Only a text wider than its place is cut.
    const QString shown = fm.horizontalAdvance(text) <= r.width() ? text : fm.elidedText(text, elide, r.width());
    p.drawText(r, align | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// The spare height is halved in integers: a 14-high chip in a 17-high header goes 1 below the top.
QRect centred(int x, int top, int height, QSize s) { return {x, top + (height - s.height()) / 2, s.width(), s.height()}; }

}  // namespace

// What one row looks like at one width: its shaped texts, its geometry and the strings to paint. A
// `width` of -1 means it has not been laid out yet. The geometry leaves out the row's top, so
// inserting or moving other rows does not invalidate it.
struct ConversationRowsView::Laid {
    int width = -1;
    int height = 0;
    // The row's height at other widths, measured without laying it out there for good: the layout
    // asks the heights at the widths it tries for the column (its hint's, the scroll area's) before
    // the row gets its own. The oldest measure gives way to a new one.
    struct Measure {
        int width = -1;
        int height = 0;
    };
    // Unused entries keep width -1, which matches no real width.
    std::array<Measure, 3> others;
    std::size_t nextOther = 0;
    const Measure* measured(int w) const {
        for (const auto& m : others)
            if (m.width == w) return &m;
        return nullptr;
    }
    // Overwrites the slots in the order 0, 1, 2, 0. It does not look for duplicates; both callers
    // check `measured` first, so a width is not stored twice.
    void keep(int w, int h) {
        others[nextOther] = {w, h};
        nextOther = (nextOther + 1) % others.size();
    }
    ConversationRowGeometry g;
    QTextLayout content;
    QTextLayout reasoning;
    // The pen for the text at large; the format ranges set on the layout override it for an
    // error's cause or the token limit note.
    QColor contentColor;
    QString chip;
    Tone chipTone = Tone::cyan;
    QString time;
    QString summary;
    std::vector<MetaLine> meta;
    bool metaOpen = false;
    bool reasoningOpen = true;
    bool failed = false;  // the turn ended on an error
};

ConversationRowsView::ConversationRowsView(ConversationModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("conversationRows"));
    // Without tracking, moves arrive only while a button is held, and the cursor could not change
    // on hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);  // for Ctrl+C
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // These signals come after the model has changed, so each handler brings `laid_` back to the
    // model's row count and order before anything reads it.
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { rowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { rowsRemoved(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) { rowsChanged(from.row(), to.row()); });
    connect(model, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int first, int last, const QModelIndex&, int destination) {
                rowsMoved(first, last, destination);
            });
    connect(model, &QAbstractItemModel::modelReset, this, &ConversationRowsView::rebuild);
    // A layout change may reorder rows without saying how, so the cache is dropped whole.
    connect(model, &QAbstractItemModel::layoutChanged, this, &ConversationRowsView::rebuild);
    rebuild();
}

// Defined here because destroying the `unique_ptr<Laid>` elements needs the complete type, which
// the header only declares.
ConversationRowsView::~ConversationRowsView() = default;

void ConversationRowsView::rowsInserted(int first, int last) {
    // The selection follows its row: with row 4 selected, inserting rows 2 to 3 makes it 6.
    // Without a selection the row is -1, below any `first`, and stays so.
    if (selection_.row >= first) selection_.row += last - first + 1;
    // Null slots to be laid out on demand. They are moved in as a range because a `unique_ptr`
    // cannot be copied, which rules out inserting n copies of one value.
    std::vector<std::unique_ptr<Laid>> fresh(std::size_t(last - first + 1));
    laid_.insert(laid_.begin() + first, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    changed();
}

void ConversationRowsView::rowsRemoved(int first, int last) {
    // A selection below the removed block moves up by its size, one inside it goes, and one above
    // it is untouched.
    if (selection_.row > last) selection_.row -= last - first + 1;
    else if (selection_.row >= first) clearSelection();
    laid_.erase(laid_.begin() + first, laid_.begin() + last + 1);
    changed();
}

void ConversationRowsView::rowsMoved(int first, int last, int destination) {
    clearSelection();
    // Qt names the destination as the row the block goes before, counted before the move.
    const int count = last - first + 1;
    // The slots travel with their rows, so a move costs no new text shaping.
    std::vector<std::unique_ptr<Laid>> block(std::make_move_iterator(laid_.begin() + first),
                                             std::make_move_iterator(laid_.begin() + last + 1));
    laid_.erase(laid_.begin() + first, laid_.begin() + last + 1);
    // Once the block is erased, later positions have shifted down by its size. Moving rows 1 to 2
    // before row 5 gives 5 - 2 = 3, and the order becomes 0, 3, 4, 1, 2, 5.
    const int at = destination > first ? destination - count : destination;
    laid_.insert(laid_.begin() + at, std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    changed();
}

void ConversationRowsView::rowsChanged(int first, int last) {
    // A newer text of the row may be shorter: its selection goes.
    if (selection_.row >= first && selection_.row <= last) clearSelection();
    // Drops the whole slot, including heights remembered for other widths, since new text or a
    // fold makes those wrong as well.
    for (int i = first; i <= last && i < int(laid_.size()); ++i) laid_[std::size_t(i)].reset();
    changed();
}

void ConversationRowsView::rebuild() {
    clearSelection();
    laid_.clear();
    // Nothing is laid out here; the null slots fill when a height or a paint asks for them.
    laid_.resize(std::size_t(model_ ? model_->size() : 0));
    changed();
}

void ConversationRowsView::changed() {
    // `ensureTops` also compares sizes, but a changed row or a reset to the same count leaves the
    // size equal, so the width has to be invalidated explicitly.
    topsWidth_ = -1;
    setVisible(!laid_.empty());
    updateGeometry();
    update();
}

// Answers from the cheapest source first: the layout itself, then a remembered measure, then new
// shaping. `row` must be a valid index.
int ConversationRowsView::heightAt(int row, int width) const {
    const auto& slot = laid_[std::size_t(row)];
    if (slot && slot->width == width) return slot->height;
    if (slot) {
        if (const auto* m = slot->measured(width)) return m->height;
    }
    // A row with no layout yet is laid out in its slot at whatever width is asked, so the work is
    // kept if that proves to be the drawn width.
    if (!slot || slot->width < 0) return laid(row, width).height;
    // Laid out at another width already (the one it is drawn at): measured here, kept beside it.
    Laid probe;
    // A throwaway layout leaves the slot's own alone. With a row drawn at 600, a query for 400
    // shapes the text once, stores its height and keeps the 600 layout ready for painting.
    layOut(probe, row, width);
    slot->keep(width, probe.height);
    return probe.height;
}

// The returned reference stays valid until the row's slot is reset or removed, but asking for
// another width rewrites its contents in place.
ConversationRowsView::Laid& ConversationRowsView::laid(int row, int width) const {
    auto& slot = laid_[std::size_t(row)];
    if (slot && slot->width == width) return *slot;
    if (!slot) slot = std::make_unique<Laid>();
    // The height at the width it leaves stays known.
    if (slot->width >= 0 && !slot->measured(slot->width)) slot->keep(slot->width, slot->height);
    layOut(*slot, row, width);
    return *slot;
}

// Stacks the row's parts downwards, with `y` as the first free line after the last part. The slot
// may be reused from another width, so what an earlier layout left must be overwritten or cleared.
void ConversationRowsView::layOut(Laid& l, int row, int width) const {
    // Counts throwaway measures too, as they shape the same text.
    ++layoutsMade_;
    const ConversationRow& r = model_->row(row);
    const ConversationTurn& t = r.turn;
    const WireEntryPayload* m = r.matched ? &*r.matched : nullptr;
    l.width = width;
    l.metaOpen = model_->metaExpanded(row);
    l.reasoningOpen = model_->reasoningExpanded(row);
    // Resets the rectangles to null. Painting takes a null reasoning or META rectangle as "not
    // there", so a stale one would be drawn.
    l.g = {};
    ConversationRowGeometry& g = l.g;
    // At width 400 this leaves 400 - 18 = 382; it stops at 0 for narrower widgets.
    const int inner = std::max(0, width - 2 * kRowMargin);

    // Header: role chip, time, then the summary and META at the trailing end.
    const bool user = t.role == "user";
    l.chip = user ? QStringLiteral("OPR") : QStringLiteral("AST");
    l.chipTone = user ? Tone::amber : Tone::cyan;
    l.time = t.createdTs ? headerTime(*t.createdTs) : QString();
    l.summary = summaryLine(t, m).value_or(QString());
    const QFontMetrics chipFm(chipFont()), headFm(headerFont()), buttonFm(buttonFont());
    // The 10 is 5 on either side; painting indents the chip's text by the same 5.
    const QSize chip(chipFm.horizontalAdvance(l.chip) + 10, chipFm.height() + 2);
    const QSize button(buttonFm.horizontalAdvance(metaCaption(l.metaOpen)) + 14, buttonFm.height() + 4);
    const int headerHeight = std::max({chip.height(), button.height(), labelHeight(headerFont())});
    const int top = kRowMargin;
    int x = kRowMargin;
    g.roleChip = centred(x, top, headerHeight, chip);
    x += chip.width() + kHeaderGap;
    if (t.createdTs) {
        g.time = QRect(x, top, headFm.horizontalAdvance(l.time), headerHeight);
        // `QRect::right()` is the last column inside the rectangle, hence the + 1 to reach the
        // first one beyond it. `bottom() + 1` below works the same way.
        x = g.time.right() + 1 + kHeaderGap;
    }
    const int right = kRowMargin + inner;
    g.metaButton = centred(right - button.width(), top, headerHeight, button);
    if (!l.summary.isEmpty()) {
        const int end = g.metaButton.left() - kHeaderGap;
        // The summary ends at the META button and gives way when space is short. With `x` at 120,
        // `end` at 300 and a text 250 wide, it gets 180 and is elided when drawn. The inner max
        // keeps the clamp's upper bound from falling below 0.
        const int w = std::clamp(headFm.horizontalAdvance(l.summary), 0, std::max(0, end - x));
        g.summary = QRect(end - w, top, w, headerHeight);
    }
    int y = top + headerHeight + kPartGap;

    // The text; an aborted turn that brought none says why it ended, and a turn that ended on an
    // error names its cause in red after what it brought.
    QString text;
    // Error is tested first, so it takes precedence over the other endings, and painting also uses
    // the flag for the red frame and summary.
    l.failed = t.status == "error";
    QList<QTextLayout::FormatRange> formats;
    if (l.failed) {
        text = t.content.empty() ? QString() : isolatedText(QString::fromStdString(t.content)) + QLatin1Char('\n');
        QTextLayout::FormatRange cause;
        // Taken after the newline is appended and counted in the final string, including
        // characters `isolatedText` may add. With no content it is 0, and the cause is the whole
        // text.
        cause.start = int(text.size());
        text += isolatedText(causeLine(t));
        cause.length = int(text.size()) - cause.start;
        cause.format.setForeground(FT::red());
        formats.append(cause);
        l.contentColor = QColor(255, 255, 255, int(std::lround(0.9 * 255)));
    } else if (t.content.empty() && t.status == "aborted" && t.reason) {
        text = isolatedText(QString::fromStdString(*t.reason));
        // Fainter than an answer: 0.45 * 255 = 114.75, rounded to an alpha of 115.
        l.contentColor = QColor(255, 255, 255, int(std::lround(0.45 * 255)));
    } else if (t.status == "tool_use") {
        // A proposed command reads as the terminal's proposal bar shows it: left to right in the
        // order the shell would read it, what cannot be drawn so shown as escapes.
        text = QChar(0x2066) + terminal::visibleText(t.content) + QChar(0x2069);
        l.contentColor = QColor(255, 255, 255, int(std::lround(0.9 * 255)));
    } else {
        text = isolatedText(QString::fromStdString(t.content));
        l.contentColor = QColor(255, 255, 255, int(std::lround(0.9 * 255)));
        // An answer cut at the token limit says so after its text: what it holds is not the end.
        if (isCutAtTokenLimit(t)) {
            // The newline separates the note from an answer; with no answer the note starts at
            // position 0 and leaves no blank line above.
            if (!text.isEmpty()) text += QLatin1Char('\n');
            QTextLayout::FormatRange note;
            note.start = int(text.size());
            text += QStringLiteral("CUT AT THE TOKEN LIMIT \u2014 the vendor stopped at MAX TOK");
            note.length = int(text.size()) - note.start;
            note.format.setForeground(FT::amber());
            formats.append(note);
        }
    }
    // Set even when the list is empty, so a reused slot keeps no range from an earlier layout.
    l.content.setFormats(formats);
    const int contentHeight = layText(l.content, text, FT::monoFont(), inner);
    g.content = QRect(kRowMargin, y, inner, contentHeight);
    y = g.content.bottom() + 1;

    if (t.reasoning && !t.reasoning->empty()) {
        const int boxInner = std::max(0, inner - 2 * kBoxMargin);
        const int toggleHeight = labelHeight(buttonFont());
        // With `y` at 100 the box starts at 104 and its toggle line at 112. If that line is 12
        // high, the closed box is 12 + 2 * 8 = 28 high and the next part counts from 132.
        int boxBottom = y + kPartGap + kBoxMargin;
        g.reasoningToggle = QRect(kRowMargin + kBoxMargin, boxBottom, boxInner, toggleHeight);
        boxBottom += toggleHeight;
        if (l.reasoningOpen) {
            const int bodyHeight =
                layText(l.reasoning, isolatedText(QString::fromStdString(*t.reasoning)), reasoningFont(), boxInner);
            g.reasoningBody = QRect(g.reasoningToggle.left(), boxBottom + kToggleGap, boxInner, bodyHeight);
            boxBottom = g.reasoningBody.bottom() + 1;
        } else {
            // A closed box draws no body, so lines laid out while it was open are released.
            l.reasoning.clearLayout();
        }
        g.reasoning = QRect(kRowMargin, y + kPartGap, inner, boxBottom + kBoxMargin - (y + kPartGap));
        y = g.reasoning.bottom() + 1;
    }

    l.meta.clear();
    if (l.metaOpen) {
        l.meta = metaLines(t, m);
        const int lineHeight = std::max(labelHeight(labelFont()), labelHeight(valueFont()));
        int lineTop = y + kPartGap + kBoxMargin;
        for (std::size_t i = 0; i < l.meta.size(); ++i) {
            if (i > 0) lineTop += kMetaGap;
            // One rectangle per META line, in the same order: painting, tooltips and
            // `shownMetaValue` pair the two lists by index.
            g.metaLines.emplace_back(kRowMargin + kBoxMargin, lineTop, std::max(0, inner - 2 * kBoxMargin), lineHeight);
            lineTop += lineHeight;
        }
        // Three lines of 14 take 42 plus two gaps of 3, and with the margins of 8 the block is 64
        // high.
        g.meta = QRect(kRowMargin, y + kPartGap, inner, lineTop + kBoxMargin - (y + kPartGap));
        y = g.meta.bottom() + 1;
    }
    g.frame = QRect(0, 0, width, y + kRowMargin);
    l.height = g.frame.height();
}

// Makes `tops_` valid for `width`. After a single row changes, the others answer from their kept
// heights, so the pass over the rows is mostly additions.
void ConversationRowsView::ensureTops(int width) const {
    if (topsWidth_ == width && tops_.size() == laid_.size() + 1) return;
    tops_.assign(laid_.size() + 1, 0);
    int y = 0;
    for (int i = 0; i < int(laid_.size()); ++i) {
        tops_[std::size_t(i)] = y;
        y += heightAt(i, width) + kRowGap;
    }
    // The last row has no gap after it. Heights 50 and 30 give tops 0 and 60 and a total of 100 -
    // 10 = 90.
    tops_.back() = laid_.empty() ? 0 : y - kRowGap;
    topsWidth_ = width;
}

// This may leave `tops_` filled for a width other than the widget's own, so code that reads
// `tops_` for painting or hit testing must call `ensureTops(width())` first.
int ConversationRowsView::heightForWidth(int width) const {
    if (!model_) return 0;
    ensureTops(width);
    return tops_.back();
}

QSize ConversationRowsView::sizeHint() const {
    const int w = width() > 0 ? width() : fontMetrics().averageCharWidth() * 24;
    return {fontMetrics().averageCharWidth() * 24, heightForWidth(w)};
}

QSize ConversationRowsView::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 4, 0}; }

void ConversationRowsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The new width may wrap the text to another height. The parent layout is asked again only
    // when the two differ, so a resize that already fits causes no further request.
    if (heightForWidth(width()) != height()) updateGeometry();
}

int ConversationRowsView::rowTop(int row) const {
    ensureTops(width());
    return tops_[std::size_t(row)];
}

ConversationRowGeometry ConversationRowsView::rowGeometry(int row) const {
    ConversationRowGeometry g = laid(row, width()).g;
    const QPoint at(0, rowTop(row));
    // Absent parts keep their default rectangle instead of being moved to the row's top.
    for (QRect* r : {&g.frame, &g.roleChip, &g.time, &g.summary, &g.metaButton, &g.content, &g.reasoning,
                     &g.reasoningToggle, &g.reasoningBody, &g.meta})
        if (!r->isNull()) r->translate(at);
    for (auto& r : g.metaLines) r.translate(at);
    return g;
}

// The reference points into the cache, so it must not be held across a change of the row.
const QTextLayout& ConversationRowsView::contentLayout(int row) const { return laid(row, width()).content; }

QString ConversationRowsView::contentText(int row) const {
    QString text = laid(row, width()).content.text();
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

QString ConversationRowsView::shownMetaValue(int row, int line) const {
    const Laid& l = laid(row, width());
    // While META is closed the list is empty, so any line number gives an empty string.
    if (line < 0 || std::size_t(line) >= l.meta.size()) return {};
    const QRect r = l.g.metaLines[std::size_t(line)];
    const QFontMetrics fm(valueFont());
    const QString& value = l.meta[std::size_t(line)].value;
    const int width = std::max(0, r.width() - kMetaLabel - kMetaLabelGap);
    // Must follow the rule `drawText` applies to values, with the same font, width and middle
    // elision, because the tooltip compares this result with the full value.
    return fm.horizontalAdvance(value) <= width ? value : fm.elidedText(value, Qt::ElideMiddle, width);
}

QString ConversationRowsView::timeText(int row) const { return laid(row, width()).time; }

QString ConversationRowsView::summaryText(int row) const { return laid(row, width()).summary; }

int ConversationRowsView::laidOutRows() const {
    // Rows known only by a remembered height at this width do not count.
    return int(std::count_if(laid_.begin(), laid_.end(), [this](const auto& l) { return l && l->width == width(); }));
}

int ConversationRowsView::rowAt(int y) const {
    ensureTops(width());
    if (laid_.empty() || y < 0) return -1;
    // The search leaves out the total at the end; otherwise a y below the last row would yield an
    // index past it.
    const auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, y);
    const int row = int(it - tops_.begin()) - 1;
    // With tops 0 and 60 and a first row 50 high, y = 55 finds row 0 but lies in the gap after it,
    // so the answer is -1.
    if (row < 0 || y >= tops_[std::size_t(row)] + heightAt(row, width())) return -1;
    return row;
}

void ConversationRowsView::paintEvent(QPaintEvent* event) {
    if (!model_ || laid_.empty()) return;
    ensureTops(width());
    QPainter p(this);
    const QRect exposed = event->rect();
    // Finds the last row that starts at or above the exposed top; the loop ends at the first row
    // that starts below the exposed area.
    const auto from = std::upper_bound(tops_.begin(), tops_.end() - 1, exposed.top());
    for (int row = std::max(0, int(from - tops_.begin()) - 1); row < int(laid_.size()); ++row) {
        const int top = tops_[std::size_t(row)];
        if (top > exposed.bottom()) break;
        // Rows so far only measured at this width get their full layout here, when they come into
        // view.
        const Laid& l = laid(row, width());
        const ConversationRowGeometry& g = l.g;
        p.save();
        p.translate(0, top);
        kit::drawFrame(p, g.frame, FT::bgPanel(), l.failed ? FT::red() : FT::lineSoft());
        kit::drawFrame(p, g.roleChip, FT::wash(l.chipTone), FT::border(l.chipTone));
        drawText(p, g.roleChip.adjusted(5, 0, 0, 0), chipFont(), FT::color(l.chipTone), l.chip);
        drawText(p, g.time, headerFont(), FT::txGhost(), l.time);
        drawText(p, g.summary, headerFont(), l.failed ? FT::red() : FT::txFaint(), l.summary);
        drawText(p, g.metaButton, buttonFont(), FT::txFaint(), metaCaption(l.metaOpen), Qt::ElideNone, Qt::AlignHCenter);
        // QTextLayout draws text that has no colour of its own with the painter's pen.
        p.setPen(l.contentColor);
        QList<QTextLayout::FormatRange> selected;
        if (row == selection_.row && selection_.anchor != selection_.cursor) {
            QTextLayout::FormatRange range;
            // A drag may run backwards: anchor 12 and cursor 5 give start 5, length 7. The range
            // is passed at draw time, so changing the selection needs no new layout.
            range.start = std::min(selection_.anchor, selection_.cursor);
            range.length = std::abs(selection_.cursor - selection_.anchor);
            range.format.setBackground(FT::amber14());
            range.format.setForeground(FT::amber());
            selected.append(range);
        }
        l.content.draw(&p, g.content.topLeft(), selected);
        if (!g.reasoning.isNull()) {
            kit::drawFrame(p, g.reasoning, FT::cyan04(), FT::cyanL30());
            drawText(p, g.reasoningToggle, buttonFont(), FT::cyan(), reasoningCaption(l.reasoningOpen));
            if (l.reasoningOpen) {
                p.setPen(FT::cyan(0.85));
                l.reasoning.draw(&p, g.reasoningBody.topLeft());
            }
        }
        if (!g.meta.isNull()) {
            kit::drawFrame(p, g.meta, FT::bgInset(), FT::lineSoft());
            for (std::size_t i = 0; i < l.meta.size() && i < g.metaLines.size(); ++i) {
                const QRect r = g.metaLines[i];
                drawText(p, QRect(r.left(), r.top(), kMetaLabel, r.height()), labelFont(), FT::txFaint(), l.meta[i].label);
                // Both ends of an identifier stay visible.
                drawText(p,
                         QRect(r.left() + kMetaLabel + kMetaLabelGap, r.top(),
                               std::max(0, r.width() - kMetaLabel - kMetaLabelGap), r.height()),
                         valueFont(), FT::txSec(), l.meta[i].value, Qt::ElideMiddle);
            }
        }
        p.restore();
    }
    if (uiTraceEnabled() && model_->size() > 0) {
        const auto& last = model_->row(model_->size() - 1).turn;
        std::string shown = "conversation-row turn=" + last.turnId + " status=" + last.status;
        // Repaints are frequent; a line is traced only when the last row's turn or status differs
        // from the one traced before.
        if (shown != tracedRow_) {
            uiTrace(shown);
            tracedRow_ = std::move(shown);
        }
    }
}

// A drag can leave the row, so points above the text give 0 and points below it give the end.
// Within a line, `xToCursor` picks the position nearest to x.
int ConversationRowsView::textPositionAt(int row, QPoint at) const {
    const Laid& l = laid(row, width());
    const QPointF local = QPointF(at - QPoint(0, rowTop(row)) - l.g.content.topLeft());
    const QTextLayout& layout = l.content;
    if (layout.lineCount() == 0 || local.y() < 0) return 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (local.y() < line.y() + line.height()) return line.xToCursor(local.x());
    }
    return int(layout.text().size());
}

void ConversationRowsView::clearSelection() {
    // `selecting_` is left as it is. If the row changes during a drag, moves fall back to hover
    // handling and the release still ends as a drag, not as a click on a control.
    if (selection_.row < 0) return;
    selection_ = {};
    update();
}

QString ConversationRowsView::selectedText() const {
    if (selection_.row < 0 || selection_.anchor == selection_.cursor || !model_) return {};
    const int from = std::min(selection_.anchor, selection_.cursor);
    // Positions refer to the laid out text with its direction marks, so the part is cut out first
    // and cleaned afterwards; the other order would shift them.
    QString text = laid(selection_.row, width()).content.text().mid(from, std::abs(selection_.cursor - selection_.anchor));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    // The isolates that keep each shown line's direction its own are not part of what was said, and
    // direction controls pasted into a shell can make a command read other than it runs.
    text.removeIf([](QChar c) { return c.unicode() >= 0x2066 && c.unicode() <= 0x2069; });
    return text;
}

void ConversationRowsView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton || !model_) return;
    const QPoint at = event->position().toPoint();
    const int row = rowAt(at.y());
    // A left press drops the old selection wherever it lands, even between rows or on a button.
    clearSelection();
    if (row < 0 || !rowGeometry(row).content.contains(at)) return;
    const int position = textPositionAt(row, at);
    // Anchor and cursor start equal, which counts as nothing selected until the pointer moves.
    selection_ = {row, position, position};
    selecting_ = true;
}

void ConversationRowsView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
        QGuiApplication::clipboard()->setText(selectedText());
        event->accept();
        return;
    }
    // With nothing selected the base class ignores the key, so a parent widget can still handle
    // Ctrl+C.
    QWidget::keyPressEvent(event);
}

void ConversationRowsView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !model_) return;
    if (selecting_) {
        // A press on the text selects; it is no click on the row's controls.
        selecting_ = false;
        // The primary selection exists only on some platforms, hence the check; there, releasing
        // the button is enough to make the text available for pasting.
        if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard->supportsSelection() && !selectedText().isEmpty())
            clipboard->setText(selectedText(), QClipboard::Selection);
        return;
    }
    const QPoint at = event->position().toPoint();
    const int row = rowAt(at.y());
    if (row < 0) return;
    // `g` lives in the row's slot, which `setData` can drop through the model's dataChanged, so it
    // must not be read after those calls.
    const ConversationRowGeometry& g = laid(row, width()).g;
    // `rowAt` has just brought `tops_` to the present width, so it can be read directly.
    const QPoint local = at - QPoint(0, tops_[std::size_t(row)]);
    const QModelIndex index = model_->index(row);
    if (g.metaButton.contains(local)) {
        model_->setData(index, !model_->metaExpanded(row), ConversationModel::MetaExpandedRole);
    } else if (g.reasoningToggle.contains(local)) {
        model_->setData(index, !model_->reasoningExpanded(row), ConversationModel::ReasoningExpandedRole);
    }
}

void ConversationRowsView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    const QPoint at = event->position().toPoint();
    if (selecting_ && (event->buttons() & Qt::LeftButton) && selection_.row >= 0) {
        const int position = textPositionAt(selection_.row, at);
        // Small moves within one character leave the position unchanged and cost no repaint;
        // otherwise only the selected row's frame is redrawn.
        if (position != selection_.cursor) {
            selection_.cursor = position;
            update(rowGeometry(selection_.row).frame);
        }
        return;
    }
    const int row = rowAt(at.y());
    bool onButton = false;
    bool onText = false;
    if (row >= 0) {
        const ConversationRowGeometry& g = laid(row, width()).g;
        const QPoint local = at - QPoint(0, tops_[std::size_t(row)]);
        onButton = g.metaButton.contains(local) || g.reasoningToggle.contains(local);
        onText = g.content.contains(local);
    }
    if (onButton) setCursor(Qt::PointingHandCursor);
    else if (onText) setCursor(Qt::IBeamCursor);
    else unsetCursor();
}

bool ConversationRowsView::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    const int row = rowAt(help->pos().y());
    QString tip;
    if (row >= 0) {
        const Laid& l = laid(row, width());
        const QPoint local = help->pos() - QPoint(0, tops_[std::size_t(row)]);
        // A cut text has its whole self as tooltip.
        if (l.g.summary.contains(local) && QFontMetrics(headerFont()).horizontalAdvance(l.summary) > l.g.summary.width())
            tip = l.summary;
        // Hovering the label works as well, since the rectangle spans the whole META line.
        for (std::size_t i = 0; i < l.meta.size() && i < l.g.metaLines.size(); ++i)
            if (l.g.metaLines[i].contains(local) && shownMetaValue(row, int(i)) != l.meta[i].value) tip = l.meta[i].value;
    }
    if (tip.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), tip, this);
    // The tooltip event is fully handled here, with or without a text to show, so the base class
    // does not see it.
    return true;
}

}  // namespace velkor::ui::ops
