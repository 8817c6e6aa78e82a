// The operations through which the panes ask things of the core.
#include "ui/model/model.hpp"
#include "ui/model/model_internal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velkor::ui {

using nlohmann::json;

namespace {

// Parameter text of a map of members; values are serialised as JSON, never pasted into text.
std::string params(const json& members) { return compact(members); }

// Wraps a QString as a JSON string value by way of UTF-8, since the JSON library has no conversion
// of its own from Qt's string type.
json text(const QString& value) { return utf8(value); }

}  // namespace

// Every operation below: build the parameters on the calling thread; the client sends and reads
// the reply in the background (reporting a failure); the model changes on its own thread.
#define VELKOR_SEND(method, paramsText, ...) client_->call(method, std::string(paramsText), __VA_ARGS__)

namespace {
// Makes the callback for operations that take nothing from their answer. The client still reports
// a failed call through operationFailed, so ignoring the reply here does not hide a refusal from
// the operator.
auto ignoreReply() {
    return [](VelkorCore&, const RpcReply&) {};
}
}  // namespace

// --- Prompt and turn operations --------------------------------------------------------------------

void VelkorCore::transmit(const QString& prompt, const OptionalText& vendorId, const OptionalText& provider,
                          const OptionalText& model, const OptionalText& customEndpoint, std::optional<qint64> maxTokens,
                          std::optional<double> temperature) {
    // The focused track is taken now, on the calling thread, so a change of focus while the send
    // is out does not move the prompt to another conversation.
    const QString conversation = focusedTrackId();
    // The vendor is chosen in order: the caller's argument, then the vendor the track store holds
    // for the conversation, then "deepseek". With no argument and a track of its own vendor "x",
    // the request carries "x".
    std::string vendor = "deepseek";
    if (vendorId) {
        vendor = utf8(*vendorId);
    } else if (auto own = tracks_->vendorOf(utf8(conversation))) {
        vendor = *own;
    }
    json p = {{"prompt", text(prompt)}, {"vendor_id", vendor}, {"conversation_id", text(conversation)}};
    // For these three an empty string counts as absent and the member is left out, so the request
    // does not carry a blank provider, model or endpoint.
    if (provider && !provider->isEmpty()) p["provider"] = text(*provider);
    if (model && !model->isEmpty()) p["model"] = text(*model);
    if (customEndpoint && !customEndpoint->isEmpty()) p["custom_endpoint"] = text(*customEndpoint);
    if (maxTokens) p["max_tokens"] = *maxTokens;
    // JSON has no NaN or infinity, and the library would write either as null; a temperature that
    // is not finite is left out instead.
    if (temperature && std::isfinite(*temperature)) p["temperature"] = *temperature;
    sendTurn(p);
}

// The caller's parameters go out unchanged. The turn id in the reply decides the outcome: a
// non-empty done runs once, with false for a failed call or a result without a string turn_id, and
// with true after the active turn has been settled.
void VelkorCore::sendTurn(const nlohmann::json& p, std::function<void(bool)> done) {
    VELKOR_SEND("velkor.llm.send", params(p), [done = std::move(done)](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        // Points into the reply rather than copying. The is_object test must come before contains
        // and at, because at throws on a result that is not an object. Null here covers a failed
        // call as well as an answer of another shape.
        const json* id = result && result->is_object() && result->contains("turn_id") ? &result->at("turn_id") : nullptr;
        if (!id || !id->is_string()) {
            if (done) done(false);
            return;
        }
        const std::string turnId = id->get<std::string>();
        // The turn may have ended before this reply arrived; then it is not active any more.
        if (!core.stream_->hasEnded(qt(turnId))) core.stream_->setActiveTurnId(qt(turnId));
        if (done) done(true);
    });
}

