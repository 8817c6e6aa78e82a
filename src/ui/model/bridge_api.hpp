// What the model needs of the core: the bridge calls, one virtual each. The application passes
// the real bridge wrappers; tests pass a recording fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkor::ui {

class BridgeApi {
public:
    virtual ~BridgeApi() = default;

    virtual bool startDaemonAsync(std::uint16_t port, const std::string& dbPath) = 0;
    virtual bool stopDaemon() = 0;
    // Blocks until the bridge answers: the state snapshot text, or "daemon not started".
    virtual std::string bridgeConnect(std::uint64_t lastEventSeq) = 0;
    // Blocks until the next event is there; its JSON text.
    virtual std::string bridgeNextEvent() = 0;
    virtual std::string dispatchRpc(const std::string& requestJson) = 0;
    virtual std::string generatePairingQrPayload(std::uint16_t port) = 0;
    virtual std::string tailAuditLogs(const std::string& dbPath, std::uint32_t limit) = 0;
    virtual bool exportAuditLogsJson(const std::string& dbPath, const std::string& outputPath) = 0;
    // Planner calls: these may fail with the core's message (thrown as std::runtime_error).
    virtual std::string getScheduleDay(const std::string& userId, const std::string& dayIso) = 0;
    virtual std::string createTask(const std::string& userId, const std::string& title,
                                   std::optional<std::int32_t> estimatedMinutes, const std::string& priority) = 0;
    virtual std::string generateDayPlan(const std::string& userId, const std::string& dayIso) = 0;
    virtual void acceptProposal(const std::string& proposalId) = 0;
};

}  // namespace velkor::ui
