/*
 * Builds the console's widgets once and then keeps them in step with the core's stores and models
 * through signals. Typed text goes to the core's prompt text, whose change signal comes back
 * through syncPrompt and syncMode; transmitNow takes that text, clears it and sends it with the
 * chosen route. The answer returns as turn stream changes that syncStreaming shows in the preview
 * row, while finished rows arrive through the conversation model. following_ ties the scrolling
 * code together: it says whether the view sticks to the newest row or offers the button instead.
 * The track buttons are drawn from shownFocus_ and shownUnseen_, copies of the core's state that
 * must be renewed before a button is refreshed.
 */
#include "ui/panes/ops/console_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"
#include "ui/model/conversation_model.hpp"
#include "ui/panes/ops/conversation_rows.hpp"
#include "ui/panes/ops/conversation_view.hpp"
#include "ui/panes/ops/ops_widgets.hpp"
#include "ui/panes/ops/wire_log_view.hpp"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

namespace {
// The line is a widget filled with the palette's Window colour, so it needs autoFillBackground:
// without it the colour would be set but not painted.
QFrame* bottomLine(QWidget* parent) {
    auto* l = new QFrame(parent);
    l->setFixedHeight(1);
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, FT::lineSoft());
    l->setPalette(p);
    return l;
}

// A field `width` wide, or from `least` up to `width` when the pane is short of room.
QLineEdit* rackField(const QString& placeholder, int width, QWidget* parent, int least = 0) {
    auto* f = new QLineEdit(parent);
    kit::setPlaceholderColor(f);
    f->setPlaceholderText(placeholder);
    // With `least` given the layout may choose a width in that range, as for the model field (64
    // to 180); without it the width is fixed, as for the temperature field (48).
    if (least > 0) {
        f->setMinimumWidth(least);
        f->setMaximumWidth(width);
    } else {
        f->setFixedWidth(width);
    }
    f->setFont(FT::mono(10.5));
    f->setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:1px solid %3;border-radius:2px;padding:4px;}")
                         .arg(FT::txPri().name(), FT::bgInset().name(), FT::line().name()));
    return f;
}

// Up to 220 wide; narrower when the pane is, its choice then cut with an ellipsis.
QComboBox* picker(QWidget* parent) {
    auto* c = new QComboBox(parent);
    // The size hint comes from a minimum of six characters instead of the longest item, so a long
    // label cannot force the whole row wider.
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(6);
    c->setMaximumWidth(220);
    c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    c->setFont(FT::mono(10));
    c->setStyleSheet(QStringLiteral("QComboBox{color:%1;background:%2;border:1px solid %3;border-radius:2px;padding:2px 6px;}")
                         .arg(FT::txPri().name(), FT::bgRaised().name(), FT::lineCtrl().name()));
    return c;
}

}  // namespace

namespace {
// The prompt field grows with its text from four lines' height to about nine, then scrolls.
constexpr int kPromptLeast = 64;
constexpr int kPromptMost = 160;
}  // namespace

// Sizes the prompt field from its line count, the font's line spacing, the margins and 16 more,
// which equals the 8 px of style sheet padding above and below. With a spacing of 18, a document
// margin of 4 and no contents margins, three lines want 54 + 8 + 16 = 78; one line wants 42 and is
// raised to 64, eight want 168 and are cut to 160.
void ConsoleView::fitPromptHeight() {
    QTextDocument* doc = promptField_->document();
    // At least one line is counted, so an empty document is measured like a single line.
    const int lines = std::max(1, doc->lineCount());
    const QFontMetrics fm(promptField_->font());
    const QMargins m = promptField_->contentsMargins();
    const int want = lines * fm.lineSpacing() + m.top() + m.bottom() + 2 * int(doc->documentMargin()) + 16;
    const int height = std::clamp(want, kPromptLeast, kPromptMost);
    // Setting the height only when it differs spares the layout a pass on each keystroke that adds
    // no line.
    if (height != promptField_->height()) promptField_->setFixedHeight(height);
}

