// The one model of the desktop application: the published state every pane observes, and the
// operations through which all traffic with the core goes (daemon start and stop, the bridge
// connection, the event reducer and the operations). The traffic itself (the JSON-RPC sender,
// the connection attempts and the event stream) is its CoreClient's.
//
// Published properties are Q_PROPERTYs: a write that changes the value emits objectWillChange()
// before the value is stored and <name>Changed() after. Plain properties notify nobody. Every
// write happens on the thread that owns the model (the main thread).
#pragma once

#include "ui/model/bridge_api.hpp"
#include "ui/model/conversation_store.hpp"
#include "ui/model/mixer_model.hpp"
#include "ui/model/preset_list_model.hpp"
#include "ui/model/records.hpp"
#include "ui/model/track_list_model.hpp"
#include "ui/model/trigger_list_model.hpp"
#include "ui/model/wire_log_model.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace velkor::ui {

class CoreClient;
struct RpcReply;

using OptionalText = std::optional<QString>;
using OptionalTime = std::optional<QDateTime>;
using OptionalToolUse = std::optional<PendingToolUse>;
// The event and wire logs are rings of bounded size (see kEventLogCapacity, kWireLogCapacity).
using EventList = std::deque<HarnessEventPayload>;
using AuditList = std::vector<AuditRecord>;
using TurnList = std::vector<ConversationTurn>;
using MixerList = std::vector<MixerVendorModel>;
using TrackList = std::vector<TrackModel>;
using PresetList = std::vector<PresetModel>;
using TriggerList = std::vector<TriggerModel>;
using TextMap = QMap<QString, QString>;
using LevelMap = QMap<QString, double>;
using TimeMap = QMap<QString, QDateTime>;
using TurnsByTrack = QMap<QString, TurnList>;
using HealthMap = QMap<QString, VendorHealthModel>;
using IdSet = QSet<QString>;

// The cap argument of the mixer's set operation.
struct CapUpdate {
    enum class Kind { Set, Clear };
    Kind kind = Kind::Clear;
    std::int64_t value = 0;
    static CapUpdate set(std::int64_t cap) { return {Kind::Set, cap}; }
    static CapUpdate clear() { return {Kind::Clear, 0}; }
};

