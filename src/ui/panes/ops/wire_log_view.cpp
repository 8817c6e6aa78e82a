/*
 * Lays out, paints and handles the mouse for the rows of the wire log. wireRowGeometry turns an
 * entry, its open or closed state and a width into rectangles; painting, clicks, tooltips and
 * headerRect all work from them, so a hit lands on what was drawn. Row heights have a shorter path
 * that measures no entry text and must agree with the full geometry. A click on a header sets
 * ExpandedRole in the model, whose dataChanged signal comes back to the view and makes the
 * delegate announce the row's new size. Fonts and line heights are kept in function statics after
 * their first use.
 */
#include "ui/panes/ops/wire_log_view.hpp"

#include "ui/kit/paint.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/wire_log_model.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {

// Box margins (inside the 1-point outline), gaps and the label column of the details.
constexpr int kMargin = 1 + 6;
constexpr int kPartGap = 4;   // header to details
constexpr int kRowGap = 4;    // between rows
constexpr int kItemGap = 7;   // between the header's parts
constexpr int kDetailGap = 2;
// A fixed column, so that the detail values line up: each starts 70 + 6 = 76 points in from its
// line's left edge.
constexpr int kLabelWidth = 70;
constexpr int kLabelGap = 6;

// Built on the first call, not at load time, and handed out by reference from then on. The other
// font functions work the same way.
const QFont& chipFont() {
    static const QFont f = FT::tracked(FT::chipFont(), FT::chipTracking);
    return f;
}
const QFont& methodFont() {
    static const QFont f = FT::mono(10, FT::Weight::semibold);
    return f;
}
const QFont& smallFont() {
    static const QFont f = FT::mono(9.5, FT::Weight::regular);
    return f;
}
const QFont& countFont() {
    static const QFont f = FT::mono(9, FT::Weight::regular);
    return f;
}
const QFont& labelFont() {
    static const QFont f = FT::mono(8.5, FT::Weight::semibold);
    return f;
}

// Measures the upper-case text because drawChip draws it that way; the two must change together.
// An advance of 40 gives a chip 50 wide, and drawChip then allows the text 50 - 9 = 41, so a chip
// at its full width is not cut.
QSize chipSize(const QString& text) {
    const QFontMetrics fm(chipFont());
    return {fm.horizontalAdvance(text.toUpper()) + 10, fm.height() + 2};
}

int textWidth(const QFont& font, const QString& text) { return QFontMetrics(font).horizontalAdvance(text); }

// The height of a one-line label in `font`.
int labelHeight(const QFont& font) {
    // The box is far larger than the sample so that it sets no limit, and "Xg" has both a tall
    // letter and a descender.
    return QFontMetrics(font).boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft | Qt::TextSingleLine, QStringLiteral("Xg")).height();
}

// Both heights depend on the fonts alone, which never change: measured once. (The list asks every
// row's height whenever a row comes or goes.)
int detailLineHeight() {
    static const int height = std::max(labelHeight(labelFont()), labelHeight(smallFont()));
    return height;
}

// The header's height: its chips are a line of the chip font and a frame tall, whatever they say.
int rowHeaderHeight() {
    static const int height = [] {
        const int chip = QFontMetrics(chipFont()).height() + 2;
        return std::max({chip + 2, chip, labelHeight(methodFont()), labelHeight(smallFont()), labelHeight(countFont())});
    }();
    return height;
}

// The open details' frame around `count` lines.
int detailsHeight(std::size_t count) {
    // Signed, so that no lines give -1 gaps, which max turns into 0; an unsigned count would wrap.
    // Three lines of height 12 make 36 + 2 * 2 + 2 * 7 = 54, and none leave the two margins, 14.
    const int lines = int(count);
    return lines * detailLineHeight() + std::max(0, lines - 1) * kDetailGap + 2 * kMargin;
}

// The strings of one header as they are shown. Geometry, painting and tooltips all take them from
// textsOf, so the text measured is the text drawn.
struct Texts {
    FamilyChip family;
    QString method;
    std::optional<QString> vendor;
    std::optional<QString> tokens;
    QString latency;
    QString status;
};

Texts textsOf(const WireEntryPayload& e) {
    Texts t{methodFamily(e.method), QString::fromStdString(e.method), std::nullopt, wireTokenText(e),
            QString::number(e.ms) + QStringLiteral("ms"), QString::fromStdString(e.status)};
    if (e.vendorId) t.vendor = QString::fromStdString(*e.vendorId);
    return t;
}

