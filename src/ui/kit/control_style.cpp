/*
 * Gives the toolkit's standard controls the theme's colours by two routes: a style sheet set on a
 * root widget, and a palette for what the sheet does not reach. The sheet is a template whose @
 * markers are replaced with theme colours, and applyControlStyle() registers the arrow images
 * before setting it. Placeholder text needs separate care, because styling a line edit can
 * overwrite its palette; a small helper object attached to the field watches for that and puts the
 * colour back.
 */
#include "ui/kit/control_style.hpp"

#include <QEvent>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include "ui/kit/theme.hpp"

// The arrow images live in the kit's static library: its resources are registered by hand.
static void initControlResources() { Q_INIT_RESOURCE(controls); }

namespace velkor::ui::kit {

namespace FT = ForgeTheme;

namespace {

// Writes "#AARRGGBB", so translucent theme colours keep their alpha in the style sheet.
QString hex(const QColor& c) { return c.name(QColor::HexArgb); }

}  // namespace

// Builds the sheet anew at each call. It refers to the arrow images but does not register them;
// applyControlStyle() does that, so a caller using this text directly depends on the registration
// having happened.
QString controlStyleSheet() {
    // Arrows are the kit's own images (:/velkor/kit), in txSec.
    QString sheet = QStringLiteral(R"(
QComboBox, QAbstractSpinBox {
    color: @txPri; background: @raised; border: 1px solid @ctrl; border-radius: 2px;
    padding: 2px 6px; selection-background-color: @sel; selection-color: @amber;
}
QComboBox:hover, QAbstractSpinBox:hover { border-color: @hover; }
QComboBox:focus, QAbstractSpinBox:focus { border-color: @amberL; }
QComboBox:disabled, QAbstractSpinBox:disabled { color: @off; border-color: @soft; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 16px; border: none; }
QComboBox::down-arrow { image: url(:/velkor/kit/arrow-down.png); width: 9px; height: 5px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button {
    subcontrol-origin: border; width: 16px; background: @raised; border: none; border-left: 1px solid @soft;
}
QAbstractSpinBox::up-button { subcontrol-position: top right; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: @raisedH; }
QAbstractSpinBox::up-arrow { image: url(:/velkor/kit/arrow-up.png); width: 9px; height: 5px; }
QAbstractSpinBox::down-arrow { image: url(:/velkor/kit/arrow-down.png); width: 9px; height: 5px; }
QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::down-arrow:disabled,
QComboBox::down-arrow:disabled { image: none; }
QComboBox QAbstractItemView, QCalendarWidget QAbstractItemView {
    color: @txPri; background: @panel; border: 1px solid @line; outline: 0;
    selection-background-color: @sel; selection-color: @amber;
}
QCalendarWidget QWidget { color: @txPri; background: @panel; alternate-background-color: @raised; }
QCalendarWidget QToolButton { color: @txPri; background: @raised; border: none; padding: 2px 6px; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }
QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; border: none; }
QScrollBar::handle:vertical { background: @ctrl; border-radius: 3px; min-height: 20px; }
QScrollBar::handle:horizontal { background: @ctrl; border-radius: 3px; min-width: 20px; }
QScrollBar::handle:hover { background: @hover; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QAbstractScrollArea::corner { background: transparent; }
QMenu { color: @txPri; background: @panel; border: 1px solid @line; padding: 4px 0; }
QMenu::item { padding: 4px 18px 4px 22px; background: transparent; }
QMenu::item:selected { background: @sel; color: @amber; }
QMenu::item:disabled { color: @off; }
QMenu::separator { height: 1px; background: @soft; margin: 4px 8px; }
QMenu::indicator { width: 8px; height: 8px; left: 8px; border: 1px solid @ctrl; border-radius: 1px; }
QMenu::indicator:checked { background: @amber; border-color: @amber; }
)");
    // A marker used in the sheet needs a row here, or it stays in the text as it is and its rule
    // has no valid colour.
    const std::pair<const char*, QColor> colours[] = {
        {"@txPri", FT::txPri()},     {"@txSec", FT::txSec()},
        {"@raisedH", FT::bgRaisedH()}, {"@raised", FT::bgRaised()}, {"@panel", FT::bgPanel()},
        {"@ctrl", FT::lineCtrl()},   {"@hover", FT::lineHover()}, {"@soft", FT::lineSoft()},
        {"@line", FT::line()},       {"@amberL", FT::amberL50()}, {"@amber", FT::amber()},
        {"@sel", FT::amber14()},     {"@off", FT::idle()},
    };
    // Longer names first where one is the start of another (@raisedH before @raised, @amberL
    // before @amber): the table is in that order.
    for (const auto& [name, colour] : colours) sheet.replace(QLatin1String(name), hex(colour));
    return sheet;
}

// Sets each listed role for all three colour groups; roles not listed keep what a default QPalette
// gives them.
QPalette windowPalette() {
    QPalette p;
    const auto set = [&p](QPalette::ColorRole role, const QColor& active, const QColor& disabled) {
        p.setColor(QPalette::Active, role, active);
        // Inactive gets the active colour, so a window looks the same when it loses focus.
        p.setColor(QPalette::Inactive, role, active);
        p.setColor(QPalette::Disabled, role, disabled);
    };
    set(QPalette::Window, FT::bgPanel(), FT::bgPanel());
    set(QPalette::WindowText, FT::txPri(), FT::idle());
    set(QPalette::Base, FT::bgInset(), FT::bgPanel());
    set(QPalette::AlternateBase, FT::bgRaised(), FT::bgRaised());
    set(QPalette::Text, FT::txPri(), FT::idle());
    set(QPalette::PlaceholderText, FT::txDim(), FT::idle());
    set(QPalette::Button, FT::bgRaised(), FT::bgPanel());
    set(QPalette::ButtonText, FT::txSec(), FT::idle());
    set(QPalette::BrightText, FT::txBright(), FT::idle());
    set(QPalette::Highlight, FT::amberSel().toRgb(), FT::bgRaised());
    set(QPalette::HighlightedText, FT::txBright(), FT::idle());
    set(QPalette::ToolTipBase, FT::bgRaised(), FT::bgRaised());
    set(QPalette::ToolTipText, FT::txPri(), FT::idle());
    set(QPalette::Link, FT::cyan(), FT::idle());
    set(QPalette::LinkVisited, FT::cyanHover(), FT::idle());
    set(QPalette::Light, FT::lineHover(), FT::lineCtrl());
    set(QPalette::Midlight, FT::lineCtrl(), FT::line());
    set(QPalette::Mid, FT::line(), FT::lineSoft());
    set(QPalette::Dark, FT::bgInset(), FT::bgInset());
    set(QPalette::Shadow, FT::bgInset(), FT::bgInset());
    return p;
}

namespace {

// Puts the placeholder colour back whenever the field is polished or restyled.
class PlaceholderColor : public QObject {
public:
    // The field becomes the parent, so the helper is deleted along with it and edit_ stays valid
    // for as long as the helper exists. The colour is also applied at once, for a field that gets
    // no further style event.
    PlaceholderColor(QLineEdit* edit, const QColor& color) : QObject(edit), edit_(edit), color_(color) {
        edit->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // After the style (sheet) has set the field's palette; a restyle is answered once the
        // style has finished with it, never from inside its own change.
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
            // One styling pass can send several of these events; the flag folds them into a single
            // queued call.
            if (!queued_) {
                queued_ = true;
                // With this as the context object, Qt drops the queued call if the field and its
                // helper are deleted first.
                QMetaObject::invokeMethod(this, [this] {
                    // Cleared before apply(), so that a style event caused by setting the palette
                    // can queue another check.
                    queued_ = false;
                    apply();
                }, Qt::QueuedConnection);
            }
        }
        // The helper just watches; the field still has to handle the event itself.
        return false;
    }

private:
    void apply() {
        // Stops the cycle: once the colour is in place, a further check changes nothing and so
        // causes no new event.
        if (edit_->palette().color(QPalette::PlaceholderText) == color_) return;
        QPalette pal = edit_->palette();
        // Without a colour group named, this sets the active, inactive and disabled placeholder
        // alike.
        pal.setColor(QPalette::PlaceholderText, color_);
        edit_->setPalette(pal);
    }
    QLineEdit* edit_;
    QColor color_;
    bool queued_ = false;
};

}  // namespace

void setPlaceholderColor(QLineEdit* edit) { setPlaceholderColor(edit, FT::txDim()); }

// The field owns the new object, so no pointer is kept. A second call on the same field adds
// another helper beside the first instead of replacing it, and both would answer each restyle. The
// field must not be null.
void setPlaceholderColor(QLineEdit* edit, const QColor& color) { new PlaceholderColor(edit, color); }

void applyControlStyle(QWidget* root) {
    // A static local runs its initialiser once, at the first call, so the images are registered
    // before the first sheet that names them is set. The comma expression is there to give the
    // call a value to store.
    static const bool registered = (initControlResources(), true);
    (void)registered;
    // The root's own rules go last because, between rules of equal weight, the later one wins.
    // Call this once per root: a second call would read the combined sheet back as the root's own
    // and put the kit's rules in twice.
    const QString own = root->styleSheet();
    root->setStyleSheet(own.isEmpty() ? controlStyleSheet() : controlStyleSheet() + QLatin1Char('\n') + own);
}

}  // namespace velkor::ui::kit
