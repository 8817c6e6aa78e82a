#include "ui/model/model.hpp"

#include "paths/paths.hpp"

namespace velkor::ui {

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, QObject* parent)
    : VelkorCore(std::move(bridge), Options{}, parent) {}

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, Options options, QObject* parent)
    : QObject(parent), bridge_(std::move(bridge)), options_(std::move(options)) {}

VelkorCore::~VelkorCore() = default;

QString VelkorCore::dbPath() const {
    if (!options_.dbPath.isEmpty()) return options_.dbPath;
    return QString::fromStdString((paths::data_dir() / "audit.db").string());
}

void VelkorCore::setIsDaemonRunning(bool value) {
    if (isDaemonRunning_ == value) return;
    emit objectWillChange();
    isDaemonRunning_ = value;
    emit isDaemonRunningChanged();
}

void VelkorCore::setEvents(const EventList& value) {
    if (events_ == value) return;
    emit objectWillChange();
    events_ = value;
    emit eventsChanged();
}

void VelkorCore::setCurrentTurnText(const QString& value) {
    if (currentTurnText_ == value) return;
    emit objectWillChange();
    currentTurnText_ = value;
    emit currentTurnTextChanged();
}

void VelkorCore::setCurrentTurnReasoning(const QString& value) {
    if (currentTurnReasoning_ == value) return;
    emit objectWillChange();
    currentTurnReasoning_ = value;
    emit currentTurnReasoningChanged();
}

void VelkorCore::setActiveTurnId(const OptionalText& value) {
    if (activeTurnId_ == value) return;
    emit objectWillChange();
    activeTurnId_ = value;
    emit activeTurnIdChanged();
}

void VelkorCore::setWireLog(const WireList& value) {
    if (wireLog_ == value) return;
    emit objectWillChange();
    wireLog_ = value;
    emit wireLogChanged();
}

void VelkorCore::setPairingQrCodeJson(const QString& value) {
    if (pairingQrCodeJson_ == value) return;
    emit objectWillChange();
    pairingQrCodeJson_ = value;
    emit pairingQrCodeJsonChanged();
}

void VelkorCore::setPairedClientName(const QString& value) {
    if (pairedClientName_ == value) return;
    emit objectWillChange();
    pairedClientName_ = value;
    emit pairedClientNameChanged();
}

void VelkorCore::setAuditLogs(const AuditList& value) {
    if (auditLogs_ == value) return;
    emit objectWillChange();
    auditLogs_ = value;
    emit auditLogsChanged();
}

void VelkorCore::setIsBridgeConnected(bool value) {
    if (isBridgeConnected_ == value) return;
    emit objectWillChange();
    isBridgeConnected_ = value;
    emit isBridgeConnectedChanged();
}

void VelkorCore::setBridgeDownReason(const OptionalText& value) {
    if (bridgeDownReason_ == value) return;
    emit objectWillChange();
    bridgeDownReason_ = value;
    emit bridgeDownReasonChanged();
}

void VelkorCore::setAtlasJson(const QString& value) {
    if (atlasJson_ == value) return;
    emit objectWillChange();
    atlasJson_ = value;
    emit atlasJsonChanged();
}

void VelkorCore::setConnectorsJson(const QString& value) {
    if (connectorsJson_ == value) return;
    emit objectWillChange();
    connectorsJson_ = value;
    emit connectorsJsonChanged();
}

void VelkorCore::setConversationTurns(const TurnList& value) {
    if (conversationTurns_ == value) return;
    emit objectWillChange();
    conversationTurns_ = value;
    emit conversationTurnsChanged();
}

void VelkorCore::setPendingToolUse(const OptionalToolUse& value) {
    if (pendingToolUse_ == value) return;
    emit objectWillChange();
    pendingToolUse_ = value;
    emit pendingToolUseChanged();
}

void VelkorCore::setConnectorHealthUpdates(const TextMap& value) {
    if (connectorHealthUpdates_ == value) return;
    emit objectWillChange();
    connectorHealthUpdates_ = value;
    emit connectorHealthUpdatesChanged();
}

void VelkorCore::setTaskMutationTick(qint64 value) {
    if (taskMutationTick_ == value) return;
    emit objectWillChange();
    taskMutationTick_ = value;
    emit taskMutationTickChanged();
}

void VelkorCore::setLastEventSeq(qint64 value) {
    if (lastEventSeq_ == value) return;
    emit objectWillChange();
    lastEventSeq_ = value;
    emit lastEventSeqChanged();
}

