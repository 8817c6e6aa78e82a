/*
 * Draws a terminal controller's picture with OpenGL inside a widget and turns keys, mouse and
 * wheel into controller calls. An embedded OpenGL window receives the paint and input events and
 * passes them to the view, which holds the renderer, the glyph atlas and the click and scroll
 * state. A resize becomes a grid size for the controller, and the controller's signals ask for a
 * repaint. Painting stores the viewport the renderer returns, and mouse points are turned into
 * cells with it, so clicks match the last drawn frame. The renderer is created and destroyed with
 * the window's context current.
 */
#include "ui/terminal/terminal_view.hpp"

#include "ui/terminal/debug_log.hpp"
#include "ui/terminal/key_encoding.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWindow>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace velkor::ui::terminal {

// Gives one rectangle per visible selected row, in the units of the viewport's cell size and
// relative to its top left corner. End columns are exclusive. With 80 columns, startRow 6 and a
// selection from row 5 column 10 to row 7 column 4, row 5 is cut off, row 6 spans columns 0 to 80
// at y 0, and row 7 spans columns 0 to 4 one cell lower.
std::vector<QRectF> selectionRects(const std::optional<TerminalSelectionRange>& selection,
                                   const TerminalViewportInfo& vp) {
    std::vector<QRectF> out;
    if (!selection || vp.cellWidth <= 0 || vp.cellHeight <= 0) return out;
    // Normalized first, because the row tests below rely on start coming before end, which a drag
    // upwards would otherwise break.
    const auto n = selection->normalized();
    if (n.end.row < vp.startRow || n.start.row >= vp.startRow + vp.visibleRows) return out;
    const std::int64_t from = std::max(vp.startRow, n.start.row);
    const std::int64_t to = std::min(vp.startRow + vp.visibleRows - 1, n.end.row);
    for (std::int64_t r = from; r <= to; ++r) {
        std::int64_t a = 0, b = 0;
        if (r == n.start.row) {
            a = n.start.col;
            b = n.start.row == n.end.row ? n.end.col : vp.cols;
        } else if (r == n.end.row) {
            a = 0;
            b = n.end.col;
        } else {
            a = 0;
            b = vp.cols;
        }
        // An empty span, such as a selection that ends at column 0 of its last row, gives no
        // rectangle.
        if (b <= a) continue;
        out.emplace_back(vp.cellWidth * static_cast<double>(a), vp.cellHeight * static_cast<double>(r - vp.startRow),
                         vp.cellWidth * static_cast<double>(b - a), vp.cellHeight);
    }
    return out;
}

// Places the thumb for an offset counted up from the newest rows: offset 0 puts it at the bottom,
// the largest offset at the top. With 100 rows, 25 visible and H 400, the thumb is 100 high and
// the range 75, so offset 0 gives top 300 and offset 75 gives top 0. Nothing is returned when all
// rows fit.
std::optional<QRectF> scrollbarThumb(const TerminalViewportInfo& vp, std::int64_t scrollOffset, double W, double H,
                                     double barWidth, double inset) {
    if (vp.visibleRows >= vp.totalRows) return std::nullopt;
    // The floor of 24 keeps the thumb visible when the scrollback is very long; the travel below
    // is computed from the floored height, so both ends are still reached.
    const double thumb = std::max(static_cast<double>(vp.visibleRows) / std::max<double>(static_cast<double>(vp.totalRows), 1.0) * H, 24.0);
    const double range = std::max<double>(static_cast<double>(vp.totalRows - vp.visibleRows), 1.0);
    const double top = (H - thumb) * (1.0 - static_cast<double>(scrollOffset) / range);
    return QRectF(W - barWidth - inset, top, barWidth, thumb);
}

