#include "ui/terminal/pane.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/terminal/demo.hpp"
#include "ui/terminal/terminal_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velkor::ui::terminal {

void ModelRunReporter::sendToolResult(const std::string& turnId, const std::string& toolUseId, const std::string& output,
                                      std::optional<std::int64_t> exitCode, bool timedOut, bool executed) {
    if (!core_) return;
    core_->sendToolResult(QString::fromStdString(turnId), QString::fromStdString(toolUseId),
                          QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size())),
                          exitCode ? std::optional<qint64>(*exitCode) : std::nullopt, timedOut, executed);
}

void ModelRunReporter::logTermExec(const std::string& turnId, std::optional<std::int64_t> exitCode, bool timedOut,
                                   std::int64_t ms) {
    if (!core_) return;
    core_->logTermExec(QString::fromStdString(turnId), exitCode ? std::optional<qint64>(*exitCode) : std::nullopt,
                       timedOut, ms);
}

bool trackArmed(const VelkorCore& core, const PendingToolUse& pending) {
    const QString turn = QString::fromStdString(pending.turnId);
    const auto& map = core.turnTrack();
    const std::string track = map.contains(turn) ? map.value(turn).toStdString() : std::string("main");
    for (const auto& t : core.tracks())
        if (t.trackId == track) return t.armed;
    return false;
}

QString visibleCommand(const std::string& command) {
    QString out;
    for (const QChar c : QString::fromUtf8(command.data(), static_cast<qsizetype>(command.size()))) {
        const ushort u = c.unicode();
        if (u == '\n') out += QStringLiteral("\u240A");  // symbol for line feed
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else out += c;
    }
    return out;
}

StagedProposalBar::StagedProposalBar(VelkorCore& core, TerminalRunController& runner, RunReporter& reporter,
                                     QWidget* parent)
    : QWidget(parent), core_(core), runner_(runner), reporter_(reporter) {
    setObjectName("StagedProposalBar");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(new RackChip(QStringLiteral("PROPOSED"), Tone::amber));
    toolName_ = new QLabel();
    toolName_->setFont(ForgeTheme::mono(10, ForgeTheme::Weight::semibold));
    toolName_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txSec().name()));
    row->addWidget(toolName_);
    notArmed_ = new RackChip(QStringLiteral("NOT ARMED"), Tone::red);
    row->addWidget(notArmed_);
    row->addStretch(1);
    dismiss_ = new RackButton(QStringLiteral("DISMISS"), RackButton::Style::ghost, true);
    run_ = new RackButton(QStringLiteral("RUN"), RackButton::Style::primary, true);
    row->addWidget(dismiss_);
    row->addWidget(run_);
    column->addLayout(row);
    command_ = new QLabel();
    command_->setWordWrap(true);  // the whole command, never elided
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command_->setTextFormat(Qt::PlainText);
    column->addWidget(command_);
    cwd_ = new QLabel();
    cwd_->setTextFormat(Qt::PlainText);
    cwd_->setFont(ForgeTheme::mono(9));
    cwd_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txFaint().name()));
    column->addWidget(cwd_);
    message_ = new QLabel();
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(ForgeTheme::mono(9));
    message_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::color(Tone::red).name()));
    column->addWidget(message_);
    connect(run_, &QPushButton::clicked, this, &StagedProposalBar::pressRun);
    connect(dismiss_, &QPushButton::clicked, this, &StagedProposalBar::pressDismiss);
    connect(&runner_, &TerminalRunController::isRunningChanged, this, &StagedProposalBar::refresh);
    connect(&runner_, &TerminalRunController::messageChanged, this, &StagedProposalBar::refresh);
    connect(&core_, &VelkorCore::tracksChanged, this, &StagedProposalBar::refresh);
}

void StagedProposalBar::setPending(const PendingToolUse& pending) {
    pending_ = pending;
    refresh();
}

