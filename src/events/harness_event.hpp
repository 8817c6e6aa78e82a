#pragma once
// The core's one event vocabulary: 22 kinds of harness event, their two JSON forms and the
// reader that rebuilds an event from a parsed JSON value.
//
// Text form (`serialize_harness_event_json`): compact JSON written straight from the record,
// "kind" first and then the fields in declaration order. Value form (`harness_event_to_value`):
// a JSON object whose members, like those of every nested object, are kept in ascending byte
// order of their names; the ledger stores its compact text.

#include "util/error.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace velkor::events {

using util::Json;

enum class HarnessEventKind : std::uint8_t {
    TurnStarted,
    TextDelta,
    ReasoningDelta,
    ToolUse,
    ToolResult,
    TurnCompleted,
    TurnAborted,
    TurnSnapshot,
    WireAppended,
    TrackChanged,
    PresetsChanged,
    BudgetChanged,
    SendRejected,
    ToolExecRejected,
    AutonomyChanged,
    TriggerFired,
    TriggerSkipped,
    TaskMutated,
    AtlasChanged,
    ConnectorHealth,
    BridgeDown,
    TurnEndDelayed,
};

inline constexpr std::size_t kHarnessEventKindCount = 22;

// Bit i set for durable kind i; deltas, snapshots, bridge-down reports and delayed-ending notices
// are ephemeral.
inline constexpr std::uint32_t kDurableKindMask = 0xFFF79;

[[nodiscard]] constexpr bool is_durable(HarnessEventKind kind) noexcept {
    return ((kDurableKindMask >> static_cast<unsigned>(kind)) & 1u) != 0;
}

// The "kind" text of every kind (the ephemeral kinds answer too).
[[nodiscard]] std::string_view kind_name(HarnessEventKind kind) noexcept;

// One named field of a record: its JSON member name and the data member that holds it.
template <typename Record, typename T>
struct Field {
    std::string_view name;
    T Record::*member;
};
template <typename Record, typename T>
Field(std::string_view, T Record::*) -> Field<Record, T>;

// One console line of the wire log.
struct WireEntry {
    std::optional<std::string> turn_id;
    std::string method;
    std::optional<std::string> vendor_id;
    std::optional<std::string> model;
    std::string status;
    std::int64_t ms = 0;
    std::optional<std::int64_t> usage_in;
    std::optional<std::int64_t> usage_out;
    std::string ts;

    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &WireEntry::turn_id}, Field{"method", &WireEntry::method},
                               Field{"vendor_id", &WireEntry::vendor_id}, Field{"model", &WireEntry::model},
                               Field{"status", &WireEntry::status}, Field{"ms", &WireEntry::ms},
                               Field{"usage_in", &WireEntry::usage_in}, Field{"usage_out", &WireEntry::usage_out},
                               Field{"ts", &WireEntry::ts});
    }
    bool operator==(const WireEntry&) const = default;
};

#define VELKOR_EVENT_KIND(Name) static constexpr HarnessEventKind kind = HarnessEventKind::Name

struct TurnStarted {
    VELKOR_EVENT_KIND(TurnStarted);
    std::string turn_id;
    std::string conversation_id;
    std::string vendor_id;
    std::string model;
    std::string ts;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TurnStarted::turn_id},
                               Field{"conversation_id", &TurnStarted::conversation_id},
                               Field{"vendor_id", &TurnStarted::vendor_id}, Field{"model", &TurnStarted::model},
                               Field{"ts", &TurnStarted::ts});
    }
    bool operator==(const TurnStarted&) const = default;
};

struct TextDelta {
    VELKOR_EVENT_KIND(TextDelta);
    std::string turn_id;
    std::uint64_t offset = 0;
    std::string text;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TextDelta::turn_id}, Field{"offset", &TextDelta::offset},
                               Field{"text", &TextDelta::text});
    }
    bool operator==(const TextDelta&) const = default;
};

struct ReasoningDelta {
    VELKOR_EVENT_KIND(ReasoningDelta);
    std::string turn_id;
    std::uint64_t offset = 0;
    std::string text;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &ReasoningDelta::turn_id}, Field{"offset", &ReasoningDelta::offset},
                               Field{"text", &ReasoningDelta::text});
    }
    bool operator==(const ReasoningDelta&) const = default;
};

struct ToolUse {
    VELKOR_EVENT_KIND(ToolUse);
    std::string turn_id;
    std::string tool_use_id;
    std::string tool_name;
    Json input;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &ToolUse::turn_id}, Field{"tool_use_id", &ToolUse::tool_use_id},
                               Field{"tool_name", &ToolUse::tool_name}, Field{"input", &ToolUse::input});
    }
    bool operator==(const ToolUse&) const = default;
};

struct ToolResult {
    VELKOR_EVENT_KIND(ToolResult);
    std::string turn_id;
    std::string tool_use_id;
    Json output;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &ToolResult::turn_id}, Field{"tool_use_id", &ToolResult::tool_use_id},
                               Field{"output", &ToolResult::output});
    }
    bool operator==(const ToolResult&) const = default;
};