class VelkorCore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDaemonRunning READ isDaemonRunning WRITE setIsDaemonRunning NOTIFY isDaemonRunningChanged)
    Q_PROPERTY(EventList events READ events WRITE setEvents NOTIFY eventsChanged)
    Q_PROPERTY(QString currentTurnText READ currentTurnText WRITE setCurrentTurnText NOTIFY currentTurnTextChanged)
    Q_PROPERTY(QString currentTurnReasoning READ currentTurnReasoning WRITE setCurrentTurnReasoning NOTIFY currentTurnReasoningChanged)
    Q_PROPERTY(OptionalText activeTurnId READ activeTurnId WRITE setActiveTurnId NOTIFY activeTurnIdChanged)
    Q_PROPERTY(WireList wireLog READ wireLog WRITE setWireLog NOTIFY wireLogChanged)
    Q_PROPERTY(QString pairingQrCodeJson READ pairingQrCodeJson WRITE setPairingQrCodeJson NOTIFY pairingQrCodeJsonChanged)
    Q_PROPERTY(QString pairedClientName READ pairedClientName WRITE setPairedClientName NOTIFY pairedClientNameChanged)
    Q_PROPERTY(AuditList auditLogs READ auditLogs WRITE setAuditLogs NOTIFY auditLogsChanged)
    Q_PROPERTY(bool isBridgeConnected READ isBridgeConnected WRITE setIsBridgeConnected NOTIFY isBridgeConnectedChanged)
    Q_PROPERTY(OptionalText bridgeDownReason READ bridgeDownReason WRITE setBridgeDownReason NOTIFY bridgeDownReasonChanged)
    Q_PROPERTY(QString atlasJson READ atlasJson WRITE setAtlasJson NOTIFY atlasJsonChanged)
    Q_PROPERTY(QString connectorsJson READ connectorsJson WRITE setConnectorsJson NOTIFY connectorsJsonChanged)
    Q_PROPERTY(TurnList conversationTurns READ conversationTurns WRITE setConversationTurns NOTIFY conversationTurnsChanged)
    Q_PROPERTY(OptionalToolUse pendingToolUse READ pendingToolUse WRITE setPendingToolUse NOTIFY pendingToolUseChanged)
    Q_PROPERTY(OptionalText toolResultNotice READ toolResultNotice WRITE setToolResultNotice NOTIFY toolResultNoticeChanged)
    Q_PROPERTY(TextMap connectorHealthUpdates READ connectorHealthUpdates WRITE setConnectorHealthUpdates NOTIFY connectorHealthUpdatesChanged)
    Q_PROPERTY(qint64 taskMutationTick READ taskMutationTick WRITE setTaskMutationTick NOTIFY taskMutationTickChanged)
    Q_PROPERTY(qint64 lastEventSeq READ lastEventSeq WRITE setLastEventSeq NOTIFY lastEventSeqChanged)
    Q_PROPERTY(OptionalTime lastAutosaveAt READ lastAutosaveAt WRITE setLastAutosaveAt NOTIFY lastAutosaveAtChanged)
    Q_PROPERTY(bool atlasEditMode READ atlasEditMode WRITE setAtlasEditMode NOTIFY atlasEditModeChanged)
    Q_PROPERTY(bool hintsEnabled READ hintsEnabled WRITE setHintsEnabled NOTIFY hintsEnabledChanged)
    Q_PROPERTY(MixerList mixerVendors READ mixerVendors WRITE setMixerVendors NOTIFY mixerVendorsChanged)
    Q_PROPERTY(TrackList tracks READ tracks WRITE setTracks NOTIFY tracksChanged)
    Q_PROPERTY(LevelMap vuLevels READ vuLevels WRITE setVuLevels NOTIFY vuLevelsChanged)
    Q_PROPERTY(TimeMap rejectionFlash READ rejectionFlash WRITE setRejectionFlash NOTIFY rejectionFlashChanged)
    Q_PROPERTY(QString focusedTrackId READ focusedTrackId WRITE setFocusedTrackId NOTIFY focusedTrackIdChanged)
    Q_PROPERTY(TurnsByTrack conversationsByTrack READ conversationsByTrack WRITE setConversationsByTrack NOTIFY conversationsByTrackChanged)
    Q_PROPERTY(IdSet unseenTracks READ unseenTracks WRITE setUnseenTracks NOTIFY unseenTracksChanged)
    Q_PROPERTY(PresetList presets READ presets WRITE setPresets NOTIFY presetsChanged)
    Q_PROPERTY(TextMap streamingTurnByTrack READ streamingTurnByTrack WRITE setStreamingTurnByTrack NOTIFY streamingTurnByTrackChanged)
    Q_PROPERTY(TimeMap rejectionFlashByTrack READ rejectionFlashByTrack WRITE setRejectionFlashByTrack NOTIFY rejectionFlashByTrackChanged)
    Q_PROPERTY(HealthMap vendorHealth READ vendorHealth WRITE setVendorHealth NOTIFY vendorHealthChanged)
    Q_PROPERTY(OptionalTime vendorHealthProbedAt READ vendorHealthProbedAt WRITE setVendorHealthProbedAt NOTIFY vendorHealthProbedAtChanged)
    Q_PROPERTY(TriggerList triggers READ triggers WRITE setTriggers NOTIFY triggersChanged)
    Q_PROPERTY(IdSet triggerFiredTurnIds READ triggerFiredTurnIds WRITE setTriggerFiredTurnIds NOTIFY triggerFiredTurnIdsChanged)
    Q_PROPERTY(TimeMap triggerSkipFlash READ triggerSkipFlash WRITE setTriggerSkipFlash NOTIFY triggerSkipFlashChanged)
    Q_PROPERTY(TextMap triggerSkipReason READ triggerSkipReason WRITE setTriggerSkipReason NOTIFY triggerSkipReasonChanged)
    Q_PROPERTY(QString consolePromptText READ consolePromptText WRITE setConsolePromptText NOTIFY consolePromptTextChanged)