// Needs a live core: it is dereferenced here without a check, whereas the later handlers guard
// against its going away. Widgets come first, then the connections, then one run of each sync
// method, since those methods touch widgets from several sections at once.
ConsoleView::ConsoleView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    setObjectName(QStringLiteral("consoleView"));
    // The route stays as last chosen (the model keeps it in the settings).
    vendor_ = consoleVendorFromRaw(core_->consoleVendor()).value_or(ConsoleVendor::rookwell);
    // A stored provider that no longer parses falls back to a default here, just as the vendor
    // does, so both members hold a valid choice before the badge, pickers and placeholder read
    // them.
    provider_ = providerFromRaw(core_->consoleProvider()).value_or(RookwellProviderChoice::ollama);
    auto* outer = setUpPane(this, FT::iron(), QColor(Qt::white));

    // 1. header
    badge_ = new RackChip(transportBadge(vendor_), transportTone(vendor_), nullptr, this);
    auto* header = new PanelHeader(QStringLiteral("02"), QStringLiteral("Console"), QStringLiteral("console"),
                                   core_->hintsEnabled(), badge_, this);
    outer->addWidget(header);

    // 2. track strip
    auto* strip = new QWidget(this);
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(10, 5, 10, 5);
    stripRow->setSpacing(6);
    stripRow->addWidget(new RackLabel(QStringLiteral("TRACKS"), strip));
    auto* trackScroll = new QScrollArea(strip);
    trackScroll->setFrameShape(QFrame::NoFrame);
    trackScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trackScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trackScroll->setWidgetResizable(true);
    trackScroll->setFixedHeight(26);
    auto* trackHost = new QWidget(trackScroll);
    trackHost->setAutoFillBackground(false);
    auto* trackRow = new QHBoxLayout(trackHost);
    trackRow->setContentsMargins(0, 0, 0, 0);
    trackRow->setSpacing(4);
    trackButtons_.attach(trackRow);
    trackScroll->setWidget(trackHost);
    trackScroll->viewport()->setAutoFillBackground(false);
    stripRow->addWidget(trackScroll, 1);
    outer->addWidget(strip);
    outer->addWidget(bottomLine(this));
    addTrack_ = makeRackButton(QStringLiteral("+"), ButtonStyle::ghost, true, false, trackHost);
    trackRow->addWidget(addTrack_);
    trackRow->addStretch(1);

    // 3. controls
    auto* controls = new QWidget(this);
    auto* ccol = new QVBoxLayout(controls);
    ccol->setContentsMargins(10, 7, 10, 7);
    ccol->setSpacing(6);
    auto* vendorRow = new QHBoxLayout();
    vendorRow->setSpacing(8);
    vendorRow->addWidget(new RackLabel(QStringLiteral("VENDOR"), controls));
    vendorPicker_ = picker(controls);
    for (auto v : kConsoleVendors) vendorPicker_->addItem(label(v), rawValue(v));
    // The index is set before currentIndexChanged is connected, so restoring the stored route does
    // not write it back to the core.
    vendorPicker_->setCurrentIndex(int(std::find(kConsoleVendors.begin(), kConsoleVendors.end(), vendor_) - kConsoleVendors.begin()));
    vendorRow->addWidget(vendorPicker_, 2);
    providerGroup_ = new QWidget(controls);
    auto* pg = new QHBoxLayout(providerGroup_);
    pg->setContentsMargins(0, 0, 0, 0);
    pg->setSpacing(8);
    pg->addWidget(new RackLabel(QStringLiteral("PROVIDER"), providerGroup_));
    providerPicker_ = picker(providerGroup_);
    for (auto p : kProviderChoices) providerPicker_->addItem(label(p), rawValue(p));
    providerPicker_->setCurrentIndex(
        int(std::find(kProviderChoices.begin(), kProviderChoices.end(), provider_) - kProviderChoices.begin()));
    pg->addWidget(providerPicker_, 1);
    vendorRow->addWidget(providerGroup_, 2);
    vendorRow->addStretch(1);
    ccol->addLayout(vendorRow);

    auto* modelRow = new QHBoxLayout();
    modelRow->setSpacing(8);
    auto group = [&](const QString& caption, const QString& hintKey, QLineEdit* field) {
        modelRow->addWidget(new RackLabel(caption, controls));
        modelRow->addWidget(new HintButton(hintKey, core_->hintsEnabled(), controls));
        // Only the model field gets a stretch factor, so it takes up spare width while the two
        // number fields keep their fixed size. The comparison works because modelField_ is
        // assigned before the first call.
        modelRow->addWidget(field, field == modelField_ ? 2 : 0);
    };
    modelField_ = rackField(modelPlaceholder(vendor_, provider_), 180, controls, 64);
    temperatureField_ = rackField(QStringLiteral("0.7"), 48, controls);
    maxTokensField_ = rackField(QStringLiteral("512"), 56, controls);
    group(QStringLiteral("MODEL"), QStringLiteral("model"), modelField_);
    group(QStringLiteral("TEMP"), QStringLiteral("temperature"), temperatureField_);
    group(QStringLiteral("MAX TOK"), QStringLiteral("max_tokens"), maxTokensField_);
    modelRow->addStretch(1);
    ccol->addLayout(modelRow);
    outer->addWidget(controls);
    outer->addWidget(bottomLine(this));

    // 4. work area
    auto* work = new QWidget(this);
    auto* wcol = new QVBoxLayout(work);
    wcol->setContentsMargins(12, 12, 12, 12);
    wcol->setSpacing(12);

    convScroll_ = new QScrollArea(work);
    convScroll_->setFrameShape(QFrame::NoFrame);
    convScroll_->setWidgetResizable(true);
    convScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* convHost = new QWidget(convScroll_);
    convColumn_ = new QVBoxLayout(convHost);
    convColumn_->setContentsMargins(0, 0, 0, 0);
    convColumn_->setSpacing(10);
    auto* convHeader = new QHBoxLayout();
    convHeader->setSpacing(6);
    auto* convTitle = new QLabel(QStringLiteral("CONVERSATION"), convHost);
    convTitle->setFont(FT::tracked(FT::mono(9, FT::Weight::semibold), 1.26));
    setLabelColor(convTitle, FT::txGhost());
    convHeader->addWidget(convTitle);
    convHeader->addWidget(new HintButton(QStringLiteral("conversation"), core_->hintsEnabled(), convHost));
    convHeader->addStretch(1);
    convColumn_->addLayout(convHeader);
    convModel_ = core_->conversationModel();
    rowsView_ = new ConversationRowsView(convModel_, convHost);
    convColumn_->addWidget(rowsView_);
    preview_ = new StreamingPreviewRow(&isReasoningExpanded_, convHost);
    convColumn_->addWidget(preview_);
    // Bronze at three quarters: at half strength the line did not read (3:1) on the console.
    QColor emptyColor = FT::bronze();
    emptyColor.setAlphaF(0.75);
    empty_ = monoLabel(QStringLiteral("NO CONVERSATION YET \u2014 TRANSMIT A PROMPT BELOW"), 12, FT::Weight::regular,
                       emptyColor, convHost);
    empty_->setFont(FT::monoFont());
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(0, 60, 0, 60);
    convColumn_->addWidget(empty_);
    // The trailing stretch takes the spare height, so a short conversation stays at the top of the
    // view.
    convColumn_->addStretch(1);
    convScroll_->setWidget(convHost);
    convScroll_->viewport()->setAutoFillBackground(false);
    convHost->setAutoFillBackground(false);
    wcol->addWidget(convScroll_, 3);
    // Over the conversation's foot, while the operator reads further up and rows came below.
    newBelow_ = makeRackButton(QStringLiteral("NEW ROWS BELOW \u25BE"), ButtonStyle::cyan, true, false, convScroll_);
    newBelow_->setObjectName(QStringLiteral("newRowsBelow"));
    // The button is a child of the scroll area and not of the scrolled column, so it stays in
    // place while the rows move beneath it; placeNewBelow positions it, no layout does.
    newBelow_->hide();
    // The button's own fill is a wash: an opaque backing keeps it readable over the rows' text.
    newBelowBack_ = new QWidget(convScroll_);
    newBelowBack_->setAutoFillBackground(true);
    QPalette backing = newBelowBack_->palette();
    backing.setColor(QPalette::Window, FT::bgPage());
    newBelowBack_->setPalette(backing);
    newBelowBack_->hide();

    auto* divider = new QFrame(work);
    divider->setFixedHeight(2);
    divider->setStyleSheet(QStringLiteral("background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 transparent,stop:0.5 %1,stop:1 transparent);")
                               .arg(FT::amber().name()));
    wcol->addWidget(divider);

    auto* promptRow = new QHBoxLayout();
    promptRow->setSpacing(12);
    promptRow->addWidget(new HintButton(QStringLiteral("transmit"), core_->hintsEnabled(), work));
    promptField_ = new QPlainTextEdit(work);
    promptField_->setObjectName(QStringLiteral("promptField"));
    // Key presses go to the focused field, not to this widget, so Enter has to be caught by a
    // filter before the field turns it into a new line.
    promptField_->installEventFilter(this);
    promptField_->setPlaceholderText(QStringLiteral("Enter prompt..."));
    promptField_->setFont(FT::monoFont());
    promptField_->setFixedHeight(kPromptLeast);
    promptField_->setStyleSheet(QStringLiteral("QPlainTextEdit{color:white;background:%1;border:none;border-radius:6px;padding:8px;}"
                                               "QPlainTextEdit:disabled{color:%2;}")
                                    .arg(FT::charcoal().name(), FT::txGhost().name()));
    promptRow->addWidget(promptField_, 1);
    transmit_ = makeRackButton(QStringLiteral("TRANSMIT \u25B8"), ButtonStyle::primary, false, false, work);
    stop_ = makeRackButton(QStringLiteral("\u25A0 STOP"), ButtonStyle::stop, false, false, work);
    promptRow->addWidget(transmit_);
    promptRow->addWidget(stop_);
    wcol->addLayout(promptRow);

    // The wire log takes a quarter of the work area, between three rows and 180 points.
    auto* wire = new QWidget(work);
    wire->setMaximumHeight(180);
    auto* wireCol = new QVBoxLayout(wire);
    wireCol->setContentsMargins(0, 0, 0, 0);
    wireCol->setSpacing(6);
    auto* wireHeader = new QHBoxLayout();
    wireHeader->setSpacing(6);
    wireHeader->addWidget(monoLabel(QStringLiteral("WIRE LOG"), 11, FT::Weight::bold, FT::bronze(), wire));
    wireHeader->addWidget(new HintButton(QStringLiteral("wire"), core_->hintsEnabled(), wire));
    wireHeader->addStretch(1);
    wireCol->addLayout(wireHeader);
    wireView_ = new WireLogView(core_->wireModel(), wire);
    // The minimum is computed from the row font, so the log keeps room for its rows when the
    // font's height differs between systems.
    wireView_->setMinimumHeight(3 * (QFontMetrics(FT::mono(10)).height() + 8));
    wireEmpty_ = wireView_->emptyState();
    wireCol->addWidget(wireView_, 1);
    wcol->addWidget(wire, 1);
    outer->addWidget(work, 1);

    // behaviour
    connect(vendorPicker_, &QComboBox::currentIndexChanged, this,
            [this](int i) { setVendor(kConsoleVendors[std::size_t(std::clamp(i, 0, 2))]); });
    // The clamp also covers the index -1 that a combo box reports when nothing is selected: it
    // becomes 0, where a direct cast to size_t would give a huge index.
    connect(providerPicker_, &QComboBox::currentIndexChanged, this,
            [this](int i) { setProvider(kProviderChoices[std::size_t(std::clamp(i, 0, 3))]); });
    connect(transmit_, &QPushButton::clicked, this, &ConsoleView::transmitNow);
    connect(stop_, &QPushButton::clicked, this, [this] { core_->abortActiveTurn(); });
    connect(addTrack_, &QPushButton::clicked, this, [this] { core_->createTrack(); });
    // Connected apart from the handler below, so the height also follows text set by syncPrompt,
    // which that handler ignores. A prompt restored at construction is therefore measured too.
    connect(promptField_, &QPlainTextEdit::textChanged, this, &ConsoleView::fitPromptHeight);
    connect(promptField_, &QPlainTextEdit::textChanged, this, [this] {
        if (syncingPrompt_ || !core_) return;
        const QString text = promptField_->toPlainText();
        // The comparison stops an echo: text that already equals the core's is not written again.
        if (text != core_->consolePromptText()) core_->setConsolePromptText(text);
    });
    // syncMode follows because the transmit button's enabled state depends on whether the prompt
    // is blank.
    connect(&core_->sessionStore(), &SessionStore::consolePromptTextChanged, this, [this] { syncPrompt(); syncMode(); });
    connect(&core_->sessionStore(), &SessionStore::isDaemonRunningChanged, this, &ConsoleView::syncMode);
    connect(&core_->turnStreamStore(), &TurnStreamStore::activeTurnIdChanged, this, [this] { syncMode(); syncStreaming(); });
    connect(&core_->turnStreamStore(), &TurnStreamStore::currentTurnTextChanged, this, &ConsoleView::syncStreaming);
    connect(&core_->turnStreamStore(), &TurnStreamStore::currentTurnReasoningChanged, this, &ConsoleView::syncStreaming);
    connect(&core_->turnStreamStore(), &TurnStreamStore::endingDelayChanged, this, &ConsoleView::syncStreaming);
    // The rows follow the conversation model by themselves; the mirror's emptiness decides the
    // empty state.
    connect(&core_->conversationStore(), &ConversationStore::conversationTurnsChanged, this, &ConsoleView::syncStreaming);
    // The scroll bar carries the follow state. A value within kBottomSlack of the maximum counts
    // as being at the bottom, and reaching the top asks for older rows.
    auto* bar = convScroll_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        following_ = value >= bar->maximum() - kBottomSlack;
        if (following_) showNewBelow(false);
        // The second test leaves out a conversation that fits the view whole: its minimum equals
        // its maximum, so it would count as being at the top all the time.
        if (value == bar->minimum() && bar->maximum() > bar->minimum()) fetchOlderRows();
    });
    // The conversation grew (or shrank): at the bottom, the view stays there.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        // Growth alone moves the maximum but not the value, so following_ still tells where the
        // view stood before the rows came, and the jump to the new maximum can rely on it.
        if (following_) bar->setValue(max);
        placeNewBelow();
    });
    connect(convModel_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int, int last) {
        // Rows that end at the model's last row are new; a page of older rows inserted above
        // existing ones ends earlier and must not raise the button.
        if (last == convModel_->rowCount() - 1) newRowsCame();
    });
    connect(newBelow_, &QPushButton::clicked, this, &ConsoleView::scrollToNewest);
    auto* tracks = core_->trackModel();
    // Insertions, removals and moves change just the buttons concerned. A reset or layout change
    // does not say which rows went where, so those rebuild the strip.
    followRows(
        tracks, this, [this](int first, int last) { tracksInserted(first, last); },
        [this](int first, int last) { trackButtons_.remove(first, last); },
        [this](int from, int to) { trackButtons_.move(from, to); });
    connect(tracks, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        for (int row = from.row(); row <= to.row(); ++row) refreshTrackButton(row);
    });
    connect(tracks, &QAbstractItemModel::modelReset, this, &ConsoleView::buildTracks);
    connect(tracks, &QAbstractItemModel::layoutChanged, this, &ConsoleView::buildTracks);
    connect(&core_->conversationStore(), &ConversationStore::focusedTrackIdChanged, this, &ConsoleView::syncTrackMarks);
    connect(&core_->conversationStore(), &ConversationStore::unseenTracksChanged, this, &ConsoleView::syncTrackMarks);
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this, header] {
        header->setHintsEnabled(core_->hintsEnabled());
        // The search goes through all descendants, so the hint buttons beside the fields, the
        // conversation and the wire log need no list of their own.
        for (auto* h : findChildren<HintButton*>()) h->setHintsEnabled(core_->hintsEnabled());
    });

    buildTracks();
    syncPrompt();
    syncBadge();
    syncStreaming();
    syncMode();
}