struct TurnCompleted {
    VELKOR_EVENT_KIND(TurnCompleted);
    std::string turn_id;
    std::string content;
    std::optional<std::string> reasoning;
    std::int64_t usage_in = 0;
    std::int64_t usage_out = 0;
    // Why the vendor ended the answer, when it said so ("stop"; "length": cut at the token
    // limit); null otherwise, and in events stored before it was kept.
    std::optional<std::string> finish_reason = std::nullopt;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TurnCompleted::turn_id}, Field{"content", &TurnCompleted::content},
                               Field{"reasoning", &TurnCompleted::reasoning},
                               Field{"usage_in", &TurnCompleted::usage_in},
                               Field{"usage_out", &TurnCompleted::usage_out},
                               Field{"finish_reason", &TurnCompleted::finish_reason});
    }
    bool operator==(const TurnCompleted&) const = default;
};

struct TurnAborted {
    VELKOR_EVENT_KIND(TurnAborted);
    std::string turn_id;
    std::string partial_text;
    std::string reason;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TurnAborted::turn_id},
                               Field{"partial_text", &TurnAborted::partial_text},
                               Field{"reason", &TurnAborted::reason});
    }
    bool operator==(const TurnAborted&) const = default;
};

struct TurnSnapshot {
    VELKOR_EVENT_KIND(TurnSnapshot);
    std::string turn_id;
    std::string partial_text;
    std::string partial_reasoning;
    std::uint64_t text_offset = 0;
    std::uint64_t reasoning_offset = 0;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TurnSnapshot::turn_id},
                               Field{"partial_text", &TurnSnapshot::partial_text},
                               Field{"partial_reasoning", &TurnSnapshot::partial_reasoning},
                               Field{"text_offset", &TurnSnapshot::text_offset},
                               Field{"reasoning_offset", &TurnSnapshot::reasoning_offset});
    }
    bool operator==(const TurnSnapshot&) const = default;
};

struct WireAppended {
    VELKOR_EVENT_KIND(WireAppended);
    WireEntry entry;
    static constexpr auto fields() { return std::make_tuple(Field{"entry", &WireAppended::entry}); }
    bool operator==(const WireAppended&) const = default;
};

struct TrackChanged {
    VELKOR_EVENT_KIND(TrackChanged);
    Json track;
    static constexpr auto fields() { return std::make_tuple(Field{"track", &TrackChanged::track}); }
    bool operator==(const TrackChanged&) const = default;
};

struct PresetsChanged {
    VELKOR_EVENT_KIND(PresetsChanged);
    std::string preset_id;
    std::string change;
    static constexpr auto fields() {
        return std::make_tuple(Field{"preset_id", &PresetsChanged::preset_id},
                               Field{"change", &PresetsChanged::change});
    }
    bool operator==(const PresetsChanged&) const = default;
};

struct BudgetChanged {
    VELKOR_EVENT_KIND(BudgetChanged);
    std::string vendor_id;
    Json budget;
    static constexpr auto fields() {
        return std::make_tuple(Field{"vendor_id", &BudgetChanged::vendor_id}, Field{"budget", &BudgetChanged::budget});
    }
    bool operator==(const BudgetChanged&) const = default;
};

struct SendRejected {
    VELKOR_EVENT_KIND(SendRejected);
    std::string conversation_id;
    std::string vendor_id;
    std::string reason;
    static constexpr auto fields() {
        return std::make_tuple(Field{"conversation_id", &SendRejected::conversation_id},
                               Field{"vendor_id", &SendRejected::vendor_id}, Field{"reason", &SendRejected::reason});
    }
    bool operator==(const SendRejected&) const = default;
};

struct ToolExecRejected {
    VELKOR_EVENT_KIND(ToolExecRejected);
    std::string turn_id;
    std::string tool_use_id;
    std::string reason;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &ToolExecRejected::turn_id},
                               Field{"tool_use_id", &ToolExecRejected::tool_use_id},
                               Field{"reason", &ToolExecRejected::reason});
    }
    bool operator==(const ToolExecRejected&) const = default;
};

struct AutonomyChanged {
    VELKOR_EVENT_KIND(AutonomyChanged);
    std::string track_id;
    Json autonomy;
    static constexpr auto fields() {
        return std::make_tuple(Field{"track_id", &AutonomyChanged::track_id},
                               Field{"autonomy", &AutonomyChanged::autonomy});
    }
    bool operator==(const AutonomyChanged&) const = default;
};

struct TriggerFired {
    VELKOR_EVENT_KIND(TriggerFired);
    std::string trigger_id;
    std::string track_id;
    std::string turn_id;
    std::string grant_id;
    static constexpr auto fields() {
        return std::make_tuple(Field{"trigger_id", &TriggerFired::trigger_id},
                               Field{"track_id", &TriggerFired::track_id}, Field{"turn_id", &TriggerFired::turn_id},
                               Field{"grant_id", &TriggerFired::grant_id});
    }
    bool operator==(const TriggerFired&) const = default;
};

