/*
 * Turns one harness event, given as JSON text or as a record already decoded, into a UiEvent: the
 * flat record plus a body typed by its kind. Both decodeUiEvent and toUiEvent look the kind up in
 * kKinds and call that entry's build, which runs the kind's from. Some of these move long texts
 * out of the record, so they must be read from the body afterwards. An unknown kind is no error;
 * it leaves the body at its default.
 */
#include "ui/model/ui_event.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace velkor::ui {

using nlohmann::json;

namespace events {

namespace {

// The member `name` of the event's object when it is text.
OptText text(Raw raw, const char* name) {
    // A null raw, a non-object, a missing member and one of another type all give nullopt, so
    // callers need not check first.
    if (raw == nullptr || !raw->is_object()) return std::nullopt;
    auto it = raw->find(name);
    if (it == raw->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The member `name` of the event's object; null when it is absent (or the event no object).
const json* member(Raw raw, const char* name) {
    // The pointer reaches into the parsed event, so it is valid only while that JSON value lives;
    // a from must decode or copy what it needs.
    if (raw == nullptr || !raw->is_object()) return nullptr;
    auto it = raw->find(name);
    return it == raw->end() ? nullptr : &*it;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

TurnStarted TurnStarted::from(HarnessEventPayload& e, Raw) {
    return {e.turnId, e.conversationId, e.vendorId, e.ts};
}

// exchange moves the text into the body and empties the record's field; a plain move would leave
// an optional that still claims a value.
TextDelta TextDelta::from(HarnessEventPayload& e, Raw) { return {e.turnId, std::exchange(e.text, std::nullopt)}; }

ReasoningDelta ReasoningDelta::from(HarnessEventPayload& e, Raw) {
    // A reasoning piece arrives in the record's text field, not in its reasoning field.
    return {e.turnId, std::exchange(e.text, std::nullopt)};
}

TurnSnapshot TurnSnapshot::from(HarnessEventPayload& e, Raw) {
    return {e.turnId, std::exchange(e.partialText, std::nullopt), std::exchange(e.partialReasoning, std::nullopt)};
}

TurnCompleted TurnCompleted::from(HarnessEventPayload& e, Raw) {
    return {e.turnId, std::exchange(e.content, std::nullopt), std::exchange(e.reasoning, std::nullopt),
            e.usageIn, e.usageOut, e.ts, e.finishReason};
}

TurnEndDelayed TurnEndDelayed::from(HarnessEventPayload& e, Raw) { return {e.turnId, e.reason}; }

TurnAborted TurnAborted::from(HarnessEventPayload& e, Raw) {
    return {e.turnId, std::exchange(e.partialText, std::nullopt), e.reason, e.ts};
}

ToolUse ToolUse::from(HarnessEventPayload& e, Raw raw) { return {e.turnId, e.ts, buildPendingToolUse(e, raw)}; }

ToolResult ToolResult::from(HarnessEventPayload& e, Raw) { return {e.toolUseId}; }

ToolExecRejected ToolExecRejected::from(HarnessEventPayload&, Raw) { return {}; }

PresetsChanged PresetsChanged::from(HarnessEventPayload&, Raw) { return {}; }

TaskMutated TaskMutated::from(HarnessEventPayload&, Raw) { return {}; }

WireAppended WireAppended::from(HarnessEventPayload& e, Raw) { return {e.entry}; }

TrackChanged TrackChanged::from(HarnessEventPayload&, Raw raw) {
    TrackChanged out;
    if (const json* track = member(raw, "track")) out.track = decodeTrack(*track);
    return out;
}

BudgetChanged BudgetChanged::from(HarnessEventPayload&, Raw raw) {
    BudgetChanged out;
    const OptText vendor = text(raw, "vendor_id");
    const json* budget = member(raw, "budget");
    if (!vendor || budget == nullptr || !budget->is_object()) return out;
    Change change{*vendor, {}};
    auto muted = budget->find("muted");
    change.budget.muted = muted != budget->end() && muted->is_boolean() && muted->get<bool>();
    auto cap = budget->find("max_tokens_day");
    // is_number_integer is true for unsigned values too, and one above the int64 maximum would
    // turn negative in the cast. So 9223372036854775807 is taken, while 9223372036854775808 and
    // 1.5 leave the cap at its default.
    if (cap != budget->end() && cap->is_number_integer() &&
        !(cap->is_number_unsigned() &&
          cap->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        change.budget.maxTokensDay = cap->get<std::int64_t>();
    }
    out.change = std::move(change);
    return out;
}

SendRejected SendRejected::from(HarnessEventPayload&, Raw raw) {
    return {text(raw, "vendor_id"), text(raw, "conversation_id")};
}

AutonomyChanged AutonomyChanged::from(HarnessEventPayload&, Raw raw) {
    AutonomyChanged out;
    out.trackId = text(raw, "track_id");
    // An absent grant and a JSON null both leave autonomy unset; trackId is read regardless.
    if (const json* grant = member(raw, "autonomy"); grant != nullptr && !grant->is_null()) out.autonomy = decodeGrant(*grant);
    return out;
}

TriggerFired TriggerFired::from(HarnessEventPayload& e, Raw) { return {e.turnId, e.trackId}; }

TriggerSkipped TriggerSkipped::from(HarnessEventPayload& e, Raw) { return {e.trackId, e.reason}; }

AtlasChanged AtlasChanged::from(HarnessEventPayload&, Raw raw) {
    AtlasChanged out;
    if (const json* atlas = member(raw, "atlas"); atlas != nullptr && (atlas->is_object() || atlas->is_array()))
        out.atlasJson = compact(*atlas);
    return out;
}

ConnectorHealth ConnectorHealth::from(HarnessEventPayload& e, Raw) { return {e.connectorId, e.health}; }

BridgeDown BridgeDown::from(HarnessEventPayload& e, Raw) { return {e.reason}; }

}  // namespace events

namespace {

// One known kind: its name, whether it reads the event's own object, and how it is built.
struct KindEntry {
    std::string_view name;
    // toUiEvent passes a null raw when this is false, whereas decodeUiEvent passes the parsed
    // value for every known kind; a from that reads raw must therefore set it.
    bool readsRaw;
    UiEventBody (*build)(HarnessEventPayload&, events::Raw);
};

// Makes one table entry per kind in VELKOR_UI_EVENT_KINDS. The lambda captures nothing, so it
// converts to the build pointer, and it wraps the kind's own struct in the common UiEventBody.
#define VELKOR_UI_EVENT_ENTRY(Kind)                                                                              \
    KindEntry{events::Kind::name, events::Kind::readsRaw,                                                        \
              [](HarnessEventPayload& e, events::Raw raw) { return UiEventBody(events::Kind::from(e, raw)); }},
constexpr std::array kKinds = {VELKOR_UI_EVENT_KINDS(VELKOR_UI_EVENT_ENTRY)};
#undef VELKOR_UI_EVENT_ENTRY

const KindEntry* entryFor(std::string_view kind) {
    for (const KindEntry& k : kKinds)
        if (k.name == kind) return &k;
    return nullptr;
}

}  // namespace

bool UiEvent::autosaves() const {
    // Every alternative of body needs a static autosaves, or this does not compile.
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::autosaves; }, body);
}

Decoded<UiEvent> decodeUiEvent(const std::string& text) {
    // The false argument makes bad input a discarded value instead of an exception.
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(DecodeError{"not JSON"});
    auto record = decodeHarnessEvent(value);
    if (!record) return std::unexpected(std::move(record.error()));
    UiEvent event;
    event.record = std::move(*record);
    if (const KindEntry* kind = entryFor(event.record.kind)) event.body = kind->build(event.record, &value);
    return event;
}

UiEvent toUiEvent(HarnessEventPayload record, const std::string& rawJson) {
    UiEvent event;
    event.record = std::move(record);
    const KindEntry* kind = entryFor(event.record.kind);
    if (kind == nullptr) return event;
    if (!kind->readsRaw) {
        event.body = kind->build(event.record, nullptr);
        return event;
    }
    const json value = json::parse(rawJson, nullptr, false);
    // Text that does not parse still yields a body: raw is null then, and the helpers text and
    // member find nothing.
    event.body = kind->build(event.record, value.is_discarded() ? nullptr : &value);
    return event;
}

}  // namespace velkor::ui
