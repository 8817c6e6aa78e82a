// The model's event reducer on the main thread: 100,000 events (turns of streamed text with their
// wire rows, every turn id new) through handleHarnessEvent, against the same decoded events
// appended to a plain vector, measured side by side. The run is repeated to show how resident
// memory moves. A second case applies TrackChanged events to a model of 2,000 tracks with the
// console and the mixer attached (goal: under 1 ms an event). A third repaints the arrangement
// timeline over 10,000 turns spread across 10 hours (goal: under 4 ms a frame). A fourth feeds turns
// into full conversation windows and a full wire log with the console and the timeline shown. A
// fifth changes one preset at a time among 300 on the arrangement's preset rail, and types into the
// prompt the rail watches.
#include "support/ui/core_state.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/panes/ops/mixer_view.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using velkor::ui::HarnessEventPayload;

struct NullBridge : velkor::ui::BridgeApi {
    bool startDaemonAsync(std::uint16_t, const std::string&) override { return true; }
    bool stopDaemon() override { return true; }
    std::string bridgeConnect(std::uint64_t) override { return "daemon not started"; }
    std::string bridgeNextEvent() override { return R"({"kind":"BridgeDown"})"; }
    std::string dispatchRpc(const std::string&) override { return "{}"; }
    std::string generatePairingQrPayload(std::uint16_t) override { return "{}"; }
    std::string tailAuditLogs(const std::string&, std::uint32_t) override { return "[]"; }
    bool exportAuditLogsJson(const std::string&, const std::string&) override { return false; }
    std::string getScheduleDay(const std::string&, const std::string&) override { return "{}"; }
    std::string createTask(const std::string&, const std::string&, std::optional<std::int32_t>,
                           const std::string&) override {
        return "{}";
    }
    std::string generateDayPlan(const std::string&, const std::string&) override { return "{}"; }
    void acceptProposal(const std::string&) override {}
};

struct Event {
    HarnessEventPayload payload;
    std::string raw;
};

// 100,000 events; sequence numbers and turn ids continue from `seq` and `turn` so that a repeated
// run is not a replay and every turn is a new one.
std::vector<Event> makeEvents(std::int64_t& seq, long& turn) {
    std::vector<Event> out;
    out.reserve(100000);
    auto add = [&](std::string raw) {
        auto p = velkor::ui::decodeHarnessEvent(raw);
        out.push_back({*p, std::move(raw)});
    };
    while (out.size() < 100000) {
        const std::string id = "turn-" + std::to_string(turn++);
        add(R"({"kind":"TurnStarted","event_seq":)" + std::to_string(++seq) + R"(,"turn_id":")" + id +
            R"(","conversation_id":"main","vendor_id":"deepseek","model":"m","ts":"2026-12-17T00:00:00Z"})");
        for (int i = 0; i < 20 && out.size() < 100000; ++i) {
            add(R"({"kind":"TextDelta","turn_id":")" + id + R"(","offset":)" + std::to_string(i * 12) +
                R"(,"text":"some words. "})");
        }
        add(R"({"kind":"WireAppended","event_seq":)" + std::to_string(++seq) +
            R"(,"entry":{"turn_id":")" + id + R"(","method":"llm.send","status":"completed","ms":120,"ts":"2026-12-17T00:00:01Z"}})");
        add(R"({"kind":"TurnCompleted","event_seq":)" + std::to_string(++seq) + R"(,"turn_id":")" + id +
            R"(","content":null,"usage_in":12,"usage_out":240})");
    }
    out.resize(100000);
    return out;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string trackJson(int index, const std::string& name) {
    return R"({"track_id":"track-)" + std::to_string(index) + R"(","name":")" + name +
           R"(","vendor_id":"deepseek","position":)" + std::to_string(index) +
           R"(,"armed":false,"grant":null,"autonomy_armed":false,"autonomy":null})";
}

