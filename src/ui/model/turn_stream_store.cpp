/*
 * Holds the live state of turns and guards it against late or repeated messages. Ids of ended
 * turns and answered tool uses go into two BoundedIdSets, which setEndingDelay and offer consult
 * before they store anything; the plain setters do not. endActive, endStreaming, answered and
 * delayOver clear a value only when it still belongs to the id they are given.
 */
#include "ui/model/turn_stream_store.hpp"

namespace velkor::ui {

void BoundedIdSet::insert(const QString& id) {
    // ids_ and order_ hold the same ids, one for lookup and one for age. A repeated id returns
    // here and keeps its old age: with capacity 2, inserting a, b, a, c drops a, as c makes order_
    // three long and a is still at its front.
    if (ids_.contains(id)) return;
    ids_.insert(id);
    order_.push_back(id);
    if (order_.size() > capacity_) {
        ids_.remove(order_.front());
        order_.pop_front();
    }
}

TurnStreamStore::TurnStreamStore(QObject* parent)
    : Store(parent), wire_(new WireLogModel(kWireLogCapacity, this)) {}

void TurnStreamStore::setText(const QString& text) { assign(text_, text, &TurnStreamStore::currentTurnTextChanged); }

void TurnStreamStore::setReasoning(const QString& reasoning) {
    assign(reasoning_, reasoning, &TurnStreamStore::currentTurnReasoningChanged);
}

void TurnStreamStore::appendText(const QString& piece) {
    mutate(text_, &TurnStreamStore::currentTurnTextChanged, [&](QString& t) { t += piece; });
}

void TurnStreamStore::appendReasoning(const QString& piece) {
    mutate(reasoning_, &TurnStreamStore::currentTurnReasoningChanged, [&](QString& t) { t += piece; });
}

void TurnStreamStore::clearMirror() {
    setText(QString());
    setReasoning(QString());
    assign(endingDelay_, std::optional<QString>(), &TurnStreamStore::endingDelayChanged);
}

void TurnStreamStore::setEndingDelay(const QString& turnId, const QString& reason) {
    if (hasEnded(turnId)) return;
    // Set even when the reason's text is unchanged, so that delayOver matches the turn delayed
    // last.
    delayedTurnId_ = turnId;
    assign(endingDelay_, std::optional<QString>(reason), &TurnStreamStore::endingDelayChanged);
}

void TurnStreamStore::markEnded(const QString& turnId) {
    checkThread();
    // Remembered before the delay is cleared, so a setEndingDelay for this turn made in response
    // to the signal is refused.
    ended_.insert(turnId);
    delayOver(turnId);
}

void TurnStreamStore::delayOver(const QString& turnId) {
    if (endingDelay_ && delayedTurnId_ == turnId)
        assign(endingDelay_, std::optional<QString>(), &TurnStreamStore::endingDelayChanged);
}

void TurnStreamStore::setActiveTurnId(const std::optional<QString>& turnId) {
    assign(activeTurnId_, turnId, &TurnStreamStore::activeTurnIdChanged);
}

void TurnStreamStore::endActive(const QString& turnId) {
    if (activeTurnId_ == turnId) setActiveTurnId(std::nullopt);
}

void TurnStreamStore::setPendingToolUse(const std::optional<PendingToolUse>& proposal) {
    assign(pendingToolUse_, proposal, &TurnStreamStore::pendingToolUseChanged);
}

void TurnStreamStore::offer(const PendingToolUse& proposal) {
    if (!answered_.contains(QString::fromStdString(proposal.toolUseId))) setPendingToolUse(proposal);
}

void TurnStreamStore::answered(const QString& toolUseId) {
    checkThread();
    // Remembered even when no such proposal is pending, so that an offer arriving later is
    // dropped.
    answered_.insert(toolUseId);
    if (pendingToolUse_ && QString::fromStdString(pendingToolUse_->toolUseId) == toolUseId) setPendingToolUse(std::nullopt);
}

void TurnStreamStore::setToolResultNotice(const std::optional<QString>& notice) {
    assign(toolResultNotice_, notice, &TurnStreamStore::toolResultNoticeChanged);
}

void TurnStreamStore::setStreamingTurnByTrack(const QMap<QString, QString>& streaming) {
    assign(streamingByTrack_, streaming, &TurnStreamStore::streamingTurnByTrackChanged);
}

void TurnStreamStore::startStreaming(const QString& trackId, const QString& turnId) {
    mutate(streamingByTrack_, &TurnStreamStore::streamingTurnByTrackChanged,
           [&](QMap<QString, QString>& m) { m.insert(trackId, turnId); });
}

void TurnStreamStore::endStreaming(const QString& trackId, const QString& turnId) {
    const auto it = streamingByTrack_.constFind(trackId);
    // A late end must not clear a newer turn: if the track now streams t2, an end for t1 leaves
    // the entry.
    if (it == streamingByTrack_.constEnd() || *it != turnId) return;
    mutate(streamingByTrack_, &TurnStreamStore::streamingTurnByTrackChanged,
           [&](QMap<QString, QString>& m) { m.remove(trackId); });
}

bool TurnStreamStore::isLive(const QString& turnId) const {
    if (activeTurnId_ == turnId) return true;
    if (pendingToolUse_ && QString::fromStdString(pendingToolUse_->turnId) == turnId) return true;
    for (const auto& streaming : streamingByTrack_)
        if (streaming == turnId) return true;
    return false;
}

void TurnStreamStore::setEvents(const EventList& events) { assign(events_, events, &TurnStreamStore::eventsChanged); }

void TurnStreamStore::logEvent(const HarnessEventPayload& record) {
    mutate(events_, &TurnStreamStore::eventsChanged, [&](EventList& list) {
        // The copy in the list is stripped, not the caller's record. The trim below is a loop
        // because setEvents stores a list of any length, which may exceed the capacity.
        HarnessEventPayload& kept = list.emplace_back(record);
        kept.text.reset();
        kept.content.reset();
        kept.reasoning.reset();
        kept.partialText.reset();
        kept.partialReasoning.reset();
        while (list.size() > kEventLogCapacity) list.pop_front();
    });
}

void TurnStreamStore::setWireLog(const WireList& rows) { assignRows(*wire_, rows, &TurnStreamStore::wireLogChanged); }

void TurnStreamStore::appendWire(const WireEntryPayload& entry) {
    // The rows change inside wire_, not in a field of this store, so the thread check and both
    // signals are written out here.
    checkThread();
    emit aboutToChange();
    wire_->prepend(entry);
    emit wireLogChanged();
}

}  // namespace velkor::ui
