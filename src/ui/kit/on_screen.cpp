/*
 * Works out how much of a widget can be seen by walking up its parents, and uses similar walks to
 * scroll it into view, to fit a size to a screen and to watch for changes. ViewWatch filters the
 * events of the widget and its ancestors, gathers them into one queued report and rebuilds its
 * list of ancestors before emitting it.
 */
#include "ui/kit/on_screen.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

namespace velkor::ui::kit {

QMargins frameMargins(const QWidget* window) {
    if (!window) return {};
    const QRect inner = window->geometry();
    const QRect frame = window->frameGeometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

QSize sizeOnScreen(const QSize& wanted, const QWidget* near) {
    const QScreen* screen = near ? near->screen() : QGuiApplication::primaryScreen();
    // With no screen to measure against, the wanted size is returned uncut.
    if (!screen) return wanted;
    QMargins frame;
    // A window that is not framed yet has zero margins, so the search goes on to the window that
    // owns it. If none has a frame, the whole work area is the limit.
    for (const QWidget* w = near ? near->window() : nullptr; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        frame = frameMargins(w);
        if (!frame.isNull()) break;
    }
    return wanted.boundedTo(screen->availableGeometry().size().shrunkBy(frame));
}

QRect visiblePart(const QWidget* widget) {
    if (!widget || !widget->isVisible()) return {};
    QRect part = widget->rect();
    // Up the chain of parents, each cutting what its child shows, in the child's coordinates.
    QPoint offset;  // `widget`'s origin in the coordinates of `w`'s parent
    const QWidget* w = widget;
    for (; !w->isWindow(); w = w->parentWidget()) {
        offset += w->pos();
        const QWidget* parent = w->parentWidget();
        // Moves the parent's rectangle into the widget's own coordinates. A child at (10, -20)
        // sees it start at (-10, 20), which cuts off its top 20 rows.
        part &= parent->rect().translated(-offset);
    }
    // The window on its screen.
    if (const QScreen* screen = w->screen()) {
        const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
        part &= screen->geometry().translated(-origin);
    }
    return part;
}

bool wholeInView(const QWidget* widget) { return widget && visiblePart(widget) == widget->rect(); }

void bringIntoView(QWidget* widget) {
    // Goes from the innermost area outwards, so each outer area scrolls to where the inner ones
    // have already put the widget.
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w); area && area->widget() && area->widget()->isAncestorOf(widget))
            area->ensureWidgetVisible(widget, 0, 0);
    }
}

ViewWatch::ViewWatch(QWidget* widget) : QObject(widget), widget_(widget) { watchChain(); }

void ViewWatch::watchChain() {
    // Filters come off the old chain first, or a former parent would go on triggering reports.
    // Widgets destroyed since then have become null pointers.
    for (auto& w : chain_)
        if (w) w->removeEventFilter(this);
    chain_.clear();
    for (QWidget* w = widget_; w; w = w->parentWidget()) {
        w->installEventFilter(this);
        chain_.emplace_back(w);
    }
}

bool ViewWatch::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::WindowStateChange:
        case QEvent::ScreenChangeInternal:
            if (!queued_) {
                queued_ = true;
                QTimer::singleShot(0, this, [this] {
                    // Cleared before the signal, so a change made by a connected slot queues a
                    // report of its own.
                    queued_ = false;
                    // A widget re-parented meanwhile has a new chain to follow.
                    watchChain();
                    emit changed();
                });
            }
            break;
        default: break;
    }
    // The events are only observed; false lets them reach the widget.
    return false;
}

}  // namespace velkor::ui::kit
