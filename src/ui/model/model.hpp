// The one model of the desktop application, as the panes see it: the published state every pane
// observes, and the operations through which all traffic with the core goes (daemon start and
// stop, the bridge connection, the event reducer and the operations).
//
// The state lives in the stores the model owns, one per domain (session, turn stream,
// conversations, tracks, mixer, triggers and presets, connectors, Atlas); the model publishes it
// as Q_PROPERTYs read through them: a change emits objectWillChange() before the value is stored
// and <name>Changed() after; the plain properties notify nobody. A view may bind to the store it
// needs (each store has its item model and its own signals). Nothing outside the model writes
// state but the three values the panes own (hints, Atlas edit mode, the prompt being written):
// events change it through the reducer (reducer.cpp), replies through the operations
// (operations.cpp). The traffic itself (the JSON-RPC sender, the connection attempts and the event
// stream) is its CoreClient's.
//
// Every write happens on the thread that owns the model (the main thread); the stores check it.
#pragma once

#include "ui/model/atlas_store.hpp"
#include "ui/model/bridge_api.hpp"
#include "ui/model/connector_store.hpp"
#include "ui/model/conversation_store.hpp"
#include "ui/model/mixer_store.hpp"
#include "ui/model/records.hpp"
#include "ui/model/session_store.hpp"
#include "ui/model/track_store.hpp"
#include "ui/model/trigger_store.hpp"
#include "ui/model/turn_stream_store.hpp"
#include "ui/model/ui_event.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::ui {

class CoreClient;
class Reducer;
struct RpcReply;
namespace testing {
class CoreState;
}

using OptionalText = std::optional<QString>;
using OptionalTime = std::optional<QDateTime>;
using OptionalToolUse = std::optional<PendingToolUse>;
using AuditList = std::vector<AuditRecord>;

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
    Q_PROPERTY(bool isDaemonRunning READ isDaemonRunning NOTIFY isDaemonRunningChanged)
    Q_PROPERTY(EventList events READ events NOTIFY eventsChanged)
    Q_PROPERTY(QString currentTurnText READ currentTurnText NOTIFY currentTurnTextChanged)
    Q_PROPERTY(QString currentTurnReasoning READ currentTurnReasoning NOTIFY currentTurnReasoningChanged)
    Q_PROPERTY(OptionalText activeTurnId READ activeTurnId NOTIFY activeTurnIdChanged)
    Q_PROPERTY(WireList wireLog READ wireLog NOTIFY wireLogChanged)
    Q_PROPERTY(QString pairingQrCodeJson READ pairingQrCodeJson NOTIFY pairingQrCodeJsonChanged)
    Q_PROPERTY(QString pairedClientName READ pairedClientName NOTIFY pairedClientNameChanged)
    Q_PROPERTY(AuditList auditLogs READ auditLogs NOTIFY auditLogsChanged)
    Q_PROPERTY(bool isBridgeConnected READ isBridgeConnected NOTIFY isBridgeConnectedChanged)
    Q_PROPERTY(OptionalText bridgeDownReason READ bridgeDownReason NOTIFY bridgeDownReasonChanged)
    Q_PROPERTY(QString atlasJson READ atlasJson NOTIFY atlasJsonChanged)
    Q_PROPERTY(QString connectorsJson READ connectorsJson NOTIFY connectorsJsonChanged)
    Q_PROPERTY(TurnList conversationTurns READ conversationTurns NOTIFY conversationTurnsChanged)
    Q_PROPERTY(OptionalToolUse pendingToolUse READ pendingToolUse NOTIFY pendingToolUseChanged)
    Q_PROPERTY(OptionalText toolResultNotice READ toolResultNotice NOTIFY toolResultNoticeChanged)
    Q_PROPERTY(OptionalText endingDelay READ endingDelay NOTIFY endingDelayChanged)
    Q_PROPERTY(TextMap connectorHealthUpdates READ connectorHealthUpdates NOTIFY connectorHealthUpdatesChanged)
    Q_PROPERTY(qint64 taskMutationTick READ taskMutationTick NOTIFY taskMutationTickChanged)
    Q_PROPERTY(qint64 lastEventSeq READ lastEventSeq NOTIFY lastEventSeqChanged)
    Q_PROPERTY(OptionalTime lastAutosaveAt READ lastAutosaveAt NOTIFY lastAutosaveAtChanged)
    Q_PROPERTY(bool atlasEditMode READ atlasEditMode WRITE setAtlasEditMode NOTIFY atlasEditModeChanged)
    Q_PROPERTY(bool hintsEnabled READ hintsEnabled WRITE setHintsEnabled NOTIFY hintsEnabledChanged)
    Q_PROPERTY(MixerList mixerVendors READ mixerVendors NOTIFY mixerVendorsChanged)
    Q_PROPERTY(TrackList tracks READ tracks NOTIFY tracksChanged)
    Q_PROPERTY(LevelMap vuLevels READ vuLevels NOTIFY vuLevelsChanged)
    Q_PROPERTY(TimeMap rejectionFlash READ rejectionFlash NOTIFY rejectionFlashChanged)
    Q_PROPERTY(QString focusedTrackId READ focusedTrackId NOTIFY focusedTrackIdChanged)
    Q_PROPERTY(TurnsByTrack conversationsByTrack READ conversationsByTrack NOTIFY conversationsByTrackChanged)
    Q_PROPERTY(IdSet unseenTracks READ unseenTracks NOTIFY unseenTracksChanged)
    Q_PROPERTY(PresetList presets READ presets NOTIFY presetsChanged)
    Q_PROPERTY(TextMap streamingTurnByTrack READ streamingTurnByTrack NOTIFY streamingTurnByTrackChanged)
    Q_PROPERTY(TimeMap rejectionFlashByTrack READ rejectionFlashByTrack NOTIFY rejectionFlashByTrackChanged)
    Q_PROPERTY(HealthMap vendorHealth READ vendorHealth NOTIFY vendorHealthChanged)
    Q_PROPERTY(OptionalTime vendorHealthProbedAt READ vendorHealthProbedAt NOTIFY vendorHealthProbedAtChanged)
    Q_PROPERTY(TriggerList triggers READ triggers NOTIFY triggersChanged)
    Q_PROPERTY(IdSet triggerFiredTurnIds READ triggerFiredTurnIds NOTIFY triggerFiredTurnIdsChanged)
    Q_PROPERTY(TimeMap triggerSkipFlash READ triggerSkipFlash NOTIFY triggerSkipFlashChanged)
    Q_PROPERTY(TextMap triggerSkipReason READ triggerSkipReason NOTIFY triggerSkipReasonChanged)
    Q_PROPERTY(QString consolePromptText READ consolePromptText WRITE setConsolePromptText NOTIFY consolePromptTextChanged)