// Milliseconds per TrackChanged event on a model of `count` tracks with the console and mixer.
double trackChangedMs(const velkor::ui::VelkorCore::Options& options, int count) {
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);
    velkor::ui::TrackList tracks;
    for (int i = 0; i < count; ++i) tracks.push_back(*velkor::ui::decodeTrack(nlohmann::json::parse(trackJson(i, "t"))));
    velkor::ui::testing::stateOf(&core).setTracks(tracks);
    velkor::ui::ops::ConsoleView console(&core);
    velkor::ui::ops::MixerView mixer(&core);
    std::vector<Event> events;
    for (int i = 0; i < 400; ++i) {
        std::string raw = R"({"kind":"TrackChanged","track":)" + trackJson(i * 5 % count, "renamed " + std::to_string(i)) + "}";
        events.push_back({*velkor::ui::decodeHarnessEvent(raw), std::move(raw)});
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& e : events) core.handleHarnessEvent(e.payload, e.raw);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / double(events.size());
}

// Milliseconds per frame of the arrangement timeline (one clock tick and a full repaint of the
// visible span) with 10,000 assistant turns over 10 hours on four tracks, each turn with a wire
// row, following the present or held `scrolledBackSecs` of history before it.
double timelineFrameMs(const velkor::ui::VelkorCore::Options& options, int scrolledBackSecs) {
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-12-17T00:00:00Z"), Qt::ISODate);
    velkor::ui::TrackList tracks;
    for (int i = 0; i < 4; ++i) tracks.push_back(*velkor::ui::decodeTrack(nlohmann::json::parse(trackJson(i, "lane"))));
    velkor::ui::testing::stateOf(&core).setTracks(tracks);
    velkor::ui::testing::stateOf(&core).setFocusedTrackId(QStringLiteral("track-1"));
    velkor::ui::TurnsByTrack turns;
    velkor::ui::WireList wire;
    for (int i = 0; i < 10000; ++i) {
        velkor::ui::ConversationTurn t;
        t.turnId = "turn-" + std::to_string(i);
        t.role = "assistant";
        t.content = "answer";
        t.status = i % 50 == 0 ? "aborted" : (i % 17 == 0 ? "tool_use" : "completed");
        t.createdTs = start.addMSecs(qint64(i) * 3600).toString(Qt::ISODateWithMs).toStdString();
        if (i % 9 == 0) t.origin = "trigger";
        turns[QStringLiteral("track-%1").arg(i % 4)].push_back(t);
        velkor::ui::WireEntryPayload w;
        w.turnId = t.turnId;
        w.method = "velkor.llm.send";
        w.status = "completed";
        w.ms = 800 + (i % 7) * 900;
        w.ts = *t.createdTs;
        wire.push_front(w);
    }
    velkor::ui::testing::stateOf(&core).setConversationsByTrack(turns);
    velkor::ui::testing::stateOf(&core).setWireLog(wire);
    if (scrolledBackSecs == 0) {
        // What the pane's clip index costs: reading all 10,000 stamps once, then catching up after
        // a change of the turns (as each finished turn brings).
        velkor::ui::ops::TimelineIndex index;
        const auto c0 = std::chrono::steady_clock::now();
        index.sync(core);
        const auto c1 = std::chrono::steady_clock::now();
        // Each round a turn arrives streaming, then finishes; the index catches up after each.
        const int rounds = 50;
        std::chrono::steady_clock::duration spent{};
        for (int i = 0; i < 2 * rounds; ++i) {
            velkor::ui::TurnsByTrack more = core.conversationsByTrack();
            auto& list = more[QStringLiteral("track-0")];
            if (i % 2 == 0) {
                velkor::ui::ConversationTurn t;
                t.turnId = "arriving-" + std::to_string(i);
                t.role = "assistant";
                t.status = "streaming";
                t.createdTs = start.addSecs(36000 + i).toString(Qt::ISODateWithMs).toStdString();
                list.push_back(t);
            } else {
                list.back().status = "completed";
            }
            velkor::ui::testing::stateOf(&core).setConversationsByTrack(more);
            const auto r0 = std::chrono::steady_clock::now();
            index.turnsChanged();
            index.sync(core);
            spent += std::chrono::steady_clock::now() - r0;
        }
        std::printf("timeline index over 10000 turns: first build %.3f ms, catching up with an arriving or finishing turn %.3f ms\n",
                    std::chrono::duration<double, std::milli>(c1 - c0).count(),
                    std::chrono::duration<double, std::milli>(spent).count() / (2 * rounds));
        velkor::ui::testing::stateOf(&core).setConversationsByTrack(turns);
    }
    QDateTime now = start.addSecs(10 * 3600);
    velkor::ui::ops::ArrangementView view(&core, nullptr, [&] { return now; });
    view.resize(1400, 420);
    view.show();
    QApplication::processEvents();
    auto* area = view.timeline();
    if (scrolledBackSecs > 0) {
        view.setFollowNow(false);
        area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum() - scrolledBackSecs * 8);
    }
    const int frames = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        now = now.addSecs(1);
        view.tick();
        area->viewport()->repaint();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / frames;
}


