// The Atlas board: a document of sections of cards kept as one working copy, edited in place
// while the model's edit mode is on and saved whole 400 ms after the last change; a raw JSON face
// saved explicitly; and a live poll of the build status of bound cards.
//
// The working copy follows the model's atlasJson, with three exceptions that keep edits safe:
// a stored text that is not a document is shown as unreadable and never replaced by an autosave;
// an echo that arrives while local edits are still unsent does not overwrite them (the pending
// autosave stores them); and a pending autosave dies with the view.
#pragma once

#include "ui/model/model.hpp"
#include "ui/panes/admin/atlas_doc.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QGridLayout;

namespace velkor::ui {
class PanelHeader;
class RackButton;
class RackChip;
class RackLED;
}

namespace velkor::ui::admin {

// One card: a view tile or an edit form writing through `card()`.
class AtlasCardView : public QWidget {
    Q_OBJECT
public:
    AtlasCardView(std::function<AtlasCard&()> card, bool isEditing, bool hintsEnabled, std::function<void()> onEdit,
                  std::function<void()> onDelete, QWidget* parent = nullptr);
    bool isEditing() const { return isEditing_; }
    // Edit face: the field with this placeholder ("NAME", "LOC", ..., "connectorId", "owner/repo").
    QLineEdit* field(const QString& placeholder) const;
    RackChip* liveChip() const { return liveChip_; }
    RackChip* statusChip() const { return statusChip_; }
    RackLED* led() const { return led_; }
    QLabel* purposeLabel() const { return purpose_; }
    RackButton* deleteButton() const { return delete_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<AtlasCard&()> card_;
    bool isEditing_;
    RackChip* liveChip_ = nullptr;
    RackChip* statusChip_ = nullptr;
    RackLED* led_ = nullptr;
    QLabel* purpose_ = nullptr;
    RackButton* delete_ = nullptr;
};

// One section: header, card grid and closing line.
class SectionBlock : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onEdit;
        // Changes of the card list: the board rebuilds after the write.
        std::function<void()> onStructure;
        std::function<void()> onDeleteSection;
        std::function<void(int)> onMoveSection;
    };
    SectionBlock(std::function<AtlasSection&()> section, bool isEditing, bool hintsEnabled, int columns, Callbacks cb,
                 QWidget* parent = nullptr);
    std::vector<AtlasCardView*> cards() const { return cards_; }
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* noteField() const { return noteField_; }
    RackButton* addCardButton() const { return addCard_; }
    RackButton* upButton() const { return up_; }
    RackButton* downButton() const { return down_; }
    RackButton* deleteButton() const { return delete_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* countLabel() const { return count_; }

private:
    std::vector<AtlasCardView*> cards_;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* noteField_ = nullptr;
    RackButton* addCard_ = nullptr;
    RackButton* up_ = nullptr;
    RackButton* down_ = nullptr;
    RackButton* delete_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* count_ = nullptr;
};

class AtlasView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAutosaveMs = 400;
    static constexpr const char* kUnreadable = "STORED ATLAS CANNOT BE READ — NOT EDITABLE, NOTHING SAVED";

    explicit AtlasView(VelkorCore* core, QWidget* parent = nullptr);

    const AtlasDoc& doc() const { return doc_; }
    bool isUnreadable() const { return unreadable_; }
    bool showRaw() const { return showRaw_; }
    bool rawIsDirty() const { return rawIsDirty_; }
    QString rawStatusMessage() const { return rawStatusMessage_; }
    QString liveStatusMessage() const { return liveStatusMessage_; }
    bool isPollingLive() const { return isPollingLive_; }
    bool autosavePending() const;

    QLineEdit* titleField() const { return titleField_; }
    QLineEdit* subtitleField() const { return subtitleField_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* emptyBoard() const { return emptyTitle_; }
    QLabel* unreadableLabel() const { return unreadableLabel_; }
    QPlainTextEdit* rawEditor() const { return rawEditor_; }
    QLabel* rawStatusLabel() const { return rawStatus_; }
    RackButton* rawButton() const { return rawButton_; }
    RackButton* rawSaveButton() const { return rawSave_; }
    RackChip* unsavedChip() const { return unsavedChip_; }
    RackButton* liveButton() const { return liveButton_; }
    RackButton* addSectionButton() const { return addSection_; }
    std::vector<SectionBlock*> sections() const { return blocks_; }

    void addSection();
    void deleteSection(const std::string& id);
    void moveSection(const std::string& id, int by);
    void pollLive();
    void saveRaw();

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void load(bool initial);
    void scheduleAutosave();
    void saveDocument();
    void rebuild();
    void refreshChrome();
    int columns() const;

    VelkorCore* core_;
    AtlasDoc doc_;
    bool unreadable_ = false;
    bool loaded_ = false;
    // Local edits not yet handed to a save.
    bool unsent_ = false;
    bool showRaw_ = false;
    bool rawIsDirty_ = false;
    bool settingRaw_ = false;
    QString rawStatusMessage_;
    bool isPollingLive_ = false;
    QString liveStatusMessage_;
    QTimer* debounce_;
    int builtColumns_ = 0;

    PanelHeader* header_;
    RackChip* editChip_;
    QLabel* liveStatus_;
    RackButton* liveButton_;
    RackButton* rawButton_;
    QStackedWidget* faces_;
    QWidget* boardContent_;
    QVBoxLayout* boardLayout_;
    QLineEdit* titleField_ = nullptr;
    QLineEdit* subtitleField_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* unreadableLabel_ = nullptr;
    RackButton* addSection_ = nullptr;
    std::vector<SectionBlock*> blocks_;
    QPlainTextEdit* rawEditor_;
    RackChip* unsavedChip_;
    RackButton* rawSave_;
    QLabel* rawStatus_;
};

}  // namespace velkor::ui::admin