// Asks for a new turn that carries on from a stored one. There is no prompt member; continue_from
// names the earlier turn and the vendor is the track's own, or "deepseek" when the track has none.
void VelkorCore::continueFrom(const QString& trackId, const QString& turnId) {
    const std::string vendor = tracks_->vendorOf(utf8(trackId)).value_or("deepseek");
    json p = {{"conversation_id", text(trackId)}, {"continue_from", text(turnId)}, {"vendor_id", vendor}};
    VELKOR_SEND("velkor.llm.send", params(p), [trackId](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        if (!result || !result->is_object()) return;
        auto id = result->find("turn_id");
        if (id == result->end() || !id->is_string()) return;
        // This is the id of the new turn from the reply, not the turnId argument, which the
        // callback does not capture.
        const std::string turnId = id->get<std::string>();
        // The operator may have moved to another track while the request was out. The active turn
        // belongs to what the console shows, so it is set only if the track is still focused and
        // the turn has not ended already.
        if (core.focusedTrackId() == trackId && !core.stream_->hasEnded(qt(turnId))) core.stream_->setActiveTurnId(qt(turnId));
    });
}

// Does nothing without an active turn. The active turn id is not cleared here; the request only
// asks the core to stop the turn, and the id stays as it is when this returns.
void VelkorCore::abortActiveTurn() {
    if (!activeTurnId()) return;
    VELKOR_SEND("velkor.llm.abort", params({{"turn_id", text(*activeTurnId())}}), ignoreReply());
}

void VelkorCore::createTrack() {
    // The name is one more than the count of tracks now known: with three tracks it is "TRK 4". It
    // is just a label; the track is identified by the track_id in the reply.
    const std::string name = "TRK " + std::to_string(tracks().size() + 1);
    VELKOR_SEND("velkor.track.create", params({{"name", name}}), [](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        if (!result || !result->is_object()) return;
        auto id = result->find("track_id");
        if (id == result->end() || !id->is_string()) return;
        const QString track = qt(id->get<std::string>());
        // The new track gets an empty row list before it takes the focus, so the per-track map has
        // an entry for it by the time it is focused. The focused rows and the stream's mirror are
        // then emptied, or the console would go on showing the previous track's text.
        core.conversations_->setTrack(track, TurnList{});
        core.conversations_->setFocusedTrackId(track);
        core.conversations_->setFocused({});
        core.stream_->clearMirror();
    });
}

// Switches the console in one go from what is in memory, then reads the stored rows if the track
// has not been read yet. Focusing the track that already has the focus returns early, which keeps
// the mirror of a turn still streaming there.
void VelkorCore::focusTrack(const QString& trackId) {
    if (trackId == focusedTrackId()) return;
    conversations_->setFocusedTrackId(trackId);
    conversations_->markSeen(trackId);
    stream_->clearMirror();
    // A track without an entry shows an empty list until its rows arrive, rather than leaving the
    // previous track's rows on screen.
    auto it = conversations_->byTrack().constFind(trackId);
    conversations_->setFocused(it != conversations_->byTrack().constEnd() ? *it : TurnList{});
    // A track that only holds the turns that came live since the start is read whole.
    if (!conversations_->isRead(trackId)) fetchConversation(trackId);
}

// Reads the whole stored list of a track and replaces its kept window. On a failed call or an
// answer that does not decode, the rows already in memory stay.
void VelkorCore::fetchConversation(const QString& trackId) {
    VELKOR_SEND("velkor.conversation.get", params({{"conversation_id", text(trackId)}}),
                [trackId](VelkorCore& core, const RpcReply& reply) {
                    const auto& result = reply.result;
                    if (!result) return;
                    auto turns = readOrReport(core, QStringLiteral("velkor.conversation.get"),
                                              decodeConversationTurns(*result));
                    if (!turns) return;
                    // This must come before the lookup below, which dereferences the map entry
                    // without testing that it exists.
                    core.keepStoredRows(trackId, std::move(*turns));
                    // The focus is compared when the answer arrives, not when it was asked for. If
                    // the operator has moved on, the track's own window is updated and the
                    // console's rows are left alone.
                    if (core.focusedTrackId() == trackId)
                        core.conversations_->setFocused(*core.conversations_->byTrack().constFind(trackId));
                });
}

