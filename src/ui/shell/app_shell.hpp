// The application shell: owns the one model, the tray icon with its popover and menu, and the
// Operations IDE window; starts the in-process daemon at launch and stops it at exit.
#pragma once

#include "ui/model/model.hpp"

#include <QFrame>
#include <QScrollArea>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace velkor::ui {

// A frameless pop-up placed next to the tray icon.
class TrayPopover : public QFrame {
    Q_OBJECT
public:
    // 480×680, or as much of its height as the screen's available area holds: a content taller
    // than that then scrolls, with the scroll bar's width added beside it.
    static constexpr QSize kSize{480, 680};
    static QSize sizeFor(const QRect& available, int contentHeight, int scrollBarWidth);

    explicit TrayPopover(VelkorCore* core, QWidget* parent = nullptr);
    // Shows the popover next to `anchor` (a tray icon's geometry; empty: near the screen's corner),
    // sized to fit the screen it shows on.
    void showNear(const QRect& anchor);
    int currentTab() const { return tab_; }
    void setCurrentTab(int tab);

signals:
    void openOpsIDERequested();
    // Shown or put away, whichever way (a click elsewhere closes it too).
    void visibilityChanged(bool visible);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    VelkorCore* core_;
    int tab_ = 0;
    class PopoverView* view_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

class AppShell : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kWindowTitle = "VELKOR Operations IDE";
    static constexpr const char* kDebugWindowTitle = "VELKOR Operations IDE (Debug)";
    // The Operations IDE window opens at 1440 x 860, within the screen's available area (a
    // smaller screen gets a window as large as that area, never below the content's minimum).
    static QSize defaultWindowSize(const QSize& available);
    // Where a window whose frame is `frame` (its inner area inset by `margins`, the window
    // manager's title bar and borders) goes so that the frame lies inside `workArea`: as large
    // as it is or as much of it as the work area holds, moved no further than needed. The result
    // is the inner area's geometry.
    static QRect fitIntoWorkArea(const QRect& frame, const QMargins& margins, const QRect& workArea);

    struct Options {
        // Port of the in-process daemon.
        std::uint16_t port = VelkorCore::defaultPort;
        // Whether a system tray is there to hold the icon (null: ask Qt).
        std::optional<bool> trayAvailable;
        // Builds the window's content; null: the main container.
        std::function<QWidget*(VelkorCore*)> makeContent;
    };

    AppShell(std::shared_ptr<BridgeApi> bridge, Options options, VelkorCore::Options modelOptions = {},
             QObject* parent = nullptr);
    ~AppShell() override;

    // Launch: daemon start, popover, tray icon (or the window where there is no tray), window step.
    void launch();
    // Exit: cancel the event loop, stop the daemon.
    void shutdown();

    VelkorCore* core() const { return core_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    TrayPopover* popover() const { return popover_; }
    QWidget* window() const { return window_; }
    QWidget* debugWindow() const { return debugWindow_; }
    QMenu* statusMenu() const { return menu_; }
    // The settings window (Ctrl+, in the Operations IDE window), once opened.
    QWidget* settingsWindow() const { return settings_; }

public slots:
    void togglePopover();
    void requestOpenOpsIDE();
    void requestPairRemoteClient();
    // Opens the settings window, or brings it to the front.
    void showSettings();

signals:
    void openPairingRequested();
    // Without a tray the window is the only way in: closing it asks the application to quit.
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowStep(bool selfCheck);
    // Once the window manager has framed `window`: its frame goes inside the screen's work area
    // (unless maximised or full screen, where the manager decides) and the content's floor size
    // leaves room for the frame.
    void fitToWorkArea(QWidget* window);
    void fitSoon(QWidget* window);
    void showWindow();
    void showStatusPopover();
    QWidget* makeWindow(const QString& title);
    QRect trayAnchor() const;

    std::shared_ptr<BridgeApi> bridge_;
    Options options_;
    std::unique_ptr<VelkorCore> core_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<TrayPopover> popover_;
    QPointer<QWidget> window_;
    QPointer<QWidget> debugWindow_;
    QPointer<QWidget> settings_;
    bool shutDown_ = false;
    bool trayThere_ = false;
};

}  // namespace velkor::ui
