/*
 * Builds the telemetry view once in the constructor and afterwards refreshes it from the core
 * through a single function, sync(). The connected store signals and edits of the prompt all lead
 * there, and sync() reads the whole state again instead of the part that changed, so the order in
 * which signals arrive does not matter. The two buttons work the other way: they send a request to
 * the core or start and stop the daemon, and the labels follow from what the core then reports.
 * The constructor needs a live core; the later calls test the guarded pointer first.
 */
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

std::string dispatchParams(const QString& prompt) {
    nlohmann::json p = nlohmann::json::object();
    // toStdString() gives UTF-8, the encoding nlohmann::json expects in its strings.
    p["prompt"] = prompt.toStdString();
    p["vendor_id"] = "deepseek";
    p["conversation_id"] = "main";
    return paramsText(p);
}

namespace {
// Returns the frame and hands its inner label out through text, so that sync() can fill it later.
// text must not be null. The frame belongs to parent and the label to the frame, so the caller
// deletes neither.
QWidget* block(const QString& caption, const QColor& captionColor, QLabel** text, bool italic, double opacity,
               QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setObjectName(QStringLiteral("tailBlock"));
    // The object name in the selector keeps the background on this frame: QLabel derives from
    // QFrame, so a bare QFrame rule would also style the labels inside.
    f->setStyleSheet(QStringLiteral("QFrame#tailBlock{background:%1;border-radius:6px;}").arg(FT::charcoal().name()));
    auto* col = new QVBoxLayout(f);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(4);
    col->addWidget(monoLabel(caption, 10, FT::Weight::bold, captionColor, f));
    auto* t = new QLabel(f);
    QFont font = FT::monoFont();
    font.setItalic(italic);
    t->setFont(font);
    t->setWordWrap(true);
    // The text is streamed in, and the default AutoText format would render anything that looks
    // like HTML as rich text.
    t->setTextFormat(Qt::PlainText);
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    setLabelColor(t, c);
    col->addWidget(t);
    *text = t;
    return f;
}
}  // namespace