// Unlike fetchConversation, this names the turn as well, and the answer is merged into the track
// instead of replacing its window.
void VelkorCore::readTurnRows(const QString& trackId, const QString& turnId) {
    static constexpr const char* kMethod = "velkor.conversation.get";
    // The callback may hold commas in its capture list because the macro takes it as variadic
    // arguments. The parameter text is a single macro argument, so its commas must stay inside the
    // parentheses of params().
    VELKOR_SEND(kMethod, params({{"conversation_id", text(trackId)}, {"turn_id", text(turnId)}}),
                [trackId, turnId](VelkorCore& core, const RpcReply& reply) {
                    if (!reply.result) return;  // reported already
                    auto rows = readOrReport(core, QString::fromLatin1(kMethod), decodeConversationTurns(*reply.result));
                    if (!rows) return;
                    // settleTurn fills this with the turns that merging the rows pushed out. They
                    // are passed to forgetTurns right after, so that the per-turn indexes and
                    // trigger marks do not outlive them.
                    QList<QString> dropped;
                    core.conversations_->settleTurn(trackId, utf8(turnId), *rows, dropped);
                    core.forgetTurns(dropped, false);
                });
}

// Reads the full stored list, finds the row the caller already holds and hands over the rows just
// before it. Nothing in the stores changes. A non-empty done runs once on each path: with no value
// on failure, and with an empty list when nothing older is stored.
void VelkorCore::fetchOlderRows(const QString& trackId, const ConversationTurn& before, std::size_t count,
                                std::function<void(std::optional<TurnList>)> done) {
    // Static, so the callback can use it after this function has returned without capturing it.
    static constexpr const char* kMethod = "velkor.conversation.get";
    VELKOR_SEND(kMethod, params({{"conversation_id", text(trackId)}}),
                [trackId, before, count, done = std::move(done)](VelkorCore& core, const RpcReply& reply) {
                    // The single way out to the caller, which allows for an empty done; fail goes
                    // through it too, after reporting the reason.
                    auto give = [&](std::optional<TurnList> rows) {
                        if (done) done(std::move(rows));
                    };
                    auto fail = [&](const QString& why) {
                        emit core.operationFailed(QString::fromLatin1(kMethod), why);
                        give(std::nullopt);
                    };
                    // Must precede the dereference of the result below. The client has reported
                    // this failure, so going through fail would tell the operator twice.
                    if (reply.failure) return give(std::nullopt);  // reported already
                    auto turns = decodeConversationTurns(*reply.result);
                    if (!turns) return fail(qt("the stored rows of " + utf8(trackId) +
                                               " do not read: " + turns.error().message));
                    // The row itself; a stored row may carry another status than the one the
                    // model made for it, so the same turn and role will do.
                    auto at = std::find_if(turns->begin(), turns->end(), [&](const ConversationTurn& t) {
                        // A turn can be matched by more than one row of the same role, so the
                        // first pass also asks that both rows be tool_use rows or both not.
                        // Without that, the page could end at the wrong row of the turn and repeat
                        // or skip one.
                        return t.turnId == before.turnId && t.role == before.role &&
                               (t.status == "tool_use") == (before.status == "tool_use");
                    });
                    // The second pass drops the tool_use condition, for a row whose status differs
                    // between the model and the store. It takes the earliest row of that turn and
                    // role.
                    if (at == turns->end()) {
                        at = std::find_if(turns->begin(), turns->end(), [&](const ConversationTurn& t) {
                            return t.turnId == before.turnId && t.role == before.role;
                        });
                    }
                    if (at == turns->end()) {
                        return fail(qt("the row " + before.turnId + " is not stored in " + utf8(trackId)));
                    }
                    // The count is cut to what lies before the row. With the row at index 100 and
                    // a count of 50, rows 50 to 99 are given; at index 20 it is rows 0 to 19; at
                    // index 0 the list is empty.
                    const auto available = static_cast<std::size_t>(at - turns->begin());
                    const auto from = at - static_cast<std::ptrdiff_t>(std::min(count, available));
                    // The rows are moved out of the decoded list, which is local to this callback
                    // and not used again.
                    give(TurnList(std::make_move_iterator(from), std::make_move_iterator(at)));
                });
}

// --- Tool-use outcome operations ---------------------------------------------------------------------

void VelkorCore::onToolResultReply(const QString& toolUseId, const RpcReply& reply) {
    // Shared by sendToolResult and dismissToolUse. An accepted answer clears any earlier notice
    // and marks the proposal answered.
    if (reply.result) {
        stream_->setToolResultNotice(std::nullopt);
        stream_->answered(toolUseId);
        return;
    }
    // Refused or failed: the proposal stays so that the operator can act on it again.
    const QString why = reply.errorMessage ? qt(*reply.errorMessage) : QStringLiteral("no reply");
    // The notice is state that stays until an answer goes through, unlike the operationFailed
    // signal, which is a single event.
    stream_->setToolResultNotice(QStringLiteral("The core did not take the tool result: %1").arg(why));
}

