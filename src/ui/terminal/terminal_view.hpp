// The terminal display for one controller: the backdrop with the directory's identicon, the
// cell grid drawn with OpenGL, the selection overlay and the scrollbar, all drawn in one pass on
// one OpenGL surface so that the overlays and hit-testing use exactly the renderer's geometry.
// Keys, mouse and wheel go to the controller; the terminal keeps Ctrl+Shift chords for itself
// (Ctrl+Shift+C copies) so that plain Ctrl chords (Ctrl+C) reach the shell.
//
// The surface is an OpenGL window of its own inside the widget (a window container), not a
// QOpenGLWidget: once a window holds a QOpenGLWidget, Qt composes the whole window with OpenGL on
// every flush, so each repaint anywhere in the Operations IDE (a label that counts seconds) costs
// a full-window composite, which with software OpenGL is tens of milliseconds of CPU. With a
// surface of its own the rest of the window flushes as plain pixels and the terminal draws only
// when its picture changes.
#pragma once

#include "ui/terminal/controller.hpp"
#include "ui/terminal/gl_renderer.hpp"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWindow>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velkor::ui::terminal {

// Overlay and hit-test geometry, in logical units.
std::vector<QRectF> selectionRects(const std::optional<TerminalSelectionRange>& selection,
                                   const TerminalViewportInfo& viewport);
std::optional<QRectF> scrollbarThumb(const TerminalViewportInfo& viewport, std::int64_t scrollOffset, double W,
                                     double H, double barWidth = 6, double inset = 2);
CellPos cellAtPoint(const TerminalViewportInfo& viewport, std::int64_t gridCols, QPointF point);

// Why OpenGL cannot draw on this display (no context can be made: Qt's offscreen platform, an X
// server without GLX), or nothing when it can. Found out once, with a context of its own, before
// any OpenGL widget exists: Qt ends the process when such a widget is shown without a context.
std::optional<QString> openGLUnavailableReason();

// What the terminal pane shows in the terminal's place when OpenGL cannot draw: that it cannot,
// and why. No shell is started behind it.
class TerminalUnavailableNotice : public QLabel {
    Q_OBJECT
public:
    explicit TerminalUnavailableNotice(const QString& reason, QWidget* parent = nullptr);

protected:
    // The notice goes to the log the first time it is shown.
    void showEvent(QShowEvent* event) override;

private:
    bool logged_ = false;
};

class TerminalSurface;

// A picture of `widget` as it shows, with the terminals inside it: QWidget::grab leaves a
// terminal's picture out, as it is drawn on a window of its own.
QPixmap grabWithTerminals(QWidget* widget);

class TerminalView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kPointSize = 13.0;

    explicit TerminalView(OwnedTerminalController* controller, QWidget* parent = nullptr);
    ~TerminalView() override;

    std::pair<std::int64_t, std::int64_t> lastGrid() const { return lastGrid_; }
    const TerminalViewportInfo& lastViewport() const { return lastViewport_; }
    int resizeReports() const { return resizeReports_; }
    bool rendererReady() const { return renderer_ != nullptr; }
    std::uint64_t frameCount() const { return frameCount_; }
    double scrollAccum() const { return scrollAccumPx_; }
    // The terminal's picture as of now, drawn and read back from the surface (device pixels).
    QImage grabFramebuffer();
    // The OpenGL window that draws the terminal and takes its keys and mouse.
    QWindow* surface() const;

    // Wheel movement in logical units (tests feed it directly).
    void scrollByPixels(double dy);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    friend class TerminalSurface;

// A picture of `widget` as it shows, with the terminals inside it: QWidget::grab leaves a
// terminal's picture out, as it is drawn on a window of its own.
QPixmap grabWithTerminals(QWidget* widget);
    void initializeGL();
    void paintGL(QPainter& p, QSize size);
    void destroyRenderer();
    void keyPress(QKeyEvent* event);
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);
    void wheel(QWheelEvent* event);
    void updateGrid();
    void ensureAtlas();
    void paintBackdrop(QPainter& p, QSize size);
    void paintOverlays(QPainter& p, QSize size);

    QPointer<OwnedTerminalController> controller_;
    TerminalSurface* surface_;
    QWidget* container_;
    std::shared_ptr<GlyphAtlas> atlas_;
    std::unique_ptr<OpenGLTerminalRenderer> renderer_;
    std::pair<std::int64_t, std::int64_t> lastGrid_{0, 0};
    TerminalViewportInfo lastViewport_;
    double scrollAccumPx_ = 0;
    std::uint64_t frameCount_ = 0;
    int resizeReports_ = 0;
    int clickCount_ = 0;
    qint64 lastClickMs_ = 0;
    QPointF lastClickPos_;
};

}  // namespace velkor::ui::terminal
