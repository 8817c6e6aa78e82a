/*
 * Ties the stores, the bridge client and the event reducer into the one object the interface
 * listens to. Connecting makes sure of a daemon, asks the client for a snapshot, fills the stores
 * from it and only then starts the event loop; later events change the stores through the reducer.
 * Store signals are passed on as signals of this object. Operations that touch several stores,
 * such as recording a finished turn or forgetting dropped ones, are put in order here.
 */
#include "ui/model/model.hpp"

#include "paths/paths.hpp"
#include "ui/model/model_internal.hpp"
#include "ui/model/reducer.hpp"

#include <QSettings>

namespace velkor::ui {

namespace {
// Reported when a connect ends with neither a snapshot nor a failure of its own.
constexpr const char* kGiveUpReason = "daemon did not become ready after 10 attempts";
// Stands in when the bridge goes down without giving a reason. It does not count as the daemon
// being gone.
constexpr const char* kClosedReason = "daemon connection closed";
constexpr const char* kStoppedReason = "daemon stopped";
// What a failure to read the connection's snapshot is reported as.
const QString kSnapshot = QStringLiteral("bridge snapshot");

// Whether a bridge-down reason means that no daemon runs any more.
bool daemonGone(const QString& reason) {
    // The reason's text decides, so the wording matters: a stop must match kStoppedReason exactly,
    // while a failure needs only the prefix and may carry details after it. Any other text leaves
    // the daemon counted as running.
    return reason == kStoppedReason || reason.startsWith(CoreClient::kFailedPrefix);
}
}  // namespace

// An indent of -1 puts everything on one line, and non-ASCII characters stay as they are. With the
// replace handler, a byte that is not valid UTF-8 becomes the replacement character; the default
// handler would throw.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utf8(const QString& text) { return text.toStdString(); }
QString qt(const std::string& text) { return QString::fromStdString(text); }
// Taken in UTC, so the text ends in Z, and Qt::ISODate stops at whole seconds.
QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, QObject* parent)
    : VelkorCore(std::move(bridge), Options{}, parent) {}

// The stores are children of this object, so Qt deletes them with it. conversations_ takes
// stream_'s wire model during construction and asks stream_ later whether a turn is live, so
// stream_ must be initialized first; that order follows the members' declaration in the class, not
// this list.
VelkorCore::VelkorCore(std::shared_ptr<BridgeApi> bridge, Options options, QObject* parent)
    : QObject(parent),
      bridge_(std::move(bridge)),
      options_(std::move(options)),
      session_(new SessionStore(watermarkSettings(options_.settingsFile), this)),
      stream_(new TurnStreamStore(this)),
      conversations_(new ConversationStore([this](const QString& turnId) { return stream_->isLive(turnId); },
                                           stream_->wireModel(), this)),
      tracks_(new TrackStore(this)),
      mixer_(new MixerStore(this)),
      triggers_(new TriggerStore(this)),
      connectors_(new ConnectorStore(this)),
      atlas_(new AtlasStore(this)),
      reducer_(std::make_unique<Reducer>(*this)) {
    client_ = std::make_unique<CoreClient>(*this, bridge_);
    // The signals are connected before the first connect, because connectBridge can change the
    // daemon state at once through startDaemon and that change would otherwise go unheard.
    publish();
    if (options_.connectOnStart) connectBridge();
}

// Nothing is posted to the model from here on; calls still waiting in the core finish unseen.
VelkorCore::~VelkorCore() { client_->detach(); }