// Sends what running a proposed command gave. The proposal is not cleared here but in
// onToolResultReply, once the core has accepted the result.
void VelkorCore::sendToolResult(const QString& turnId, const QString& toolUseId, const QString& output,
                                std::optional<qint64> exitCode, bool timedOut, bool executed) {
    json out = {{"text", text(output)}};
    // The timeout flag sits inside output, while exit_code below is a member of the request
    // itself. Both are left out when there is nothing to say: no timeout, or no exit code.
    if (timedOut) out["timed_out"] = true;
    json p = {{"turn_id", text(turnId)}, {"tool_use_id", text(toolUseId)}, {"output", out}, {"executed", executed}};
    if (exitCode) p["exit_code"] = *exitCode;
    VELKOR_SEND("velkor.tool.result", params(p),
                [toolUseId](VelkorCore& core, const RpcReply& reply) { core.onToolResultReply(toolUseId, reply); });
}

// A dismissal travels as a tool result too, with executed false and a fixed text as output, so the
// turn gets an answer to its tool use. The proposal's ids are UTF-8 strings already and need no
// conversion.
void VelkorCore::dismissToolUse(const PendingToolUse& proposal) {
    json p = {{"turn_id", proposal.turnId},
              {"tool_use_id", proposal.toolUseId},
              {"output", {{"text", kDismissText}}},
              {"executed", false}};
    // The id is copied into the callback because the proposal is a reference that may be gone when
    // the reply comes.
    VELKOR_SEND("velkor.tool.result", params(p), [id = qt(proposal.toolUseId)](VelkorCore& core, const RpcReply& reply) {
        core.onToolResultReply(id, reply);
    });
}

// Clears the proposal locally and sends nothing. The id must match the one pending, so a late call
// for an earlier proposal does not remove a newer one.
void VelkorCore::clearPendingToolUse(const QString& toolUseId) {
    if (pendingToolUse() && qt(pendingToolUse()->toolUseId) == toolUseId) stream_->answered(toolUseId);
}

// Here timed_out is a member of the request itself, not of an output object as in sendToolResult.
// Only the measurements go out; the command's output is not part of it.
void VelkorCore::logTermExec(const QString& turnId, std::optional<qint64> exitCode, bool timedOut, qint64 ms) {
    json p = {{"turn_id", text(turnId)}, {"ms", ms}};
    if (timedOut) p["timed_out"] = true;
    if (exitCode) p["exit_code"] = *exitCode;
    VELKOR_SEND("velkor.term.log", params(p), ignoreReply());
}

// --- Preset, mixer and vendor-health operations ------------------------------------------------------

void VelkorCore::refreshPresets() {
    // The list in the answer replaces the held one as a whole. If the call fails or the answer
    // does not decode, the presets already shown stay.
    VELKOR_SEND("velkor.preset.list", "{}", [](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        if (!result) return;
        if (auto list = readOrReport(core, QStringLiteral("velkor.preset.list"), decodePresets(*result)))
            core.triggers_->setPresets(*list);
    });
}

// An absent preset id or vendor is left out of the request. The preset list is not read again from
// here, unlike the trigger operations below.
void VelkorCore::savePreset(const OptionalText& presetId, const QString& label, const QString& prompt,
                            const OptionalText& vendorId) {
    json p = {{"label", text(label)}, {"prompt", text(prompt)}};
    if (presetId) p["preset_id"] = text(*presetId);
    if (vendorId) p["vendor_id"] = text(*vendorId);
    VELKOR_SEND("velkor.preset.save", params(p), ignoreReply());
}

