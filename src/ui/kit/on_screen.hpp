// Where a widget is on the screen: whether all of it can be seen, bringing it into view, sizing
// a window to the screen it opens on, and a watch that says when a widget may have moved in or out
// of view.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace velkor::ui::kit {

// The title bar and borders the window manager put around `window` (none before it is framed).
QMargins frameMargins(const QWidget* window);
// `wanted`, or as much of it as the work area of the screen `near` is on holds with a window
// frame around it (the frame of `near`'s window, or of the first framed window it belongs to).
QSize sizeOnScreen(const QSize& wanted, const QWidget* near);

// The part of `widget` (in its own coordinates) that can be seen: its rectangle cut by every
// widget it lies in (a scroll area's viewport among them) and by its screen. Empty while it is
// not shown.
QRect visiblePart(const QWidget* widget);
// Whether all of `widget` can be seen.
bool wholeInView(const QWidget* widget);
// Scrolls every scroll area `widget` lies in so that as much of it as fits is in view.
void bringIntoView(QWidget* widget);

// Reports when `widget` may have come into or gone out of view: it or a widget it lies in was
// moved, resized, shown or hidden, or its window moved to another place or screen. One report per
// turn of the event loop, however many changes led to it.
class ViewWatch : public QObject {
    Q_OBJECT
public:
    explicit ViewWatch(QWidget* widget);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchChain();
    QPointer<QWidget> widget_;
    std::vector<QPointer<QWidget>> chain_;
    bool queued_ = false;
};

}  // namespace velkor::ui::kit
