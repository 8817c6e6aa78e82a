// The whole content of the Operations IDE window: command bar, the bridge-down banner, the pane
// area (dot grid behind a horizontal splitter of the panes switched on, in a fixed order) and the
// status bar. It owns the six pane toggles; panes come from the view registry
// (ui/kit/view_registry.hpp), a placeholder standing in for a slot nobody registered.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QSplitter>
#include <QWidget>

#include <array>
#include <optional>

#include "ui/kit/pane_set.hpp"
#include "ui/kit/view_registry.hpp"

class QLabel;
class QScrollArea;

namespace velkor::ui {

class CommandBar;
class StatusBar;
class RackButton;

// The strip shown while the bridge to the core is down: chip, reason, RECONNECT.
class BridgeDownBanner : public QWidget {
    Q_OBJECT
public:
    explicit BridgeDownBanner(const QString& reason, QWidget* parent = nullptr);
    void setReason(const QString& reason);
    QString reason() const;
    RackButton* reconnectButton() const { return reconnect_; }
signals:
    void reconnectRequested();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* reason_;
    RackButton* reconnect_;
};

// The strip shown after an operation did not go through: chip, what failed and why, DISMISS.
// It shows the newest failure until dismissed.
class OperationFailedBanner : public QWidget {
    Q_OBJECT
public:
    explicit OperationFailedBanner(QWidget* parent = nullptr);
    void showFailure(const QString& method, const QString& message);
    QString text() const;
    RackButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* text_;
    RackButton* dismiss_;
};

struct PaneLimits {
    int minimum;
    int ideal;    // 0: none
    int maximum;  // 0: none
    int priority;
};
// Width limits and layout priority of a pane slot (atlas .. arrange).
PaneLimits paneLimits(ViewSlot slot);

// The row of panes; paints the window's dot grid wherever no pane covers it.
class DotGridSplitter : public QSplitter {
    Q_OBJECT
public:
    explicit DotGridSplitter(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap cache_;
};

class MainContainerView : public QWidget {
    Q_OBJECT
public:
    explicit MainContainerView(VelkorCore* core, QWidget* parent = nullptr);

    PaneSet paneSet() const { return panes_; }
    CommandBar* commandBar() const { return commandBar_; }
    StatusBar* statusBar() const { return statusBar_; }
    BridgeDownBanner* banner() const { return banner_; }
    OperationFailedBanner* failureBanner() const { return failure_; }
    QSplitter* splitter() const { return splitter_; }
    // The slots shown now, left to right (empty while the placeholder shows).
    std::vector<ViewSlot> shownSlots() const;
    QWidget* paneWidget(ViewSlot slot) const;
    QWidget* allHiddenPlaceholder() const { return placeholder_; }

    // The model's `bridgeDownReason`: the banner shows while a reason is present.
    void setBridgeDownReason(const std::optional<QString>& reason);

signals:
    // RECONNECT pressed: run the model's connectBridge without waiting.
    void reconnectRequested();

public slots:
    void setPaneSet(const PaneSet& panes);
    void applyWorkspace(Workspace w);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuildPanes();
    void bindToCore();
    VelkorCore* core_;
    PaneSet panes_ = PaneSet::initial();
    CommandBar* commandBar_;
    BridgeDownBanner* banner_;
    OperationFailedBanner* failure_;
    QWidget* paneArea_;
    QScrollArea* scroll_;
    QSplitter* splitter_;
    std::array<QPointer<QWidget>, 6> panesShown_{};
    QPointer<QWidget> placeholder_;
    StatusBar* statusBar_;
};

}  // namespace velkor::ui
