/*
 * Builds the styled Qt widgets that the operations panes share, with colours taken from ForgeTheme
 * and applied through style-sheet text or palette roles. The free functions create or restyle one
 * widget each and keep no state; what they create is owned by the parent passed in. WrappingText
 * keeps its text and the height measured for one width: setText drops that measurement,
 * heightForWidth renews it, and sizeHint and resizeEvent read it to tell the layout how tall the
 * text has to be.
 */
#include "ui/panes/ops/ops_widgets.hpp"

#include "ui/kit/paint.hpp"
#include "ui/kit/rack_button.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {
// The alpha goes out as a fraction with three decimals, so a fully transparent colour ends in
// "0.000" and no exponent can appear in the style sheet.
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}
}  // namespace

// Colours are settled in two steps, first by style and then by the lit state, and written into one
// style sheet that replaces what the button had. The title is upper-cased in place, so a title set
// later needs another call.
void styleRackButton(QPushButton* b, ButtonStyle style, bool tiny, bool isOn) {
    QColor fg = FT::txPri(), bg = FT::bgRaised(), bd = FT::lineCtrl();
    switch (style) {
        case ButtonStyle::standard: break;
        case ButtonStyle::primary: fg = FT::txOnAcc(); bg = FT::amber(); bd = FT::amber(); break;
        case ButtonStyle::cyan: fg = FT::cyan(); bd = FT::cyanL33(); break;
        case ButtonStyle::cyanPrimary: fg = FT::txOnAcc(); bg = FT::cyan(); bd = FT::cyan(); break;
        case ButtonStyle::danger: fg = FT::red(); bd = FT::redL33(); break;
        case ButtonStyle::stop: fg = QColor(Qt::white); bg = FT::red(); bd = FT::red(); break;
        case ButtonStyle::ghost: fg = FT::txSec(); bg = QColor(0, 0, 0, 0); bd = FT::lineSoft(); break;
    }
    // The lit state overrides the style's colours. A danger button turns solid red but keeps its
    // own border; the other styles all take the same amber look.
    if (isOn) {
        if (style == ButtonStyle::danger) { bg = FT::red(); fg = QColor(Qt::white); }
        else { bg = FT::amber20(); bd = FT::amber(); fg = FT::amber(); }
    }
    QFont f = FT::tracked(FT::buttonFont(), FT::buttonTracking);
    if (tiny) f.setPointSizeF(FT::qtPointSize(8.5));
    b->setFont(f);
    b->setText(b->text().toUpper());
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("rackOn", isOn);
    // The placeholders are filled in order: three colours, then vertical and horizontal padding (2
    // and 6 px when tiny, else 5 and 12), then the disabled colours. A chained arg() fills the
    // lowest number still open, so moving a call shifts the values after it.
    b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:2px;"
                                    "padding:%4px %5px;}"
                                    "QPushButton:disabled{color:%6;background:%7;border-color:%8;}")
                         .arg(rgba(fg), rgba(bg), rgba(bd))
                         .arg(tiny ? 2 : 5)
                         .arg(tiny ? 6 : 12)
                         .arg(rgba(FT::txGhost()), rgba(FT::bgInset()), rgba(FT::lineSoft())));
}

// The cast carries over only the number, so ButtonStyle and RackButtonStyle::Style must list their
// styles in the same order.
QPushButton* makeRackButton(const QString& title, ButtonStyle style, bool tiny, bool isOn, QWidget* parent) {
    return new RackButton(title, static_cast<RackButtonStyle::Style>(style), tiny, isOn, parent);
}

QLabel* monoLabel(const QString& text, double size, FT::Weight weight, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(FT::mono(size, weight));
    setLabelColor(l, color);
    return l;
}

// Returns early when both roles already hold the colour, so repeated calls during a refresh cause
// no palette change and no repaint.
void setLabelColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    if (p.color(QPalette::WindowText) == color && p.color(QPalette::Text) == color) return;
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
}

// One argument fills both scroll-bar handles, since each uses %1. Zero-sized add-line and sub-line
// parts remove the arrow buttons.
QString darkScrollBarStyle() {
    return QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;margin:0;}"
                          "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:20px;}"
                          "QScrollBar:horizontal{background:transparent;height:8px;margin:0;}"
                          "QScrollBar::handle:horizontal{background:%1;border-radius:3px;min-width:20px;}"
                          "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
                          "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}"
                          "QScrollArea{background:transparent;}"
                          "QScrollArea > QWidget > QWidget{background:transparent;}")
        .arg(FT::lineCtrl().name());
}

