// The strip across the top of the Operations IDE window: title, workspace buttons, the six pane
// toggles, FREEZE with its confirmation, connector lamps, the Atlas EDIT switch, HINTS, SPEC and
// the bridge chip. It shows what it is told (setters) and reports what the operator does
// (signals); the main container and the model binding connect both ends.
#pragma once

#include <QFrame>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

#include "ui/kit/pane_set.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/connector_store.hpp"

#include <QDialog>
class QLabel;
class QHBoxLayout;
class QMenu;

namespace velkor::ui {

class VelkorCore;
class RackButton;
class RackChip;
class RackLED;
class HintButton;

struct ConnectorSummary {
    std::vector<Tone> lamps;  // the first six connectors
    int healthy = 0;          // over all connectors
    bool operator==(const ConnectorSummary&) const = default;
};

// Health lamps of the connectors as the core reported them (none when its list did not read),
// with the newer health texts of `healthUpdates` winning.
ConnectorSummary summarizeConnectors(const std::optional<ConnectorList>& connectors,
                                     const QMap<QString, QString>& healthUpdates);

// The freeze confirmation, hung below the FREEZE button.
class FreezePopover : public QFrame {
    Q_OBJECT
public:
    explicit FreezePopover(QWidget* parent = nullptr);
    RackButton* confirmButton() const { return confirm_; }
signals:
    void confirmed();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    RackButton* confirm_;
};

class CommandBar : public QWidget {
    Q_OBJECT
public:
    explicit CommandBar(VelkorCore* core = nullptr, QWidget* parent = nullptr);

    void setPaneSet(const PaneSet& panes);
    PaneSet paneSet() const { return panes_; }
    void setHintsEnabled(bool on);
    void setAtlasEditMode(bool on);
    void setBridgeConnected(bool up);
    void setConnectors(const std::optional<ConnectorList>& connectors, const QMap<QString, QString>& healthUpdates);

    bool isShowingSpec() const { return spec_ != nullptr; }
    bool isShowingFreezeConfirm() const { return freeze_ != nullptr && freeze_->isVisible(); }

    // For the window's tests and screenshots.
    RackButton* workspaceButton(Workspace w) const;
    RackButton* moduleButton(int index) const;  // 0..5 in PaneSet order
    RackButton* freezeButton() const { return freezeButton_; }
    RackButton* editButton() const { return editButton_; }
    RackButton* hintsButton() const { return hintsButton_; }
    RackButton* specButton() const { return specButton_; }
    RackButton* statusButton() const { return statusButton_; }
    RackButton* auditButton() const { return auditButton_; }
    QDialog* auditSheet() const { return audit_; }
    RackChip* bridgeChip() const { return bridgeChip_; }
    QLabel* linkedLabel() const { return linked_; }
    int lampCount() const;
    FreezePopover* freezePopover() const { return freeze_; }
    QDialog* specSheet() const { return spec_; }

    // Narrower than its content, the bar folds its groups from the right end inwards (the
    // connector lamps first, the pane toggles last) into the MORE menu; the title, MORE and the
    // bridge chip always stay. The minimum width is that of the fully folded bar.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    RackButton* moreButton() const { return moreButton_; }
    QMenu* overflowMenu() const { return overflowMenu_; }
    // The groups folded into MORE now, by name: "workspaces", "modules", "freeze", "lamps",
    // "edit", "hints", "spec", "reach".
    QStringList foldedGroups() const;

signals:
    // The operator asked for these toggles (a module button or a workspace).
    void paneSetRequested(const PaneSet& panes);
    void hintsEnabledRequested(bool on);
    void atlasEditModeRequested(bool on);
    // The operator confirmed FREEZE: send "velkor.autonomy.freeze" with "{}".
    void freezeRequested();

public slots:
    void applyWorkspace(Workspace w);
    void openFreezeConfirm();
    void openSpec();
    void openAudit();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    struct Group {
        QString name;
        QWidget* widget = nullptr;
        int foldRank = 0;  // folded in increasing rank
    };
    void refreshLit();
    void fold();
    void rebuildOverflowMenu();
    int fixedWidth() const;
    VelkorCore* core_;
    PaneSet panes_ = PaneSet::initial();
    bool hints_ = false;
    bool edit_ = false;
    std::vector<RackButton*> workspaceButtons_;
    std::vector<RackButton*> moduleButtons_;
    RackButton* freezeButton_ = nullptr;
    RackButton* editButton_ = nullptr;
    RackButton* hintsButton_ = nullptr;
    RackButton* specButton_ = nullptr;
    RackButton* statusButton_ = nullptr;
    RackButton* auditButton_ = nullptr;
    RackChip* bridgeChip_ = nullptr;
    HintButton* workspaceHint_ = nullptr;
    HintButton* editHint_ = nullptr;
    QHBoxLayout* lampRow_ = nullptr;
    std::vector<RackLED*> lamps_;
    QLabel* linked_ = nullptr;
    QPointer<FreezePopover> freeze_;
    QPointer<QDialog> spec_;
    QPointer<QDialog> audit_;
    QWidget* titleGroup_ = nullptr;
    QWidget* moreGroup_ = nullptr;
    QWidget* chipGroup_ = nullptr;
    RackButton* moreButton_ = nullptr;
    QMenu* overflowMenu_ = nullptr;
    std::vector<Group> groups_;  // in bar order
};

}  // namespace velkor::ui
