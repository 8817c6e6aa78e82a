#include "ui/model/model.hpp"

#include "paths/paths.hpp"
#include "ui/model/model_internal.hpp"

#include <QSettings>
#include <QUuid>

#include <algorithm>
#include <chrono>

namespace velkor::ui {

namespace {
constexpr int kConnectAttempts = 10;
constexpr const char* kNotReadyReply = "daemon not started";
constexpr const char* kGiveUpReason = "daemon did not become ready after 10 attempts";
constexpr const char* kClosedReason = "daemon connection closed";
constexpr const char* kStoppedReason = "daemon stopped";
// Begins the connect answer and the BridgeDown reason of a daemon whose start-up failed; the
// rest says why.
constexpr const char* kFailedPrefix = "daemon failed: ";
// What a failure to read the connection's snapshot is reported as.
const QString kSnapshot = QStringLiteral("bridge snapshot");

// Whether a bridge-down reason means that no daemon runs any more.
bool daemonGone(const QString& reason) { return reason == kStoppedReason || reason.startsWith(kFailedPrefix); }
}  // namespace

std::optional<nlohmann::json> replyResult(const std::string& reply) {
    nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto it = value.find("result");
    if (it == value.end()) return std::nullopt;
    return *it;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utf8(const QString& text) { return text.toStdString(); }
QString qt(const std::string& text) { return QString::fromStdString(text); }
QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

QThreadPool& callPool() {
    // Deliberately never destroyed: its threads may still wait in the core when the process ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, QObject* parent)
    : VelkorCore(std::move(bridge), Options{}, parent) {}

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, Options options, QObject* parent)
    : QObject(parent),
      wireModel_(new WireLogModel(kWireLogCapacity, this)),
      trackModel_(new TrackListModel(this)),
      bridge_(std::move(bridge)),
      options_(std::move(options)),
      life_(std::make_shared<Life>()) {
    life_->core = this;
    if (options_.settingsFile.isEmpty()) {
        settings_ = std::make_unique<QSettings>();
    } else {
        settings_ = std::make_unique<QSettings>(options_.settingsFile, QSettings::IniFormat);
    }
    if (options_.connectOnStart) connectBridge();
}

VelkorCore::~VelkorCore() {
    if (eventLoopTask_) eventLoopTask_->store(true);
    std::lock_guard lock(life_->mutex);
    life_->core = nullptr;
}

QString VelkorCore::dbPath() const {
    if (!options_.dbPath.isEmpty()) return options_.dbPath;
    return QString::fromStdString((paths::data_dir() / "audit.db").string());
}

int VelkorCore::busyOperations() const { return life_->busy.load(); }

bool VelkorCore::isEventLoopRunning() const { return eventLoopTask_ && !eventLoopTask_->load(); }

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
    if (eventLoopTask_) eventLoopTask_->store(true);
    if (bridge_->stopDaemon()) setIsDaemonRunning(false);
}

// --- Connection ----------------------------------------------------------------------------------

void VelkorCore::connectBridge() {
    const std::string path = utf8(dbPath());
    const std::uint64_t watermark = static_cast<std::uint64_t>(storedWatermark());
    const int pauseMs = options_.retryPauseMs;
    const std::uint16_t port = options_.daemonPort;
    struct Outcome {
        bool started = false;
        std::optional<nlohmann::json> snapshot;
        std::optional<std::string> failure;  // the start-up failed: no use asking again
    };
    auto bridge = bridge_;
    background(
        [bridge, path, watermark, pauseMs, port]() {
            Outcome out;
            out.started = bridge->startDaemonAsync(port, path);
            for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
                std::string reply = bridge->bridgeConnect(watermark);
                if (reply.starts_with(kFailedPrefix)) {
                    out.failure = std::move(reply);
                    return out;
                }
                if (reply != kNotReadyReply) {
                    nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
                    if (!value.is_discarded() && value.is_object()) {
                        out.snapshot = std::move(value);
                        return out;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            return out;
        },
        [](VelkorCore& core, Outcome out) {
            if (out.started) core.setIsDaemonRunning(!out.failure);
            if (!out.snapshot) {
                core.setIsBridgeConnected(false);
                core.setBridgeDownReason(out.failure ? qt(*out.failure) : QString(kGiveUpReason));
                return;
            }
            core.applySnapshot(*out.snapshot);
            core.setIsBridgeConnected(true);
            core.setBridgeDownReason(std::nullopt);
            core.startEventLoop();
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
            auto turns = std::optional<TurnList>(windowOfStoredRows(QStringLiteral("main"), std::move(*decoded)));
            mutate(conversationsByTrack_, &VelkorCore::conversationsByTrackChanged,
                   [&](TurnsByTrack& m) { m.insert("main", *turns); });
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

// The loop pulls on its own thread and hands each decoded event to the model's thread, waiting
// for the reducer before it pulls again.
void VelkorCore::startEventLoop() {
    if (eventLoopTask_) eventLoopTask_->store(true);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    eventLoopTask_ = cancelled;
    auto life = life_;
    auto bridge = bridge_;
    std::thread([life, bridge, cancelled]() {
        while (!cancelled->load()) {
            std::string text = bridge->bridgeNextEvent();
            auto payload = decodeHarnessEvent(text);
            if (!payload) {
                // Told to the operator; the loop goes on with the next event.
                ++life->busy;
                life->post([error = std::move(payload.error())](VelkorCore& core) mutable {
                    (void)readOrReport(core, QString::fromLatin1(kEventStream), Decoded<int>(std::unexpected(std::move(error))));
                });
                continue;
            }
            const bool down = payload->kind == "BridgeDown";
            auto applied = std::make_shared<std::promise<void>>();
            std::future<void> wait = applied->get_future();
            ++life->busy;
            {
                std::lock_guard lock(life->mutex);
                if (life->core == nullptr) {
                    --life->busy;
                    return;
                }
            }
            life->post([payload = std::move(*payload), text = std::move(text), down, applied, cancelled](VelkorCore& core) {
                core.handleHarnessEvent(payload, text);
                if (down) {
                    cancelled->store(true);
                    const QString reason = payload.reason ? qt(*payload.reason) : QString(kClosedReason);
                    core.setIsBridgeConnected(false);
                    core.setBridgeDownReason(reason);
                    // The status shows what runs: a daemon reported stopped or failed does not.
                    if (daemonGone(reason)) core.setIsDaemonRunning(false);
                }
                applied->set_value();
            });
            // The model may go away with the event unapplied; never wait for it then.
            while (wait.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                std::lock_guard lock(life->mutex);
                if (life->core == nullptr) return;
            }
            if (down) {
                cancelled->store(true);
                return;
            }
        }
    }).detach();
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
    if (mixerVendors_ == value) return;
    emit objectWillChange();
    mixerVendors_ = value;
    emit mixerVendorsChanged();
}

void VelkorCore::setTracks(const TrackList& value) {
    if (tracks() == value) return;
    emit objectWillChange();
    trackModel_->setRows(value);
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
