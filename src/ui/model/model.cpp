#include "ui/model/model.hpp"

#include "paths/paths.hpp"
#include "ui/model/model_internal.hpp"

#include <QSettings>

#include <algorithm>

namespace velkor::ui {

namespace {
constexpr const char* kGiveUpReason = "daemon did not become ready after 10 attempts";
constexpr const char* kClosedReason = "daemon connection closed";
constexpr const char* kStoppedReason = "daemon stopped";
// What a failure to read the connection's snapshot is reported as.
const QString kSnapshot = QStringLiteral("bridge snapshot");

// Whether a bridge-down reason means that no daemon runs any more.
bool daemonGone(const QString& reason) {
    return reason == kStoppedReason || reason.startsWith(CoreClient::kFailedPrefix);
}
}  // namespace

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utf8(const QString& text) { return text.toStdString(); }
QString qt(const std::string& text) { return QString::fromStdString(text); }
QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, QObject* parent)
    : VelkorCore(std::move(bridge), Options{}, parent) {}

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, Options options, QObject* parent)
    : QObject(parent),
      wireModel_(new WireLogModel(kWireLogCapacity, this)),
      mixerModel_(new MixerModel(this)),
      trackModel_(new TrackListModel(this)),
      presetModel_(new PresetListModel(this)),
      triggerModel_(new TriggerListModel(this)),
      bridge_(std::move(bridge)),
      options_(std::move(options)) {
    if (options_.settingsFile.isEmpty()) {
        settings_ = std::make_unique<QSettings>();
    } else {
        settings_ = std::make_unique<QSettings>(options_.settingsFile, QSettings::IniFormat);
    }
    client_ = std::make_unique<CoreClient>(*this, bridge_);
    connect(mixerModel_, &MixerModel::meterTick, this, &VelkorCore::decayVu);
    connect(this, &VelkorCore::vendorHealthChanged, mixerModel_, [this] { mixerModel_->setHealth(vendorHealth_); });
    connect(this, &VelkorCore::rejectionFlashChanged, mixerModel_,
            [this] { mixerModel_->setRejections(rejectionFlash_); });
    if (options_.connectOnStart) connectBridge();
}

// Nothing is posted to the model from here on; calls still waiting in the core finish unseen.
VelkorCore::~VelkorCore() { client_->detach(); }

QString VelkorCore::dbPath() const {
    if (!options_.dbPath.isEmpty()) return options_.dbPath;
    return QString::fromStdString((paths::data_dir() / "audit.db").string());
}

int VelkorCore::busyOperations() const { return client_->busy(); }

bool VelkorCore::isEventLoopRunning() const { return client_->isEventLoopRunning(); }

qint64 VelkorCore::storedWatermark() const {
    bool ok = false;
    const qint64 value = settings_->value(kWatermarkKey, 0).toLongLong(&ok);
    return ok && value > 0 ? value : 0;  // a negative value edited in by hand counts as none
}

// --- Daemon ------------------------------------------------------------------------------------

void VelkorCore::startDaemon() {
    if (bridge_->startDaemonAsync(options_.daemonPort, utf8(dbPath()))) setIsDaemonRunning(true);
}

void VelkorCore::stopDaemon() {
    client_->stopEventLoop();
    if (bridge_->stopDaemon()) setIsDaemonRunning(false);
}

// --- Connection ----------------------------------------------------------------------------------

void VelkorCore::connectBridge() {
    CoreClient::ConnectRequest request;
    request.port = options_.daemonPort;
    request.dbPath = utf8(dbPath());
    request.watermark = static_cast<std::uint64_t>(storedWatermark());
    request.retryPauseMs = options_.retryPauseMs;
    client_->connect(std::move(request), [](VelkorCore& core, CoreClient::ConnectOutcome out) {
        if (out.started) core.setIsDaemonRunning(!out.failure);
        if (!out.snapshot) {
            core.setIsBridgeConnected(false);
            core.setBridgeDownReason(out.failure ? qt(*out.failure) : QString(kGiveUpReason));
            return;
        }
        core.applySnapshot(*out.snapshot);
        core.setIsBridgeConnected(true);
        core.setBridgeDownReason(std::nullopt);
        core.client_->startEventLoop();
    });
}

void VelkorCore::reconnect() { connectBridge(); }