// The unshortened value is kept in the tooltip and in the "fullText" property, because the label
// may draw only part of it.
QWidget* metaLineWidget(const QString& label, const QString& value, int labelWidth, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* l = monoLabel(label, 8.5, FT::Weight::semibold, FT::txFaint(), w);
    l->setFixedWidth(labelWidth);
    auto* v = new kit::ElidedLabel(value, w);
    v->setElideMode(Qt::ElideMiddle);  // both ends of an identifier stay visible
    v->setFont(FT::mono(9.5, FT::Weight::regular));
    setLabelColor(v, FT::txSec());
    v->setToolTip(value);
    v->setObjectName(QStringLiteral("metaValue"));
    v->setProperty("fullText", value);
    // With an ignored horizontal hint a long value cannot widen the pane; the stretch factor then
    // gives it the width left beside the label.
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(l);
    row->addWidget(v, 1);
    return w;
}

// The pane must not have a layout yet, since Qt refuses a second one. Auto-fill is what makes the
// Window colour show.
QVBoxLayout* setUpPane(QWidget* pane, const QColor& background, std::optional<QColor> text) {
    pane->setAutoFillBackground(true);
    QPalette pal = pane->palette();
    pal.setColor(QPalette::Window, background);
    if (text) pal.setColor(QPalette::WindowText, *text);
    pane->setPalette(pal);
    pane->setStyleSheet(darkScrollBarStyle());
    auto* outer = new QVBoxLayout(pane);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    return outer;
}

TrailingRow makeTrailingRow(QWidget* parent, int spacing) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return {widget, layout};
}

}  // namespace velkor::ui::ops

namespace velkor::ui::ops {

// The scroll bars are off because the widget is meant to grow to its text's full height. The font
// and wrap mode are set before setText, as measuring uses both.
WrappingText::WrappingText(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QTextEdit(parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setFont(font);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    document()->setDocumentMargin(0);
    document()->setUndoRedoEnabled(false);
    // The eight-digit colour name keeps the alpha, which the plain name would drop.
    setStyleSheet(QStringLiteral("QTextEdit{background:transparent;border:none;padding:0;color:%1;}").arg(color.name(QColor::HexArgb)));
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(text);
}

// Shows the text literally, so markup in it is not interpreted. An unchanged text returns early,
// unless the document is still empty. The measured width goes back to -1 before updateGeometry, or
// the layout would be given the old text's height.
void WrappingText::setText(const QString& text) {
    if (text == text_ && !document()->isEmpty()) return;
    text_ = text;
    setPlainText(text);
    measuredWidth_ = -1;
    updateGeometry();
}

// Remembers one width at a time. The result is at least one line, so an empty text still takes up
// a row.
int WrappingText::heightForWidth(int width) const {
    if (width != measuredWidth_) {
        // Measured on a copy: the shown document keeps the width the widget has.
        QTextDocument measure;
        measure.setDocumentMargin(0);
        measure.setDefaultFont(font());
        measure.setDefaultTextOption(document()->defaultTextOption());
        measure.setPlainText(text_);
        // A text width of -1 means no wrapping to QTextDocument, so widths below 1 are raised to
        // 1.
        measure.setTextWidth(std::max(width, 1));
        measuredWidth_ = width;
        // Rounded up so the last line is not clipped: 41.2 becomes 42.
        measuredHeight_ = static_cast<int>(std::ceil(measure.size().height()));
    }
    return std::max(measuredHeight_, fontMetrics().lineSpacing());
}

// Prefers 24 average characters in width. The height is for the current width, or for that
// preferred width while the widget has none.
QSize WrappingText::sizeHint() const {
    return {fontMetrics().averageCharWidth() * 24, heightForWidth(width() > 0 ? width() : fontMetrics().averageCharWidth() * 24)};
}

QSize WrappingText::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 4, fontMetrics().lineSpacing()}; }

// The old width's height is taken before the base class handles the event. A new layout pass is
// requested only if the needed height changed or the widget does not have it, which lets the
// sequence of resizes come to rest.
void WrappingText::resizeEvent(QResizeEvent* event) {
    const int before = heightForWidth(event->oldSize().width());
    QTextEdit::resizeEvent(event);
    if (heightForWidth(width()) != before || height() != heightForWidth(width())) updateGeometry();
}

}  // namespace velkor::ui::ops
