// What the tray icon's click shows: the daemon's state, the button that opens the Operations IDE
// window, and the TELEMETRY / VAULT / PAIR tabs. `PopoverWindow` hosts it in a frameless popup
// placed next to the tray icon.
#pragma once

#include "ui/kit/tab_selector_button.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace velkor::ui {

class VelkorCore;
class EmberGlow;
class ForgeButton;

// The process's one notification centre: payload-free notifications by name, delivered on the
// main thread to every listener.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& instance();
    static constexpr const char* openOpsIDE = "VELKOR.openOpsIDE";
    static constexpr const char* openPairing = "VELKOR.openPairing";
    // The window's STATUS button: the popover opens beside the window (there may be no tray).
    static constexpr const char* openStatus = "VELKOR.openStatus";
    void post(const QString& name);
signals:
    void posted(const QString& name);
};

// The daemon-state shield with its ember glow.
class ShieldIcon : public QWidget {
    Q_OBJECT
public:
    explicit ShieldIcon(QWidget* parent = nullptr);
    EmberGlow* glow() const { return glow_; }
    QSize sizeHint() const override { return {26, 26}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    EmberGlow* glow_;
};

class PopoverView : public QWidget {
    Q_OBJECT
public:
    explicit PopoverView(VelkorCore* core, QWidget* parent = nullptr);

    int activeTab() const { return activeTab_; }
    void setDaemonRunning(bool running);
    QString statusWord() const;
    QWidget* tabContent() const { return content_; }
    TabSelectorButton* tabButton(int index) const { return tabs_[index]; }
    ForgeButton* openButton() const { return openButton_; }
    ShieldIcon* shield() const { return shield_; }

signals:
    // The view asks for the window with this identifier ("ops-ide") to open or come forward.
    void openWindowRequested(const QString& identifier);

public slots:
    void setActiveTab(int tab);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuildContent();
    VelkorCore* core_;
    int activeTab_ = 0;
    bool running_ = false;
    ShieldIcon* shield_;
    QWidget* pill_;
    QLabel* pillWord_;
    QWidget* pillDot_;
    ForgeButton* openButton_;
    TabSelectorButton* tabs_[3];
    QVBoxLayout* contentLayout_;
    QWidget* contentHost_;
    QPointer<QWidget> content_;
};

// The frameless popup that holds the popover, 480 x 680 points, placed next to the tray icon.
class PopoverWindow : public QFrame {
    Q_OBJECT
public:
    explicit PopoverWindow(VelkorCore* core, QWidget* parent = nullptr);
    PopoverView* view() const { return view_; }
    // Shows the popup next to `anchor` (the tray icon's geometry; empty: near the cursor), kept on
    // the screen that holds it.
    void showNextTo(const QRect& anchor);
    void toggleNextTo(const QRect& anchor);
    // Where the popup goes for an anchor on a screen with `available` geometry.
    static QPoint placement(const QRect& anchor, const QRect& available, const QSize& size);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PopoverView* view_;
};

}  // namespace velkor::ui
