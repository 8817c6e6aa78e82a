// The interface's events: each harness event the core sends, decoded once into a type of its kind
// (the core's own events have the same shape, src/events/harness_event.hpp). The reducer visits
// them, one handler per kind.
//
// A kind's type holds what its handler reads, each member absent when the event lacks it; the
// event's record as the event log keeps it (`HarnessEventPayload`, its texts moved into the kind's
// type) travels beside it. A kind the interface does not know decodes to `events::Other`.
//
// A new kind takes three steps: its type below (VELKOR_UI_EVENT(Name, stamps the autosave time,
// reads members beyond the record), its members, and `from`, which reads it, in ui_event.cpp), its
// name in VELKOR_UI_EVENT_KINDS, and its handler in the reducer (reducer.cpp), which the compiler
// asks for. A new member of a known kind: a line in
// `HarnessEventPayload` and its decoding table (records.hpp, records.cpp), and the kind's `from`.
//
// Plain values: decoded on the event thread, handed to the main thread, applied there.
#pragma once

#include "ui/model/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::ui {

namespace events {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
// The event's own JSON object, when the kind reads members beyond the record (null otherwise, or
// when the text was not an object).
using Raw = const nlohmann::json*;

// What every kind's type says of itself: its name, whether it stamps the autosave time, whether it
// reads members beyond the record, and `from`, which reads it.
#define VELKOR_UI_EVENT(Name, Autosaves, ReadsRaw)          \
    static constexpr std::string_view name = #Name;          \
    static constexpr bool autosaves = Autosaves;            \
    static constexpr bool readsRaw = ReadsRaw;              \
    static Name from(HarnessEventPayload& record, Raw raw)

struct TurnStarted {
    VELKOR_UI_EVENT(TurnStarted, false, false);
    OptText turnId;
    OptText conversationId;
    OptText vendorId;
    OptText ts;
};

struct TextDelta {
    VELKOR_UI_EVENT(TextDelta, false, false);
    OptText turnId;
    OptText text;
};

struct ReasoningDelta {
    VELKOR_UI_EVENT(ReasoningDelta, false, false);
    OptText turnId;
    OptText text;
};

struct TurnSnapshot {
    VELKOR_UI_EVENT(TurnSnapshot, true, false);
    OptText turnId;
    OptText partialText;
    OptText partialReasoning;
};

struct TurnCompleted {
    VELKOR_UI_EVENT(TurnCompleted, true, false);
    OptText turnId;
    OptText content;
    OptText reasoning;
    OptInt usageIn;
    OptInt usageOut;
    OptText ts;
    OptText finishReason;
};

// The turn's answer is in but its ending could not be written yet: the core retries, and this is
// no ending (the turn still streams).
struct TurnEndDelayed {
    VELKOR_UI_EVENT(TurnEndDelayed, false, false);
    OptText turnId;
    OptText reason;
};

struct TurnAborted {
    VELKOR_UI_EVENT(TurnAborted, true, false);
    OptText turnId;
    OptText partialText;
    OptText reason;
    OptText ts;
};

// The proposal is there only when the event names its turn, tool use and tool; its command and
// working folder come from the event's "input".
struct ToolUse {
    VELKOR_UI_EVENT(ToolUse, false, true);
    OptText turnId;
    OptText ts;
    std::optional<PendingToolUse> proposal;
};

struct ToolResult {
    VELKOR_UI_EVENT(ToolResult, false, false);
    OptText toolUseId;
};

struct ToolExecRejected {
    VELKOR_UI_EVENT(ToolExecRejected, false, false);
};

struct WireAppended {
    VELKOR_UI_EVENT(WireAppended, true, false);
    std::optional<WireEntryPayload> entry;
};

// The track as it now stands: absent without a "track" member, a failure when it does not read.
struct TrackChanged {
    VELKOR_UI_EVENT(TrackChanged, false, true);
    std::optional<Decoded<TrackModel>> track;
};

struct PresetsChanged {
    VELKOR_UI_EVENT(PresetsChanged, false, false);
};

// A vendor's new budget: absent unless "vendor_id" is text and "budget" an object. A budget without
// a boolean "muted" is unmuted; without an integer "max_tokens_day" it has no cap.
struct BudgetChanged {
    VELKOR_UI_EVENT(BudgetChanged, false, true);
    struct Change {
        std::string vendorId;
        MixerVendorModel::Budget budget;
    };
    std::optional<Change> change;
};

struct SendRejected {
    VELKOR_UI_EVENT(SendRejected, false, true);
    OptText vendorId;        // "vendor_id" when it is text
    OptText conversationId;  // "conversation_id" when it is text
};

// A track's autonomy grant: the track named when "track_id" is text; the grant absent when
// "autonomy" is missing or null, a failure when it does not read.
struct AutonomyChanged {
    VELKOR_UI_EVENT(AutonomyChanged, false, true);
    OptText trackId;
    std::optional<Decoded<GrantModel>> autonomy;
};

struct TriggerFired {
    VELKOR_UI_EVENT(TriggerFired, true, false);
    OptText turnId;
    OptText trackId;
};

struct TriggerSkipped {
    VELKOR_UI_EVENT(TriggerSkipped, false, false);
    OptText trackId;
    OptText reason;
};

struct TaskMutated {
    VELKOR_UI_EVENT(TaskMutated, true, false);
};

// The Atlas document as compact JSON text: absent unless "atlas" is an object or an array.
struct AtlasChanged {
    VELKOR_UI_EVENT(AtlasChanged, true, true);
    OptText atlasJson;
};

struct ConnectorHealth {
    VELKOR_UI_EVENT(ConnectorHealth, true, false);
    OptText connectorId;
    OptText health;
};

struct BridgeDown {
    VELKOR_UI_EVENT(BridgeDown, false, false);
    OptText reason;
};

// A kind this interface does not know: logged, nothing else.
struct Other {
    static constexpr bool autosaves = false;
};

}  // namespace events

// Every kind the interface knows, by name.
#define VELKOR_UI_EVENT_KINDS(X)                                                                      \
    X(TurnStarted) X(TextDelta) X(ReasoningDelta) X(TurnSnapshot) X(TurnCompleted) X(TurnAborted)   \
    X(TurnEndDelayed) X(ToolUse) X(ToolResult) X(ToolExecRejected) X(WireAppended) X(TrackChanged) X(PresetsChanged)  \
    X(BudgetChanged) X(SendRejected) X(AutonomyChanged) X(TriggerFired) X(TriggerSkipped)           \
    X(TaskMutated) X(AtlasChanged) X(ConnectorHealth) X(BridgeDown)

#define VELKOR_UI_EVENT_ALTERNATIVE(Kind) , events::Kind
using UiEventBody = std::variant<events::Other VELKOR_UI_EVENT_KINDS(VELKOR_UI_EVENT_ALTERNATIVE)>;
#undef VELKOR_UI_EVENT_ALTERNATIVE

struct UiEvent {
    // The event as the event log keeps it: kind, sequence number and ids (its texts are in `body`).
    HarnessEventPayload record;
    UiEventBody body;

    bool autosaves() const;
    bool isBridgeDown() const { return std::holds_alternative<events::BridgeDown>(body); }
};

// The event from its JSON text, parsed once; a failure says why it does not read.
Decoded<UiEvent> decodeUiEvent(const std::string& text);
// The event from its decoded record and its JSON text (read only by the kinds that need members
// beyond the record, and then once).
UiEvent toUiEvent(HarnessEventPayload record, const std::string& rawJson);

}  // namespace velkor::ui