struct TriggerSkipped {
    VELKOR_EVENT_KIND(TriggerSkipped);
    std::string trigger_id;
    std::string track_id;
    std::string reason;
    static constexpr auto fields() {
        return std::make_tuple(Field{"trigger_id", &TriggerSkipped::trigger_id},
                               Field{"track_id", &TriggerSkipped::track_id}, Field{"reason", &TriggerSkipped::reason});
    }
    bool operator==(const TriggerSkipped&) const = default;
};

struct TaskMutated {
    VELKOR_EVENT_KIND(TaskMutated);
    Json task;
    static constexpr auto fields() { return std::make_tuple(Field{"task", &TaskMutated::task}); }
    bool operator==(const TaskMutated&) const = default;
};

struct AtlasChanged {
    VELKOR_EVENT_KIND(AtlasChanged);
    Json atlas;
    static constexpr auto fields() { return std::make_tuple(Field{"atlas", &AtlasChanged::atlas}); }
    bool operator==(const AtlasChanged&) const = default;
};

struct ConnectorHealth {
    VELKOR_EVENT_KIND(ConnectorHealth);
    std::string connector_id;
    std::string health;
    static constexpr auto fields() {
        return std::make_tuple(Field{"connector_id", &ConnectorHealth::connector_id},
                               Field{"health", &ConnectorHealth::health});
    }
    bool operator==(const ConnectorHealth&) const = default;
};

struct BridgeDown {
    VELKOR_EVENT_KIND(BridgeDown);
    std::string reason;
    static constexpr auto fields() { return std::make_tuple(Field{"reason", &BridgeDown::reason}); }
    bool operator==(const BridgeDown&) const = default;
};

// A notice, never stored: the end of the turn could not be recorded yet (a full disk) and is
// being retried; `reason` names the failure. Not an ending: the turn's ending events follow once
// the write succeeds.
struct TurnEndDelayed {
    VELKOR_EVENT_KIND(TurnEndDelayed);
    std::string turn_id;
    std::string reason;
    static constexpr auto fields() {
        return std::make_tuple(Field{"turn_id", &TurnEndDelayed::turn_id}, Field{"reason", &TurnEndDelayed::reason});
    }
    bool operator==(const TurnEndDelayed&) const = default;
};

#undef VELKOR_EVENT_KIND

// The alternatives stand in kind order: the variant index is the kind's index.
using HarnessEventBody =
    std::variant<TurnStarted, TextDelta, ReasoningDelta, ToolUse, ToolResult, TurnCompleted, TurnAborted,
                 TurnSnapshot, WireAppended, TrackChanged, PresetsChanged, BudgetChanged, SendRejected,
                 ToolExecRejected, AutonomyChanged, TriggerFired, TriggerSkipped, TaskMutated, AtlasChanged,
                 ConnectorHealth, BridgeDown, TurnEndDelayed>;
static_assert(std::variant_size_v<HarnessEventBody> == kHarnessEventKindCount);

struct HarnessEvent : HarnessEventBody {
    using HarnessEventBody::HarnessEventBody;
    using HarnessEventBody::operator=;

    [[nodiscard]] HarnessEventKind kind() const noexcept { return static_cast<HarnessEventKind>(index()); }
    [[nodiscard]] const HarnessEventBody& body() const noexcept { return *this; }
    [[nodiscard]] HarnessEventBody& body() noexcept { return *this; }
};

// Text form: one line of compact JSON, "kind" first, fields in declaration order. Never fails;
// invalid UTF-8 in a text is written as U+FFFD.
[[nodiscard]] std::string serialize_harness_event_json(const HarnessEvent& event);
// Value form: "kind" and every field in one object whose members are in ascending name order.
[[nodiscard]] Json harness_event_to_value(const HarnessEvent& event);
// Rebuilds an event from an object (members in any order, unknown ones ignored) or an array
// (the kind, then the fields in declaration order). The first failure ends reading.
[[nodiscard]] util::Result<HarnessEvent> harness_event_from_value(const Json& value);
// Reads an event from JSON text through the strict reader (a repeated member fails with
// "duplicate field `<name>`", nesting is bounded), then as `harness_event_from_value`.
[[nodiscard]] util::Result<HarnessEvent> harness_event_from_json_text(std::string_view text);

// A wire-log row in the form of the writer that calls it.
[[nodiscard]] std::string serialize_wire_entry(const WireEntry& entry);  // text form
[[nodiscard]] Json wire_entry_to_value(const WireEntry& entry);          // value form
[[nodiscard]] util::Result<WireEntry> wire_entry_from_value(const Json& value);

// The stored Atlas document, or `{"sections":[]}` when none is stored.
[[nodiscard]] std::string default_atlas_document(const std::optional<std::string>& stored);

}  // namespace velkor::events