public:
    static constexpr std::uint16_t defaultPort = 8787;
    // The events and wire-log rows the model keeps; older ones are dropped first.
    static constexpr std::size_t kEventLogCapacity = 5000;
    static constexpr std::size_t kWireLogCapacity = 2000;
    // The conversation rows kept in memory per track (and in the focused track's mirror): the
    // newest ones. Older rows are dropped and read again from the core (fetchOlderRows) when the
    // operator scrolls back to them.
    static constexpr std::size_t kConversationWindow = ConversationStore::kWindow;
    // The turns the per-turn indexes (turnVendor, turnTrack, streamingStartedAt,
    // triggerFiredTurnIds) remember beyond those still streaming or shown in a window.
    static constexpr std::size_t kTurnIndexCapacity = ConversationStore::kTurnIndexCapacity;
    // User-defaults key of the event-sequence watermark.
    static constexpr const char* kWatermarkKey = "VELKOR.eventSeqWatermark";

    struct Options {
        // Connect to the bridge as soon as the model exists.
        bool connectOnStart = true;
        // Port of the in-process daemon.
        std::uint16_t daemonPort = defaultPort;
        // Pause after a failed connect attempt.
        int retryPauseMs = 300;
        // Where the audit ledger lives; empty: the core's data directory.
        QString dbPath;
        // Settings file of the event watermark; empty: the application's QSettings.
        QString settingsFile;
    };

    explicit VelkorCore(std::shared_ptr<BridgeApi> bridge, QObject* parent = nullptr);
    VelkorCore(std::shared_ptr<BridgeApi> bridge, Options options, QObject* parent = nullptr);
    ~VelkorCore() override;

    bool isDaemonRunning() const { return isDaemonRunning_; }
    void setIsDaemonRunning(bool value);
    const EventList& events() const { return events_; }
    void setEvents(const EventList& value);
    const QString& currentTurnText() const { return currentTurnText_; }
    void setCurrentTurnText(const QString& value);
    const QString& currentTurnReasoning() const { return currentTurnReasoning_; }
    void setCurrentTurnReasoning(const QString& value);
    const OptionalText& activeTurnId() const { return activeTurnId_; }
    void setActiveTurnId(const OptionalText& value);
    const WireList& wireLog() const { return wireModel_->rows(); }
    void setWireLog(const WireList& value);
    // The wire log as an item model (rows in the order of wireLog()): a new dispatch is one insert
    // at the top. wireLogChanged follows every change as well.
    WireLogModel* wireModel() const { return wireModel_; }
    const QString& pairingQrCodeJson() const { return pairingQrCodeJson_; }
    void setPairingQrCodeJson(const QString& value);
    const QString& pairedClientName() const { return pairedClientName_; }
    void setPairedClientName(const QString& value);
    const AuditList& auditLogs() const { return auditLogs_; }
    void setAuditLogs(const AuditList& value);
    bool isBridgeConnected() const { return isBridgeConnected_; }
    // What every status display shows: the daemon runs and the bridge to it is up.
    bool isOnline() const { return isDaemonRunning_ && isBridgeConnected_; }
    void setIsBridgeConnected(bool value);
    const OptionalText& bridgeDownReason() const { return bridgeDownReason_; }
    void setBridgeDownReason(const OptionalText& value);
    const QString& atlasJson() const { return atlasJson_; }
    void setAtlasJson(const QString& value);
    const QString& connectorsJson() const { return connectorsJson_; }
    void setConnectorsJson(const QString& value);
    const TurnList& conversationTurns() const { return store_.focused(); }
    void setConversationTurns(const TurnList& value);
    const OptionalToolUse& pendingToolUse() const { return pendingToolUse_; }
    void setPendingToolUse(const OptionalToolUse& value);
    // Why the last tool result or dismissal did not reach the core (the proposal is kept); absent
    // once one goes through.
    const OptionalText& toolResultNotice() const { return toolResultNotice_; }
    void setToolResultNotice(const OptionalText& value);
    const TextMap& connectorHealthUpdates() const { return connectorHealthUpdates_; }
    void setConnectorHealthUpdates(const TextMap& value);
    qint64 taskMutationTick() const { return taskMutationTick_; }
    void setTaskMutationTick(qint64 value);
    qint64 lastEventSeq() const { return lastEventSeq_; }
    void setLastEventSeq(qint64 value);
    const OptionalTime& lastAutosaveAt() const { return lastAutosaveAt_; }
    void setLastAutosaveAt(const OptionalTime& value);
    bool atlasEditMode() const { return atlasEditMode_; }
    void setAtlasEditMode(bool value);
    bool hintsEnabled() const { return hintsEnabled_; }
    void setHintsEnabled(bool value);
    const MixerList& mixerVendors() const { return mixerModel_->vendors(); }
    void setMixerVendors(const MixerList& value);
    const TrackList& tracks() const { return trackModel_->rows(); }
    void setTracks(const TrackList& value);
    // The tracks as an item model (rows in the order of tracks()): a change of one track is that
    // row's dataChanged, insert or move. tracksChanged follows every change as well.
    TrackListModel* trackModel() const { return trackModel_; }
    const LevelMap& vuLevels() const { return mixerModel_->levels(); }
    void setVuLevels(const LevelMap& value);
    // The mixer's vendors as an item model (rows in the order of mixerVendors()) with each
    // vendor's level, health and last rejection; it runs the meters' fall while a view shows
    // them. mixerVendorsChanged and vuLevelsChanged follow every change as well.
    MixerModel* mixerModel() const { return mixerModel_; }
    const TimeMap& rejectionFlash() const { return rejectionFlash_; }
    void setRejectionFlash(const TimeMap& value);
    // Plain: writing notifies nobody.
    TextMap& turnVendor() { return store_.turnVendor(); }
    const TextMap& turnVendor() const { return store_.turnVendor(); }
    // Plain: writing notifies nobody.
    TextMap& turnTrack() { return store_.turnTrack(); }
    const TextMap& turnTrack() const { return store_.turnTrack(); }
    const QString& focusedTrackId() const { return focusedTrackId_; }
    void setFocusedTrackId(const QString& value);
    const TurnsByTrack& conversationsByTrack() const { return store_.byTrack(); }
    void setConversationsByTrack(const TurnsByTrack& value);
    const IdSet& unseenTracks() const { return unseenTracks_; }
    void setUnseenTracks(const IdSet& value);
    const PresetList& presets() const { return presetModel_->rows(); }
    void setPresets(const PresetList& value);
    // The presets as an item model (rows in the order of presets()): a change of one preset is
    // that row's dataChanged, insert, remove or move. presetsChanged follows every change as well.
    PresetListModel* presetModel() const { return presetModel_; }
    const TextMap& streamingTurnByTrack() const { return streamingTurnByTrack_; }
    void setStreamingTurnByTrack(const TextMap& value);
    // Plain: writing notifies nobody.
    TimeMap& streamingStartedAt() { return store_.streamingStartedAt(); }
    const TimeMap& streamingStartedAt() const { return store_.streamingStartedAt(); }
    const TimeMap& rejectionFlashByTrack() const { return rejectionFlashByTrack_; }
    void setRejectionFlashByTrack(const TimeMap& value);
    const HealthMap& vendorHealth() const { return vendorHealth_; }
    void setVendorHealth(const HealthMap& value);
    const OptionalTime& vendorHealthProbedAt() const { return vendorHealthProbedAt_; }
    void setVendorHealthProbedAt(const OptionalTime& value);
    const TriggerList& triggers() const { return triggerModel_->rows(); }
    void setTriggers(const TriggerList& value);
    // The triggers as an item model (rows in the order of triggers()), as presetModel() is.
    TriggerListModel* triggerModel() const { return triggerModel_; }
    const IdSet& triggerFiredTurnIds() const { return triggerFiredTurnIds_; }
    void setTriggerFiredTurnIds(const IdSet& value);
    const TimeMap& triggerSkipFlash() const { return triggerSkipFlash_; }
    void setTriggerSkipFlash(const TimeMap& value);
    const TextMap& triggerSkipReason() const { return triggerSkipReason_; }
    void setTriggerSkipReason(const TextMap& value);
    const QString& consolePromptText() const { return consolePromptText_; }
    void setConsolePromptText(const QString& value);
    // The rows, the per-turn indexes, the rows' stamps and the wire entries by turn behind the
    // accessors above.
    const ConversationStore& conversations() const { return store_; }


    // --- Daemon and bridge connection ---------------------------------------------------------
    void startDaemon();
    void stopDaemon();
    // Starts the daemon, connects with retries, applies the snapshot and starts the event loop;
    // runs in the background and returns at once.
    void connectBridge();
    void reconnect();
    void applySnapshot(const nlohmann::json& snapshot);
    bool isEventLoopRunning() const;

    // --- JSON-RPC sender (forwards to the CoreClient) ----------------------------------------------
    // The request text: six lines, members jsonrpc, method, params (the text unchanged), id.
    static std::string buildRpcRequest(const std::string& method, const std::string& paramsJson,
                                       const std::string& id);
    // A fresh upper-case UUID v4.
    static std::string newRequestId();
    // Sends on the calling thread (never call it on the main thread) and returns the reply text.
    static std::string sendRpcBlocking(BridgeApi& bridge, const std::string& method, const std::string& paramsJson);
    // Why a reply carries no result (an "error" reply, no reply, an unreadable one); none when it
    // has a "result".
    static std::optional<QString> replyFailure(const std::string& reply);
    // Sends in the background; onReply (optional) gets the reply text on the model's thread. A
    // failed send is also reported by operationFailed.
    void sendRpc(const QString& method, const QString& paramsJson, std::function<void(const QString&)> onReply = {});

    // --- Event reducer -------------------------------------------------------------------------
    void handleHarnessEvent(const HarnessEventPayload& event, const std::string& rawJson);
    QString trackIdForTurn(const std::optional<std::string>& turnId) const;
    void recordConversationTurn(const ConversationTurn& row, const QString& trackId, bool isFocused);
    void bumpVu(const QString& vendorId, std::size_t byteCount);
    void decayVu();

    // --- Prompt and turn operations ------------------------------------------------------------
    void transmit(const QString& prompt, const OptionalText& vendorId = {}, const OptionalText& provider = {},
                  const OptionalText& model = {}, const OptionalText& customEndpoint = {},
                  std::optional<qint64> maxTokens = {}, std::optional<double> temperature = {});
    // Sends "velkor.llm.send" with `params` (its "conversation_id" names the track). On an
    // acknowledgement with a turn id the turn becomes active (unless it has already ended) and the
    // operator's own row joins the track's conversation; then done(true). done(false) when the send
    // failed or was refused (operationFailed has told why).
    void sendTurn(const nlohmann::json& params, std::function<void(bool)> done = {});
    void continueFrom(const QString& trackId, const QString& turnId);
    void abortActiveTurn();
    void createTrack();
    void focusTrack(const QString& trackId);
    void fetchConversation(const QString& trackId);
    // Whether the core stores rows of the track older than those the model keeps.
    bool hasOlderRows(const QString& trackId) const { return store_.hasOlderRows(trackId); }
    // Reads the track's stored rows again and hands done (on the model's thread) the up to count
    // rows stored just before `before` (the oldest row the caller holds), oldest first; the kept
    // rows do not change. A failure is reported by operationFailed and done gets no rows.
    void fetchOlderRows(const QString& trackId, const ConversationTurn& before, std::size_t count,
                        std::function<void(std::optional<TurnList>)> done);

    // --- Tool-use outcome operations -----------------------------------------------------------
    void sendToolResult(const QString& turnId, const QString& toolUseId, const QString& output,
                        std::optional<qint64> exitCode, bool timedOut, bool executed);
    void dismissToolUse(const PendingToolUse& proposal);
    void clearPendingToolUse(const QString& toolUseId);
    void logTermExec(const QString& turnId, std::optional<qint64> exitCode, bool timedOut, qint64 ms);
    static constexpr const char* kDismissText = "Operator dismissed the proposed command without running it.";

    // --- Preset, mixer and vendor-health operations ----------------------------------------------
    void refreshPresets();
    void savePreset(const OptionalText& presetId, const QString& label, const QString& prompt,
                    const OptionalText& vendorId);
    // Reads the vendors and tracks; done (optional) runs on the model's thread once the answer is
    // in, whatever it says.
    void refreshMixer(std::function<void()> done = {});
    void mixerSet(const QString& vendorId, std::optional<bool> muted, std::optional<CapUpdate> cap);
    void refreshVendorHealth();

    // --- Grant, autonomy and trigger operations ------------------------------------------------
    void armTrack(const QString& trackId, std::optional<qint64> ttlSecs, std::optional<qint64> maxRuns);
    void disarmTrack(const QString& trackId);
    void autonomyArm(const QString& trackId, qint64 maxRuns, std::optional<qint64> ttlSecs);
    void autonomyDisarm(const QString& trackId);
    void autonomyFreeze();
    void refreshTriggers();
    void triggerCreate(const QString& kind, const QString& trackId, const QString& prompt,
                       const OptionalText& vendorId, const QString& whenSpec);
    void triggerDelete(const QString& triggerId);

    // --- Connectors, protocol document, planner, pairing and audit log ------------------------
    void refreshConnectors();
    void testConnector(const QString& connectorId);
    void upsertConnector(const QString& connectorId, const QString& name, const QString& kind,
                         const QString& baseUrl, std::function<void(bool)> done = {});
    void fetchSpec(std::function<void(const OptionalText&)> done);
    void getScheduleDay(const QString& userId, const QString& dayIso,
                        std::function<void(const std::optional<nlohmann::json>&)> done);
    void createTask(const QString& title, const QString& priority, std::optional<qint64> estimatedMinutes,
                    const QString& userId);
    void generateDayPlan(const QString& userId, const QString& dayIso);
    void acceptProposal(const QString& proposalId);
    // These three block the calling thread for the bridge call; the published values are set on
    // the model's thread afterwards.
    void generatePairingQr();
    void refreshAuditLogs(quint32 limit);
    bool exportLogs(const QString& outputPath);

    // Operations started and not yet applied (tests wait for 0).
    int busyOperations() const;

    // The audit ledger's path (audit.db in the core's data directory).
    QString dbPath() const;
    BridgeApi& bridge() { return *bridge_; }

