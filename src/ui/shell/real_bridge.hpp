// The model's bridge calls, answered by the core through the user interface's bridge wrappers.
#pragma once

#include "ui/model/bridge_api.hpp"

namespace velkor::ui {

// Implements the BridgeApi interface on top of the ffi wrappers, so code written against the
// interface reaches the core without naming those functions. It has no data members of its own, so
// separate instances behave alike and share whatever state lies behind the wrappers. A new call
// needs a matching override here, and the override keyword makes a mismatched signature fail to
// compile.
class RealBridge : public BridgeApi {
public:
    bool startDaemonAsync(std::uint16_t port, const std::string& dbPath) override;
    bool stopDaemon() override;
    std::string bridgeConnect(std::uint64_t lastEventSeq) override;
    std::string bridgeNextEvent() override;
    std::string dispatchRpc(const std::string& requestJson) override;
    std::string generatePairingQrPayload(std::uint16_t port) override;
    std::string tailAuditLogs(const std::string& dbPath, std::uint32_t limit) override;
    bool exportAuditLogsJson(const std::string& dbPath, const std::string& outputPath) override;
    std::string getScheduleDay(const std::string& userId, const std::string& dayIso) override;
    std::string createTask(const std::string& userId, const std::string& title,
                           std::optional<std::int32_t> estimatedMinutes, const std::string& priority) override;
    std::string generateDayPlan(const std::string& userId, const std::string& dayIso) override;
    void acceptProposal(const std::string& proposalId) override;
};

}  // namespace velkor::ui
