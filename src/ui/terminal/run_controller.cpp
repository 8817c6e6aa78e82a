#include "ui/terminal/run_controller.hpp"

#include "ui/terminal/command_text.hpp"

#include <QString>
#include <QUuid>

#include <algorithm>
#include <charconv>

namespace velkor::ui::terminal {
namespace {

// Single-quotes a path for the shell.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

TerminalRunController::TerminalRunController(QObject* parent) : QObject(parent) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
    runStartedAt_ = clock_();
    timer_.setInterval(static_cast<int>(kPollInterval.count()));
    connect(&timer_, &QTimer::timeout, this, &TerminalRunController::poll);
    markerSource_ = [] { return newMarker(); };
}

std::string TerminalRunController::newMarker() {
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return "__VELKOR_DONE_" + uuid.left(8).toStdString() + "__";
}

void TerminalRunController::attach(StagedRunTerminal* terminal, QObject* terminalObject) {
    sink_ = terminal;
    sinkObject_ = terminalObject;
    QPointer<TerminalRunController> self(this);
    terminal->attachCapture([self](const Bytes& chunk) {
        if (self) self->append(chunk);
    });
}

void TerminalRunController::append(const Bytes& chunk) {
    if (!running_) return;  // collects only while a RUN is in progress
    captured_.append(chunk.begin(), chunk.end());
    if (captured_.size() > kCaptureLimit) {
        const std::size_t cut = captured_.size() - kCaptureLimit;
        captured_.erase(0, cut);
        dropped_ += cut;
    }
}

std::optional<QString> TerminalRunController::refusal(const RunProposal& p) const {
    if (!sink_) return QStringLiteral("No terminal is attached.");
    if (running_) return QStringLiteral("A command is already running.");
    if (answered_.contains(p.toolUseId)) return QStringLiteral("This proposal has already been answered.");
    if (!p.command || p.command->empty()) return QStringLiteral("The proposal has no command to run.");
    if (auto why = hiddenTextRefusal(*p.command, QStringLiteral("command"))) return why;
    if (p.cwd && p.cwd->empty()) return QStringLiteral("Refused: the working directory is empty.");
    if (p.cwd) {
        if (auto why = hiddenTextRefusal(*p.cwd, QStringLiteral("working directory"))) return why;
    }
    return std::nullopt;
}

std::string TerminalRunController::typedCommand(const RunProposal& p) {
    std::string line;
    if (p.cwd) line = "cd -- " + shellQuote(*p.cwd) + " && ";
    return line + p.command.value_or("");
}

bool TerminalRunController::run(const RunProposal& p, RunReporter& reporter) {
    if (sinkObject_.isNull()) sink_ = nullptr;
    // A proposal the bar refuses (and shows why) is refused here without a word.
    if (refusal(p)) return false;
    // The command is typed only into a live shell at its prompt with an empty input line; anything
    // else would type into a program or after the operator's own text. The proposal is answered as
    // not executed, with the reason, and spends no charge.
    if (auto why = sink_->whyNotAtPrompt()) {
        answered_.insert(p.toolUseId);
        setMessage(QStringLiteral("RUN refused: ") + QString::fromStdString(*why) +
                   QStringLiteral(". Nothing was typed; the model was told the command did not run."));
        reporter.sendToolResult(p.turnId, p.toolUseId, "Not run: " + *why + ".", std::nullopt, false, false);
        return false;
    }
    setMessage({});
    running_ = true;
    emit isRunningChanged();
    captured_.clear();
    dropped_ = 0;
    sentinel_ = markerSource_();
    runStartedAt_ = clock_();
    deadline_ = runStartedAt_ + kTimeout;
    current_ = p;
    reporter_ = &reporter;
    answered_.insert(p.toolUseId);
    const std::string line = typedCommand(p) + "; echo \"" + sentinel_ + "$?\"\n";
    sink_->sendCommandBytes(Bytes(line.begin(), line.end()));
    if (timerEnabled_) timer_.start();
    return true;
}

void TerminalRunController::markAnswered(const std::string& toolUseId) { answered_.insert(toolUseId); }

TerminalRunController::Scan TerminalRunController::scan(const std::string& captured, const std::string& marker) {
    Scan result;
    const QString text = QString::fromUtf8(captured.data(), static_cast<qsizetype>(captured.size()));
    const QString m = QString::fromStdString(marker);
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(m, from);
        if (at < 0) return result;
        qsizetype end = at + m.size();
        qsizetype digitsEnd = end;
        while (digitsEnd < text.size() && text.at(digitsEnd).isNumber()) ++digitsEnd;
        if (digitsEnd == end) {
            from = at + 1;
            continue;
        }
        result.completed = true;
        const std::string digits = text.mid(end, digitsEnd - end).toStdString();
        std::int64_t value = 0;
        const bool ascii = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ascii && ec == std::errc() && ptr == digits.data() + digits.size()) result.exitCode = value;
        result.output = cleanOutput(text.left(at).toStdString(), marker);
        return result;
    }
}

std::string TerminalRunController::cleanOutput(const std::string& text, const std::string& marker) {
    // The shell's echo of the typed line ends the part to drop: output the shell printed before it
    // (a late prompt, job notices) must not take the echo's place as the "first line". The last
    // echo counts: a shell still starting up has the terminal echo the line, then redraws it.
    std::size_t from = 0;
    if (!marker.empty()) {
        if (auto echo = text.rfind(marker + "$?\""); echo != std::string::npos) from = echo;
    }
    const auto nl = text.find('\n', from);
    std::string rest = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    const auto isWs = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = rest.size();
    while (b < e && isWs(static_cast<unsigned char>(rest[b]))) ++b;
    while (e > b && isWs(static_cast<unsigned char>(rest[e - 1]))) --e;
    return rest.substr(b, e - b);
}

void TerminalRunController::poll() {
    if (!running_) {
        timer_.stop();
        return;
    }
    Scan s = scan(captured_, sentinel_);
    if (s.completed) {
        finish(std::move(s.output), s.exitCode, false);
        return;
    }
    if (clock_() >= deadline_) finish(cleanOutput(captured_, sentinel_), std::nullopt, true);
}

void TerminalRunController::finish(std::string output, std::optional<std::int64_t> exitCode, bool timedOut) {
    timer_.stop();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - runStartedAt_).count();
    if (dropped_ > 0)
        output = "[" + std::to_string(dropped_) + " earlier bytes of output were dropped]\n" + output;
    running_ = false;
    captured_.clear();
    emit isRunningChanged();
    const RunProposal p = *current_;
    current_.reset();
    reporter_->sendToolResult(p.turnId, p.toolUseId, output, exitCode, timedOut, true);
    reporter_->logTermExec(p.turnId, exitCode, timedOut, static_cast<std::int64_t>(ms));
}

void TerminalRunController::clearMessage() { setMessage({}); }

void TerminalRunController::setMessage(const QString& text) {
    if (lastMessage_ == text) return;
    lastMessage_ = text;
    emit messageChanged();
}

}  // namespace velkor::ui::terminal
