// The event reducer: how the model follows the core's event stream.
#include "ui/model/model.hpp"
#include "ui/model/model_internal.hpp"

#include <QSettings>

#include <algorithm>

namespace velkor::ui {

namespace {

// A copy of `list` as `fn` leaves it.
template <typename List, typename Fn>
List edited(const List& list, Fn fn) {
    List copy = list;
    fn(copy);
    return copy;
}

const QSet<QString>& autosaveKinds() {
    static const QSet<QString> kinds{"TurnCompleted", "TurnAborted",  "TurnSnapshot",    "WireAppended",
                                     "AtlasChanged",  "TaskMutated",  "ConnectorHealth", "TriggerFired"};
    return kinds;
}

std::optional<nlohmann::json> parseObject(const std::string& raw) {
    nlohmann::json value = nlohmann::json::parse(raw, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

ConversationTurn assistantRow(const std::string& turnId, std::string content, std::optional<std::string> reasoning,
                              const char* status, const std::optional<std::string>& eventTs) {
    ConversationTurn row;
    row.turnId = turnId;
    row.role = "assistant";
    row.content = std::move(content);
    row.reasoning = std::move(reasoning);
    row.status = status;
    row.createdTs = eventTs ? *eventTs : utf8(nowIso());
    return row;
}

}  // namespace

bool VelkorCore::turnLive(const QString& turnId) const {
    if (activeTurnId_ == turnId) return true;
    if (pendingToolUse_ && qt(pendingToolUse_->turnId) == turnId) return true;
    for (const auto& streaming : streamingTurnByTrack_) {
        if (streaming == turnId) return true;
    }
    return false;
}

void VelkorCore::dropTriggerMarks(const QList<QString>& turnIds) {
    QList<QString> triggered;
    for (const auto& id : turnIds)
        if (triggerFiredTurnIds_.contains(id)) triggered.push_back(id);
    if (triggered.isEmpty()) return;
    mutate(triggerFiredTurnIds_, &VelkorCore::triggerFiredTurnIdsChanged, [&](IdSet& s) {
        for (const auto& id : triggered) s.remove(id);
    });
}

void VelkorCore::forgetTurns(const QList<QString>& turnIds, bool shownCounts) {
    dropTriggerMarks(store_.forget(turnIds, shownCounts));
}

void VelkorCore::indexTurn(const QString& turnId) { dropTriggerMarks(store_.indexTurn(turnId)); }

void VelkorCore::keepStoredRows(const QString& trackId, TurnList rows) {
    QList<QString> dropped;
    emit objectWillChange();
    store_.keepStored(trackId, std::move(rows), dropped);
    emit conversationsByTrackChanged();
    forgetTurns(dropped, false);
}

QString VelkorCore::trackIdForTurn(const std::optional<std::string>& turnId) const {
    if (!turnId) return focusedTrackId_;
    return store_.turnTrack().value(qt(*turnId), QStringLiteral("main"));
}

void VelkorCore::recordConversationTurn(const ConversationTurn& row, const QString& trackId, bool isFocused) {
    QList<QString> dropped;
    emit objectWillChange();
    store_.upsert(trackId, row, dropped);
    emit conversationsByTrackChanged();
    if (auto it = streamingTurnByTrack_.constFind(trackId);
        it != streamingTurnByTrack_.constEnd() && *it == qt(row.turnId)) {
        mutate(streamingTurnByTrack_, &VelkorCore::streamingTurnByTrackChanged,
               [&](TextMap& m) { m.remove(trackId); });
    }
    if (isFocused) {
        emit objectWillChange();
        store_.upsertFocused(row);
        emit conversationTurnsChanged();
        setCurrentTurnText(QString());
        setCurrentTurnReasoning(QString());
    } else if (!unseenTracks_.contains(trackId)) {
        mutate(unseenTracks_, &VelkorCore::unseenTracksChanged, [&](IdSet& s) { s.insert(trackId); });
    }
    forgetTurns(dropped, false);
}

void VelkorCore::bumpVu(const QString& vendorId, std::size_t byteCount) {
    setVuLevels(edited(vuLevels(), [&](LevelMap& m) {
        const double old = m.value(vendorId, 0.0);
        m.insert(vendorId, std::min(1.0, old * 0.7 + static_cast<double>(byteCount) / 400.0));
    }));
}

void VelkorCore::decayVu() {
    if (vuLevels().isEmpty()) return;
    LevelMap next;
    for (auto it = vuLevels().cbegin(); it != vuLevels().cend(); ++it) {
        const double level = it.value() * 0.72;
        if (level > 0.01) next.insert(it.key(), level);
    }
    setVuLevels(next);
}

void VelkorCore::appendEvent(const HarnessEventPayload& event) {
    mutate(events_, &VelkorCore::eventsChanged, [&](EventList& list) {
        // The ring records what happened; the texts stay with the rows and the console's mirror,
        // which hold them already.
        HarnessEventPayload& kept = list.emplace_back(event);
        kept.text.reset();
        kept.content.reset();
        kept.reasoning.reset();
        kept.partialText.reset();
        kept.partialReasoning.reset();
        while (list.size() > kEventLogCapacity) list.pop_front();
    });
}

void VelkorCore::advanceWatermark(std::int64_t seq) {
    if (seq <= lastEventSeq_) return;  // a replay never moves the watermark back
    setLastEventSeq(seq);
    settings_->setValue(kWatermarkKey, static_cast<qint64>(seq));
}

void VelkorCore::markTurnEnded(const std::string& turnId) {
    const QString id = qt(turnId);
    if (endedTurns_.contains(id)) return;
    endedTurns_.insert(id);
    endedTurnOrder_.push_back(turnId);
    if (endedTurnOrder_.size() > kRememberedIds) {
        endedTurns_.remove(qt(endedTurnOrder_.front()));
        endedTurnOrder_.pop_front();
    }
}

bool VelkorCore::turnEnded(const std::string& turnId) const { return endedTurns_.contains(qt(turnId)); }

void VelkorCore::markToolUseAnswered(const std::string& toolUseId) {
    const QString id = qt(toolUseId);
    if (answeredToolUses_.contains(id)) return;
    answeredToolUses_.insert(id);
    answeredToolUseOrder_.push_back(toolUseId);
    if (answeredToolUseOrder_.size() > kRememberedIds) {
        answeredToolUses_.remove(qt(answeredToolUseOrder_.front()));
        answeredToolUseOrder_.pop_front();
    }
}

void VelkorCore::handleHarnessEvent(const HarnessEventPayload& e, const std::string& rawJson) {
    const QString kind = qt(e.kind);
    // A durable event at or below the watermark was applied already (replay after a reconnect).
    if (e.eventSeq && *e.eventSeq <= lastEventSeq_ && lastEventSeq_ > 0) return;
    appendEvent(e);
    if (e.eventSeq) advanceWatermark(*e.eventSeq);
    if (autosaveKinds().contains(kind)) setLastAutosaveAt(QDateTime::currentDateTimeUtc());

    auto isFocused = [&](const QString& track) { return track == focusedTrackId_; };

    if (e.kind == "TurnStarted") {
        if (e.turnId) {
            const QString turn = qt(*e.turnId);
            indexTurn(turn);
            if (e.vendorId) store_.turnVendor().insert(turn, qt(*e.vendorId));
            if (e.conversationId) {
                const QString track = qt(*e.conversationId);
                store_.turnTrack().insert(turn, track);
                mutate(streamingTurnByTrack_, &VelkorCore::streamingTurnByTrackChanged,
                       [&](TextMap& m) { m.insert(track, turn); });
                store_.streamingStartedAt().insert(turn, QDateTime::currentDateTimeUtc());
            }
        }
        if (isFocused(trackIdForTurn(e.turnId))) {
            setCurrentTurnText(QString());
            setCurrentTurnReasoning(QString());
        }
    } else if (e.kind == "TextDelta") {
        // Pieces of a turn that has ended come late (the pull can hand over the stored row first):
        // its row already holds the whole text.
        if (!e.text || (e.turnId && turnEnded(*e.turnId))) return;
        if (isFocused(trackIdForTurn(e.turnId))) {
            mutate(currentTurnText_, &VelkorCore::currentTurnTextChanged, [&](QString& t) { t += qt(*e.text); });
        }
        if (e.turnId) {
            const TextMap& vendors = store_.turnVendor();
            auto it = vendors.constFind(qt(*e.turnId));
            if (it != vendors.constEnd()) bumpVu(*it, e.text->size());
        }
    } else if (e.kind == "ReasoningDelta") {
        if (!e.text || (e.turnId && turnEnded(*e.turnId))) return;
        if (isFocused(trackIdForTurn(e.turnId))) {
            mutate(currentTurnReasoning_, &VelkorCore::currentTurnReasoningChanged,
                   [&](QString& t) { t += qt(*e.text); });
        }
    } else if (e.kind == "TurnSnapshot") {
        // Only the console of the turn's own track shows its snapshot.
        if (!isFocused(trackIdForTurn(e.turnId)) || (e.turnId && turnEnded(*e.turnId))) return;
        setCurrentTurnText(qt(e.partialText.value_or("")));
        setCurrentTurnReasoning(qt(e.partialReasoning.value_or("")));
    } else if (e.kind == "TurnCompleted" || e.kind == "TurnAborted") {
        const bool completed = e.kind == "TurnCompleted";
        if (!e.turnId) {
            if (completed && e.content) setCurrentTurnText(qt(*e.content));
            setActiveTurnId(std::nullopt);
            return;
        }
        markTurnEnded(*e.turnId);
        const QString track = trackIdForTurn(e.turnId);
        const bool focused = isFocused(track);
        std::string content;
        if (const auto& c = completed ? e.content : e.partialText) {
            content = *c;
        } else if (focused) {
            content = utf8(currentTurnText_);
        }
        std::optional<std::string> reasoning;
        if (completed && e.reasoning) {
            reasoning = e.reasoning;
        } else if (focused && !currentTurnReasoning_.isEmpty()) {
            reasoning = utf8(currentTurnReasoning_);
        }
        ConversationTurn row = assistantRow(*e.turnId, std::move(content), std::move(reasoning),
                                            completed ? "complete" : "aborted", e.ts);
        if (completed) {
            row.usageIn = e.usageIn;
            row.usageOut = e.usageOut;
        } else {
            row.reason = e.reason;
        }
        recordConversationTurn(row, track, focused);
        if (activeTurnId_ && utf8(*activeTurnId_) == *e.turnId) setActiveTurnId(std::nullopt);
    } else if (e.kind == "ToolUse") {
        auto proposal = buildPendingToolUse(e, rawJson);
        if (!proposal) return;
        // A proposal whose outcome is already known (a replay from the ledger) is not offered again.
        if (!answeredToolUses_.contains(qt(proposal->toolUseId))) setPendingToolUse(proposal);
        const QString track = trackIdForTurn(e.turnId);
        std::string content = "\u25B8 " + proposal->toolName;
        if (proposal->command) content += ": " + *proposal->command;
        recordConversationTurn(assistantRow(proposal->turnId, std::move(content), std::nullopt, "tool_use", e.ts), track,
                               isFocused(track));
    } else if (e.kind == "ToolResult") {
        if (!e.toolUseId) return;
        markToolUseAnswered(*e.toolUseId);
        if (pendingToolUse_ && pendingToolUse_->toolUseId == *e.toolUseId) setPendingToolUse(std::nullopt);
    } else if (e.kind == "WireAppended") {
        if (!e.entry) return;
        emit objectWillChange();
        // The ring's oldest row goes when it is full.
        if (wireModel_->rows().size() >= wireModel_->capacity()) store_.wire().dropped(wireModel_->rows().back());
        wireModel_->prepend(*e.entry);
        store_.wire().added(*e.entry);
        emit wireLogChanged();
    } else if (e.kind == "AtlasChanged") {
        auto raw = parseObject(rawJson);
        if (!raw) return;
        auto it = raw->find("atlas");
        if (it == raw->end() || !(it->is_object() || it->is_array())) return;
        setAtlasJson(qt(compact(*it)));
    } else if (e.kind == "TaskMutated") {
        setTaskMutationTick(taskMutationTick_ + 1);
    } else if (e.kind == "ConnectorHealth") {
        if (!e.connectorId || !e.health) return;
        mutate(connectorHealthUpdates_, &VelkorCore::connectorHealthUpdatesChanged,
               [&](TextMap& m) { m.insert(qt(*e.connectorId), qt(*e.health)); });
    } else if (e.kind == "TrackChanged") {
        auto raw = parseObject(rawJson);
        if (!raw) return;
        auto it = raw->find("track");
        if (it == raw->end()) return;
        auto track = readOrReport(*this, QString::fromLatin1(kEventStream), decodeTrack(*it));
        if (!track || trackModel_->holds(*track)) return;
        emit objectWillChange();
        trackModel_->apply(*track);
        emit tracksChanged();
    } else if (e.kind == "BudgetChanged") {
        auto raw = parseObject(rawJson);
        if (!raw) return;
        auto vendor = raw->find("vendor_id");
        auto budget = raw->find("budget");
        if (vendor == raw->end() || !vendor->is_string() || budget == raw->end() || !budget->is_object()) return;
        const std::string id = vendor->get<std::string>();
        auto strip = std::find_if(mixerVendors().begin(), mixerVendors().end(),
                                  [&](const MixerVendorModel& m) { return m.vendorId == id; });
        if (strip == mixerVendors().end()) return;
        const std::size_t index = static_cast<std::size_t>(strip - mixerVendors().begin());
        setMixerVendors(edited(mixerVendors(), [&](MixerList& list) {
            auto& b = list[index].budget;
            auto muted = budget->find("muted");
            b.muted = muted != budget->end() && muted->is_boolean() && muted->get<bool>();
            auto cap = budget->find("max_tokens_day");
            b.maxTokensDay.reset();
            if (cap != budget->end() && cap->is_number_integer() &&
                !(cap->is_number_unsigned() && cap->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
                b.maxTokensDay = cap->get<std::int64_t>();
            }
        }));
    } else if (e.kind == "SendRejected") {
        auto raw = parseObject(rawJson);
        if (!raw) return;
        auto vendor = raw->find("vendor_id");
        if (vendor == raw->end() || !vendor->is_string()) return;
        const QString vendorId = qt(vendor->get<std::string>());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        mutate(rejectionFlash_, &VelkorCore::rejectionFlashChanged, [&](TimeMap& m) { m.insert(vendorId, now); });
        if (auto conv = raw->find("conversation_id"); conv != raw->end() && conv->is_string()) {
            mutate(rejectionFlashByTrack_, &VelkorCore::rejectionFlashByTrackChanged,
                   [&](TimeMap& m) { m.insert(qt(conv->get<std::string>()), now); });
        }
        const std::string id = utf8(vendorId);
        auto strip = std::find_if(mixerVendors().begin(), mixerVendors().end(),
                                  [&](const MixerVendorModel& m) { return m.vendorId == id; });
        if (strip != mixerVendors().end()) {
            const std::size_t index = static_cast<std::size_t>(strip - mixerVendors().begin());
            setMixerVendors(edited(mixerVendors(), [&](MixerList& list) { list[index].today.rejections += 1; }));
        }
        refreshMixer();
    } else if (e.kind == "PresetsChanged") {
        refreshPresets();
    } else if (e.kind == "AutonomyChanged") {
        auto raw = parseObject(rawJson);
        if (!raw) return;
        auto trackIt = raw->find("track_id");
        if (trackIt == raw->end() || !trackIt->is_string()) return;
        const std::string id = trackIt->get<std::string>();
        const auto& rows = trackModel_->rows();
        auto track = std::find_if(rows.begin(), rows.end(), [&](const TrackModel& t) { return t.trackId == id; });
        if (track == rows.end()) return;
        std::optional<GrantModel> grant;
        if (auto g = raw->find("autonomy"); g != raw->end() && !g->is_null()) {
            if (auto decoded = readOrReport(*this, QString::fromLatin1(kEventStream), decodeGrant(*g))) grant = *decoded;
        }
        if (track->autonomy == grant && track->autonomyArmed == grant.has_value()) return;
        emit objectWillChange();
        trackModel_->editRow(int(track - rows.begin()), [&](TrackModel& t) {
            t.autonomy = grant;
            t.autonomyArmed = grant.has_value();
        });
        emit tracksChanged();
    } else if (e.kind == "TriggerFired") {
        if (e.turnId) {
            const QString turn = qt(*e.turnId);
            indexTurn(turn);
            mutate(triggerFiredTurnIds_, &VelkorCore::triggerFiredTurnIdsChanged, [&](IdSet& s) { s.insert(turn); });
            if (e.trackId) store_.turnTrack().insert(turn, qt(*e.trackId));
        }
        refreshTriggers();
    } else if (e.kind == "TriggerSkipped") {
        if (e.trackId) {
            const QString track = qt(*e.trackId);
            mutate(triggerSkipFlash_, &VelkorCore::triggerSkipFlashChanged,
                   [&](TimeMap& m) { m.insert(track, QDateTime::currentDateTimeUtc()); });
            mutate(triggerSkipReason_, &VelkorCore::triggerSkipReasonChanged,
                   [&](TextMap& m) { m.insert(track, qt(e.reason.value_or("skipped"))); });
        }
        refreshTriggers();
    }
}

}  // namespace velkor::ui