// Turns a point in the view into an absolute row and a column. With cells 20 high and startRow
// 100, y 45 gives row 102. Points above or left of the view clamp to its first row or column,
// points beyond the content to the last row or last grid column.
CellPos cellAtPoint(const TerminalViewportInfo& vp, std::int64_t gridCols, QPointF p) {
    // At least 1, so that a viewport without cell sizes, as before the first rendered frame, does
    // not divide by zero.
    const double ch = std::max(vp.cellHeight, 1.0);
    const double cw = std::max(vp.cellWidth, 1.0);
    std::int64_t row = vp.startRow + std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(p.y() / ch)), 0);
    row = std::min(row, std::max<std::int64_t>(vp.totalRows - 1, 0));
    std::int64_t col = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(p.x() / cw)), 0);
    col = std::min(col, std::max<std::int64_t>(gridCols - 1, 0));
    return {row, col};
}

// Tries a real context once and keeps the answer for the life of the process, so later calls cost
// nothing. An empty result means that OpenGL can be used.
std::optional<QString> openGLUnavailableReason() {
    static const std::optional<QString> reason = []() -> std::optional<QString> {
        const QString display = QGuiApplication::platformName();
        QOpenGLContext context;
        if (!context.create())
            return QStringLiteral("no OpenGL context can be created on the \u201C%1\u201D display").arg(display);
        // A context can be created and still fail to become current, so it is also tried on an
        // offscreen surface, which needs no visible window.
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface))
            return QStringLiteral("an OpenGL context on the \u201C%1\u201D display cannot be used for drawing").arg(display);
        context.doneCurrent();
        return std::nullopt;
    }();
    return reason;
}

TerminalUnavailableNotice::TerminalUnavailableNotice(const QString& reason, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("TerminalUnavailableNotice"));
    setText(QStringLiteral("The terminal cannot draw here: ") + reason +
            QStringLiteral(". It needs OpenGL; the rest of the application works without it."));
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setMargin(24);
    setTextFormat(Qt::PlainText);
    setStyleSheet(QStringLiteral("color: #c9ccd3; background: #1a1b1e;"));
}

void TerminalUnavailableNotice::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    // The reason is logged at the first show; hiding and showing the notice again does not repeat
    // it.
    if (logged_) return;
    logged_ = true;
    qWarning().noquote() << text();
}