// The text starts 5 points inside the chip, half of the 10 that chipSize adds to the width.
void drawChip(QPainter& p, const QRect& r, const QString& text, Tone tone) {
    kit::drawFrame(p, r, FT::wash(tone), FT::border(tone));
    p.setFont(chipFont());
    p.setPen(FT::color(tone));
    const QString upper = text.toUpper();
    const QRect textRect(r.left() + 5, r.top(), r.width() - 5, r.height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(chipFont()).elidedText(upper, Qt::ElideRight, std::max(0, r.width() - 9)));
}

void drawLine(QPainter& p, const QRect& r, const QFont& font, const QColor& color, const QString& text,
              Qt::TextElideMode elide = Qt::ElideRight) {
    // A method or vendor squeezed to zero width ends here and draws nothing, not even an ellipsis.
    if (r.isEmpty()) return;
    p.setFont(font);
    p.setPen(color);
    const QFontMetrics fm(font);
    // Only a text wider than its place is cut.
    const QString shown = fm.horizontalAdvance(text) <= r.width() ? text : fm.elidedText(text, elide, r.width());
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

// None for an invalid index or a row whose data is no wire entry; callers then leave the row alone
// or fall back to the base class.
std::optional<WireEntryPayload> entryAt(const QModelIndex& index) {
    const QVariant v = index.data(WireLogModel::EntryRole);
    if (!v.canConvert<WireEntryPayload>()) return std::nullopt;
    return v.value<WireEntryPayload>();
}

}  // namespace

// Places the row's parts in three steps: measure the texts, shrink method and vendor if the line
// is too long, then lay out from both ends. The result is in row coordinates, so callers must
// shift by the row's top-left corner. Absent parts keep their default empty rectangle, which
// contains no point.
WireRowGeometry wireRowGeometry(const WireEntryPayload& entry, bool expanded, int width) {
    const Texts t = textsOf(entry);
    WireRowGeometry g;
    const QSize family = chipSize(t.family.text);
    const QSize status = chipSize(t.status);
    const int headerHeight = rowHeaderHeight();
    const int inner = std::max(0, width - 2 * kMargin);
    g.header = QRect(kMargin, kMargin, inner, headerHeight);

    // The fixed parts keep their width; method and vendor give up what is missing, in equal shares.
    int methodWidth = textWidth(methodFont(), t.method);
    int vendorWidth = t.vendor ? textWidth(smallFont(), *t.vendor) : 0;
    const int tokensWidth = t.tokens ? textWidth(countFont(), *t.tokens) : 0;
    const int latencyWidth = textWidth(countFont(), t.latency);
    // The five are family, method, stretch, latency and status. The stretch has no width of its
    // own but brings a gap on either side, so at least 2 * 7 = 14 points stay between the leading
    // and trailing groups while the shrinking below can cover the shortfall.
    const int parts = 5 + (t.vendor ? 1 : 0) + (t.tokens ? 1 : 0);  // with the stretch between the two ends
    const int fixed = family.width() + tokensWidth + latencyWidth + status.width() + (parts - 1) * kItemGap;
    // How many points the line is too long; zero or less means everything fits and the stretch
    // takes the rest.
    int overdraft = fixed + methodWidth + vendorWidth - inner;
    if (overdraft > 0) {
        if (!t.vendor) {
            methodWidth = std::max(0, methodWidth - overdraft);
        } else {
            // An odd point goes to the method. With method 100, vendor 20 and an overdraft of 61,
            // the shares are 31 and 30; the vendor can give only 20, so the method gives 41 and
            // ends at 59, the vendor at 0. The min calls keep both widths from going negative when
            // neither has enough.
            const int half = overdraft / 2;
            int takeMethod = std::min(methodWidth, overdraft - half);
            int takeVendor = std::min(vendorWidth, half);
            // One that runs out leaves the rest to the other.
            if (takeMethod < overdraft - half) takeVendor = std::min(vendorWidth, overdraft - takeMethod);
            if (takeVendor < half) takeMethod = std::min(methodWidth, overdraft - takeVendor);
            methodWidth -= takeMethod;
            vendorWidth -= takeVendor;
        }
    }
    const int top = g.header.top();
    // The header is at least 2 points taller than a chip, so a chip keeps a point of room above
    // and below.
    auto centred = [&](int x, QSize s) { return QRect(x, top + (headerHeight - s.height()) / 2, s.width(), s.height()); };
    int x = g.header.left();
    g.familyChip = centred(x, family);
    x += family.width() + kItemGap;
    g.method = QRect(x, top, methodWidth, headerHeight);
    x += methodWidth + kItemGap;
    if (t.vendor) {
        g.vendor = QRect(x, top, vendorWidth, headerHeight);
        x += vendorWidth + kItemGap;
    }
    // From the trailing end: status, latency, tokens.
    int right = g.header.right() + 1;
    // Here `right` is the edge just past the last point, since QRect::right() is one less than
    // left plus width. Each part is placed by first moving this edge left by its width.
    right -= status.width();
    g.statusChip = centred(right, status);
    right -= kItemGap + latencyWidth;
    g.latency = QRect(right, top, latencyWidth, headerHeight);
    if (t.tokens) {
        right -= kItemGap + tokensWidth;
        g.tokens = QRect(right, top, tokensWidth, headerHeight);
    }

    // As with `right`, one past the header's last line, because QRect::bottom() is top plus height
    // minus one.
    int bottom = g.header.bottom() + 1;
    if (expanded) {
        const auto lines = wireDetailLines(entry);
        const int lineHeight = detailLineHeight();
        g.details = QRect(kMargin, bottom + kPartGap, inner, detailsHeight(lines.size()));
        int y = g.details.top() + kMargin;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Inset by the margin on both sides of the details box; the floor at zero keeps a very
            // narrow row from getting negative widths.
            g.detailLines.emplace_back(g.details.left() + kMargin, y, std::max(0, inner - 2 * kMargin), lineHeight);
            y += lineHeight + kDetailGap;
        }
        bottom = g.details.bottom() + 1;
    }
    // This sum must equal wireRowHeight: the list reserves the height from sizeHint, while paint
    // draws the frame from here. With a header 16 high, a closed row is 7 + 16 + 7 = 30, and 34
    // with the gap.
    g.frame = QRect(0, 0, width, bottom + kMargin);
    g.height = g.frame.height() + kRowGap;
    return g;
}

