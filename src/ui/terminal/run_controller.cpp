#include "ui/terminal/run_controller.hpp"

#include "ui/terminal/command_text.hpp"

#include <QString>
#include <QUuid>

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velkor::ui::terminal {
namespace {

// Single-quotes a text for the shell: the shell reads it back as one word, byte for byte, and
// neither history expansion nor any other expansion applies inside the quotes.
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
    terminal->attachEnd([self](int waitStatus) {
        if (self) self->shellEnded(waitStatus);
    });
}

void TerminalRunController::shellEnded(int waitStatus) {
    if (!running_) return;
    // Everything the shell printed has been captured: a marker it printed on its way out counts.
    Scan s = scan(captured_, sentinel_);
    if (s.completed) {
        finish(std::move(s.output), s.exitCode, false);
        return;
    }
    // The command never came back to the shell, so there is no exit status of its own to report.
    std::string output = cleanOutput(captured_, sentinel_);
    if (!output.empty()) output += "\n";
    output += "[RUN failed: the shell ended during the run (" + shellEnding(waitStatus) +
              "), before the command had finished.]";
    finish(std::move(output), std::nullopt, false);
}

std::string TerminalRunController::shellEnding(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        const char* name = ::sigabbrev_np(sig);
        return "signal " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : std::string()) +
               (WCOREDUMP(waitStatus) ? ", core dumped" : "");
    }
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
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
        // `cd` takes "-" for the directory it was in before and looks for a relative one along
        // CDPATH and below wherever the shell is now: only a path from the root names the
        // directory that is shown.
        if (!p.cwd->starts_with('/'))
            return QStringLiteral("Refused: the working directory is not an absolute path; the shell would not "
                                  "change to the directory shown.");
    }
    return std::nullopt;
}

std::string TerminalRunController::typedLine(const RunProposal& p, const std::string& marker) {
    // The marker is letters, digits and underscores: it needs no quotes.
    return "__velkor_run_begin " + shellQuote(p.cwd.value_or("")) + " " + shellQuote(p.command.value_or("")) + " " +
           marker + " && eval \"$__velkor_run_command\"";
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
    const std::string line = typedLine(p, sentinel_) + "\n";
    sink_->sendCommandBytes(Bytes(line.begin(), line.end()));
    if (timerEnabled_) timer_.start();
    return true;
}

namespace {

// The marker as typed: the shell's echo of the line ends with it and what follows it.
std::string typedMarker(const std::string& marker) { return marker + " && eval \"$__velkor_run_command\""; }

}  // namespace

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
        if (auto echo = text.rfind(typedMarker(marker)); echo != std::string::npos) from = echo;
    }
    const auto nl = text.find('\n', from);
    std::string rest = nl == std::string::npos ? std::string() : plainText(std::string_view(text).substr(nl + 1));
    const auto isWs = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = rest.size();
    while (b < e && isWs(static_cast<unsigned char>(rest[b]))) ++b;
    while (e > b && isWs(static_cast<unsigned char>(rest[e - 1]))) --e;
    return rest.substr(b, e - b);
}

std::string TerminalRunController::plainText(std::string_view output) {
    // One line at a time, as code points, with a column that carriage returns, backspaces and
    // tabs move; what is printed at the column replaces what was there.
    std::vector<std::u32string> lines(1);
    std::size_t col = 0;
    enum class State { text, escape, intermediate, csi, string, stringEscape } state = State::text;
    std::string params;
    const auto put = [&](char32_t ch) {
        std::u32string& line = lines.back();
        if (line.size() < col) line.resize(col, U' ');
        if (col < line.size()) {
            line[col] = ch;
        } else {
            line.push_back(ch);
        }
        ++col;
    };
    const auto csi = [&](char final) {
        const int n = std::atoi(params.c_str());
        std::u32string& line = lines.back();
        if (final == 'K' && params.empty()) {
            if (col < line.size()) line.resize(col);
        } else if (final == 'K' && n == 2) {
            line.clear();
        } else if (final == 'K' && n == 1) {
            for (std::size_t i = 0; i <= col && i < line.size(); ++i) line[i] = U' ';
        } else if (final == 'C') {
            col += static_cast<std::size_t>(std::max(n, 1));
        } else if (final == 'G') {
            col = static_cast<std::size_t>(std::max(n, 1) - 1);
        }
    };
    const QString decoded = QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size()));
    for (const char32_t ch : decoded.toUcs4()) {
        switch (state) {
        case State::text:
            if (ch == 0x1b) {
                state = State::escape;
            } else if (ch == '\n') {
                lines.emplace_back();
                col = 0;
            } else if (ch == '\r') {
                col = 0;
            } else if (ch == '\b') {
                if (col > 0) --col;
            } else if (ch == '\t') {
                col = (col / 8 + 1) * 8;
            } else if (ch >= 0x20 && ch != 0x7f && !(ch >= 0x80 && ch < 0xa0)) {
                put(ch);
            }
            break;
        case State::escape:
            if (ch == '[') {
                params.clear();
                state = State::csi;
            } else if (ch == ']' || ch == 'P' || ch == 'X' || ch == '^' || ch == '_') {
                state = State::string;
            } else if (ch >= 0x20 && ch <= 0x2f) {
                state = State::intermediate;
            } else {
                state = State::text;
            }
            break;
        case State::intermediate:
            if (ch >= 0x30 && ch <= 0x7e) state = State::text;
            break;
        case State::csi:
            if (ch >= 0x40 && ch <= 0x7e) {
                csi(static_cast<char>(ch));
                state = State::text;
            } else if (ch >= '0' && ch <= '9') {
                params.push_back(static_cast<char>(ch));
            } else if (ch < 0x20 || ch > 0x3f) {
                state = State::text;  // not a sequence after all
            } else {
                params.push_back(static_cast<char>(ch));
            }
            break;
        case State::string:
            if (ch == 0x07 || ch == 0x18 || ch == 0x1a) state = State::text;
            if (ch == 0x1b) state = State::stringEscape;
            break;
        case State::stringEscape:
            state = ch == '\\' ? State::text : State::string;
            break;
        }
    }
    std::u32string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back(U'\n');
        joined += lines[i];
    }
    return QString::fromUcs4(joined.data(), static_cast<qsizetype>(joined.size())).toStdString();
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
