// The model's event reducer on the main thread: 100,000 events (turns of streamed text with their
// wire rows) through handleHarnessEvent, against the same decoded events appended to a plain
// vector, measured side by side. The run is repeated to show that resident memory stays flat
// (the event and wire logs are bounded rings).
#include "ui/model/model.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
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

// 100,000 events; sequence numbers continue from `seq` so that a repeated run is not a replay.
std::vector<Event> makeEvents(std::int64_t& seq) {
    std::vector<Event> out;
    out.reserve(100000);
    int turn = 0;
    auto add = [&](std::string raw) {
        auto p = velkor::ui::decodeHarnessEvent(raw);
        out.push_back({*p, std::move(raw)});
    };
    while (out.size() < 100000) {
        const std::string id = "turn-" + std::to_string(turn++ % 500);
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    velkor::ui::VelkorCore::Options options;
    options.connectOnStart = false;
    options.dbPath = dir.filePath("audit.db");
    options.settingsFile = dir.filePath("settings.ini");
    velkor::ui::VelkorCore core(std::make_shared<NullBridge>(), options);

    std::int64_t seq = 0;
    double bestOurs = 1e100, bestPlain = 1e100;
    for (int round = 0; round < 5; ++round) {
        std::vector<Event> events = makeEvents(seq);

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