public:
    static constexpr std::uint16_t defaultPort = 8787;
    // The events and wire-log rows the model keeps; older ones are dropped first.
    static constexpr std::size_t kEventLogCapacity = TurnStreamStore::kEventLogCapacity;
    static constexpr std::size_t kWireLogCapacity = TurnStreamStore::kWireLogCapacity;
    // The conversation rows kept in memory per track (and in the focused track's mirror): the
    // newest ones. Older rows are dropped and read again from the core (fetchOlderRows) when the
    // operator scrolls back to them.
    static constexpr std::size_t kConversationWindow = ConversationStore::kWindow;
    // The turns the per-turn indexes (turnVendor, turnTrack, streamingStartedAt,
    // triggerFiredTurnIds) remember beyond those still streaming or shown in a window.
    static constexpr std::size_t kTurnIndexCapacity = ConversationStore::kTurnIndexCapacity;
    // User-defaults key of the event-sequence watermark.
    static constexpr const char* kWatermarkKey = SessionStore::kWatermarkKey;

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

    // --- The stores (for the views that bind to one) ---------------------------------------------
    const SessionStore& sessionStore() const { return *session_; }
    const TurnStreamStore& turnStreamStore() const { return *stream_; }
    const ConversationStore& conversationStore() const { return *conversations_; }
    const TrackStore& trackStore() const { return *tracks_; }
    const MixerStore& mixerStore() const { return *mixer_; }
    const TriggerStore& triggerStore() const { return *triggers_; }
    const ConnectorStore& connectorStore() const { return *connectors_; }
    const AtlasStore& atlasStore() const { return *atlas_; }

    // --- Published state -------------------------------------------------------------------------
    bool isDaemonRunning() const { return session_->isDaemonRunning(); }
    const EventList& events() const { return stream_->events(); }
    const QString& currentTurnText() const { return stream_->text(); }
    const QString& currentTurnReasoning() const { return stream_->reasoning(); }
    const OptionalText& activeTurnId() const { return stream_->activeTurnId(); }
    const WireList& wireLog() const { return stream_->wireLog(); }
    // The wire log as an item model (rows in the order of wireLog()): a new dispatch is one insert
    // at the top. wireLogChanged follows every change as well.
    WireLogModel* wireModel() const { return stream_->wireModel(); }
    const QString& pairingQrCodeJson() const { return session_->pairingQrCodeJson(); }
    const QString& pairedClientName() const { return session_->pairedClientName(); }
    const AuditList& auditLogs() const { return session_->auditLogs(); }
    bool isBridgeConnected() const { return session_->isBridgeConnected(); }
    // What every status display shows: the daemon runs and the bridge to it is up.
    bool isOnline() const { return isDaemonRunning() && isBridgeConnected(); }
    const OptionalText& bridgeDownReason() const { return session_->bridgeDownReason(); }
    const QString& atlasJson() const { return atlas_->atlasJson(); }
    const QString& connectorsJson() const { return connectors_->connectorsJson(); }
    const TurnList& conversationTurns() const { return conversations_->focused(); }
    // The focused track's rows as the console shows them (with any older page read back).
    ConversationModel* conversationModel() const { return conversations_->model(); }
    const OptionalToolUse& pendingToolUse() const { return stream_->pendingToolUse(); }
    // Why the last tool result or dismissal did not reach the core (the proposal is kept); absent
    // once one goes through.
    const OptionalText& toolResultNotice() const { return stream_->toolResultNotice(); }
    // Why the console's turn has no recorded ending yet, while the core retries writing it.
    const OptionalText& endingDelay() const { return stream_->endingDelay(); }
    const TextMap& connectorHealthUpdates() const { return connectors_->healthUpdates(); }
    qint64 taskMutationTick() const { return session_->taskMutationTick(); }
    qint64 lastEventSeq() const { return session_->lastEventSeq(); }
    const OptionalTime& lastAutosaveAt() const { return session_->lastAutosaveAt(); }
    bool atlasEditMode() const { return atlas_->editMode(); }
    bool hintsEnabled() const { return session_->hintsEnabled(); }
    const MixerList& mixerVendors() const { return mixer_->vendors(); }
    const TrackList& tracks() const { return tracks_->tracks(); }
    // The tracks as an item model (rows in the order of tracks()): a change of one track is that
    // row's dataChanged, insert or move. tracksChanged follows every change as well.
    TrackListModel* trackModel() const { return tracks_->model(); }
    const LevelMap& vuLevels() const { return mixer_->levels(); }
    // The mixer's vendors as an item model (rows in the order of mixerVendors()) with each
    // vendor's level, health and last rejection; it runs the meters' fall while a view shows
    // them. mixerVendorsChanged and vuLevelsChanged follow every change as well.
    MixerModel* mixerModel() const { return mixer_->model(); }
    const TimeMap& rejectionFlash() const { return mixer_->rejectionFlash(); }
    // Plain: writing notifies nobody.
    TextMap& turnVendor() { return conversations_->turnVendor(); }
    const TextMap& turnVendor() const { return conversations_->turnVendor(); }
    // Plain: writing notifies nobody.
    TextMap& turnTrack() { return conversations_->turnTrack(); }
    const TextMap& turnTrack() const { return conversations_->turnTrack(); }
    const QString& focusedTrackId() const { return conversations_->focusedTrackId(); }
    const TurnsByTrack& conversationsByTrack() const { return conversations_->byTrack(); }
    const IdSet& unseenTracks() const { return conversations_->unseenTracks(); }
    const PresetList& presets() const { return triggers_->presets(); }
    // The presets as an item model (rows in the order of presets()): a change of one preset is
    // that row's dataChanged, insert, remove or move. presetsChanged follows every change as well.
    PresetListModel* presetModel() const { return triggers_->presetModel(); }
    const TextMap& streamingTurnByTrack() const { return stream_->streamingTurnByTrack(); }
    // Plain: writing notifies nobody.
    TimeMap& streamingStartedAt() { return conversations_->streamingStartedAt(); }
    const TimeMap& streamingStartedAt() const { return conversations_->streamingStartedAt(); }
    const TimeMap& rejectionFlashByTrack() const { return mixer_->rejectionFlashByTrack(); }
    const HealthMap& vendorHealth() const { return mixer_->vendorHealth(); }
    const OptionalTime& vendorHealthProbedAt() const { return mixer_->vendorHealthProbedAt(); }
    const TriggerList& triggers() const { return triggers_->triggers(); }
    // The triggers as an item model (rows in the order of triggers()), as presetModel() is.
    TriggerListModel* triggerModel() const { return triggers_->triggerModel(); }
    const IdSet& triggerFiredTurnIds() const { return triggers_->firedTurnIds(); }
    const TimeMap& triggerSkipFlash() const { return triggers_->skipFlash(); }
    const TextMap& triggerSkipReason() const { return triggers_->skipReason(); }
    const QString& consolePromptText() const { return session_->consolePromptText(); }
    // The console's route (the raw values of its VENDOR and PROVIDER choices): empty until chosen.
    const QString& consoleVendor() const { return session_->consoleVendor(); }
    const QString& consoleProvider() const { return session_->consoleProvider(); }

    // --- What the panes write themselves -----------------------------------------------------------
    // The command bar's HINTS and EDIT toggles, the prompt the console's field holds and the route
    // it sends on (kept in the settings: it stays as chosen across workspaces and restarts).
    void setHintsEnabled(bool on);
    void setAtlasEditMode(bool on);
    void setConsolePromptText(const QString& text);
    void setConsoleRoute(const QString& vendor, const QString& provider);

    // --- Daemon and bridge connection ---------------------------------------------------------
    // Starts the daemon unless this model knows it runs (started, and neither stopped nor
    // reported gone since).
    void startDaemon();
    void stopDaemon();
    // Starts the daemon as startDaemon does, connects with retries, applies the snapshot and starts the event loop;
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
    // One event of the stream, its decoded record and its JSON text (see reducer.cpp).
    void handleHarnessEvent(const HarnessEventPayload& event, const std::string& rawJson);
    // The same, decoded already (as the event loop hands it over).
    void applyEvent(const UiEvent& event);
    // The track a turn belongs to; none for a turn the window has not seen start nor holds a row of.
    std::optional<QString> trackIdForTurn(const std::optional<std::string>& turnId) const;
    void recordConversationTurn(const ConversationTurn& row, const QString& trackId, bool isFocused);
    void bumpVu(const QString& vendorId, std::size_t byteCount);
    void decayVu();

    // --- Prompt and turn operations ------------------------------------------------------------
    void transmit(const QString& prompt, const OptionalText& vendorId = {}, const OptionalText& provider = {},
                  const OptionalText& model = {}, const OptionalText& customEndpoint = {},
                  std::optional<qint64> maxTokens = {}, std::optional<double> temperature = {});
    // Sends "velkor.llm.send" with `params` (its "conversation_id" names the track). On an
    // acknowledgement with a turn id the turn becomes active (unless it has already ended); then
    // done(true). done(false) when the send failed or was refused (operationFailed has told why).
    // The prompt's row comes as every turn's does, from its start (readTurnRows).
    void sendTurn(const nlohmann::json& params, std::function<void(bool)> done = {});
    void continueFrom(const QString& trackId, const QString& turnId);
    void abortActiveTurn();
    void createTrack();
    void focusTrack(const QString& trackId);
    void fetchConversation(const QString& trackId);
    // Reads the turn's rows as stored (the prompt it was sent with, its own row) and settles them
    // into the track (ConversationStore::settleTurn): every turn, whoever sent it, shows its prompt
    // and the time the core recorded.
    void readTurnRows(const QString& trackId, const QString& turnId);
    // Whether the core stores rows of the track older than those the model keeps.
    bool hasOlderRows(const QString& trackId) const { return conversations_->hasOlderRows(trackId); }
    // Reads the track's stored rows again and hands done (on the model's thread) the up to count
    // rows stored just before `before` (the oldest row the caller holds), oldest first; the kept
    // rows do not change. A failure is reported by operationFailed and done gets no rows.
    void fetchOlderRows(const QString& trackId, const ConversationTurn& before, std::size_t count,
                        std::function<void(std::optional<TurnList>)> done);
    // The console shows the page of older rows of the focused track before its rows (see
    // ConversationStore::showOlderRows).
    void showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows);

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
    // The usage of a turn that ended is charged: the mixer is read again. One read at a time; the
    // endings that come meanwhile are followed by one more read.
    void followUsage();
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
    // Reads the connector list; done (optional) runs on the model's thread once the answer is in.
    void refreshConnectors(std::function<void()> done = {});
    void testConnector(const QString& connectorId, std::function<void()> done = {});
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
    void endingDelayChanged();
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
    friend class CoreClient;
    friend class Reducer;
    friend class testing::CoreState;

    // Each store's signals become the model's own.
    void publish();
    // The stream said BridgeDown (its reason, if it gave one); the loop has stopped.
    void onBridgeDown(const std::optional<std::string>& reason);
    void onToolResultReply(const QString& toolUseId, const RpcReply& reply);
    // Per-turn index upkeep (see kTurnIndexCapacity): the conversations', and the trigger marks of
    // the turns they forget.
    void indexTurn(const QString& turnId);
    void forgetTurns(const QList<QString>& turnIds, bool shownCounts);
    // The track's whole stored list as the core sent it: its window is kept (and published).
    void keepStoredRows(const QString& trackId, TurnList rows);

    std::shared_ptr<BridgeApi> bridge_;
    Options options_;
    // The stores (children of this object).
    SessionStore* session_;
    TurnStreamStore* stream_;
    ConversationStore* conversations_;
    TrackStore* tracks_;
    MixerStore* mixer_;
    TriggerStore* triggers_;
    ConnectorStore* connectors_;
    AtlasStore* atlas_;
    std::unique_ptr<Reducer> reducer_;
    // The sender, the connection attempts and the event loop.
    std::unique_ptr<CoreClient> client_;
    // followUsage: a mixer read is out, and endings came after it was sent.
    bool usageReadOut_ = false;
    bool usageReadAgain_ = false;
};

}  // namespace velkor::ui