void VelkorCore::refreshMixer(std::function<void()> done) {
    // Remembers how many budget changes the mixer had seen when the read was sent, to be compared
    // when the answer arrives.
    const std::uint64_t budgetsSeen = mixer_->budgetChanges();
    VELKOR_SEND("velkor.mixer.get", "{}", [done = std::move(done), budgetsSeen](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        // done must run on this path as well: followUsage waits for it, and without it
        // usageReadOut_ would stay true and no later ending would start a read.
        if (!result || !result->is_object()) {
            if (done) done();
            return;
        }
        // A budget changed while the read was out (a mute, say) may be older in its answer than on
        // the strip: read again rather than put the older one back.
        if (core.mixer_->budgetChanges() != budgetsSeen) {
            // The new read takes done with it, so the caller hears once, after the read that was
            // finally applied or failed. It also takes a new count, so a further change while it
            // is out leads to yet another read.
            core.refreshMixer(std::move(done));
            return;
        }
        const QString method = QStringLiteral("velkor.mixer.get");
        // Vendors and tracks are decoded apart: if one is missing or unreadable, the other is
        // still applied and the held value of the first stays.
        if (auto v = result->find("vendors"); v != result->end()) {
            if (auto vendors = readOrReport(core, method, decodeMixerVendors(*v))) core.mixer_->setVendors(*vendors);
        }
        if (auto t = result->find("tracks"); t != result->end()) {
            if (auto tracks = readOrReport(core, method, decodeTracks(*t))) core.tracks_->setTracks(*tracks);
        }
        if (done) done();
    });
}

// Merges a burst of endings. If three turns end in quick succession, the first sends a read, the
// other two just set usageReadAgain_, and one more read follows the first answer, so the last
// one's usage is covered too.
void VelkorCore::followUsage() {
    if (usageReadOut_) {
        usageReadAgain_ = true;
        return;
    }
    usageReadOut_ = true;
    refreshMixer([this] {
        // Cleared before followUsage is called again; otherwise that call would find a read still
        // out, set the flag and send nothing.
        usageReadOut_ = false;
        if (!std::exchange(usageReadAgain_, false)) return;
        followUsage();
    });
}

// An argument that is absent leaves its member out of the request. The published mixer state is
// not changed here.
void VelkorCore::mixerSet(const QString& vendorId, std::optional<bool> muted, std::optional<CapUpdate> cap) {
    json p = {{"vendor_id", text(vendorId)}};
    if (muted) p["muted"] = *muted;
    if (cap) {
        // A cap has three cases on the wire: no member when cap is absent, a number for Set, and
        // an explicit null for Clear. Set with 0 therefore sends 0, which is different from
        // clearing.
        if (cap->kind == CapUpdate::Kind::Set) {
            p["max_tokens_day"] = cap->value;
        } else {
            p["max_tokens_day"] = nullptr;
        }
    }
    VELKOR_SEND("velkor.mixer.set", params(p), ignoreReply());
}

void VelkorCore::refreshVendorHealth() {
    VELKOR_SEND("velkor.vendor.health", "{}", [](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        // Anything but an array leaves both the health map and the time of the last probe as they
        // were.
        if (!result || !result->is_array()) return;
        HealthMap map;
        for (const auto& row : *result) {
            // A row that does not decode is reported and skipped, and the others are kept. If two
            // rows name the same vendor, the later one wins.
            if (auto h = readOrReport(core, QStringLiteral("velkor.vendor.health"), decodeVendorHealth(row)))
                map.insert(qt(h->vendorId), *h);
        }
        // The map is replaced as a whole, so a vendor missing from this answer loses its earlier
        // entry. The time set next is this machine's clock in UTC when the answer is applied, not
        // a time from the core.
        core.mixer_->setVendorHealth(map);
        core.mixer_->setVendorHealthProbedAt(QDateTime::currentDateTimeUtc());
    });
}

// --- Grant, autonomy and trigger operations ----------------------------------------------------------

void VelkorCore::armTrack(const QString& trackId, std::optional<qint64> ttlSecs, std::optional<qint64> maxRuns) {
    json p = {{"track_id", text(trackId)}};
    if (ttlSecs) p["ttl_secs"] = *ttlSecs;
    if (maxRuns) p["max_runs"] = *maxRuns;
    VELKOR_SEND("velkor.track.arm", params(p), ignoreReply());
}

void VelkorCore::disarmTrack(const QString& trackId) {
    VELKOR_SEND("velkor.track.disarm", params({{"track_id", text(trackId)}}), ignoreReply());
}