void StagedProposalBar::refresh() {
    toolName_->setText(QString::fromStdString(pending_.toolName));
    const bool armed = trackArmed(core_, pending_);
    notArmed_->setVisible(!armed);
    if (pending_.command) {
        command_->setText(visibleCommand(*pending_.command));
        command_->setFont(ForgeTheme::mono(11, ForgeTheme::Weight::medium));
        command_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txBright().name()));
    } else {
        command_->setText(QStringLiteral("No `command` field on this tool call \u2014 cannot stage a RUN."));
        command_->setFont(ForgeTheme::mono(10));
        command_->setStyleSheet(QStringLiteral("color: %1").arg(ForgeTheme::txGhost().name()));
    }
    cwd_->setVisible(pending_.cwd.has_value());
    if (pending_.cwd) cwd_->setText(QStringLiteral("cwd: ") + visibleCommand(*pending_.cwd));
    const RunProposal proposal{pending_.turnId, pending_.toolUseId, pending_.toolName, pending_.command, pending_.cwd};
    const auto why = runner_.refusal(proposal);
    const bool emptyCommand = pending_.command && pending_.command->empty();
    // An empty command keeps RUN enabled (pressing it does nothing); every other refusal disables it.
    run_->setEnabled(armed && pending_.command && !runner_.isRunning() && (!why || emptyCommand));
    QString note;
    if (why && !runner_.isRunning() && pending_.command && !emptyCommand) note = *why;
    if (!runner_.lastMessage().isEmpty()) note = runner_.lastMessage();
    message_->setText(note);
    message_->setVisible(!note.isEmpty());
}

void StagedProposalBar::pressRun() {
    runner_.run(RunProposal{pending_.turnId, pending_.toolUseId, pending_.toolName, pending_.command, pending_.cwd},
                reporter_);
    refresh();
}

void StagedProposalBar::pressDismiss() {
    runner_.markAnswered(pending_.toolUseId);
    core_.dismissToolUse(pending_);
    refresh();
}

void StagedProposalBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::amber10());
    p.fillRect(QRect(0, height() - 1, width(), 1), ForgeTheme::amberL33());
}

OwnedTerminalPane::OwnedTerminalPane(VelkorCore& core, std::shared_ptr<TerminalEngine> engine, QWidget* parent)
    : QWidget(parent), core_(core), controller_(std::make_unique<OwnedTerminalController>(std::move(engine))),
      reporter_(std::make_unique<ModelRunReporter>(core)) {
    setObjectName("OwnedTerminalPane");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    running_ = new RackChip(QStringLiteral("RUNNING"), Tone::amber);
    running_->setVisible(false);
    header_ = new PanelHeader(QStringLiteral("05"), QStringLiteral("Terminal"), QStringLiteral("terminal"),
                              core.hintsEnabled(), running_);
    column->addWidget(header_);
    bar_ = new StagedProposalBar(core, runner_, *reporter_);
    bar_->setVisible(false);
    column->addWidget(bar_);
    view_ = new TerminalView(controller_.get());
    view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(view_, 1);
    runner_.attach(controller_.get(), controller_.get());
    connect(&runner_, &TerminalRunController::isRunningChanged, this,
            [this] { running_->setVisible(runner_.isRunning()); });
    connect(&core_, &VelkorCore::pendingToolUseChanged, this, &OwnedTerminalPane::syncPending);
    connect(&core_, &VelkorCore::hintsEnabledChanged, this, [this] { header_->setHintsEnabled(core_.hintsEnabled()); });
    syncPending();
}

OwnedTerminalPane::~OwnedTerminalPane() {
    // The view refers to the controller: it goes first.
    delete view_;
}

void OwnedTerminalPane::setReporter(std::unique_ptr<RunReporter> reporter) {
    auto* old = bar_;
    reporter_ = std::move(reporter);
    bar_ = new StagedProposalBar(core_, runner_, *reporter_);
    static_cast<QVBoxLayout*>(layout())->replaceWidget(old, bar_);
    delete old;
    syncPending();
}

void OwnedTerminalPane::syncPending() {
    const auto& pending = core_.pendingToolUse();
    bar_->setVisible(pending.has_value());
    if (pending) bar_->setPending(*pending);
}

void OwnedTerminalPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    runner_.attach(controller_.get(), controller_.get());
    startDemoDrivers(*this);
}

void OwnedTerminalPane::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::bgPanel());
}

}  // namespace velkor::ui::terminal