// The OpenGL window inside a TerminalView: it hands its drawing and its input to the view.
class TerminalSurface : public QOpenGLWindow {
public:
    // Drawn into a framebuffer object and blitted, so that the last picture can be read back at
    // any time (grabFramebuffer), not only while it is being drawn.
    explicit TerminalSurface(TerminalView* view) : QOpenGLWindow(QOpenGLWindow::PartialUpdateBlit), view_(view) {}
    // Runs before the QOpenGLWindow base is destroyed, while the context that the renderer's GL
    // objects live in still exists.
    ~TerminalSurface() override { view_->destroyRenderer(); }

protected:
    void initializeGL() override { view_->initializeGL(); }
    void paintGL() override {
        QPainter p(this);
        view_->paintGL(p, size());
    }
    void keyPressEvent(QKeyEvent* event) override { view_->keyPress(event); }
    void mousePressEvent(QMouseEvent* event) override { view_->mousePress(event); }
    // Qt delivers the second press of a quick pair as a double-click event instead of a press, so
    // it must go to mousePress too or the click count would miss it.
    void mouseDoubleClickEvent(QMouseEvent* event) override { view_->mousePress(event); }
    void mouseMoveEvent(QMouseEvent* event) override { view_->mouseMove(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { view_->mouseRelease(event); }
    void wheelEvent(QWheelEvent* event) override { view_->wheel(event); }

private:
    TerminalView* view_;
};

// QWidget::grab does not capture the content of an embedded native window, so each terminal's own
// framebuffer is painted over its place in the shot.
QPixmap grabWithTerminals(QWidget* widget) {
    QPixmap shot = widget->grab();
    QPainter p(&shot);
    for (TerminalView* view : widget->findChildren<TerminalView*>()) {
        if (!view->isVisibleTo(widget)) continue;
        const QImage picture = view->grabFramebuffer();
        if (picture.isNull()) continue;
        // Only the part that shows (a pane scrolled partly out of its area is cut).
        const QPoint at = view->mapTo(widget, QPoint(0, 0));
        p.save();
        // visibleRegion is in the view's coordinates and is moved into those of the grabbed
        // widget; save and restore keep this clip from affecting the next terminal.
        p.setClipRegion(view->visibleRegion().translated(at));
        p.drawImage(QRect(at, view->size()), picture);
        p.restore();
    }
    return shot;
}

TerminalView::TerminalView(OwnedTerminalController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller), surface_(new TerminalSurface(this)) {
    setMinimumSize(1, 1);
    // The container owns the surface from here on.
    container_ = QWidget::createWindowContainer(surface_, this);
    container_->setFocusPolicy(Qt::StrongFocus);
    setFocusPolicy(Qt::StrongFocus);
    // Focus given to the view passes to the container, which hands it to the embedded window,
    // where key events arrive.
    setFocusProxy(container_);
    // Needed before the window is first shown, since initializeGL builds the renderer from this
    // atlas.
    ensureAtlas();
    auto redraw = [this] { surface_->update(); };
    connect(controller, &OwnedTerminalController::snapshotChanged, this, redraw);
    connect(controller, &OwnedTerminalController::scrollOffsetChanged, this, redraw);
    connect(controller, &OwnedTerminalController::backgroundImageChanged, this, redraw);
    connect(controller, &OwnedTerminalController::viewportChanged, this, redraw);
}

TerminalView::~TerminalView() {
    // The surface goes first, with its renderer, while this view still exists.
    delete container_;
}

QWindow* TerminalView::surface() const { return surface_; }

// Also works before the window has been initialised: the redraw is skipped and Qt's own grab is
// returned. The redraw is a full paintGL, so it counts as a frame, records its time and updates
// the viewport.
QImage TerminalView::grabFramebuffer() {
    // Drawn afresh first: the surface's last frame may be older than the controller's picture, or
    // gone with a resize that has not been drawn yet.
    if (renderer_ && surface_->isValid()) {
        surface_->makeCurrent();
        QPainter p(surface_);
        paintGL(p, surface_->size());
    }
    return surface_->grabFramebuffer();
}

// Does nothing without a renderer, so a repeated call is harmless. The context is made current
// because GL objects can be released only in their own context.
void TerminalView::destroyRenderer() {
    if (!renderer_) return;
    surface_->makeCurrent();
    renderer_.reset();
    surface_->doneCurrent();
}

void TerminalView::ensureAtlas() {
    const double scale = std::max(1.0, devicePixelRatioF());
    // The atlas holds glyphs for one pixel scale, so it is kept until the screen's scale changes.
    if (atlas_ && atlas_->scale() == scale) return;
    atlas_ = std::make_shared<GlyphAtlas>(kPointSize, scale);
    // An existing renderer still uses the old atlas and is replaced. Without one, initializeGL
    // picks up the new atlas later.
    if (renderer_) {
        surface_->makeCurrent();
        renderer_.reset();
        renderer_ = OpenGLTerminalRenderer::create(atlas_);
        surface_->doneCurrent();
    }
}

// Qt calls this with the context current, so no makeCurrent is needed. A null renderer is allowed;
// paintGL then shows a message instead of the terminal.
void TerminalView::initializeGL() {
    renderer_ = OpenGLTerminalRenderer::create(atlas_);
    if (debugLogEnabled())
        debugLog(std::string("setupRenderer scale=") + std::to_string(atlas_->scale()) +
                 " rendererOK=" + (renderer_ ? "true" : "false") + " cellPx=" + std::to_string(atlas_->cellPxWidth()) +
                 "x" + std::to_string(atlas_->cellPxHeight()) + "\n");
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    container_->setGeometry(rect());
    // Comes before updateGrid, which divides the view by the atlas's cell size.
    ensureAtlas();
    updateGrid();
}

// Works in physical pixels, like the atlas's cells. The controller hears of a resize only when the
// grid itself changes, so dragging the window edge within one cell sends nothing. The second
// number of the pair is the column count used for mouse hits.
void TerminalView::updateGrid() {
    const double dpr = devicePixelRatioF();
    const double w = std::max(dpr * width(), 1.0);
    const double h = std::max(dpr * height(), 1.0);
    const auto grid = gridSize(*atlas_, w, h);
    if (grid == lastGrid_) return;
    lastGrid_ = grid;
    ++resizeReports_;
    if (controller_) controller_->resize(grid.first, grid.second);
}

void TerminalView::paintBackdrop(QPainter& p, QSize size) {
    const QRect area(QPoint(0, 0), size);
    // The opaque fill wipes the previous frame, which a partial-update window keeps between
    // paints.
    p.fillRect(area, QColor::fromRgbF(0.102f, 0.106f, 0.118f, 1.0f));
    if (!controller_) return;
    const QImage& image = controller_->backgroundImage();
    if (image.isNull()) return;
    // Scaled to fill, aspect kept, cropped; nearest-neighbour; faint.
    const double s = std::max(size.width() / static_cast<double>(image.width()),
                              size.height() / static_cast<double>(image.height()));
    // For an 800 by 600 view and a 400 by 400 image, s is 2, the larger of 2 and 1.5. The image
    // becomes 800 by 800 and starts at y -100, so 100 is cropped at the top and at the bottom.
    const QSizeF scaled(image.width() * s, image.height() * s);
    const QRectF target(QPointF((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2), scaled);
    p.save();
    p.setClipRect(area);
    p.setOpacity(0.15);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(target, image);
    p.restore();
}

void TerminalView::paintOverlays(QPainter& p, QSize size) {
    if (!controller_) return;
    p.setRenderHint(QPainter::Antialiasing);
    for (const QRectF& r : selectionRects(controller_->snapshot().selection, controller_->viewport()))
        p.fillRect(r, QColor::fromRgbF(1, 1, 1, 0.28f));
    if (auto thumb = scrollbarThumb(controller_->viewport(), controller_->scrollOffset(), size.width(), size.height())) {
        QPainterPath path;
        path.addRoundedRect(*thumb, 3, 3);
        p.fillPath(path, QColor::fromRgbF(1, 1, 1, 0.35f));
    }
}

// Paints in layers: backdrop, then the terminal through raw GL, then selection and scrollbar on
// top. The caller's painter is ended here and must not be used afterwards.
void TerminalView::paintGL(QPainter& p, QSize size) {
    QElapsedTimer timer;
    timer.start();
    paintBackdrop(p, size);
    TerminalViewportInfo viewport;
    std::size_t verts = 0;
    if (renderer_ && controller_) {
        // Raw GL calls may be mixed with QPainter only between beginNativePainting and
        // endNativePainting, which flush the painter's work and restore its state.
        p.beginNativePainting();
        const double dpr = surface_->devicePixelRatio();
        // The renderer takes physical pixels: 800 wide at a ratio of 1.5 gives 1200.
        const int W = static_cast<int>(std::lround(size.width() * dpr));
        const int H = static_cast<int>(std::lround(size.height() * dpr));
        auto result = renderer_->render(controller_->snapshot(), controller_->scrollOffset(), W, H);
        viewport = result.viewport;
        verts = result.vertexCount;
        p.endNativePainting();
    } else if (!renderer_) {
        // A context, but no renderer on it (its shaders were refused): say so rather than stay blank.
        p.setPen(QColor(0xc9, 0xcc, 0xd3));
        p.drawText(QRect(QPoint(0, 0), size).adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("The terminal cannot draw here: its OpenGL renderer could not be set up on this display."));
    }
    lastViewport_ = viewport;
    // Must come before paintOverlays, which reads the viewport back from the controller; otherwise
    // the selection and thumb would be placed by the previous frame.
    if (controller_) controller_->updateViewport(viewport);
    paintOverlays(p, size);
    // Ended before the clock is read, so that the painter's remaining flush is part of the
    // measured time.
    p.end();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (controller_) controller_->frameStats()->record(ms);
    ++frameCount_;
    // Logs frames 1 to 3 and then each 120th, so that a busy terminal does not flood the log.
    if ((frameCount_ < 4 || frameCount_ % 120 == 0) && debugLogEnabled() && controller_) {
        const auto& s = controller_->snapshot();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", ms);
        debugLog("frame#" + std::to_string(frameCount_) + " verts=" + std::to_string(verts) + " rows=" +
                 std::to_string(s.rows.size()) + " cursor=" + std::to_string(s.cursorRow) + "," +
                 std::to_string(s.cursorCol) + " scrollOffset=" + std::to_string(controller_->scrollOffset()) +
                 " ms=" + buf + "\n");
    }
}

void TerminalView::keyPress(QKeyEvent* event) {
    if (!controller_) return;
    const auto mods = event->modifiers();
    const bool chord = mods.testFlag(Qt::ControlModifier) && mods.testFlag(Qt::ShiftModifier);
    // Ctrl+Shift+C copies, because plain Ctrl+C has to reach the program as an interrupt. The
    // chord is not sent to the shell, even with nothing selected.
    if (chord && event->key() == Qt::Key_C) {
        controller_->copySelectionToPasteboard();
        return;
    }
    // Shift with Page Up or Page Down scrolls the history and is kept from the program; a positive
    // page goes towards older rows. With Control held as well, the key goes on to the encoder.
    if (mods.testFlag(Qt::ShiftModifier) && !mods.testFlag(Qt::ControlModifier)) {
        if (event->key() == Qt::Key_PageDown) {
            controller_->scrollByPage(-1);
            return;
        }
        if (event->key() == Qt::Key_PageUp) {
            controller_->scrollByPage(1);
            return;
        }
    }
    // The modes come from the current picture because a program such as an editor can switch the
    // cursor keys and keypad to other sequences while it runs.
    const TerminalSnapshot& picture = controller_->snapshot();
    const Bytes bytes =
        encodeSpecialKey(keyInputFromQt(*event), KeyModes{picture.applicationCursor, picture.applicationKeypad});
    if (!bytes.empty()) controller_->write(bytes);
}

void TerminalView::mousePress(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (!controller_ || event->button() != Qt::LeftButton) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool near = (event->position() - lastClickPos_).manhattanLength() < 6;
    // A press continues the series when it is less than 6 from the previous press and within the
    // system's double-click time of it. The second press selects a word, the third a line, and a
    // fourth starts over at 1 as a plain selection.
    clickCount_ = (near && now - lastClickMs_ <= QApplication::doubleClickInterval()) ? clickCount_ + 1 : 1;
    if (clickCount_ > 3) clickCount_ = 1;
    lastClickMs_ = now;
    lastClickPos_ = event->position();
    const CellPos cell = cellAtPoint(lastViewport_, lastGrid_.second, event->position());
    if (clickCount_ == 2) controller_->selectWord(cell.row, cell.col);
    else if (clickCount_ == 3) controller_->selectLine(cell.row);
    else controller_->beginSelection(cell.row, cell.col);
}

void TerminalView::mouseMove(QMouseEvent* event) {
    if (!controller_ || !(event->buttons() & Qt::LeftButton)) return;
    const CellPos cell = cellAtPoint(lastViewport_, lastGrid_.second, event->position());
    controller_->dragSelection(cell.row, cell.col);
}

void TerminalView::mouseRelease(QMouseEvent*) {
    if (controller_) controller_->endSelection();
}

// Collects movement until it makes whole rows and keeps the rest. With rows 20 high, 50 scrolls
// two rows and leaves 10, and a further 10 scrolls one more. Truncation towards zero makes this
// work the same way in both directions.
void TerminalView::scrollByPixels(double dy) {
    const double h = std::max(lastViewport_.cellHeight, 1.0);
    scrollAccumPx_ += dy;
    const auto n = static_cast<std::int64_t>(std::trunc(scrollAccumPx_ / h));
    if (n == 0) return;
    scrollAccumPx_ -= static_cast<double>(n) * h;
    if (controller_) controller_->scrollBy(n);
}

void TerminalView::wheel(QWheelEvent* event) {
    // Notches are turned into pixels so that both kinds of device share one accumulator: half a
    // notch (60) is one and a half rows, of which the half waits for the next event.
    const double h = std::max(lastViewport_.cellHeight, 1.0);
    // A wheel notch (120) is three rows; touchpads report pixels.
    const double dy = !event->pixelDelta().isNull() ? event->pixelDelta().y() : event->angleDelta().y() / 120.0 * 3.0 * h;
    scrollByPixels(dy);
    event->accept();
}

}  // namespace velkor::ui::terminal