// Unlike armTrack, the run limit is required here and is sent every time; the time limit alone may
// be left out.
void VelkorCore::autonomyArm(const QString& trackId, qint64 maxRuns, std::optional<qint64> ttlSecs) {
    json p = {{"track_id", text(trackId)}, {"max_runs", maxRuns}};
    if (ttlSecs) p["ttl_secs"] = *ttlSecs;
    VELKOR_SEND("velkor.autonomy.arm", params(p), ignoreReply());
}

void VelkorCore::autonomyDisarm(const QString& trackId) {
    VELKOR_SEND("velkor.autonomy.disarm", params({{"track_id", text(trackId)}}), ignoreReply());
}

void VelkorCore::autonomyFreeze() { VELKOR_SEND("velkor.autonomy.freeze", "{}", ignoreReply()); }

// Replaces the trigger list as a whole; a failed or unreadable answer leaves the held one in
// place.
void VelkorCore::refreshTriggers() {
    VELKOR_SEND("velkor.trigger.list", "{}", [](VelkorCore& core, const RpcReply& reply) {
        const auto& result = reply.result;
        if (!result) return;
        if (auto list = readOrReport(core, QStringLiteral("velkor.trigger.list"), decodeTriggers(*result)))
            core.triggers_->setTriggers(*list);
    });
}

void VelkorCore::triggerCreate(const QString& kind, const QString& trackId, const QString& prompt,
                               const OptionalText& vendorId, const QString& whenSpec) {
    json p = {{"kind", text(kind)}, {"track_id", text(trackId)}, {"prompt", text(prompt)}, {"when_spec", text(whenSpec)}};
    if (vendorId && !vendorId->isEmpty()) p["vendor_id"] = text(*vendorId);
    // The list is read again whatever the reply says, so after a refusal the pane still shows what
    // the core really holds. An empty vendor counts as absent above.
    VELKOR_SEND("velkor.trigger.create", params(p), [](VelkorCore& core, const RpcReply&) { core.refreshTriggers(); });
}

void VelkorCore::triggerDelete(const QString& triggerId) {
    VELKOR_SEND("velkor.trigger.delete", params({{"trigger_id", text(triggerId)}}),
                [](VelkorCore& core, const RpcReply&) { core.refreshTriggers(); });
}

// --- Connectors, protocol document, planner --------------------------------------------------------------

void VelkorCore::refreshConnectors(std::function<void()> done) {
    VELKOR_SEND("velkor.connectors.list", "{}", [done = std::move(done)](VelkorCore& core, const RpcReply& reply) {
        // On failure the earlier text stays, and done runs all the same.
        if (reply.result) core.connectors_->setConnectorsJson(qt(compact(*reply.result)));
        if (done) done();
    });
}

// done only says that the test has been answered, not how it went; this callback does not look at
// the result.
void VelkorCore::testConnector(const QString& connectorId, std::function<void()> done) {
    VELKOR_SEND("velkor.connectors.test", params({{"connector_id", text(connectorId)}}),
                [done = std::move(done)](VelkorCore&, const RpcReply&) {
                    if (done) done();
                });
}

void VelkorCore::upsertConnector(const QString& connectorId, const QString& name, const QString& kind,
                                 const QString& baseUrl, std::function<void(bool)> done) {
    json p = {{"connector_id", text(connectorId)}, {"name", text(name)}, {"kind", text(kind)}, {"base_url", text(baseUrl)}};
    VELKOR_SEND("velkor.connectors.upsert", params(p), [done = std::move(done)](VelkorCore&, const RpcReply& reply) {
        const auto& result = reply.result;
        // Stays false for a failed call and for a result of another form; only an object whose
        // type is the string "ack" counts as acceptance.
        bool ack = false;
        if (result && result->is_object()) {
            auto type = result->find("type");
            ack = type != result->end() && type->is_string() && type->get<std::string>() == "ack";
        }
        if (done) done(ack);
    });
}

void VelkorCore::fetchSpec(std::function<void(const OptionalText&)> done) {
    VELKOR_SEND("velkor.spec.get", "{}", [done = std::move(done)](VelkorCore&, const RpcReply& reply) {
        // Stays absent if the call failed or content is missing or not a string. A document that
        // is empty text is still passed on as present.
        OptionalText content;
        const auto& result = reply.result;
        if (result && result->is_object()) {
            auto c = result->find("content");
            if (c != result->end() && c->is_string()) content = qt(c->get<std::string>());
        }
        if (done) done(content);
    });
}