// Who follows the model while turns arrive.
enum class Followers { None, TimelineIndex, Console, Shown };

// Milliseconds per turn (started, its wire row, completed) arriving through the reducer on one of
// four tracks whose windows and the wire log are full: with no pane, with the timeline's clip
// index caught up after each event, with the console (not shown), or with the console and the
// arrangement timeline shown. What each new row costs the parts that match rows to wire entries
// and place clips by their time stamps.
double turnIntoFullWindowsMs(const velkor::ui::VelkorCore::Options& options, Followers followers) {
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);
    velkor::ui::TrackList tracks;
    for (int i = 0; i < 4; ++i) tracks.push_back(*velkor::ui::decodeTrack(nlohmann::json::parse(trackJson(i, "lane"))));
    velkor::ui::testing::stateOf(&core).setTracks(tracks);
    velkor::ui::testing::stateOf(&core).setFocusedTrackId(QStringLiteral("track-0"));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-12-17T00:00:00Z"), Qt::ISODate);
    QDateTime now = start.addSecs(4 * 3600);
    std::unique_ptr<velkor::ui::ops::ConsoleView> console;
    std::unique_ptr<velkor::ui::ops::ArrangementView> arrangement;
    velkor::ui::ops::TimelineIndex index;
    if (followers == Followers::Console || followers == Followers::Shown) {
        console = std::make_unique<velkor::ui::ops::ConsoleView>(&core);
        console->resize(900, 700);
    }
    if (followers == Followers::Shown) {
        arrangement = std::make_unique<velkor::ui::ops::ArrangementView>(&core, nullptr, [&] { return now; });
        arrangement->resize(1400, 420);
        console->show();
        arrangement->show();
    }
    std::int64_t seq = 0;
    int turn = 0;
    auto feed = [&](const std::string& raw) {
        core.handleHarnessEvent(*velkor::ui::decodeHarnessEvent(raw), raw);
        if (followers != Followers::TimelineIndex) return;
        index.turnsChanged();
        index.wireChanged();
        index.sync(core);
    };
    auto oneTurn = [&] {
        const std::string id = "turn-" + std::to_string(turn);
        const std::string track = "track-" + std::to_string(turn % 4);
        const std::string ts = start.addMSecs(qint64(turn) * 1500).toString(Qt::ISODateWithMs).toStdString();
        ++turn;
        feed(R"({"kind":"TurnStarted","event_seq":)" + std::to_string(++seq) + R"(,"turn_id":")" + id +
             R"(","conversation_id":")" + track + R"(","vendor_id":"deepseek","ts":")" + ts + R"("})");
        feed(R"({"kind":"WireAppended","event_seq":)" + std::to_string(++seq) + R"(,"entry":{"turn_id":")" + id +
             R"(","method":"velkor.llm.send","status":"completed","ms":900,"ts":")" + ts + R"("}})");
        feed(R"({"kind":"TurnCompleted","event_seq":)" + std::to_string(++seq) + R"(,"turn_id":")" + id +
             R"(","content":"an answer","usage_in":12,"usage_out":240,"ts":")" + ts + R"("})");
    };
    // Fill every window and the wire log first.
    while (turn < int(velkor::ui::VelkorCore::kWireLogCapacity) + 100) oneTurn();
    QApplication::processEvents();
    // The panes follow the model's signals as they come; only the shown ones wait for the event
    // loop (to paint). The best of five batches, as the machine may be busy.
    const int turns = 100;
    double best = 1e100;
    for (int batch = 0; batch < 5; ++batch) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < turns; ++i) {
            oneTurn();
            if (followers == Followers::Shown) QApplication::processEvents();
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count() / turns);
        QApplication::processEvents();
    }
    return best;
}
// Milliseconds per change on the arrangement's preset rail with `count` presets shown: one preset
// renamed at a time (the answer to a preset read), then one character typed into the prompt; each
// change is followed by the event loop's turn (the rail's layout, its repaints).
std::pair<double, double> presetRailMs(const velkor::ui::VelkorCore::Options& options, int count) {
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);
    velkor::ui::PresetList presets;
    for (int i = 0; i < count; ++i)
        presets.push_back({"preset-" + std::to_string(i), "preset " + std::to_string(i), "prompt", std::nullopt, i});
    velkor::ui::testing::stateOf(&core).setPresets(presets);
    velkor::ui::ops::ArrangementView view(&core);
    view.resize(1400, 900);
    view.show();
    QApplication::processEvents();
    const int changes = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < changes; ++i) {
        presets[std::size_t(i * 7 % count)].label = "renamed " + std::to_string(i);
        velkor::ui::testing::stateOf(&core).setPresets(presets);
        QApplication::processEvents();
    }
    const auto t1 = std::chrono::steady_clock::now();
    QString prompt;
    for (int i = 0; i < changes; ++i) {
        prompt += QLatin1Char('a' + i % 26);
        core.setConsolePromptText(prompt);
        QApplication::processEvents();
    }
    const auto t2 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(t1 - t0).count() / changes,
            std::chrono::duration<double, std::milli>(t2 - t1).count() / changes};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    velkor::ui::VelkorCore::Options options;
    options.connectOnStart = false;
    options.dbPath = dir.filePath("audit.db");
    options.settingsFile = dir.filePath("settings.ini");
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);

    std::printf("TrackChanged with 2000 tracks, console and mixer attached: %.3f ms an event (goal < 1)\n",
                trackChangedMs(options, 2000));
    std::printf("timeline with 10000 turns over 10 hours, following the present: %.3f ms a frame (goal < 4)\n",
                timelineFrameMs(options, 0));
    std::printf("timeline with 10000 turns over 10 hours, five hours back: %.3f ms a frame (goal < 4)\n",
                timelineFrameMs(options, 5 * 3600));
    for (const auto& [what, followers] : {std::pair{"no pane", Followers::None},
                                          std::pair{"the timeline's clip index", Followers::TimelineIndex},
                                          std::pair{"the console (not shown)", Followers::Console},
                                          std::pair{"the console and the timeline shown", Followers::Shown}})
        std::printf("turn into full windows and a full wire log, %s: %.3f ms a turn\n", what,
                    turnIntoFullWindowsMs(options, followers));
    const auto [presetMs, promptMs] = presetRailMs(options, 300);
    std::printf("preset rail with 300 presets: %.3f ms a changed preset, %.3f ms a character typed\n", presetMs,
                promptMs);

    std::int64_t seq = 0;
    long turn = 0;
    double bestOurs = 1e100, bestPlain = 1e100;
    for (int round = 0; round < 5; ++round) {
        std::vector<Event> events = makeEvents(seq, turn);

        const auto t0 = std::chrono::steady_clock::now();
        std::vector<HarnessEventPayload> plain;
        for (const auto& e : events) plain.push_back(e.payload);
        const auto t1 = std::chrono::steady_clock::now();
        for (const auto& e : events) core.handleHarnessEvent(e.payload, e.raw);
        const auto t2 = std::chrono::steady_clock::now();

        const double plainMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double oursMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
        bestPlain = std::min(bestPlain, plainMs);
        bestOurs = std::min(bestOurs, oursMs);
        plain.clear();
        plain.shrink_to_fit();
        std::printf("round %d: reducer %.1f ms, plain vector %.1f ms, events kept %zu, wire rows %zu, rss %ld KiB\n",
                    round + 1, oursMs, plainMs, core.events().size(), core.wireLog().size(), residentKiB());
    }
    std::printf("resident memory after the runs: %ld KiB\n", residentKiB());
    std::printf("reducer ratio=%.2f\n", bestOurs / bestPlain);
    return 0;
}