signals:
    // An operation did not go through: the method it called and why, on the model's thread. Every
    // operation reports its failures here.
    void operationFailed(const QString& method, const QString& message);
    // Fired before every change of a published property.
    void objectWillChange();
    void isDaemonRunningChanged();
    void eventsChanged();
    void currentTurnTextChanged();
    void currentTurnReasoningChanged();
    void activeTurnIdChanged();
    void wireLogChanged();
    void pairingQrCodeJsonChanged();
    void pairedClientNameChanged();
    void auditLogsChanged();
    void isBridgeConnectedChanged();
    void bridgeDownReasonChanged();
    void atlasJsonChanged();
    void connectorsJsonChanged();
    void conversationTurnsChanged();
    void pendingToolUseChanged();
    void toolResultNoticeChanged();
    void connectorHealthUpdatesChanged();
    void taskMutationTickChanged();
    void lastEventSeqChanged();
    void lastAutosaveAtChanged();
    void atlasEditModeChanged();
    void hintsEnabledChanged();
    void mixerVendorsChanged();
    void tracksChanged();
    void vuLevelsChanged();
    void rejectionFlashChanged();
    void focusedTrackIdChanged();
    void conversationsByTrackChanged();
    void unseenTracksChanged();
    void presetsChanged();
    void streamingTurnByTrackChanged();
    void rejectionFlashByTrackChanged();
    void vendorHealthChanged();
    void vendorHealthProbedAtChanged();
    void triggersChanged();
    void triggerFiredTurnIdsChanged();
    void triggerSkipFlashChanged();
    void triggerSkipReasonChanged();
    void consolePromptTextChanged();

