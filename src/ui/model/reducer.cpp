#include "ui/model/reducer.hpp"

#include "ui/model/model.hpp"
#include "ui/model/model_internal.hpp"

#include <string_view>

namespace velkor::ui {

namespace {

// The reasons the core gives a turn it ended "aborted": the operator stopped it, or a restart found
// it unfinished. Any other reason is the error that ended the turn ("error" in the ledger).
bool stoppedNotFailed(const std::optional<std::string>& reason) {
    return !reason || *reason == "operator" || *reason == "daemon restart";
}

}  // namespace

ConversationTurn Reducer::assistantRow(const std::string& turnId, std::string content,
                                       std::optional<std::string> reasoning, const char* status,
                                       const std::optional<std::string>& eventTs) const {
    ConversationTurn row;
    row.turnId = turnId;
    row.role = "assistant";
    row.content = std::move(content);
    row.reasoning = std::move(reasoning);
    row.status = status;
    // The time the core recorded for the turn, as the ledger shows it; the time it came without one.
    row.createdTs = conversations_.turnStamp(turnId);
    if (!row.createdTs) row.createdTs = eventTs ? *eventTs : utf8(nowIso());
    return row;
}

Reducer::Reducer(VelkorCore& core)
    : core_(core),
      session_(*core.session_),
      stream_(*core.stream_),
      conversations_(*core.conversations_),
      tracks_(*core.tracks_),
      mixer_(*core.mixer_),
      triggers_(*core.triggers_),
      connectors_(*core.connectors_),
      atlas_(*core.atlas_) {}

template <typename T>
std::optional<T> Reducer::readOrReport(const Decoded<T>& decoded) {
    if (decoded) return *decoded;
    emit core_.operationFailed(QString::fromLatin1(kEventStream),
                               QStringLiteral("unreadable answer: ") + qt(decoded.error().message));
    return std::nullopt;
}

bool Reducer::isFocused(const QString& trackId) const { return trackId == conversations_.focusedTrackId(); }

void Reducer::apply(const UiEvent& event) {
    const HarnessEventPayload& e = event.record;
    // A durable event at or below the watermark was applied already (replay after a reconnect).
    if (e.eventSeq && *e.eventSeq <= session_.lastEventSeq() && session_.lastEventSeq() > 0) return;
    stream_.logEvent(e);
    if (e.eventSeq) session_.advanceWatermark(*e.eventSeq);
    if (event.autosaves()) session_.stampAutosave(QDateTime::currentDateTimeUtc());
    std::visit(*this, event.body);
}

void Reducer::operator()(const events::TurnStarted& e) {
    if (e.turnId) {
        const QString turn = qt(*e.turnId);
        core_.indexTurn(turn);
        if (e.vendorId) conversations_.turnVendor().insert(turn, qt(*e.vendorId));
        if (e.conversationId) {
            const QString track = qt(*e.conversationId);
            conversations_.turnTrack().insert(turn, track);
            stream_.startStreaming(track, turn);
            conversations_.streamingStartedAt().insert(turn, QDateTime::currentDateTimeUtc());
            if (e.ts) conversations_.stampTurn(turn, *e.ts);
            // Whoever sent it (this window, the socket, a paired device), the turn shows the prompt
            // it was sent with, as stored.
            core_.readTurnRows(track, turn);
        }
    }
    if (isFocused(conversations_.trackOf(e.turnId))) stream_.clearMirror();
}

void Reducer::operator()(const events::TextDelta& e) {
    if (!e.text) return;
    // The vendor answered, even when its text comes after the turn's end (the pull can hand over
    // the stored ending first: a one-piece answer always does).
    if (e.turnId) {
        const TextMap& vendors = conversations_.turnVendor();
        if (auto it = vendors.constFind(qt(*e.turnId)); it != vendors.constEnd()) mixer_.bump(*it, e.text->size());
    }
    // A late piece adds nothing to the console: the ended turn's row holds the whole text.
    if (e.turnId && stream_.hasEnded(qt(*e.turnId))) return;
    // Text that moves on ends a stall the core told of (its checkpoint is stored again).
    if (e.turnId) stream_.delayOver(qt(*e.turnId));
    if (isFocused(conversations_.trackOf(e.turnId))) stream_.appendText(qt(*e.text));
}

void Reducer::operator()(const events::ReasoningDelta& e) {
    if (!e.text || (e.turnId && stream_.hasEnded(qt(*e.turnId)))) return;
    if (e.turnId) stream_.delayOver(qt(*e.turnId));
    if (isFocused(conversations_.trackOf(e.turnId))) stream_.appendReasoning(qt(*e.text));
}

void Reducer::operator()(const events::TurnSnapshot& e) {
    // Only the console of the turn's own track shows its snapshot.
    if (!isFocused(conversations_.trackOf(e.turnId)) || (e.turnId && stream_.hasEnded(qt(*e.turnId)))) return;
    stream_.setText(qt(e.partialText.value_or("")));
    stream_.setReasoning(qt(e.partialReasoning.value_or("")));
}

void Reducer::operator()(const events::TurnCompleted& e) {
    if (!e.turnId) {
        if (e.content) stream_.setText(qt(*e.content));
        stream_.setActiveTurnId(std::nullopt);
        return;
    }
    recordEnding(*e.turnId, e.ts, e.content, e.reasoning, "complete", [&](ConversationTurn& row) {
        row.usageIn = e.usageIn;
        row.usageOut = e.usageOut;
        row.finishReason = e.finishReason;
    });
    // The ending's charge is stored with it: the mixer's usage follows.
    core_.followUsage();
}

void Reducer::operator()(const events::TurnAborted& e) {
    if (!e.turnId) {
        stream_.setActiveTurnId(std::nullopt);
        return;
    }
    recordEnding(*e.turnId, e.ts, e.partialText, std::nullopt, stoppedNotFailed(e.reason) ? "aborted" : "error",
                 [&](ConversationTurn& row) { row.reason = e.reason; });
}

void Reducer::operator()(const events::TurnEndDelayed& e) {
    if (!e.turnId || !e.reason || !isFocused(conversations_.trackOf(e.turnId))) return;
    stream_.setEndingDelay(qt(*e.turnId), qt(*e.reason));
}

template <typename Finish>
void Reducer::recordEnding(const std::string& turnId, const std::optional<std::string>& ts,
                           const std::optional<std::string>& content, const std::optional<std::string>& reasoning,
                           const char* status, Finish finish) {
    const QString turn = qt(turnId);
    stream_.markEnded(turn);
    const std::optional<QString> known = conversations_.trackOf(turnId);
    if (!known) {
        // The window never saw the turn start: its row is read with its own track's rows.
        stream_.endActive(turn);
        return;
    }
    const QString& track = *known;
    const bool focused = isFocused(track);
    // Without its text the row keeps what the console streamed (on the focused track).
    std::string text = content ? *content : focused ? utf8(stream_.text()) : std::string();
    std::optional<std::string> thought = reasoning;
    if (!thought && focused && !stream_.reasoning().isEmpty()) thought = utf8(stream_.reasoning());
    // A turn that only proposed a command is its proposal's row: an ending that brings no text adds
    // no empty answer beside it.
    if (text.empty() && (!thought || thought->empty()) && std::string_view(status) == "complete" &&
        conversations_.hasToolRow(track, turnId)) {
        stream_.endActive(turn);
        return;
    }
    ConversationTurn row = assistantRow(turnId, std::move(text), std::move(thought), status, ts);
    finish(row);
    core_.recordConversationTurn(row, track, focused);
    stream_.endActive(turn);
}

void Reducer::operator()(const events::ToolUse& e) {
    if (!e.proposal) return;
    const PendingToolUse& proposal = *e.proposal;
    // A proposal whose outcome is already known (a replay from the ledger) is not offered again.
    stream_.offer(proposal);
    const std::optional<QString> known = conversations_.trackOf(e.turnId);
    if (!known) return;  // shown with its own track's rows, when they are read
    const QString& track = *known;
    core_.recordConversationTurn(assistantRow(proposal.turnId, proposalCardText(proposal.toolName, proposal.command),
                                              std::nullopt, "tool_use", e.ts),
                                 track, isFocused(track));
}

void Reducer::operator()(const events::ToolResult& e) {
    if (e.toolUseId) stream_.answered(qt(*e.toolUseId));
}

void Reducer::operator()(const events::WireAppended& e) {
    if (e.entry) stream_.appendWire(*e.entry);
}

void Reducer::operator()(const events::TrackChanged& e) {
    if (!e.track) return;
    if (auto track = readOrReport(*e.track)) tracks_.apply(*track);
}

void Reducer::operator()(const events::PresetsChanged&) { core_.refreshPresets(); }

void Reducer::operator()(const events::BudgetChanged& e) {
    if (e.change) mixer_.setBudget(e.change->vendorId, e.change->budget);
}

void Reducer::operator()(const events::SendRejected& e) {
    if (!e.vendorId) return;
    mixer_.countRejection(qt(*e.vendorId), e.conversationId ? std::optional<QString>(qt(*e.conversationId)) : std::nullopt,
                          QDateTime::currentDateTimeUtc());
    core_.refreshMixer();
}

void Reducer::operator()(const events::AutonomyChanged& e) {
    if (!e.trackId || !tracks_.vendorOf(*e.trackId)) return;
    std::optional<GrantModel> grant;
    if (e.autonomy) grant = readOrReport(*e.autonomy);
    tracks_.setAutonomy(*e.trackId, grant);
}

void Reducer::operator()(const events::TriggerFired& e) {
    if (e.turnId) {
        const QString turn = qt(*e.turnId);
        core_.indexTurn(turn);
        triggers_.markFired(turn);
        if (e.trackId) conversations_.turnTrack().insert(turn, qt(*e.trackId));
    }
    core_.refreshTriggers();
}

void Reducer::operator()(const events::TriggerSkipped& e) {
    if (e.trackId) triggers_.recordSkip(qt(*e.trackId), qt(e.reason.value_or("skipped")), QDateTime::currentDateTimeUtc());
    core_.refreshTriggers();
}

void Reducer::operator()(const events::TaskMutated&) { session_.countTaskMutation(); }

void Reducer::operator()(const events::AtlasChanged& e) {
    if (e.atlasJson) atlas_.setAtlasJson(qt(*e.atlasJson));
}

void Reducer::operator()(const events::ConnectorHealth& e) {
    if (e.connectorId && e.health) connectors_.setHealth(qt(*e.connectorId), qt(*e.health));
}

}  // namespace velkor::ui