// Top margin, header, bottom margin and the gap below, the same sum wireRowGeometry reaches for a
// closed row.
int closedWireRowHeight() { return kMargin + rowHeaderHeight() + kMargin + kRowGap; }

// Opening a row adds the gap under the header and the details box. Only the number of detail lines
// counts, as they share one height and are cut, not wrapped.
int wireRowHeight(const WireEntryPayload& entry, bool expanded) {
    if (!expanded) return closedWireRowHeight();
    return closedWireRowHeight() + kPartGap + detailsHeight(wireDetailLines(entry).size());
}

// Recomputes the geometry on each call and keeps nothing between rows. A row without an entry
// stays blank.
void WireLogDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto entry = entryAt(index);
    if (!entry) return;
    const bool expanded = index.data(WireLogModel::ExpandedRole).toBool();
    const WireRowGeometry g = wireRowGeometry(*entry, expanded, option.rect.width());
    const Texts t = textsOf(*entry);
    p->save();
    // From here on the painter works in row coordinates, like the geometry; restore() undoes the
    // shift and the clip before the next row is painted.
    p->translate(option.rect.topLeft());
    p->setClipRect(QRect(0, 0, option.rect.width(), g.height));
    kit::drawFrame(*p, g.frame, FT::bgChrome(), FT::lineSoft());
    drawChip(*p, g.familyChip, t.family.text, t.family.tone);
    drawLine(*p, g.method, methodFont(), FT::txSec(), t.method);
    if (t.vendor) drawLine(*p, g.vendor, smallFont(), FT::txFaint(), *t.vendor);
    if (t.tokens) drawLine(*p, g.tokens, countFont(), FT::txFaint(), *t.tokens);
    drawLine(*p, g.latency, countFont(), FT::txFaint(), t.latency);
    drawChip(*p, g.statusChip, t.status, statusTone(entry->status));
    if (expanded) {
        kit::drawFrame(*p, g.details, FT::bgInset(), FT::lineSoft());
        const auto lines = wireDetailLines(*entry);
        // Both lists come from wireDetailLines for the same entry, so they pair up by position.
        for (std::size_t i = 0; i < lines.size() && i < g.detailLines.size(); ++i) {
            const QRect r = g.detailLines[i];
            drawLine(*p, QRect(r.left(), r.top(), kLabelWidth, r.height()), labelFont(), FT::txFaint(), lines[i].label);
            // Both ends of an identifier stay visible.
            drawLine(*p, QRect(r.left() + kLabelWidth + kLabelGap, r.top(), std::max(0, r.width() - kLabelWidth - kLabelGap),
                               r.height()),
                     smallFont(), FT::txSec(), lines[i].value, Qt::ElideMiddle);
        }
    }
    p->restore();
}

QSize WireLogDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Asked of every row whenever rows come or go: a closed row's height needs no look at its entry.
    const int width = option.rect.width() > 0 ? option.rect.width() : 300;
    // The width 300 only stands in when the view passes no rectangle; the height does not depend
    // on it.
    const bool expanded = index.data(WireLogModel::ExpandedRole).toBool();
    if (!expanded) return index.isValid() ? QSize(width, closedWireRowHeight()) : QSize();
    // An open row does need its entry, because its height follows from the number of detail lines.
    const auto entry = entryAt(index);
    if (!entry) return {};
    return {width, wireRowHeight(*entry, true)};
}