void VelkorCore::applySnapshot(const nlohmann::json& snapshot) {
    if (!snapshot.is_object()) return;
    if (auto it = snapshot.find("atlas"); it != snapshot.end() && (it->is_object() || it->is_array())) {
        setAtlasJson(qt(compact(*it)));
    }
    if (auto it = snapshot.find("connectors"); it != snapshot.end() && (it->is_object() || it->is_array())) {
        setConnectorsJson(qt(compact(*it)));
    }
    if (auto it = snapshot.find("conversation"); it != snapshot.end() && !it->is_null()) {
        if (auto decoded = readOrReport(*this, kSnapshot, decodeConversationTurns(*it))) {
            keepStoredRows(QStringLiteral("main"), std::move(*decoded));
            const TurnList* turns = &*store_.byTrack().constFind(QStringLiteral("main"));
            if (focusedTrackId_ == "main") {
                setConversationTurns(*turns);
                // The console's mirror holds only a turn that is still streaming: a finished last
                // turn is already shown by its own row, so the mirror is emptied instead.
                if (!turns->empty()) {
                    const bool streaming = turns->back().status == "streaming";
                    setCurrentTurnText(streaming ? qt(turns->back().content) : QString());
                    setCurrentTurnReasoning(streaming ? qt(turns->back().reasoning.value_or("")) : QString());
                }
            }
        }
    }
    if (auto it = snapshot.find("tracks"); it != snapshot.end() && !it->is_null()) {
        if (auto tracks = readOrReport(*this, kSnapshot, decodeTracks(*it))) setTracks(*tracks);
    }
    if (auto it = snapshot.find("mixer"); it != snapshot.end() && it->is_object()) {
        if (auto v = it->find("vendors"); v != it->end() && !v->is_null()) {
            if (auto vendors = readOrReport(*this, kSnapshot, decodeMixerVendors(*v))) setMixerVendors(*vendors);
        }
    }
    if (auto it = snapshot.find("triggers"); it != snapshot.end() && !it->is_null()) {
        if (auto triggers = readOrReport(*this, kSnapshot, decodeTriggers(*it))) setTriggers(*triggers);
    }
}

void VelkorCore::onBridgeDown(const std::optional<std::string>& why) {
    const QString reason = why ? qt(*why) : QString(kClosedReason);
    setIsBridgeConnected(false);
    setBridgeDownReason(reason);
    // The status shows what runs: a daemon reported stopped or failed does not.
    if (daemonGone(reason)) setIsDaemonRunning(false);
}

// --- JSON-RPC sender -------------------------------------------------------------------------------

std::string VelkorCore::buildRpcRequest(const std::string& method, const std::string& paramsJson,
                                        const std::string& id) {
    return CoreClient::buildRpcRequest(method, paramsJson, id);
}

std::string VelkorCore::newRequestId() { return CoreClient::newRequestId(); }

std::string VelkorCore::sendRpcBlocking(BridgeApi& bridge, const std::string& method, const std::string& paramsJson) {
    return CoreClient::sendRpcBlocking(bridge, method, paramsJson);
}

std::optional<QString> VelkorCore::replyFailure(const std::string& reply) { return RpcReply::read(reply).failure; }

void VelkorCore::sendRpc(const QString& method, const QString& paramsJson, std::function<void(const QString&)> onReply) {
    client_->call(utf8(method), utf8(paramsJson), [onReply = std::move(onReply)](VelkorCore&, RpcReply reply) {
        if (onReply) onReply(qt(reply.text));
    });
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
    if (wireModel_->rows() == value) return;
    emit objectWillChange();
    wireModel_->setRows(value);
    store_.wire().reset(wireModel_->rows());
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
    if (store_.focused() == value) return;
    emit objectWillChange();
    store_.setFocused(value);
    emit conversationTurnsChanged();
}

void VelkorCore::setToolResultNotice(const OptionalText& value) {
    if (toolResultNotice_ == value) return;
    emit objectWillChange();
    toolResultNotice_ = value;
    emit toolResultNoticeChanged();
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
    if (mixerVendors() == value) return;
    emit objectWillChange();
    mixerModel_->setVendors(value);
    emit mixerVendorsChanged();
}

void VelkorCore::setTracks(const TrackList& value) {
    if (tracks() == value) return;
    emit objectWillChange();
    trackModel_->setRows(value);
    emit tracksChanged();
}

void VelkorCore::setVuLevels(const LevelMap& value) {
    if (vuLevels() == value) return;
    emit objectWillChange();
    mixerModel_->setLevels(value);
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
    if (store_.byTrack() == value) return;
    emit objectWillChange();
    store_.setByTrack(value);
    emit conversationsByTrackChanged();
}

void VelkorCore::setUnseenTracks(const IdSet& value) {
    if (unseenTracks_ == value) return;
    emit objectWillChange();
    unseenTracks_ = value;
    emit unseenTracksChanged();
}

void VelkorCore::setPresets(const PresetList& value) {
    if (presets() == value) return;
    emit objectWillChange();
    presetModel_->setRows(value);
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
    if (triggers() == value) return;
    emit objectWillChange();
    triggerModel_->setRows(value);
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