private:
    bool isDaemonRunning_{false};
    EventList events_;
    QString currentTurnText_;
    QString currentTurnReasoning_;
    OptionalText activeTurnId_;
    WireLogModel* wireModel_;  // owned (a child)
    QString pairingQrCodeJson_;
    QString pairedClientName_;
    AuditList auditLogs_;
    bool isBridgeConnected_{false};
    OptionalText bridgeDownReason_;
    QString atlasJson_{QStringLiteral("{\"sections\":[]}")};
    QString connectorsJson_{QStringLiteral("[]")};
    OptionalToolUse pendingToolUse_;
    OptionalText toolResultNotice_;
    TextMap connectorHealthUpdates_;
    qint64 taskMutationTick_{0};
    qint64 lastEventSeq_{0};
    OptionalTime lastAutosaveAt_;
    bool atlasEditMode_{false};
    bool hintsEnabled_{false};
    MixerModel* mixerModel_;  // owned (a child)
    TrackListModel* trackModel_;  // owned (a child)
    TimeMap rejectionFlash_;
    QString focusedTrackId_{QStringLiteral("main")};
    IdSet unseenTracks_;
    PresetListModel* presetModel_;  // owned (a child)
    TextMap streamingTurnByTrack_;
    TimeMap rejectionFlashByTrack_;
    HealthMap vendorHealth_;
    OptionalTime vendorHealthProbedAt_;
    TriggerListModel* triggerModel_;  // owned (a child)
    IdSet triggerFiredTurnIds_;
    TimeMap triggerSkipFlash_;
    TextMap triggerSkipReason_;
    QString consolePromptText_;

    friend class CoreClient;
    template <typename Field, typename Fn>
    void mutate(Field& field, void (VelkorCore::*changed)(), Fn fn);
    void appendEvent(const HarnessEventPayload& event);
    void advanceWatermark(std::int64_t seq);
    qint64 storedWatermark() const;
    void markTurnEnded(const std::string& turnId);
    bool turnEnded(const std::string& turnId) const;
    void markToolUseAnswered(const std::string& toolUseId);
    void onToolResultReply(const QString& toolUseId, const RpcReply& reply);
    // The stream said BridgeDown (its reason, if it gave one); the loop has stopped.
    void onBridgeDown(const std::optional<std::string>& reason);
    // Per-turn index upkeep (see kTurnIndexCapacity): the store's, and the trigger marks of the
    // turns it forgets.
    void indexTurn(const QString& turnId);
    void forgetTurns(const QList<QString>& turnIds, bool shownCounts);
    void dropTriggerMarks(const QList<QString>& turnIds);
    // The track's whole stored list as the core sent it: its window is kept (and published).
    void keepStoredRows(const QString& trackId, TurnList rows);
    // Whether a turn streams, is active or awaits a tool outcome.
    bool turnLive(const QString& turnId) const;

    std::shared_ptr<BridgeApi> bridge_;
    Options options_;
    std::unique_ptr<QSettings> settings_;
    // The sender, the connection attempts and the event loop.
    std::unique_ptr<CoreClient> client_;
    // Turns whose end the reducer has seen, and tool uses whose outcome is known: bounded memories
    // that keep late replies and replays from reviving finished work.
    std::deque<std::string> endedTurnOrder_;
    QSet<QString> endedTurns_;
    std::deque<std::string> answeredToolUseOrder_;
    QSet<QString> answeredToolUses_;
    static constexpr std::size_t kRememberedIds = 1024;
    ConversationStore store_{[this](const QString& turnId) { return turnLive(turnId); }};
};

}  // namespace velkor::ui