// Toggles a row when the left button is released over its header; clicks on the open details or in
// the gap below return false and change nothing.
bool WireLogDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    // The type check above makes this cast valid: a button release is delivered as a QMouseEvent.
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const auto entry = entryAt(index);
    if (!entry) return false;
    const bool expanded = index.data(WireLogModel::ExpandedRole).toBool();
    const WireRowGeometry g = wireRowGeometry(*entry, expanded, option.rect.width());
    if (!g.header.contains(mouse->position().toPoint() - option.rect.topLeft())) return false;
    // Only the model is changed here. Its dataChanged signal leads to the new row height through
    // the connection made in WireLogView's constructor.
    model->setData(index, !expanded, WireLogModel::ExpandedRole);
    return true;
}

bool WireLogDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
    const auto entry = entryAt(index);
    if (!entry || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const WireRowGeometry g =
        wireRowGeometry(*entry, index.data(WireLogModel::ExpandedRole).toBool(), option.rect.width());
    const QPoint at = event->pos() - option.rect.topLeft();
    const Texts t = textsOf(*entry);
    // A cut text has its whole self as tooltip.
    QString tip;
    // The same width test as in drawLine, so a tooltip appears just where the text was shortened.
    if (g.method.contains(at) && textWidth(methodFont(), t.method) > g.method.width()) tip = t.method;
    if (t.vendor && g.vendor.contains(at) && textWidth(smallFont(), *t.vendor) > g.vendor.width()) tip = *t.vendor;
    const auto lines = wireDetailLines(*entry);
    // Detail values get their tooltip whether cut or not, and over the label as well. A closed row
    // has no detail rectangles, so the loop does nothing.
    for (std::size_t i = 0; i < lines.size() && i < g.detailLines.size(); ++i)
        if (g.detailLines[i].contains(at)) tip = lines[i].value;
    // Takes down a tooltip left from another part of the row. Returning true keeps the base class
    // from showing one of its own.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

WireLogView::WireLogView(QAbstractItemModel* model, QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("wireLog"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Open rows are taller than closed ones, so the list must ask each row for its size.
    setUniformItemSizes(false);
    // Lays the rows out again when the view is resized, as their width follows the view's.
    setResizeMode(QListView::Adjust);
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("QListView{background:transparent;border:none;}"));
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::PointingHandCursor);
    // The view does not take ownership through setItemDelegate, so the delegate gets the view as
    // its parent.
    auto* delegate = new WireLogDelegate(this);
    setItemDelegate(delegate);
    setModel(model);
    // A row that opens or closes changes its height.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [delegate](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                // In Qt an empty role list means that everything may have changed, so it counts as
                // a change of height too.
                if (!roles.isEmpty() && !roles.contains(WireLogModel::ExpandedRole)) return;
                for (int row = from.row(); row <= to.row(); ++row) emit delegate->sizeHintChanged(from.siblingAtRow(row));
            });
    // Bronze at three quarters: at 40 % the line did not read (2.3:1) on the console.
    QColor emptyColor = FT::bronze();
    emptyColor.setAlphaF(0.75);
    // A child of the viewport, so it lies over the empty list and takes no room in a layout.
    empty_ = monoLabel(QStringLiteral("NO WIRE ACTIVITY YET"), 10, FT::Weight::regular, emptyColor, viewport());
    empty_->setContentsMargins(0, 8, 0, 8);
    empty_->adjustSize();
    empty_->move(0, 0);
    connect(model, &QAbstractItemModel::rowsInserted, this, &WireLogView::syncEmpty);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &WireLogView::syncEmpty);
    connect(model, &QAbstractItemModel::modelReset, this, &WireLogView::syncEmpty);
    // Sets the first state, since rows already in the model send no signal. It needs both setModel
    // and empty_ to have come before.
    syncEmpty();
}

void WireLogView::syncEmpty() { empty_->setVisible(model()->rowCount() == 0); }

// Uses the width of the row's visual rectangle, as painting does with option.rect, then shifts the
// header into viewport coordinates. Empty when the row has no entry or no visual rectangle.
QRect WireLogView::headerRect(int row) const {
    const QModelIndex index = model()->index(row, 0);
    const QRect r = visualRect(index);
    const auto entry = entryAt(index);
    if (!entry || r.isEmpty()) return {};
    return wireRowGeometry(*entry, index.data(WireLogModel::ExpandedRole).toBool(), r.width()).header.translated(r.topLeft());
}

}  // namespace velkor::ui::ops