// Serves both the picker's signal and direct calls. When the picker shows another entry,
// setCurrentIndex calls back into this method once; the index then matches, so the recursion ends
// there. The member is set first so that the nested call and syncBadge see the new vendor.
void ConsoleView::setVendor(ConsoleVendor v) {
    vendor_ = v;
    const int i = int(std::find(kConsoleVendors.begin(), kConsoleVendors.end(), v) - kConsoleVendors.begin());
    if (vendorPicker_->currentIndex() != i) vendorPicker_->setCurrentIndex(i);
    syncBadge();
    if (core_) core_->setConsoleRoute(rawValue(vendor_), rawValue(provider_));
}

// Works like setVendor, with the same single re-entry through its picker. The route is stored as a
// pair, so the current vendor is passed along unchanged.
void ConsoleView::setProvider(RookwellProviderChoice p) {
    provider_ = p;
    const int i = int(std::find(kProviderChoices.begin(), kProviderChoices.end(), p) - kProviderChoices.begin());
    if (providerPicker_->currentIndex() != i) providerPicker_->setCurrentIndex(i);
    syncBadge();
    if (core_) core_->setConsoleRoute(rawValue(vendor_), rawValue(provider_));
}

bool ConsoleView::eventFilter(QObject* watched, QEvent* event) {
    // Enter sends (Ctrl+Enter too); Shift+Enter starts a new line.
    if (watched == promptField_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            transmitNow();
            // The key is swallowed even when transmitNow declines to send, for instance on a blank
            // prompt, so a plain Enter does not insert a line break.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ConsoleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeNewBelow();
}

// Called for rows added at the end and for growing streamed text. It does nothing while the view
// follows the bottom, where the range handler already scrolls, or when the button is already up.
void ConsoleView::newRowsCame() {
    if (following_ || newBelow_->isVisible()) return;
    showNewBelow(true);
}

void ConsoleView::showNewBelow(bool shown) {
    newBelowBack_->setVisible(shown);
    newBelow_->setVisible(shown);
    if (!shown) return;
    // The backing is raised first and the button second, so the button ends up above its backing
    // and both above the rows.
    newBelowBack_->raise();
    newBelow_->raise();
    placeNewBelow();
}

// Centres the button near the bottom of the viewport. For a viewport at 0,0 of 400 x 300 and a
// button of 120 x 24, x is 199 - 60 = 139 and y is 299 - 24 - 6 = 269. It returns early for a
// hidden button, so showNewBelow must make it visible before calling this.
void ConsoleView::placeNewBelow() {
    if (!newBelow_->isVisible()) return;
    const QRect area = convScroll_->viewport()->geometry();
    const QSize size = newBelow_->sizeHint();
    newBelow_->setGeometry(area.center().x() - size.width() / 2, area.bottom() - size.height() - 6, size.width(),
                           size.height());
    newBelowBack_->setGeometry(newBelow_->geometry());
}

void ConsoleView::scrollToNewest() {
    // Set directly because the scroll bar emits valueChanged only on a real change; if it already
    // stands at the maximum, its handler would not run. Rows laid out later then keep the view at
    // the bottom.
    following_ = true;
    showNewBelow(false);
    auto* bar = convScroll_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Refreshes everything that depends on the route: badge, provider group and model placeholder. The
// provider choice is merely hidden for other vendors and kept, and text typed into the model field
// is left alone.
void ConsoleView::syncBadge() {
    badge_->setText(transportBadge(vendor_));
    badge_->setTone(transportTone(vendor_));
    providerGroup_->setVisible(vendor_ == ConsoleVendor::rookwell);
    modelField_->setPlaceholderText(modelPlaceholder(vendor_, provider_));
}

void ConsoleView::transmitNow() {
    // The button's enabled state stands for a running daemon and a prompt that is not blank, as
    // syncMode last found them. The active turn is tested separately because syncMode hides the
    // button during a turn without disabling it for that reason.
    if (!core_ || !transmit_->isEnabled() || core_->activeTurnId()) return;
    // The prompt is copied before the core's text is cleared, since both the arguments and the
    // restore after a failed send need it.
    const QString prompt = core_->consolePromptText();
    core_->setConsolePromptText(QString());
    const auto args = buildTransmitArgs(prompt, vendor_, provider_, modelField_->text(), maxTokensField_->text(),
                                        temperatureField_->text());
    // The vendor is looked up by the focused track's id and stays empty when no track in the list
    // has that id.
    const QString track = core_->focusedTrackId();
    std::optional<QString> trackVendor;
    for (const auto& t : core_->tracks())
        if (QString::fromStdString(t.trackId) == track) trackVendor = QString::fromStdString(t.vendorId);
    // The operator's own send brings the view to the newest row.
    scrollToNewest();
    // The callback holds a guarded pointer to the core and a copy of the prompt, but not this
    // widget, so it can still restore the prompt if the console is gone by then.
    QPointer<VelkorCore> core = core_;
    core_->sendTurn(transmitParams(args, track, trackVendor), [core, prompt](bool sent) {
        // A failed send gives the prompt back unless the operator has typed something new.
        if (!sent && core && core->consolePromptText().isEmpty()) core->setConsolePromptText(prompt);
    });
}

void ConsoleView::buildTracks() {
    if (!core_) return;
    trackButtons_.clear();
    // Both copies are taken before any button is made, because refreshTrackButton reads them for
    // the highlight and the dot. With no tracks the range below is 0 to -1 and the loop does not
    // run.
    shownFocus_ = core_->focusedTrackId();
    shownUnseen_ = core_->unseenTracks();
    tracksInserted(0, int(core_->tracks().size()) - 1);
}

// Creates a bare button; its text and marks come from refreshTrackButton once it is in the strip.
QPushButton* ConsoleView::makeTrackButton(int row) {
    const QString id = QString::fromStdString(core_->tracks()[std::size_t(row)].trackId);
    auto* b = makeRackButton(QString(), ButtonStyle::standard, true, false, trackButtons_.layout()->parentWidget());
    b->setProperty("trackId", id);
    // The click is bound to the track's id instead of its row, since rows shift when other tracks
    // are inserted, removed or moved.
    connect(b, &QPushButton::clicked, this, [this, id] { core_->focusTrack(id); });
    return b;
}

// Brings one button in line with its track, writing just the properties that differ to avoid
// needless repaints and layout passes. A row without a button yet is ignored.
void ConsoleView::refreshTrackButton(int row) {
    if (!core_ || row < 0 || row >= trackButtons_.size()) return;
    const auto& t = core_->tracks()[std::size_t(row)];
    QPushButton* b = trackButtons_[row];
    const QString id = QString::fromStdString(t.trackId);
    const bool unseen = shownUnseen_.contains(id);
    // A long name is cut short, whole in the tooltip: it must not push the other tracks out of
    // the strip.
    constexpr int kLongestName = 160;
    const QString name = QString::fromStdString(t.name).toUpper();
    // The limit is in pixels of the button's own font, so how many characters survive depends on
    // their widths.
    const QString shownName = b->fontMetrics().elidedText(name, Qt::ElideRight, kLongestName);
    // Armed puts a dot before the name and unseen puts one after it: a track "drums" with both
    // reads "● DRUMS ●".
    QString title;
    if (t.armed) title += QStringLiteral("\u25CF ");
    title += shownName;
    if (unseen) title += QStringLiteral(" \u25CF");
    if (b->text() != title) b->setText(title);
    const QString tip = shownName == name ? QString() : name;
    if (b->toolTip() != tip) b->setToolTip(tip);
    if (auto* rb = qobject_cast<RackButton*>(b)) rb->setOn(id == shownFocus_);
    if (b->property("trackId").toString() != id) b->setProperty("trackId", id);
    if (b->property("armedDot") != QVariant(t.armed)) b->setProperty("armedDot", t.armed);
    if (b->property("unseenDot") != QVariant(unseen)) b->setProperty("unseenDot", unseen);
}

void ConsoleView::tracksInserted(int first, int last) {
    for (int row = first; row <= last; ++row) {
        // The button must be inserted before it is refreshed, because refreshTrackButton finds it
        // by row and skips rows beyond the strip's size.
        trackButtons_.insert(row, makeTrackButton(row));
        refreshTrackButton(row);
    }
}

// Refreshes just the buttons whose focus or unseen mark changed, by comparing the copies behind
// the current drawing with the core's present state.
void ConsoleView::syncTrackMarks() {
    if (!core_) return;
    QSet<QString> touched = shownUnseen_;
    touched.unite(core_->unseenTracks());
    // Union minus intersection leaves the ids whose unseen state flipped: shown {A, B} against
    // current {B, C} gives {A, C}. A focus change adds both the old and the new track.
    touched.subtract(shownUnseen_ & core_->unseenTracks());
    if (shownFocus_ != core_->focusedTrackId()) touched << shownFocus_ << core_->focusedTrackId();
    // The copies are renewed before the loop, since refreshTrackButton draws from them and would
    // otherwise paint the old state again.
    shownFocus_ = core_->focusedTrackId();
    shownUnseen_ = core_->unseenTracks();
    if (touched.isEmpty()) return;
    const auto& tracks = core_->tracks();
    for (int row = 0; row < trackButtons_.size() && std::size_t(row) < tracks.size(); ++row)
        if (touched.contains(QString::fromStdString(tracks[std::size_t(row)].trackId))) refreshTrackButton(row);
}

// Asks for the page before the oldest row on show, one request at a time. Scrolling can reach the
// top repeatedly while an answer is pending, and fetchingOlder_ keeps that from requesting the
// same page twice.
void ConsoleView::fetchOlderRows() {
    if (!core_ || fetchingOlder_) return;
    const QString track = core_->focusedTrackId();
    if (!core_->hasOlderRows(track) || core_->conversationTurns().empty()) return;
    const TurnList& shownOlder = core_->conversationStore().olderRows();
    // A page that came back empty for this track and its oldest row: nothing older is stored.
    const std::string oldestId = shownOlder.empty() ? core_->conversationTurns().front().turnId : shownOlder.front().turnId;
    // The key joins track id and oldest row id, so another track or a different oldest row gets a
    // fresh request. A single key is remembered, that of the latest empty page.
    if (noOlderBefore_ == track.toStdString() + '\n' + oldestId) return;
    const ConversationTurn oldest = shownOlder.empty() ? core_->conversationTurns().front() : shownOlder.front();
    fetchingOlder_ = true;
    QPointer<ConsoleView> self(this);
    core_->fetchOlderRows(track, oldest, kOlderPage, [self, track, oldestId](std::optional<TurnList> rows) {
        if (!self) return;
        // The flag is cleared before the result is examined, so that a failed or empty answer does
        // not block later requests.
        self->fetchingOlder_ = false;
        // No value means the request failed; nothing is remembered, so the next arrival at the top
        // tries again. An empty list is an answer and is remembered.
        if (!rows) return;
        if (rows->empty()) {
            self->noOlderBefore_ = track.toStdString() + '\n' + oldestId;
            return;
        }
        self->showOlderRows(track, oldestId, std::move(*rows));
    });
}

void ConsoleView::showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows) {
    // The operator may have switched tracks while the page was on its way; its rows would then
    // belong to another conversation and are dropped.
    if (!core_ || trackId != core_->focusedTrackId()) return;
    // The rows in view keep their place: the distance from the end of the list stays as it was.
    auto* bar = convScroll_->verticalScrollBar();
    // Measured before the rows go in. With a maximum of 1000 and a value of 0 the distance is
    // 1000; if the page raises the maximum to 1600, the value becomes 600 and the same rows stay
    // in view.
    const int fromEnd = bar->maximum() - bar->value();
    core_->showOlderRows(trackId, beforeTurnId, std::move(rows));
    // The new rows are laid out now (not on the next pass of the event loop), so that the scroll
    // range already counts them: the column first, then the scroll area around it.
    convColumn_->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    bar->setValue(bar->maximum() - fromEnd);
}

void ConsoleView::syncStreaming() {
    if (!core_) return;
    const bool active = core_->activeTurnId().has_value();
    const QString& text = core_->currentTurnText();
    const QString& reasoning = core_->currentTurnReasoning();
    // Compared before setState replaces the preview's text. Going from 120 to 135 characters
    // counts as growth, while the reset to empty after a turn does not; reasoning that grows alone
    // does not raise the button.
    const bool grew = text.size() > preview_->text().size();
    const auto& delay = core_->endingDelay();
    // The row outlasts the active turn as long as text, reasoning or an ending delay remains.
    preview_->setVisible(active || !text.isEmpty() || !reasoning.isEmpty() || delay);
    preview_->setState(text, reasoning, active, delay);
    if (grew) newRowsCame();
    // Hidden as soon as a turn is active, even before its first text arrives, so the invitation to
    // send a prompt does not stand beside a running turn.
    empty_->setVisible(core_->conversationTurns().empty() && text.isEmpty() && !active);
}

// Switches the prompt row between typing and running. It is called on turn, daemon and prompt
// changes, so it derives each state anew instead of toggling.
void ConsoleView::syncMode() {
    if (!core_) return;
    const bool running = core_->activeTurnId().has_value();
    // The field is closed while its turn runs. Its focus stays with the console meanwhile (closing
    // a focused field would hand the keys to the next widget, the terminal's shell among them), and
    // comes back to the field once the turn ends, unless the operator has gone elsewhere.
    if (running && promptField_->isEnabled() && promptField_->hasFocus()) {
        typingHere_ = true;
        // Focus must move before the field is disabled below: by then Qt would already have passed
        // it to another widget.
        setFocus(Qt::OtherFocusReason);
    }
    promptField_->setEnabled(!running);
    // Runs after the field is enabled again, as a disabled widget cannot take focus. typingHere_
    // is cleared whether or not the focus returns, so an old turn cannot pull it back later.
    if (!running && typingHere_) {
        typingHere_ = false;
        const QWidget* focused = QApplication::focusWidget();
        if ((!focused || focused == this || isAncestorOf(focused)) && isVisible())
            promptField_->setFocus(Qt::OtherFocusReason);
    }
    stop_->setVisible(running);
    transmit_->setVisible(!running);
    // Kept up to date during a turn as well, although the button is hidden then.
    transmit_->setEnabled(core_->isDaemonRunning() && !isBlank(core_->consolePromptText()));
}

void ConsoleView::syncPrompt() {
    if (!core_) return;
    // While the operator types, the core's text already matches and this returns here; setting the
    // text again would throw the cursor to the end on each keystroke.
    if (promptField_->toPlainText() == core_->consolePromptText()) return;
    // setPlainText emits textChanged; the flag keeps that from being written back to the core as
    // if the operator had typed it.
    syncingPrompt_ = true;
    promptField_->setPlainText(core_->consolePromptText());
    promptField_->moveCursor(QTextCursor::End);
    syncingPrompt_ = false;
}


}  // namespace velkor::ui::ops
