// Puts a model into a state directly, as a test needs it: each setter writes the store that owns
// the value, announced and reported as any change is. The application changes the model's state
// only through events (the reducer) and replies (the operations).
#pragma once

#include "ui/model/model.hpp"

#include <memory>

namespace velkor::ui::testing {

// A handle that holds nothing but a reference to the core, so copies are cheap and act on the same
// core. It owns none of the stores and must not outlive the core. The setters go through the store
// accessors below, and each makes one call on one store, so a test that needs several values in
// place sets each of them itself.
class CoreState {
public:
    explicit CoreState(VelkorCore& core) : core_(core) {}

    // These accessors look the store up through the core on each call and return it by reference,
    // so a test can also reach store methods that have no setter here. The core's store pointer is
    // dereferenced unchecked and must be set.
    SessionStore& session() { return *core_.session_; }
    TurnStreamStore& stream() { return *core_.stream_; }
    ConversationStore& conversations() { return *core_.conversations_; }
    TrackStore& tracks() { return *core_.tracks_; }
    MixerStore& mixer() { return *core_.mixer_; }
    TriggerStore& triggers() { return *core_.triggers_; }
    ConnectorStore& connectors() { return *core_.connectors_; }
    AtlasStore& atlas() { return *core_.atlas_; }

    // The setters below mostly carry the model's name for a value, which can differ from the
    // store's: setIsDaemonRunning ends in setDaemonRunning, setVuLevels in the mixer's setLevels.
    void setIsDaemonRunning(bool v) { session().setDaemonRunning(v); }
    void setIsBridgeConnected(bool v) { session().setBridgeConnected(v); }
    void setBridgeDownReason(const OptionalText& v) { session().setBridgeDownReason(v); }
    void setLastEventSeq(qint64 v) { session().setLastEventSeq(v); }
    void setLastAutosaveAt(const OptionalTime& v) { session().setLastAutosaveAt(v); }
    void setTaskMutationTick(qint64 v) { session().setTaskMutationTick(v); }
    void setPairingQrCodeJson(const QString& v) { session().setPairingQrCodeJson(v); }
    void setPairedClientName(const QString& v) { session().setPairedClientName(v); }
    void setAuditLogs(const AuditList& v) { session().setAuditLogs(v); }
    // Events, the wire log and the pending tool use belong to the turn stream, not to the session,
    // although the event sequence number above is kept by the session.
    void setEvents(const EventList& v) { stream().setEvents(v); }
    void setCurrentTurnText(const QString& v) { stream().setText(v); }
    void setCurrentTurnReasoning(const QString& v) { stream().setReasoning(v); }
    void setActiveTurnId(const OptionalText& v) { stream().setActiveTurnId(v); }
    void setWireLog(const WireList& v) { stream().setWireLog(v); }
    void setPendingToolUse(const OptionalToolUse& v) { stream().setPendingToolUse(v); }
    void setToolResultNotice(const OptionalText& v) { stream().setToolResultNotice(v); }
    void setStreamingTurnByTrack(const TextMap& v) { stream().setStreamingTurnByTrack(v); }
    // The turns given here go to setFocused, a separate call from the per-track map in setByTrack
    // and from the focused track's id. A test that depends on all three agreeing should set them
    // to matching values.
    void setConversationTurns(const TurnList& v) { conversations().setFocused(v); }
    void setConversationsByTrack(const TurnsByTrack& v) { conversations().setByTrack(v); }
    void setFocusedTrackId(const QString& v) { conversations().setFocusedTrackId(v); }
    void setUnseenTracks(const IdSet& v) { conversations().setUnseenTracks(v); }
    void setTracks(const TrackList& v) { tracks().setTracks(v); }
    void setMixerVendors(const MixerList& v) { mixer().setVendors(v); }
    void setVuLevels(const LevelMap& v) { mixer().setLevels(v); }
    void setRejectionFlash(const TimeMap& v) { mixer().setRejectionFlash(v); }
    void setRejectionFlashByTrack(const TimeMap& v) { mixer().setRejectionFlashByTrack(v); }
    // The health values and the time they were probed are separate writes; setting one here passes
    // nothing for the other.
    void setVendorHealth(const HealthMap& v) { mixer().setVendorHealth(v); }
    void setVendorHealthProbedAt(const OptionalTime& v) { mixer().setVendorHealthProbedAt(v); }
    void setPresets(const PresetList& v) { triggers().setPresets(v); }
    void setTriggers(const TriggerList& v) { triggers().setTriggers(v); }
    void setTriggerFiredTurnIds(const IdSet& v) { triggers().setFiredTurnIds(v); }
    void setTriggerSkipFlash(const TimeMap& v) { triggers().setSkipFlash(v); }
    void setTriggerSkipReason(const TextMap& v) { triggers().setSkipReason(v); }
    void setAtlasJson(const QString& v) { atlas().setAtlasJson(v); }
    void setConnectorsJson(const QString& v) { connectors().setConnectorsJson(v); }
    void setConnectorHealthUpdates(const TextMap& v) { connectors().setHealthUpdates(v); }

private:
    VelkorCore& core_;
};

// Returns the handle by value, so one line such as stateOf(core).setTracks(list) is enough: the
// temporary goes away, and the change stays in the core's store.
inline CoreState stateOf(VelkorCore& core) { return CoreState(core); }
// The pointer forms dereference at once, so the core must exist already.
inline CoreState stateOf(VelkorCore* core) { return CoreState(*core); }
// Takes the owning pointer by reference, so ownership stays with the caller and a fixture can pass
// its core member as it is.
inline CoreState stateOf(const std::unique_ptr<VelkorCore>& core) { return CoreState(*core); }

}  // namespace velkor::ui::testing