void VelkorCore::publish() {
    // One signal, objectWillChange, stands for a coming change in whichever of these stores
    // announces it; a listener that needs to know what changed uses the signals connected below.
    for (Store* store : std::initializer_list<Store*>{session_, stream_, conversations_, tracks_, mixer_, triggers_,
                                                      connectors_, atlas_})
        connect(store, &Store::aboutToChange, this, &VelkorCore::objectWillChange);
    // Signal connected to signal: the store's change is re-emitted by this object with no slot
    // between. A store signal without such a line does not reach listeners of this object, so a
    // new one needs its own.
    connect(session_, &SessionStore::isDaemonRunningChanged, this, &VelkorCore::isDaemonRunningChanged);
    connect(session_, &SessionStore::isBridgeConnectedChanged, this, &VelkorCore::isBridgeConnectedChanged);
    connect(session_, &SessionStore::bridgeDownReasonChanged, this, &VelkorCore::bridgeDownReasonChanged);
    connect(session_, &SessionStore::lastEventSeqChanged, this, &VelkorCore::lastEventSeqChanged);
    connect(session_, &SessionStore::lastAutosaveAtChanged, this, &VelkorCore::lastAutosaveAtChanged);
    connect(session_, &SessionStore::taskMutationTickChanged, this, &VelkorCore::taskMutationTickChanged);
    connect(session_, &SessionStore::hintsEnabledChanged, this, &VelkorCore::hintsEnabledChanged);
    connect(session_, &SessionStore::consolePromptTextChanged, this, &VelkorCore::consolePromptTextChanged);
    connect(session_, &SessionStore::pairingQrCodeJsonChanged, this, &VelkorCore::pairingQrCodeJsonChanged);
    connect(session_, &SessionStore::pairedClientNameChanged, this, &VelkorCore::pairedClientNameChanged);
    connect(session_, &SessionStore::auditLogsChanged, this, &VelkorCore::auditLogsChanged);
    connect(stream_, &TurnStreamStore::currentTurnTextChanged, this, &VelkorCore::currentTurnTextChanged);
    connect(stream_, &TurnStreamStore::currentTurnReasoningChanged, this, &VelkorCore::currentTurnReasoningChanged);
    connect(stream_, &TurnStreamStore::activeTurnIdChanged, this, &VelkorCore::activeTurnIdChanged);
    connect(stream_, &TurnStreamStore::pendingToolUseChanged, this, &VelkorCore::pendingToolUseChanged);
    connect(stream_, &TurnStreamStore::toolResultNoticeChanged, this, &VelkorCore::toolResultNoticeChanged);
    connect(stream_, &TurnStreamStore::endingDelayChanged, this, &VelkorCore::endingDelayChanged);
    connect(stream_, &TurnStreamStore::streamingTurnByTrackChanged, this, &VelkorCore::streamingTurnByTrackChanged);
    connect(stream_, &TurnStreamStore::eventsChanged, this, &VelkorCore::eventsChanged);
    connect(stream_, &TurnStreamStore::wireLogChanged, this, &VelkorCore::wireLogChanged);
    connect(conversations_, &ConversationStore::conversationsByTrackChanged, this, &VelkorCore::conversationsByTrackChanged);
    connect(conversations_, &ConversationStore::conversationTurnsChanged, this, &VelkorCore::conversationTurnsChanged);
    connect(conversations_, &ConversationStore::focusedTrackIdChanged, this, &VelkorCore::focusedTrackIdChanged);
    connect(conversations_, &ConversationStore::unseenTracksChanged, this, &VelkorCore::unseenTracksChanged);
    connect(tracks_, &TrackStore::tracksChanged, this, &VelkorCore::tracksChanged);
    connect(mixer_, &MixerStore::mixerVendorsChanged, this, &VelkorCore::mixerVendorsChanged);
    connect(mixer_, &MixerStore::vuLevelsChanged, this, &VelkorCore::vuLevelsChanged);
    connect(mixer_, &MixerStore::rejectionFlashChanged, this, &VelkorCore::rejectionFlashChanged);
    connect(mixer_, &MixerStore::rejectionFlashByTrackChanged, this, &VelkorCore::rejectionFlashByTrackChanged);
    connect(mixer_, &MixerStore::vendorHealthChanged, this, &VelkorCore::vendorHealthChanged);
    connect(mixer_, &MixerStore::vendorHealthProbedAtChanged, this, &VelkorCore::vendorHealthProbedAtChanged);
    connect(triggers_, &TriggerStore::triggersChanged, this, &VelkorCore::triggersChanged);
    connect(triggers_, &TriggerStore::presetsChanged, this, &VelkorCore::presetsChanged);
    connect(triggers_, &TriggerStore::triggerFiredTurnIdsChanged, this, &VelkorCore::triggerFiredTurnIdsChanged);
    connect(triggers_, &TriggerStore::triggerSkipFlashChanged, this, &VelkorCore::triggerSkipFlashChanged);
    connect(triggers_, &TriggerStore::triggerSkipReasonChanged, this, &VelkorCore::triggerSkipReasonChanged);
    connect(connectors_, &ConnectorStore::connectorsJsonChanged, this, &VelkorCore::connectorsJsonChanged);
    connect(connectors_, &ConnectorStore::connectorHealthUpdatesChanged, this, &VelkorCore::connectorHealthUpdatesChanged);
    connect(atlas_, &AtlasStore::atlasJsonChanged, this, &VelkorCore::atlasJsonChanged);
    connect(atlas_, &AtlasStore::atlasEditModeChanged, this, &VelkorCore::atlasEditModeChanged);
}

QString VelkorCore::dbPath() const {
    // A path given in the options wins; an empty one means the audit database in the data
    // directory.
    if (!options_.dbPath.isEmpty()) return options_.dbPath;
    return QString::fromStdString((paths::data_dir() / "audit.db").string());
}

int VelkorCore::busyOperations() const { return client_->busy(); }

bool VelkorCore::isEventLoopRunning() const { return client_->isEventLoopRunning(); }

void VelkorCore::setHintsEnabled(bool on) { session_->setHintsEnabled(on); }

