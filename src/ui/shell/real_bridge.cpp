/*
 * Forwards each bridge call of the model to the matching ffi wrapper, with the arguments in the
 * same order and the result returned as it came. Nothing is cached, parsed or retried here, so
 * replies and failures have to be interpreted by the caller.
 */
#include "ui/shell/real_bridge.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

namespace velkor::ui {

namespace w = velkor::ui::bridge;

bool RealBridge::startDaemonAsync(std::uint16_t port, const std::string& dbPath) {
    return w::ffiStartDaemonAsync(port, dbPath);
}
bool RealBridge::stopDaemon() { return w::ffiStopDaemon(); }
std::string RealBridge::bridgeConnect(std::uint64_t lastEventSeq) { return w::ffiBridgeConnect(lastEventSeq); }
std::string RealBridge::bridgeNextEvent() { return w::ffiBridgeNextEvent(); }
std::string RealBridge::dispatchRpc(const std::string& requestJson) { return w::ffiDispatchRpc(requestJson); }
std::string RealBridge::generatePairingQrPayload(std::uint16_t port) { return w::ffiGeneratePairingQrPayload(port); }
std::string RealBridge::tailAuditLogs(const std::string& dbPath, std::uint32_t limit) {
    return w::ffiTailAuditLogs(dbPath, limit);
}
bool RealBridge::exportAuditLogsJson(const std::string& dbPath, const std::string& outputPath) {
    return w::ffiExportAuditLogsJson(dbPath, outputPath);
}
std::string RealBridge::getScheduleDay(const std::string& userId, const std::string& dayIso) {
    return w::ffiGetScheduleDay(userId, dayIso);
}
// The estimate stays an optional all the way through, so a task without one is not confused with a
// task of 0 minutes.
std::string RealBridge::createTask(const std::string& userId, const std::string& title,
                                   std::optional<std::int32_t> estimatedMinutes, const std::string& priority) {
    return w::ffiCreateTask(userId, title, estimatedMinutes, priority);
}
std::string RealBridge::generateDayPlan(const std::string& userId, const std::string& dayIso) {
    return w::ffiGenerateDayPlan(userId, dayIso);
}
// Returns nothing, so a caller learns of no outcome from this call itself.
void RealBridge::acceptProposal(const std::string& proposalId) { w::ffiAcceptProposal(proposalId); }

}  // namespace velkor::ui
