// The interface's events: each harness event the core sends, decoded once into a type of its kind
// (the core's own events have the same shape, src/events/harness_event.hpp). The reducer visits
// them, one handler per kind.
//
// A kind's type holds what its handler reads, each member absent when the event lacks it; the
// event's record as the event log keeps it (`HarnessEventPayload`, its texts moved into the kind's
// type) travels beside it. A kind the interface does not know decodes to `events::Other`.
//
// A new kind takes three steps: its type below (with `name`, whether it stamps the autosave time,
// and `from`, which reads it), its name in VELKOR_UI_EVENT_KINDS, and its handler in the reducer
// (reducer.cpp), which the compiler asks for. A new member of a known kind: a line in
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

struct TurnStarted {
    static constexpr std::string_view name = "TurnStarted";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText conversationId;
    OptText vendorId;
    static TurnStarted from(HarnessEventPayload& e, Raw);
};

struct TextDelta {
    static constexpr std::string_view name = "TextDelta";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText text;
    static TextDelta from(HarnessEventPayload& e, Raw);
};

struct ReasoningDelta {
    static constexpr std::string_view name = "ReasoningDelta";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText text;
    static ReasoningDelta from(HarnessEventPayload& e, Raw);
};

struct TurnSnapshot {
    static constexpr std::string_view name = "TurnSnapshot";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText partialText;
    OptText partialReasoning;
    static TurnSnapshot from(HarnessEventPayload& e, Raw);
};

struct TurnCompleted {
    static constexpr std::string_view name = "TurnCompleted";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText content;
    OptText reasoning;
    OptInt usageIn;
    OptInt usageOut;
    OptText ts;
    static TurnCompleted from(HarnessEventPayload& e, Raw);
};

struct TurnAborted {
    static constexpr std::string_view name = "TurnAborted";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText partialText;
    OptText reason;
    OptText ts;
    static TurnAborted from(HarnessEventPayload& e, Raw);
};

// The proposal is there only when the event names its turn, tool use and tool; its command and
// working folder come from the event's "input".
struct ToolUse {
    static constexpr std::string_view name = "ToolUse";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = true;
    OptText turnId;
    OptText ts;
    std::optional<PendingToolUse> proposal;
    static ToolUse from(HarnessEventPayload& e, Raw raw);
};

struct ToolResult {
    static constexpr std::string_view name = "ToolResult";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText toolUseId;
    static ToolResult from(HarnessEventPayload& e, Raw);
};

struct ToolExecRejected {
    static constexpr std::string_view name = "ToolExecRejected";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    static ToolExecRejected from(HarnessEventPayload&, Raw) { return {}; }
};

struct WireAppended {
    static constexpr std::string_view name = "WireAppended";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    std::optional<WireEntryPayload> entry;
    static WireAppended from(HarnessEventPayload& e, Raw);
};

// The track as it now stands: absent without a "track" member, a failure when it does not read.
struct TrackChanged {
    static constexpr std::string_view name = "TrackChanged";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = true;
    std::optional<Decoded<TrackModel>> track;
    static TrackChanged from(HarnessEventPayload& e, Raw raw);
};

struct PresetsChanged {
    static constexpr std::string_view name = "PresetsChanged";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    static PresetsChanged from(HarnessEventPayload&, Raw) { return {}; }
};

// A vendor's new budget: absent unless "vendor_id" is text and "budget" an object. A budget without
// a boolean "muted" is unmuted; without an integer "max_tokens_day" it has no cap.
struct BudgetChanged {
    static constexpr std::string_view name = "BudgetChanged";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = true;
    struct Change {
        std::string vendorId;
        MixerVendorModel::Budget budget;
    };
    std::optional<Change> change;
    static BudgetChanged from(HarnessEventPayload& e, Raw raw);
};

struct SendRejected {
    static constexpr std::string_view name = "SendRejected";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = true;
    OptText vendorId;        // "vendor_id" when it is text
    OptText conversationId;  // "conversation_id" when it is text
    static SendRejected from(HarnessEventPayload& e, Raw raw);
};

// A track's autonomy grant: the track named when "track_id" is text; the grant absent when
// "autonomy" is missing or null, a failure when it does not read.
struct AutonomyChanged {
    static constexpr std::string_view name = "AutonomyChanged";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = true;
    OptText trackId;
    std::optional<Decoded<GrantModel>> autonomy;
    static AutonomyChanged from(HarnessEventPayload& e, Raw raw);
};

struct TriggerFired {
    static constexpr std::string_view name = "TriggerFired";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    OptText turnId;
    OptText trackId;
    static TriggerFired from(HarnessEventPayload& e, Raw);
};

struct TriggerSkipped {
    static constexpr std::string_view name = "TriggerSkipped";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText trackId;
    OptText reason;
    static TriggerSkipped from(HarnessEventPayload& e, Raw);
};

struct TaskMutated {
    static constexpr std::string_view name = "TaskMutated";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    static TaskMutated from(HarnessEventPayload&, Raw) { return {}; }
};

// The Atlas document as compact JSON text: absent unless "atlas" is an object or an array.
struct AtlasChanged {
    static constexpr std::string_view name = "AtlasChanged";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = true;
    OptText atlasJson;
    static AtlasChanged from(HarnessEventPayload& e, Raw raw);
};

struct ConnectorHealth {
    static constexpr std::string_view name = "ConnectorHealth";
    static constexpr bool autosaves = true;
    static constexpr bool readsRaw = false;
    OptText connectorId;
    OptText health;
    static ConnectorHealth from(HarnessEventPayload& e, Raw);
};

struct BridgeDown {
    static constexpr std::string_view name = "BridgeDown";
    static constexpr bool autosaves = false;
    static constexpr bool readsRaw = false;
    OptText reason;
    static BridgeDown from(HarnessEventPayload& e, Raw);
};

// A kind this interface does not know: logged, nothing else.
struct Other {
    static constexpr bool autosaves = false;
};

}  // namespace events

// Every kind the interface knows, by name.
#define VELKOR_UI_EVENT_KINDS(X)                                                                      \
    X(TurnStarted) X(TextDelta) X(ReasoningDelta) X(TurnSnapshot) X(TurnCompleted) X(TurnAborted)   \
    X(ToolUse) X(ToolResult) X(ToolExecRejected) X(WireAppended) X(TrackChanged) X(PresetsChanged)  \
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