void VelkorCore::setAtlasEditMode(bool on) { atlas_->setEditMode(on); }

void VelkorCore::setConsolePromptText(const QString& text) { session_->setConsolePromptText(text); }

void VelkorCore::setConsoleRoute(const QString& vendor, const QString& provider) {
    session_->setConsoleRoute(vendor, provider);
}

// --- Daemon ------------------------------------------------------------------------------------

void VelkorCore::startDaemon() {
    // A daemon this model started and has not seen stop or fail is running: the shell's launch,
    // the model's own connect and the dispatch tail's reconnect each make sure of it, and only
    // the first asks the bridge (which would warn that it is already running).
    if (session_->isDaemonRunning()) return;
    // Running is set as soon as the bridge accepts the start, before the daemon has shown that it
    // is ready. If the start then fails, the outcome handled in connectBridge takes it back.
    if (bridge_->startDaemonAsync(options_.daemonPort, utf8(dbPath()))) session_->setDaemonRunning(true);
}

void VelkorCore::stopDaemon() {
    // The loop is told to stop before the daemon whose events it pulls.
    client_->stopEventLoop();
    if (!bridge_->stopDaemon()) return;
    session_->setDaemonRunning(false);
    // The bridge went with its daemon. The loop's last pull may still bring the bridge's own word
    // of it, or an event from before the stop (then the loop ends unheard): the window says so now.
    session_->setBridgeConnected(false);
    session_->setBridgeDownReason(QString::fromLatin1(kStoppedReason));
}

// --- Connection ----------------------------------------------------------------------------------

void VelkorCore::connectBridge() {
    // Does nothing when the daemon already counts as running, so connecting again reuses it.
    startDaemon();
    CoreClient::ConnectRequest request;
    // The stored watermark is read at each connect, so a reconnect sends the current one rather
    // than the one from launch.
    request.watermark = static_cast<std::uint64_t>(session_->storedWatermark());
    request.retryPauseMs = options_.retryPauseMs;
    // Without a snapshot there are two endings. A failure carries its own reason and clears the
    // running state, so the next connect starts a daemon again. With no failure either, the
    // attempts ran out: kGiveUpReason is shown and the daemon still counts as running, so the next
    // connect only asks for the connection.
    client_->connect(std::move(request), [](VelkorCore& core, CoreClient::ConnectOutcome out) {
        SessionStore& session = *core.session_;
        if (out.failure) session.setDaemonRunning(false);
        if (!out.snapshot) {
            session.setBridgeConnected(false);
            session.setBridgeDownReason(out.failure ? qt(*out.failure) : QString(kGiveUpReason));
            return;
        }
        // The stores are filled before the connection is announced, so whoever reacts to
        // isBridgeConnectedChanged finds the snapshot's data in place. The event loop comes last,
        // so its events are applied on top of the snapshot and not overwritten by it.
        core.applySnapshot(*out.snapshot);
        session.setBridgeConnected(true);
        session.setBridgeDownReason(std::nullopt);
        core.client_->startEventLoop();
    });
}

void VelkorCore::reconnect() { connectBridge(); }

// Each part stands alone: one that is missing or null leaves its store as it was, and one that
// cannot be decoded is reported under kSnapshot while the rest are still applied. A snapshot that
// is not an object changes nothing.
void VelkorCore::applySnapshot(const nlohmann::json& snapshot) {
    if (!snapshot.is_object()) return;
    // Atlas and connectors are not decoded but kept as compact JSON text. Only an object or array
    // is accepted; a bare string or number is passed over.
    if (auto it = snapshot.find("atlas"); it != snapshot.end() && (it->is_object() || it->is_array())) {
        atlas_->setAtlasJson(qt(compact(*it)));
    }
    if (auto it = snapshot.find("connectors"); it != snapshot.end() && (it->is_object() || it->is_array())) {
        connectors_->setConnectorsJson(qt(compact(*it)));
    }
    if (auto it = snapshot.find("conversation"); it != snapshot.end() && !it->is_null()) {
        if (auto decoded = readOrReport(*this, kSnapshot, decodeConversationTurns(*it))) {
            // The snapshot's conversation belongs to the track "main". The decoded rows are moved
            // into the store, so what follows reads them back from there and not from decoded.
            keepStoredRows(QStringLiteral("main"), std::move(*decoded));
            const TurnList& turns = *conversations_->byTrack().constFind(QStringLiteral("main"));
            // The focused list and the mirror show one track, so with another track in focus the
            // snapshot updates only the stored rows of "main".
            if (conversations_->focusedTrackId() == "main") {
                conversations_->setFocused(turns);
                // The console's mirror holds only a turn that is still streaming: a finished last
                // turn is already shown by its own row, so the mirror is emptied instead.
                if (!turns.empty()) {
                    const bool streaming = turns.back().status == "streaming";
                    stream_->setText(streaming ? qt(turns.back().content) : QString());
                    stream_->setReasoning(streaming ? qt(turns.back().reasoning.value_or("")) : QString());
                }
            }
        }
    }
    if (auto it = snapshot.find("tracks"); it != snapshot.end() && !it->is_null()) {
        if (auto tracks = readOrReport(*this, kSnapshot, decodeTracks(*it))) tracks_->setTracks(*tracks);
    }
    if (auto it = snapshot.find("mixer"); it != snapshot.end() && it->is_object()) {
        // Unlike tracks and triggers, the vendors sit one level down, under "vendors" in the mixer
        // object.
        if (auto v = it->find("vendors"); v != it->end() && !v->is_null()) {
            if (auto vendors = readOrReport(*this, kSnapshot, decodeMixerVendors(*v))) mixer_->setVendors(*vendors);
        }
    }
    if (auto it = snapshot.find("triggers"); it != snapshot.end() && !it->is_null()) {
        if (auto triggers = readOrReport(*this, kSnapshot, decodeTriggers(*it))) triggers_->setTriggers(*triggers);
    }
}

