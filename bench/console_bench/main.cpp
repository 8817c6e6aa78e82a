// The console pane while an answer streams in: 256 KB arriving in 16-byte deltas, each applied to
// the model as the event reducer does (the text so far) and followed by one painted frame of the
// pane. The conversation already holds 10,000 turns (the model keeps its window of them). Every frame's time is measured; the last line compares the 99th percentile with the
// 16.7 ms budget of a 60 Hz display. Run under Xvfb or with QT_QPA_PLATFORM=offscreen.
#include "support/ui/core_state.hpp"
#include "ui/model/model.hpp"
#include "support/ui/fake_bridge.hpp"
#include "ui/panes/ops/console_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    using namespace velkor::ui;
    QTemporaryDir dir;
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = dir.filePath(QStringLiteral("audit.db"));
    o.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    auto bridge = std::make_shared<testing::FakeBridge>();
    VelkorCore core(bridge, o);
    velkor::ui::testing::stateOf(&core).setIsDaemonRunning(true);
    constexpr int kHistory = 10'000;
    for (int i = 0; i < kHistory; ++i) {
        ConversationTurn t;
        t.turnId = "history-" + std::to_string(i);
        t.role = i % 2 ? "assistant" : "user";
        t.content = "turn " + std::to_string(i) + " of an earlier exchange, a line or two of text";
        t.status = i % 2 ? "completed" : "complete";
        t.createdTs = "2026-01-01T00:00:00Z";
        core.recordConversationTurn(t, core.focusedTrackId(), true);
    }
    ops::ConsoleView console(&core);
    console.resize(1000, 800);
    console.show();
    QApplication::processEvents();

    constexpr std::size_t kTotal = 256 * 1024;
    constexpr std::size_t kDelta = 16;
    const QString line = QStringLiteral("streamed words of an answer, line after line; ");
    QString text;
    text.reserve(int(kTotal));
    velkor::ui::testing::stateOf(&core).setActiveTurnId(QStringLiteral("bench-turn"));
    std::vector<double> frames;
    frames.reserve(kTotal / kDelta);
    QElapsedTimer clock;
    std::size_t at = 0;
    while (std::size_t(text.size()) < kTotal) {
        for (std::size_t i = 0; i < kDelta; ++i, ++at) text += (at % 97 == 96) ? QChar(u'\n') : line[int(at % line.size())];
        clock.start();
        velkor::ui::testing::stateOf(&core).setCurrentTurnText(text);
        QApplication::processEvents();
        console.repaint();
        frames.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    velkor::ui::testing::stateOf(&core).setActiveTurnId(std::nullopt);
    std::vector<double> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted[sorted.size() * 99 / 100];
    const double worst = sorted.back();
    double sum = 0;
    for (double f : frames) sum += f;
    std::printf("frames=%zu mean_ms=%.3f p99_ms=%.3f longest_stall_ms=%.3f\n", frames.size(), sum / double(frames.size()),
                p99, worst);
    std::printf("console_frame ratio=%.3f\n", p99 / 16.7);
    return 0;
}
