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
#include <functional>
#include <optional>

#include "ui/kit/pane_set.hpp"
#include "ui/kit/view_registry.hpp"

class QLabel;
class QSpacerItem;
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
// Width limits and layout priority of a pane slot (atlas .. arrange). The minimums let the four
// panes the window opens with share a 1366-point screen, and the console, terminal and mixer a
// 1100-point one.
PaneLimits paneLimits(ViewSlot slot);
// The widths of panes side by side in `width` points: each gets its minimum, and what is left is
// shared in proportion to the priorities (a pane stops growing at its maximum); a pane of
// priority 0 grows only once every other pane has reached its maximum. Below the sum of the
// minimums every pane keeps its minimum (the row then scrolls).
std::vector<int> paneWidths(const std::vector<PaneLimits>& panes, int width);

// The row of panes; paints the window's dot grid wherever no pane covers it. Each resize hands
// the new width to `onResized` after the splitter has laid its panes out.
class DotGridSplitter : public QSplitter {
    Q_OBJECT
public:
    explicit DotGridSplitter(QWidget* parent = nullptr);
    std::function<void()> onResized;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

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

    // The size below which the content does not shrink: 1100 x 600 points, or less where the
    // screen's work area holds less (the window shell passes what its screen leaves room for).
    static constexpr QSize kFloorSize{1100, 600};
    void setFloorSize(const QSize& size);
    QSize floorSize() const;
    // The horizontal scroll area the pane row sits in (it scrolls when the panes do not fit).
    QScrollArea* paneScrollArea() const { return scroll_; }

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
    void sharePaneWidths();
    void bindToCore();
    VelkorCore* core_;
    PaneSet panes_ = PaneSet::initial();
    CommandBar* commandBar_;
    BridgeDownBanner* banner_;
    OperationFailedBanner* failure_;
    QWidget* paneArea_;
    QScrollArea* scroll_;
    DotGridSplitter* splitter_;
    QSpacerItem* floor_;
    // The operator dragged a divider since the panes last changed: their widths are kept.
    bool dividersMoved_ = false;
    std::array<QPointer<QWidget>, 6> panesShown_{};
    QPointer<QWidget> placeholder_;
    StatusBar* statusBar_;
};

}  // namespace velkor::ui