void VelkorCore::onBridgeDown(const std::optional<std::string>& why) {
    // With no reason given, the text is kClosedReason and the daemon still counts as running, so a
    // reconnect goes straight to connecting. With "daemon stopped", the running state is cleared
    // and the next connect starts a daemon first.
    const QString reason = why ? qt(*why) : QString(kClosedReason);
    session_->setBridgeConnected(false);
    session_->setBridgeDownReason(reason);
    // The status shows what runs: a daemon reported stopped or failed does not.
    if (daemonGone(reason)) session_->setDaemonRunning(false);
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
    // onReply may be empty, for a call whose answer nobody needs. It is given the reply's text
    // alone; a caller that must tell a refusal from a result passes that text to replyFailure.
    client_->call(utf8(method), utf8(paramsJson), [onReply = std::move(onReply)](VelkorCore&, RpcReply reply) {
        if (onReply) onReply(qt(reply.text));
    });
}

// --- Event reducer -----------------------------------------------------------------------------------

void VelkorCore::handleHarnessEvent(const HarnessEventPayload& event, const std::string& rawJson) {
    // Converts the bridge's payload and joins the path of applyEvent, so both entries change the
    // stores through the same reducer.
    reducer_->apply(toUiEvent(event, rawJson));
}

void VelkorCore::applyEvent(const UiEvent& event) { reducer_->apply(event); }

std::optional<QString> VelkorCore::trackIdForTurn(const std::optional<std::string>& turnId) const {
    return conversations_->trackOf(turnId);
}

// Stores a turn's row and ends its streaming on that track. The caller decides isFocused; it is
// not checked against the focused track here. In the focused case the row is added before the
// mirror is cleared, so the turn's text is not missing in between; otherwise the track is marked
// unseen. Turns the upsert dropped are forgotten last, once the lists are up to date.
void VelkorCore::recordConversationTurn(const ConversationTurn& row, const QString& trackId, bool isFocused) {
    QList<QString> dropped;
    conversations_->upsert(trackId, row, dropped);
    stream_->endStreaming(trackId, qt(row.turnId));
    if (isFocused) {
        conversations_->upsertFocused(row);
        stream_->clearMirror();
    } else {
        conversations_->markUnseen(trackId);
    }
    forgetTurns(dropped, false);
}

void VelkorCore::bumpVu(const QString& vendorId, std::size_t byteCount) { mixer_->bump(vendorId, byteCount); }

void VelkorCore::decayVu() { mixer_->decay(); }

void VelkorCore::forgetTurns(const QList<QString>& turnIds, bool shownCounts) {
    // The conversation store goes first, and the trigger store forgets what that call returns, not
    // turnIds itself. Calling only one of the two would leave the other with turns already let go.
    triggers_->forgetFired(conversations_->forget(turnIds, shownCounts));
}

// Indexing one turn can also push others out, so its result takes the same way to the trigger
// store.
void VelkorCore::indexTurn(const QString& turnId) { triggers_->forgetFired(conversations_->indexTurn(turnId)); }

void VelkorCore::keepStoredRows(const QString& trackId, TurnList rows) {
    // The store fills dropped while it takes the rows in; those turns are forgotten afterwards, as
    // in recordConversationTurn.
    QList<QString> dropped;
    conversations_->keepStored(trackId, std::move(rows), dropped);
    forgetTurns(dropped, false);
}

void VelkorCore::showOlderRows(const QString& trackId, const std::string& beforeTurnId, TurnList rows) {
    // No list of dropped turns comes back from this call, so no forgetting follows it, unlike in
    // keepStoredRows.
    conversations_->showOlderRows(trackId, beforeTurnId, std::move(rows));
}

}  // namespace velkor::ui