void VelkorCore::getScheduleDay(const QString& userId, const QString& dayIso,
                                std::function<void(const std::optional<json>&)> done) {
    // Two members in this order: an ordered object keeps it.
    nlohmann::ordered_json p;
    // The library's default object sorts its members by name and would put day_iso before user_id.
    // That is also why params() is not used here: its argument is such a sorted object.
    p["user_id"] = utf8(userId);
    p["day_iso"] = utf8(dayIso);
    // An indent of -1 gives compact text, and invalid UTF-8 is replaced; with the library's
    // default handling dump would throw.
    VELKOR_SEND("velkor.schedule.getDay", p.dump(-1, ' ', false, json::error_handler_t::replace),
                [done = std::move(done)](VelkorCore&, const RpcReply& reply) {
                    std::optional<json> day;
                    // A result that is not an object is handed to done as no day, the same as a
                    // failed call.
                    const auto& result = reply.result;
                    if (result && result->is_object()) day = result;
                    if (done) done(day);
                });
}

void VelkorCore::createTask(const QString& title, const QString& priority, std::optional<qint64> estimatedMinutes,
                            const QString& userId) {
    json p = {{"user_id", text(userId)}, {"title", text(title)}, {"priority", text(priority)}};
    if (estimatedMinutes) p["estimated_minutes"] = *estimatedMinutes;
    VELKOR_SEND("velkor.schedule.createTask", params(p), ignoreReply());
}

void VelkorCore::generateDayPlan(const QString& userId, const QString& dayIso) {
    // Ordered for the same reason as in getScheduleDay: user_id goes before day_iso.
    nlohmann::ordered_json p;
    p["user_id"] = utf8(userId);
    p["day_iso"] = utf8(dayIso);
    VELKOR_SEND("velkor.schedule.generateDayPlan", p.dump(-1, ' ', false, json::error_handler_t::replace),
                ignoreReply());
}

void VelkorCore::acceptProposal(const QString& proposalId) {
    VELKOR_SEND("velkor.schedule.acceptProposal", params({{"proposal_id", text(proposalId)}}), ignoreReply());
}

// --- Pairing and audit (bridge calls on the calling thread) -------------------------------------------

void VelkorCore::generatePairingQr() {
    // The bridge call blocks the calling thread, which may be another than the model's, so nothing
    // published is touched here.
    const QString payload = qt(bridge_->generatePairingQrPayload(options_.daemonPort));
    // Queued, so the store is written on the model's thread, and even a caller on that thread sees
    // the new value only after its event loop has run.
    QMetaObject::invokeMethod(this, [this, payload] { session_->setPairingQrCodeJson(payload); }, Qt::QueuedConnection);
}

void VelkorCore::refreshAuditLogs(quint32 limit) {
    // Reads the last entries of the ledger, at most limit of them as passed to the bridge, while
    // the calling thread waits.
    const std::string text = bridge_->tailAuditLogs(utf8(dbPath()), limit);
    // With exceptions turned off, text that does not parse gives a discarded value, which the next
    // statement turns into a decode error instead of letting it reach decodeAuditRecords.
    json value = json::parse(text, nullptr, false);
    Decoded<AuditList> rows = value.is_discarded() ? std::unexpected(DecodeError{"the audit tail is not JSON"})
                                                   : decodeAuditRecords(value);
    // The decoding is done on the calling thread; storing the rows, or reporting why there are
    // none, happens on the model's thread. A failure leaves the rows already published.
    QMetaObject::invokeMethod(
        this,
        [this, rows = std::move(rows)]() mutable {
            if (auto list = readOrReport(*this, QStringLiteral("audit log"), std::move(rows))) session_->setAuditLogs(*list);
        },
        Qt::QueuedConnection);
}

// Blocks for the bridge call and hands its answer straight back. Nothing published changes, so no
// hop to the model's thread is needed.
bool VelkorCore::exportLogs(const QString& outputPath) {
    return bridge_->exportAuditLogsJson(utf8(dbPath()), utf8(outputPath));
}

}  // namespace velkor::ui