void VelkorCore::setLastAutosaveAt(const OptionalTime& value) {
    if (lastAutosaveAt_ == value) return;
    emit objectWillChange();
    lastAutosaveAt_ = value;
    emit lastAutosaveAtChanged();
}

void VelkorCore::setAtlasEditMode(bool value) {
    if (atlasEditMode_ == value) return;
    emit objectWillChange();
    atlasEditMode_ = value;
    emit atlasEditModeChanged();
}

void VelkorCore::setHintsEnabled(bool value) {
    if (hintsEnabled_ == value) return;
    emit objectWillChange();
    hintsEnabled_ = value;
    emit hintsEnabledChanged();
}

void VelkorCore::setMixerVendors(const MixerList& value) {
    if (mixerVendors_ == value) return;
    emit objectWillChange();
    mixerVendors_ = value;
    emit mixerVendorsChanged();
}

void VelkorCore::setTracks(const TrackList& value) {
    if (tracks_ == value) return;
    emit objectWillChange();
    tracks_ = value;
    emit tracksChanged();
}

void VelkorCore::setVuLevels(const LevelMap& value) {
    if (vuLevels_ == value) return;
    emit objectWillChange();
    vuLevels_ = value;
    emit vuLevelsChanged();
}

void VelkorCore::setRejectionFlash(const TimeMap& value) {
    if (rejectionFlash_ == value) return;
    emit objectWillChange();
    rejectionFlash_ = value;
    emit rejectionFlashChanged();
}

void VelkorCore::setFocusedTrackId(const QString& value) {
    if (focusedTrackId_ == value) return;
    emit objectWillChange();
    focusedTrackId_ = value;
    emit focusedTrackIdChanged();
}

void VelkorCore::setConversationsByTrack(const TurnsByTrack& value) {
    if (conversationsByTrack_ == value) return;
    emit objectWillChange();
    conversationsByTrack_ = value;
    emit conversationsByTrackChanged();
}

void VelkorCore::setUnseenTracks(const IdSet& value) {
    if (unseenTracks_ == value) return;
    emit objectWillChange();
    unseenTracks_ = value;
    emit unseenTracksChanged();
}

void VelkorCore::setPresets(const PresetList& value) {
    if (presets_ == value) return;
    emit objectWillChange();
    presets_ = value;
    emit presetsChanged();
}

void VelkorCore::setStreamingTurnByTrack(const TextMap& value) {
    if (streamingTurnByTrack_ == value) return;
    emit objectWillChange();
    streamingTurnByTrack_ = value;
    emit streamingTurnByTrackChanged();
}

void VelkorCore::setRejectionFlashByTrack(const TimeMap& value) {
    if (rejectionFlashByTrack_ == value) return;
    emit objectWillChange();
    rejectionFlashByTrack_ = value;
    emit rejectionFlashByTrackChanged();
}

void VelkorCore::setVendorHealth(const HealthMap& value) {
    if (vendorHealth_ == value) return;
    emit objectWillChange();
    vendorHealth_ = value;
    emit vendorHealthChanged();
}

void VelkorCore::setVendorHealthProbedAt(const OptionalTime& value) {
    if (vendorHealthProbedAt_ == value) return;
    emit objectWillChange();
    vendorHealthProbedAt_ = value;
    emit vendorHealthProbedAtChanged();
}

void VelkorCore::setTriggers(const TriggerList& value) {
    if (triggers_ == value) return;
    emit objectWillChange();
    triggers_ = value;
    emit triggersChanged();
}

void VelkorCore::setTriggerFiredTurnIds(const IdSet& value) {
    if (triggerFiredTurnIds_ == value) return;
    emit objectWillChange();
    triggerFiredTurnIds_ = value;
    emit triggerFiredTurnIdsChanged();
}

void VelkorCore::setTriggerSkipFlash(const TimeMap& value) {
    if (triggerSkipFlash_ == value) return;
    emit objectWillChange();
    triggerSkipFlash_ = value;
    emit triggerSkipFlashChanged();
}

void VelkorCore::setTriggerSkipReason(const TextMap& value) {
    if (triggerSkipReason_ == value) return;
    emit objectWillChange();
    triggerSkipReason_ = value;
    emit triggerSkipReasonChanged();
}

void VelkorCore::setConsolePromptText(const QString& value) {
    if (consolePromptText_ == value) return;
    emit objectWillChange();
    consolePromptText_ = value;
    emit consolePromptTextChanged();
}

}  // namespace velkor::ui
