// The console pane: the track strip, the vendor, provider, model, TEMP and MAX TOK choices, the
// focused track's conversation with the answer streaming in, the prompt with TRANSMIT or STOP, and
// the wire log.
#pragma once

#include "ui/kit/row_widgets.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/ops_logic.hpp"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velkor::ui {
class ConversationModel;
class RackChip;
class RackLabel;
class VelkorCore;
}  // namespace velkor::ui

namespace velkor::ui::ops {

class ConversationRowsView;
class StreamingPreviewRow;
class WireLogView;

class ConsoleView : public QWidget {
    Q_OBJECT
public:
    explicit ConsoleView(VelkorCore* core, QWidget* parent = nullptr);

    ConsoleVendor vendor() const { return vendor_; }
    void setVendor(ConsoleVendor v);
    RookwellProviderChoice provider() const { return provider_; }
    void setProvider(RookwellProviderChoice p);

    // Parts the tests drive and read.
    QComboBox* vendorPicker() const { return vendorPicker_; }
    QComboBox* providerPicker() const { return providerPicker_; }
    QWidget* providerGroup() const { return providerGroup_; }
    QLineEdit* modelField() const { return modelField_; }
    QLineEdit* temperatureField() const { return temperatureField_; }
    QLineEdit* maxTokensField() const { return maxTokensField_; }
    QPlainTextEdit* promptField() const { return promptField_; }
    QPushButton* transmitButton() const { return transmit_; }
    QPushButton* stopButton() const { return stop_; }
    RackChip* badge() const { return badge_; }
    QLabel* emptyState() const { return empty_; }
    QLabel* wireEmptyState() const { return wireEmpty_; }
    StreamingPreviewRow* previewRow() const { return preview_; }
    // The finished rows shown (the focused track's, with any older page read back) and their view.
    ConversationModel* conversationModel() const { return convModel_; }
    ConversationRowsView* conversationRows() const { return rowsView_; }
    // The wire log: a list view over the model's wire-log rows.
    WireLogView* wireView() const { return wireView_; }
    QList<QPushButton*> trackButtons() const { return trackButtons_.widgets(); }
    QPushButton* addTrackButton() const { return addTrack_; }
    QScrollArea* conversationScroll() const { return convScroll_; }
    // Shown over the conversation's foot while the operator reads further up and rows came below;
    // a click brings the view to the newest row.
    QPushButton* newRowsBelow() const { return newBelow_; }

    // What TRANSMIT does; also the button's click and Enter in the prompt.
    void transmitNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The conversation follows its newest row while the view is at its bottom; scrolled up, it
    // stays and says that rows came below.
    void newRowsCame();
    void showNewBelow(bool shown);
    void placeNewBelow();
    void scrollToNewest();
    void fitPromptHeight();
    // The track strip follows the model's track rows: a new row gets a button at its place, a
    // changed one has its button redrawn, a moved one keeps its button.
    void buildTracks();
    QPushButton* makeTrackButton(int row);
    void refreshTrackButton(int row);
    void tracksInserted(int first, int last);
    // Focus and unseen marks changed: the buttons of the tracks they changed for are redrawn.
    void syncTrackMarks();
    // Scrolled back to the top of a track whose older rows the model no longer keeps: asks for the
    // page before the oldest row shown (one request at a time) and shows it above, the rows in
    // view keeping their place.
    void fetchOlderRows();
    void showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows);
    void syncStreaming();
    void syncMode();
    void syncPrompt();
    void syncBadge();

    QPointer<VelkorCore> core_;
    ConsoleVendor vendor_ = ConsoleVendor::rookwell;
    RookwellProviderChoice provider_ = RookwellProviderChoice::ollama;
    bool isReasoningExpanded_ = true;

    RackChip* badge_;
    // One button per track row of the model, in its order, before the "+" button; a change of
    // one track touches its button only.
    RowWidgets<QPushButton> trackButtons_;
    // The focus and unseen marks the buttons show.
    QString shownFocus_;
    QSet<QString> shownUnseen_;
    QPushButton* addTrack_;
    QComboBox* vendorPicker_;
    QComboBox* providerPicker_;
    QWidget* providerGroup_;
    QLineEdit* modelField_;
    QLineEdit* temperatureField_;
    QLineEdit* maxTokensField_;
    QScrollArea* convScroll_;
    QVBoxLayout* convColumn_;
    // Rows older than the model's window are read back a page at a time, one request at a time;
    // the store shows them (ConversationStore::showOlderRows).
    static constexpr std::size_t kOlderPage = 50;
    bool fetchingOlder_ = false;
    // The track and oldest row shown before which the core had nothing older.
    std::string noOlderBefore_;
    ConversationModel* convModel_;  // the model's
    ConversationRowsView* rowsView_;
    StreamingPreviewRow* preview_;
    // Whether the prompt field had the focus when its turn began.
    bool typingHere_ = false;
    QLabel* empty_;
    QPlainTextEdit* promptField_;
    QPushButton* transmit_;
    QPushButton* stop_;
    WireLogView* wireView_;
    QLabel* wireEmpty_;
    bool syncingPrompt_ = false;
    QPushButton* newBelow_;
    QWidget* newBelowBack_;
    bool following_ = true;
    // How near its end the view still counts as at the bottom.
    static constexpr int kBottomSlack = 8;
};

}  // namespace velkor::ui::ops