DispatchTailView::DispatchTailView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    setObjectName(QStringLiteral("dispatchTail"));
    setStyleSheet(darkScrollBarStyle());
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(monoLabel(QStringLiteral("STREAMING DISPATCH TELEMETRY"), 14, FT::Weight::bold, FT::bronze(), this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The host follows the viewport's width, so the labels wrap to it. With the horizontal bar
    // off, a wider host would have text nobody could scroll to.
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(250);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* host = new QWidget(scroll);
    auto* hc = new QVBoxLayout(host);
    hc->setContentsMargins(0, 0, 0, 0);
    hc->setSpacing(12);
    reasoningBlock_ = block(QStringLiteral("REASONING:"), FT::gold(), &reasoning_, true, 0.8, host);
    outputBlock_ = block(QStringLiteral("OUTPUT:"), FT::bronze(), &output_, false, 1.0, host);
    QColor emptyColor = FT::bronze();
    emptyColor.setAlphaF(0.5);
    empty_ = monoLabel(QStringLiteral("NO DISPATCH EVENTS CAPTURED YET"), 12, FT::Weight::regular, emptyColor, host);
    empty_->setFont(FT::monoFont());
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(0, 40, 0, 40);
    hc->addWidget(reasoningBlock_);
    hc->addWidget(outputBlock_);
    hc->addWidget(empty_);
    hc->addStretch(1);
    scroll->setWidget(host);
    col->addWidget(scroll, 1);

    auto* promptRow = new QHBoxLayout();
    promptRow->setSpacing(12);
    prompt_ = new QLineEdit(this);
    kit::setPlaceholderColor(prompt_);
    prompt_->setPlaceholderText(QStringLiteral("Enter system prompt..."));
    prompt_->setFont(FT::monoFont());
    prompt_->setStyleSheet(QStringLiteral("QLineEdit{color:white;background:%1;border:none;border-radius:4px;padding:8px;}")
                               .arg(FT::charcoal().name()));
    dispatch_ = makeRackButton(QStringLiteral("DISPATCH"), ButtonStyle::primary, false, false, this);
    promptRow->addWidget(prompt_, 1);
    promptRow->addWidget(dispatch_);
    col->addLayout(promptRow);

    auto* statusRow = new QHBoxLayout();
    status_ = monoLabel(QString(), 10, FT::Weight::semibold, FT::green(), this);
    daemon_ = makeRackButton(QString(), ButtonStyle::primary, false, false, this);
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    statusRow->addWidget(daemon_);
    col->addLayout(statusRow);

    connect(dispatch_, &QPushButton::clicked, this, &DispatchTailView::dispatchPrompt);
    connect(daemon_, &QPushButton::clicked, this, &DispatchTailView::toggleDaemon);
    // This fires for programmatic changes too, so clearing the field after a dispatch also
    // disables the button.
    connect(prompt_, &QLineEdit::textChanged, this, &DispatchTailView::sync);
    connect(&core_->turnStreamStore(), &TurnStreamStore::currentTurnTextChanged, this, &DispatchTailView::sync);
    connect(&core_->turnStreamStore(), &TurnStreamStore::currentTurnReasoningChanged, this, &DispatchTailView::sync);
    connect(&core_->turnStreamStore(), &TurnStreamStore::eventsChanged, this, &DispatchTailView::sync);
    connect(&core_->sessionStore(), &SessionStore::isDaemonRunningChanged, this, &DispatchTailView::sync);
    connect(&core_->sessionStore(), &SessionStore::isBridgeConnectedChanged, this, &DispatchTailView::sync);
    // No signal announces the state that already exists, so without this call the status and the
    // daemon button would stay blank until something changed.
    sync();
}

void DispatchTailView::sync() {
    if (!core_) return;
    const QString& reasoning = core_->currentTurnReasoning();
    const QString& text = core_->currentTurnText();
    reasoningBlock_->setVisible(!reasoning.isEmpty());
    // sync() also runs for unrelated causes, such as a keystroke in the prompt, so the label is
    // touched only when its text differs.
    if (reasoning_->text() != reasoning) reasoning_->setText(reasoning);
    outputBlock_->setVisible(!text.isEmpty());
    if (output_->text() != text) output_->setText(text);
    // Events alone are enough to hide the placeholder: between turns both blocks can be hidden and
    // the area is then simply empty.
    empty_->setVisible(reasoning.isEmpty() && text.isEmpty() && core_->events().empty());
    // Running decides the dispatch button and the toggle's caption, while online decides the
    // status line, so STOP DAEMON can stand beside OFFLINE.
    const bool running = core_->isDaemonRunning();
    dispatch_->setEnabled(running && !prompt_->text().isEmpty());
    const bool online = core_->isOnline();
    status_->setText(online ? QStringLiteral("ACTIVE DAEMON STATUS: ONLINE") : QStringLiteral("ACTIVE DAEMON STATUS: OFFLINE"));
    setLabelColor(status_, online ? QColor(52, 199, 89) : FT::ember());
    daemon_->setText(running ? QStringLiteral("STOP DAEMON") : QStringLiteral("START DAEMON"));
}

void DispatchTailView::dispatchPrompt() {
    // The method is public and can be called without a click, so it applies the rule sync() put
    // into the button: daemon running and prompt not empty.
    if (!core_ || !dispatch_->isEnabled()) return;
    // The reply may come after the view is destroyed, hence the guarded pointer. Until it comes,
    // the prompt stays in the field.
    QPointer<DispatchTailView> self(this);
    core_->sendRpc(QStringLiteral("velkor.llm.send"), QString::fromStdString(dispatchParams(prompt_->text())),
                   [self](const QString&) {
                       if (self) self->prompt_->clear();
                   });
}

void DispatchTailView::toggleDaemon() {
    if (!core_) return;
    if (core_->isDaemonRunning()) {
        core_->stopDaemon();
        // The stop cancels the event pull before asking the bridge; when the daemon is still up
        // the pull is started again so that events keep arriving.
        if (core_->isDaemonRunning()) core_->reconnect();
    } else {
        core_->startDaemon();
        // A daemon started here is a new one: connect to it and pull its events again.
        if (core_->isDaemonRunning()) core_->reconnect();
    }
    // Refreshes the captions even when the attempt left the running state as it was and no change
    // signal came.
    sync();
}

}  // namespace velkor::ui::ops
