#include "ui/terminal/self_check.hpp"

#include "ui/terminal/controller.hpp"
#include "ui/terminal/debug_log.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <fstream>

namespace velkor::ui::terminal {
namespace {

void print(const QString& line) {
    std::fputs(("[I1-DOGFOOD] " + line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void type(OwnedTerminalController& c, const QString& text) {
    const QByteArray b = text.toUtf8();
    c.write(Bytes(b.begin(), b.end()));
}

}  // namespace

std::optional<std::filesystem::path> defaultOutDir() {
    auto base = privateFolder();
    if (!base) return std::nullopt;
    return ensurePrivateFolder(*base / "self-check");
}

QStringList SelfCheck::rowTexts(const OwnedTerminalController& controller) {
    QStringList out;
    for (const auto& row : controller.snapshot().rows) {
        QString line;
        for (const auto& cell : row.cells) {
            if (cell.width == 0) continue;
            if (cell.text.empty() || cell.text == std::string(1, '\0')) line += QLatin1Char(' ');
            else line += QString::fromStdString(cell.text);
        }
        out << line.trimmed();
    }
    return out;
}

SelfCheck::SelfCheck(OwnedTerminalController& controller, std::filesystem::path outDir, QObject* parent)
    : QObject(parent), controller_(&controller), outDir_(std::move(outDir)) {
    auto rowEquals = [this](const QString& want) {
        return [this, want](QString& detail) {
            const QStringList rows = controller_ ? rowTexts(*controller_) : QStringList();
            detail = QStringLiteral("looking for a row \"%1\"").arg(want);
            return rows.contains(want);
        };
    };
    steps_.push_back({QStringLiteral("shell answers"),
                      [this] { type(*controller_, QStringLiteral("echo \"sum=$((40+2))\"\r")); }, rowEquals("sum=42")});
    steps_.push_back({QStringLiteral("exit status"),
                      [this] { type(*controller_, QStringLiteral("(exit 3); echo \"status=$((100+$?))\"\r")); },
                      rowEquals("status=103")});
    steps_.push_back({QStringLiteral("wide and colour text"),
                      [this] {
                          type(*controller_, QStringLiteral("printf '\\033[1;31m%s\\033[0m \\344\\270\\255\\346\\226\\207 ok\\n' RED\r"));
                      },
                      rowEquals(QStringLiteral("RED \u4e2d\u6587 ok"))});
    steps_.push_back({QStringLiteral("line copy"),
                      [this] {
                          const QStringList rows = rowTexts(*controller_);
                          const auto row = rows.lastIndexOf(QStringLiteral("RED \u4e2d\u6587 ok"));
                          if (auto* cb = QGuiApplication::clipboard()) cb->clear();
                          if (row >= 0) {
                              controller_->selectLine(row);
                              QTimer::singleShot(300, controller_.data(), [c = controller_] {
                                  if (c) c->copySelectionToPasteboard();
                              });
                          }
                      },
                      [](QString& detail) {
                          const QString text = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
                          detail = QStringLiteral("pasteboard \"%1\"").arg(text);
                          return text.trimmed() == QStringLiteral("RED \u4e2d\u6587 ok");
                      }});
    steps_.push_back({QStringLiteral("scrollback"),
                      [this] { type(*controller_, QStringLiteral("seq 1 200 | sed 's/^/n/'\r")); },
                      [this](QString& detail) {
                          if (!rowTexts(*controller_).contains(QStringLiteral("n200"))) return false;
                          controller_->scrollBy(50);
                          const auto& v = controller_->viewport();
                          detail = QStringLiteral("total=%1 visible=%2 offset=%3")
                                       .arg(v.totalRows).arg(v.visibleRows).arg(controller_->scrollOffset());
                          const bool ok = v.totalRows > v.visibleRows && controller_->scrollOffset() > 0;
                          if (ok) controller_->scrollBy(-100000);
                          return ok;
                      },
                      15000});
}

bool SelfCheck::allPassed() const {
    if (results_.size() != steps_.size()) return false;
    for (const auto& r : results_)
        if (!r.pass) return false;
    return true;
}

void SelfCheck::run() {
    index_ = 0;
    results_.clear();
    finished_ = false;
    print(QStringLiteral("start outDir=") + QString::fromStdString(outDir_.string()));
    next();
}

void SelfCheck::next() {
    if (!controller_ || index_ >= steps_.size()) {
        finish();
        return;
    }
    steps_[index_].act();
    stepStarted_ = QDateTime::currentMSecsSinceEpoch();
    QTimer::singleShot(200, this, &SelfCheck::poll);
}

void SelfCheck::poll() {
    if (!controller_) {
        finish();
        return;
    }
    Step& step = steps_[index_];
    QString detail;
    const bool ok = step.passed(detail);
    const bool late = QDateTime::currentMSecsSinceEpoch() - stepStarted_ > step.timeoutMs;
    if (!ok && !late) {
        QTimer::singleShot(200, this, &SelfCheck::poll);
        return;
    }
    results_.push_back({step.name, ok, detail});
    print(step.name + QStringLiteral(": ") + (ok ? QStringLiteral("PASS") : QStringLiteral("FAIL ") + detail));
    ++index_;
    next();
}

void SelfCheck::finish() {
    finished_ = true;
    int passed = 0;
    for (const auto& r : results_) passed += r.pass;
    const QString summary = QStringLiteral("%1 %2/%3 checks passed")
                                .arg(allPassed() ? QStringLiteral("ALL PASS") : QStringLiteral("FAILED"))
                                .arg(passed)
                                .arg(steps_.size());
    print(summary);
    if (!outDir_.empty()) {
        std::ofstream out(outDir_ / "results.txt", std::ios::trunc);
        for (const auto& r : results_)
            out << (r.pass ? "PASS " : "FAIL ") << r.name.toStdString() << " " << r.detail.toStdString() << "\n";
        out << summary.toStdString() << "\n";
    }
    emit done(allPassed());
}

SelfCheck* startSelfCheck(OwnedTerminalController& controller, std::optional<std::filesystem::path> outDir) {
    auto* check = new SelfCheck(controller, outDir.value_or(std::filesystem::path{}), &controller);
    QObject::connect(check, &SelfCheck::done, check, &QObject::deleteLater);
    QTimer::singleShot(1500, check, &SelfCheck::run);
    return check;
}

}  // namespace velkor::ui::terminal
